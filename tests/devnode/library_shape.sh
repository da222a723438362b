#!/usr/bin/env bash
# The shipped library's shape: its file name and soname, its run-time search
# path, the only two symbols it exports, and that it needs no library beyond
# the C and C++ runtimes (and, in a sanitizer build, the sanitizers' own).
# Usage: library_shape.sh <plug-in path> <exports checker> [sanitizers of the build]
set -euo pipefail
plugin=$1
exports_checker=$2
sanitizers=${3:-}

"$exports_checker" "$plugin" cam_devnode.so plugin_info cam_plugin_get_api_v1

dynamic=$(readelf -d "$plugin")
grep -q 'Library soname: \[cam_devnode.so\]' <<<"$dynamic" || { echo "soname is not cam_devnode.so"; exit 1; }
grep -Eq '(RUNPATH|RPATH).*\[\$ORIGIN:\$ORIGIN/lib\]' <<<"$dynamic" || { echo "search path is not \$ORIGIN:\$ORIGIN/lib"; exit 1; }

needed=$(grep NEEDED <<<"$dynamic" | sed -E 's/.*\[(.*)\]/\1/' | sort)
allowed='libc|libm|libpthread|libstdc\+\+|libgcc_s|ld-linux-x86-64'
if [[ -n "$sanitizers" ]]; then
  allowed+='|libasan|libubsan|libtsan|liblsan'
fi
unexpected=$(grep -Ev "^($allowed)\.so" <<<"$needed" || true)
if [[ -n "$unexpected" ]]; then
  echo "unexpected libraries needed:"; echo "$unexpected"
  exit 1
fi
