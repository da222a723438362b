// The meteor part of DataBase: the page and statistics queries over saved
// meteors, their files, the classifier's extras and deleting an event.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/read_binary_file.h"
#include "common/repeated_failure_log.h"
#include "database.h"
#include "event_file_names.h"

using namespace tw::orm;
namespace fs = std::filesystem;
using Meteor = DataBase::Meteor;

namespace {

Expr<bool> ClosedWindow(std::int64_t from, std::int64_t to) {
    return c(&Meteor::eventTime) >= from && c(&Meteor::eventTime) <= to;
}

Expr<bool> HalfOpenWindow(std::int64_t from, std::int64_t to) {
    return c(&Meteor::eventTime) >= from && c(&Meteor::eventTime) < to;
}

// The event consumer asks for the highest meteor id on every pass until it
// has one, so a damaged table fails it ten times a second; the highest extra
// id is counted alike.
tw::RepeatedFailureLog& HighestIdFailures() {
    static tw::RepeatedFailureLog failures;
    return failures;
}

std::int64_t FirstCount(const std::vector<int>& counts) {
    return counts.empty() ? 0 : counts.front();
}

// Meteors per bucket of whole UTC days or hours since the epoch. SQLite
// computes each row's bucket, ABS(CAST(eventTime / seconds AS INTEGER)) *
// seconds; the rows are counted per bucket here, in ascending order, which
// spares the sort a GROUP BY over a year of meteors would cost.
std::vector<DataBase::BucketCount> CountBuckets(Storage& storage, std::int64_t from,
                                                std::int64_t to, std::int64_t seconds) {
    std::map<std::int64_t, std::int64_t> meteors_per_bucket;
    auto last = meteors_per_bucket.end();
    storage.for_each(
        columns(abs(cast<std::int64_t>(c(&Meteor::eventTime) / seconds)) * seconds),
        [&](std::int64_t start) {
            // Rows mostly come in time order: the previous bucket is the likely one.
            if (last == meteors_per_bucket.end() || last->first != start)
                last = meteors_per_bucket.try_emplace(start, 0).first;
            ++last->second;
        },
        where(HalfOpenWindow(from, to)));
    return {meteors_per_bucket.begin(), meteors_per_bucket.end()};
}

std::string BytesAsText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Removes an event's files, given the folders that may hold them. The paths
// come from the row, which anyone able to edit or swap the database file
// controls, so each is checked where it really leads: both sides are
// resolved with their links before the comparison, so that a link inside a
// folder cannot carry a removal out of it. Only regular files are removed: a
// stored path naming a folder or device must never take it away.
class EventFileRemover {
  public:
    explicit EventFileRemover(const std::vector<std::string>& folders) {
        for (const std::string& folder : folders)
            if (!folder.empty()) roots_.push_back(RealPlace(folder));
    }

    // A name that does not exist is skipped silently.
    void Remove(const fs::path& path) const {
        if (!fs::exists(path)) return;
        if (!fs::is_regular_file(path)) {
            spdlog::warn("DelMeteor kept {}: not a regular file", path.string());
            return;
        }
        if (!InsideARoot(RealPlace(path))) {
            spdlog::warn("DelMeteor kept {}: outside the event's folders", path.string());
            return;
        }
        fs::remove(path);
    }

  private:
    static fs::path RealPlace(const fs::path& path) {
        return fs::weakly_canonical(fs::absolute(path));
    }

    // Compared element by element: a text prefix would let "/data2" pass
    // for "/data".
    bool InsideARoot(const fs::path& file) const {
        return std::any_of(roots_.begin(), roots_.end(), [&file](const fs::path& root) {
            auto element = file.begin();
            for (const fs::path& part : root) {
                if (part.empty()) continue;  // a trailing separator
                if (element == file.end() || *element != part) return false;
                ++element;
            }
            return element != file.end();
        });
    }

    std::vector<fs::path> roots_;
};

}  // namespace

std::vector<std::shared_ptr<Meteor>> DataBase::GetMeteors(std::int64_t from, std::int64_t to,
                                                          std::int32_t page,
                                                          std::int32_t pageSize) {
    // In 64 bits: (page - 1) * pageSize overflows 32 bits for large pages.
    const std::int64_t skipped = (static_cast<std::int64_t>(page) - 1) * pageSize;
    // The page is chosen on ids alone and the rows are read afterwards:
    // sorting whole rows would pull every thumbnail in the window through
    // the sorter.
    const std::vector<int> ids =
        storage.select(c(&Meteor::id), where(ClosedWindow(from, to)), order_by(&Meteor::eventTime),
                       limit(pageSize, offset(skipped)));
    std::vector<std::shared_ptr<Meteor>> meteors;
    meteors.reserve(ids.size());
    for (int id : ids)
        if (std::optional<Meteor> row = storage.get_optional<Meteor>(id))
            meteors.push_back(std::make_shared<Meteor>(std::move(*row)));
    return meteors;
}

std::vector<std::shared_ptr<Meteor>> DataBase::GetMeteorsWithoutThumbnail(std::int64_t from,
                                                                          std::int64_t to,
                                                                          std::int32_t page,
                                                                          std::int32_t pageSize) {
    const std::int64_t skipped = (static_cast<std::int64_t>(page) - 1) * pageSize;
    // The thumbnail is the row's last column and spills over pages of its
    // own; the columns before it are read from the row's first page alone.
    std::vector<Meteor> rows = storage.get_all_without<Meteor>(
        columns(&Meteor::thumbnail), where(ClosedWindow(from, to)), order_by(&Meteor::eventTime),
        limit(pageSize, offset(skipped)));
    std::vector<std::shared_ptr<Meteor>> meteors;
    meteors.reserve(rows.size());
    for (Meteor& row : rows) meteors.push_back(std::make_shared<Meteor>(std::move(row)));
    return meteors;
}

std::vector<RadiantTrackRecord> DataBase::GetRadiantTracks(std::int64_t from, std::int64_t to) {
    // Not sized up front: a counting pass over the window would cost a third
    // of the reading one, more than the vector's growth.
    std::vector<RadiantTrackRecord> tracks;
    storage.for_each(
        columns(&Meteor::eventTime, &Meteor::beginRa, &Meteor::beginDec, &Meteor::endRa,
                &Meteor::endDec, &Meteor::showerState, &Meteor::showerIauNo, &Meteor::showerCode,
                &Meteor::showerRadiantRa, &Meteor::showerRadiantDec),
        [&tracks](double eventTime, double beginRa, double beginDec, double endRa, double endDec,
                  std::int32_t state, std::int32_t iau, std::string code, double radiantRa,
                  double radiantDec) {
            tracks.push_back({eventTime, beginRa, beginDec, endRa, endDec, state, iau,
                              std::move(code), radiantRa, radiantDec});
        },
        where(HalfOpenWindow(from, to)));
    // Ordered here rather than by SQLite's sorter, which costs several times
    // the scan for a year of meteors; rows are mostly stored in time order.
    auto earlier = [](const RadiantTrackRecord& a, const RadiantTrackRecord& b) {
        return a.eventTime < b.eventTime;
    };
    if (!std::is_sorted(tracks.begin(), tracks.end(), earlier))
        std::stable_sort(tracks.begin(), tracks.end(), earlier);
    return tracks;
}

std::vector<MeteorShowerCount> DataBase::CountMeteorShowers(std::int64_t from, std::int64_t to) {
    // One scan of the window instead of three counting statements. Named
    // groups are the shower meteors with a code, per IAU number and code;
    // everything neither named nor sporadic (not computed, other states, a
    // shower state without a code) is unknown, so every meteor is counted once.
    std::map<std::pair<std::int32_t, std::string>, std::uint64_t> named;
    std::uint64_t sporadic = 0;
    std::uint64_t unknown = 0;
    storage.for_each(
        columns(&Meteor::showerState, &Meteor::showerIauNo, &Meteor::showerCode),
        [&](std::int32_t state, std::int32_t iau, std::string code) {
            if (state == tw::ShowerStateShower && !code.empty())
                ++named[{iau, std::move(code)}];
            else if (state == tw::ShowerStateSporadic)
                ++sporadic;
            else
                ++unknown;
        },
        where(HalfOpenWindow(from, to)));
    std::vector<MeteorShowerCount> groups;
    groups.reserve(named.size() + 2);
    for (auto& [key, meteors] : named)
        groups.push_back({tw::ShowerStateShower, key.first, key.second, meteors});
    if (sporadic > 0) groups.push_back({tw::ShowerStateSporadic, -1, "SPO", sporadic});
    if (unknown > 0) groups.push_back({tw::ShowerStateUnknown, -1, "Unknown", unknown});

    std::sort(groups.begin(), groups.end(), ShowerGroupBefore);
    return groups;
}

std::int64_t DataBase::CountMeteors(std::int64_t from, std::int64_t to) {
    return FirstCount(storage.select(count(c(&Meteor::id)), where(ClosedWindow(from, to))));
}

std::int64_t DataBase::CountMeteorsByCam(std::int64_t from, std::int64_t to, std::int32_t camid) {
    return FirstCount(storage.select(count(c(&Meteor::id)),
                                     where(ClosedWindow(from, to) && c(&Meteor::camid) == camid)));
}

std::vector<DataBase::BucketCount> DataBase::CountDailyMeteors(std::int64_t from, std::int64_t to) {
    return CountBuckets(storage, from, to, 86400);
}

std::vector<DataBase::BucketCount> DataBase::CountHourlyMeteors(std::int64_t from,
                                                                std::int64_t to) {
    return CountBuckets(storage, from, to, 3600);
}

bool DataBase::DelMeteor(std::int32_t id, const EventFolders& folders) {
    try {
        const Meteor row = storage.get<Meteor>(id);
        const EventFileRemover files(folders ? folders(row) : std::vector<std::string>());
        const std::string stem = row.picture.substr(0, row.picture.rfind('.'));
        // An empty picture path would make every derived name relative to
        // the working folder; such names are not touched.
        const bool has_stem = !stem.empty();
        if (!row.video.empty() && fs::exists(row.video))
            files.Remove(row.video);
        else if (has_stem)
            files.Remove(stem + kEventClipSuffix);
        if (has_stem) {
            for (const char* suffix : kEventFileSuffixes) files.Remove(stem + suffix);
            // The crop's name of earlier versions.
            files.Remove(stem + "-roi.png");
        }
        try {
            storage.remove<MeteorExtra>(id);
        } catch (const std::exception&) {
            // A meteor without its extra row is still deleted.
        }
        storage.remove<Meteor>(id);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool DataBase::HasMeteor(std::int32_t id) {
    return storage.count<Meteor>(where(c(&Meteor::id) == id)) > 0;
}

std::string DataBase::GetFullImg(std::int32_t id) {
    try {
        const Meteor row = storage.get<Meteor>(id);
        if (!fs::exists(row.picture)) return {};
        return BytesAsText(tw::ReadBinaryFile(row.picture));
    } catch (const std::exception&) {
        return {};
    }
}

std::string DataBase::GetVideo(std::int32_t id) {
    try {
        const Meteor row = storage.get<Meteor>(id);
        const fs::path video = row.video.empty()
                                   ? fs::path(row.picture).replace_extension(kEventClipSuffix)
                                   : fs::path(row.video);
        if (!fs::exists(video)) return {};
        return BytesAsText(tw::ReadBinaryFile(video));
    } catch (const std::exception&) {
        return {};
    }
}

bool DataBase::UpsertMeteorExtra(const MeteorExtra& extra) {
    try {
        storage.replace(extra);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("UpsertMeteorExtra replace failed: {}", e.what());
        return false;
    }
}

std::unordered_map<std::int32_t, MeteorExtra> DataBase::GetMeteorExtras(
    const std::vector<std::int32_t>& ids) {
    std::unordered_map<std::int32_t, MeteorExtra> extras;
    if (ids.empty()) return extras;
    std::vector<MeteorExtra> rows =
        storage.get_all<MeteorExtra>(where(in(c(&MeteorExtra::meteor_id), ids)));
    extras.reserve(rows.size());
    for (MeteorExtra& row : rows) extras.insert_or_assign(row.meteor_id, row);
    return extras;
}

std::int64_t DataBase::CountMeteorExtras() {
    return FirstCount(storage.select(count(c(&MeteorExtra::meteor_id))));
}

std::int32_t DataBase::MaxMeteorId() {
    try {
        std::vector<Meteor> rows = storage.get_all<Meteor>(order_by(&Meteor::id).desc(), limit(1));
        HighestIdFailures().Succeeded("MaxMeteorId");
        return rows.empty() ? -1 : rows.front().id;
    } catch (const std::exception& e) {
        // -1 is also the empty table's answer; the log tells the two apart.
        HighestIdFailures().Failed("MaxMeteorId", std::string("MaxMeteorId failed: ") + e.what());
        return -1;
    }
}

std::int32_t DataBase::MaxMeteorExtraId() {
    try {
        std::vector<MeteorExtra> rows =
            storage.get_all<MeteorExtra>(order_by(&MeteorExtra::meteor_id).desc(), limit(1));
        HighestIdFailures().Succeeded("MaxMeteorExtraId");
        return rows.empty() ? -1 : rows.front().meteor_id;
    } catch (const std::exception& e) {
        HighestIdFailures().Failed("MaxMeteorExtraId",
                                   std::string("MaxMeteorExtraId failed: ") + e.what());
        return -1;
    }
}
