#!/usr/bin/env bash
# Checks tw_dbcheck and the files it leaves behind with the sqlite3 command.
# Usage: dbcheck_test.sh <tw_dbcheck> <fixtures folder>
set -euo pipefail
dbcheck=$1
fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expect() {  # expect <file> <sql> <wanted>
    local got
    got=$(sqlite3 "$1" "$2")
    if [[ "$got" != "$3" ]]; then
        echo "FAIL: $2 gave '$got', wanted '$3'" >&2
        exit 1
    fi
}

fresh=$work/new.db
"$dbcheck" "$fresh"
expect "$fresh" "SELECT group_concat(name,' ') FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid)" \
    "tw_schema_migration config station camera meteor meteorType meteorExtra cameraCalibration cameraCalibrationStar cameraCalibrationMatch camera_calibration_state camera_auto_calibration_night camera_auto_calibration_candidate"
expect "$fresh" "SELECT count(*) FROM pragma_table_info('camera')" "81"
expect "$fresh" "SELECT dflt_value FROM pragma_table_info('config') WHERE name='storage_layout'" "'yyyymmdd'"
expect "$fresh" "SELECT count(*) FROM tw_schema_migration" "0"
expect "$fresh" "SELECT group_concat(name,' ') FROM (SELECT name FROM pragma_index_list('meteor') ORDER BY name)" \
    "meteor_camera_time meteor_time_sky"
expect "$fresh" "PRAGMA user_version" "0"

# The program checks every page only after a run that left the file open;
# tw_dbcheck always does, so it finds damage in a file closed cleanly.
damaged=$work/damaged.db
"$dbcheck" "$damaged"
sqlite3 "$damaged" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO meteor(id) SELECT i FROM n"
pages=$(sqlite3 "$damaged" "PRAGMA page_count")
page_size=$(sqlite3 "$damaged" "PRAGMA page_size")
head -c 16 /dev/zero | tr '\0' '\377' | dd of="$damaged" bs=1 seek=$(( (pages - 3) * page_size )) conv=notrunc status=none
if message=$("$dbcheck" "$damaged" 2>&1); then
    echo "FAIL: a damaged file passed" >&2
    exit 1
fi
[[ "$message" == "database integrity check failed: "* ]] || { echo "FAIL: '$message'" >&2; exit 1; }

legacy=$work/legacy.db
cp "$fixtures/legacy_repair_pending.db" "$legacy"
"$dbcheck" "$legacy"
expect "$legacy" "SELECT printf('%.1f', gamma_est), auto_generated FROM cameraCalibration WHERE id = 1" "1.0|0"
expect "$legacy" "SELECT count(*) FROM tw_schema_migration" "0"

invalid=$work/invalid.db
cp "$fixtures/legacy_repair_pending.db" "$invalid"
sqlite3 "$invalid" "UPDATE tw_schema_migration SET columns_mask = 16384"
if message=$("$dbcheck" "$invalid" 2>&1); then
    echo "FAIL: an invalid marker was accepted" >&2
    exit 1
fi
[[ "$message" == "invalid event recalibration schema migration marker" ]] || { echo "FAIL: '$message'" >&2; exit 1; }
echo "dbcheck checks passed"
