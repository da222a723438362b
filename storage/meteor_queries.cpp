#include <algorithm>
#include <exception>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "storage/database.h"
#include "storage/read_binary_file.h"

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

std::int64_t FirstCount(const std::vector<int>& counts) { return counts.empty() ? 0 : counts.front(); }

// Meteors per bucket of whole UTC days or hours since the epoch.
std::vector<DataBase::BucketCount> CountBuckets(Storage& storage, std::int64_t from, std::int64_t to,
                                                std::int64_t seconds) {
    auto bucket = as("a", abs(cast<std::int64_t>(c(&Meteor::eventTime) / seconds)) * seconds);
    std::vector<DataBase::BucketCount> counts;
    for (const auto& [start, meteors] : storage.select(columns(bucket, count(c(&Meteor::id))),
                                                       where(HalfOpenWindow(from, to)), group_by(bucket), order_by(bucket)))
        counts.emplace_back(start, meteors);
    return counts;
}

std::string BytesAsText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Only regular files are removed: a stored path naming a folder or device
// must never take it away.
void RemoveRegularFile(const fs::path& path) {
    if (fs::is_regular_file(path)) fs::remove(path);
}

}  // namespace

std::vector<std::shared_ptr<Meteor>> DataBase::GetMeteors(std::int64_t from, std::int64_t to, std::int32_t page,
                                                          std::int32_t pageSize) {
    // In 64 bits: (page - 1) * pageSize overflows 32 bits for large pages.
    const std::int64_t skipped = (static_cast<std::int64_t>(page) - 1) * pageSize;
    std::vector<std::shared_ptr<Meteor>> meteors;
    for (Meteor& row : storage.get_all<Meteor>(where(ClosedWindow(from, to)), order_by(&Meteor::eventTime),
                                               limit(pageSize, offset(skipped))))
        meteors.push_back(std::make_shared<Meteor>(std::move(row)));
    return meteors;
}

std::vector<RadiantTrackRecord> DataBase::GetRadiantTracks(std::int64_t from, std::int64_t to) {
    auto rows = storage.select(columns(&Meteor::eventTime, &Meteor::beginRa, &Meteor::beginDec, &Meteor::endRa,
                                       &Meteor::endDec, &Meteor::showerState, &Meteor::showerIauNo, &Meteor::showerCode,
                                       &Meteor::showerRadiantRa, &Meteor::showerRadiantDec),
                               where(HalfOpenWindow(from, to)), order_by(&Meteor::eventTime));
    std::vector<RadiantTrackRecord> tracks;
    tracks.reserve(rows.size());
    for (auto& [eventTime, beginRa, beginDec, endRa, endDec, state, iau, code, radiantRa, radiantDec] : rows)
        tracks.push_back({eventTime, beginRa, beginDec, endRa, endDec, state, iau, std::move(code), radiantRa, radiantDec});
    return tracks;
}

std::vector<MeteorShowerCount> DataBase::CountMeteorShowers(std::int64_t from, std::int64_t to) {
    const auto state = c(&Meteor::showerState);
    const auto code = c(&Meteor::showerCode);
    auto named = storage.select(columns(&Meteor::showerIauNo, &Meteor::showerCode, count(c(&Meteor::id))),
                                where(HalfOpenWindow(from, to) && state == 1 && code != ""),
                                group_by(&Meteor::showerIauNo, &Meteor::showerCode));
    std::vector<MeteorShowerCount> groups;
    groups.reserve(named.size() + 2);
    for (auto& [iau, showerCode, meteors] : named)
        groups.push_back({1, iau, std::move(showerCode), static_cast<std::uint64_t>(meteors)});

    const std::int64_t sporadic =
        FirstCount(storage.select(count(c(&Meteor::id)), where(HalfOpenWindow(from, to) && state == 0)));
    if (sporadic > 0) groups.push_back({0, -1, "SPO", static_cast<std::uint64_t>(sporadic)});
    // Every state but sporadic and named-with-a-code: -1, other states, and
    // state 1 without a code.
    const std::int64_t unknown = FirstCount(storage.select(
        count(c(&Meteor::id)), where(HalfOpenWindow(from, to) && state != 0 && (state != 1 || code == ""))));
    if (unknown > 0) groups.push_back({-1, -1, "Unknown", static_cast<std::uint64_t>(unknown)});

    std::sort(groups.begin(), groups.end(), [](const MeteorShowerCount& a, const MeteorShowerCount& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.showerCode < b.showerCode;
    });
    return groups;
}

std::int64_t DataBase::CountMeteors(std::int64_t from, std::int64_t to) {
    return FirstCount(storage.select(count(c(&Meteor::id)), where(ClosedWindow(from, to))));
}

std::int64_t DataBase::CountMeteorsByCam(std::int64_t from, std::int64_t to, std::int32_t camid) {
    return FirstCount(storage.select(count(c(&Meteor::id)), where(ClosedWindow(from, to) && c(&Meteor::camid) == camid)));
}

std::vector<DataBase::BucketCount> DataBase::CountDailyMeteors(std::int64_t from, std::int64_t to) {
    return CountBuckets(storage, from, to, 86400);
}

std::vector<DataBase::BucketCount> DataBase::CountHourlyMeteors(std::int64_t from, std::int64_t to) {
    return CountBuckets(storage, from, to, 3600);
}

bool DataBase::DelMeteor(std::int32_t id) {
    try {
        const Meteor row = storage.get<Meteor>(id);
        const std::string stem = row.picture.substr(0, row.picture.rfind('.'));
        // An empty picture path would make every derived name relative to
        // the working folder; such names are not touched.
        const bool has_stem = !stem.empty();
        if (has_stem) RemoveRegularFile(stem + ".png");
        if (!row.video.empty() && fs::exists(row.video))
            RemoveRegularFile(row.video);
        else if (has_stem)
            RemoveRegularFile(stem + ".mp4");
        if (has_stem) {
            RemoveRegularFile(stem + "-roi.png");
            RemoveRegularFile(stem + ".roi.png");
            RemoveRegularFile(stem + ".json");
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
        const fs::path video = row.video.empty() ? fs::path(row.picture).replace_extension(".mp4") : fs::path(row.video);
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

std::unordered_map<std::int32_t, MeteorExtra> DataBase::GetMeteorExtras(const std::vector<std::int32_t>& ids) {
    std::unordered_map<std::int32_t, MeteorExtra> extras;
    if (ids.empty()) return extras;
    std::vector<MeteorExtra> rows = storage.get_all<MeteorExtra>(where(in(c(&MeteorExtra::meteor_id), ids)));
    extras.reserve(rows.size());
    for (MeteorExtra& row : rows) extras.insert_or_assign(row.meteor_id, row);
    return extras;
}

std::int64_t DataBase::CountMeteorExtras() { return FirstCount(storage.select(count(c(&MeteorExtra::meteor_id)))); }

std::int32_t DataBase::MaxMeteorId() {
    try {
        std::vector<Meteor> rows = storage.get_all<Meteor>(order_by(&Meteor::id).desc(), limit(1));
        return rows.empty() ? -1 : rows.front().id;
    } catch (const std::exception& e) {
        // -1 is also the empty table's answer; the log tells the two apart.
        spdlog::error("MaxMeteorId failed: {}", e.what());
        return -1;
    }
}

std::int32_t DataBase::MaxMeteorExtraId() {
    try {
        std::vector<MeteorExtra> rows = storage.get_all<MeteorExtra>(order_by(&MeteorExtra::meteor_id).desc(), limit(1));
        return rows.empty() ? -1 : rows.front().meteor_id;
    } catch (const std::exception& e) {
        spdlog::error("MaxMeteorExtraId failed: {}", e.what());
        return -1;
    }
}
