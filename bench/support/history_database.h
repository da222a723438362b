// A station's year of history for benchmarks: a database filled through the
// program's own storage code with the meteors of 365 days ending today (the
// busiest day, two weeks ago, holds 5.04 % of them; every other day an even
// share), the given cameras (their ids 1, 2, ... as the database gives them;
// the meteors go round them) and, on request, a PNG thumbnail per meteor
// made by the event saver's thumbnail code from a noisy sky. Times are Unix
// seconds; days are UTC days. Single-threaded; the file is the caller's.
#pragma once

#include <Simd/Simd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/support/event_rows.h"
#include "config/cam_cfg.h"
#include "pipeline/event_output/event_images.h"
#include "storage/database.h"

namespace bench_support {

inline constexpr std::int64_t kDay = 86400;
inline constexpr int kDays = 365;
inline constexpr int kBusiestDay = kDays - 15;  // inside a 30-day hourly query
inline constexpr double kBusiestShare = 0.0504;
inline constexpr int kThumbnailVariants = 16;
inline constexpr int kEventsPerTransaction = 1000;

// Midnight UTC of the first of the 365 days; the last one is today.
inline std::int64_t FirstDay(std::int64_t now) {
    return now - now % kDay - (kDays - 1) * kDay;
}

inline int MeteorsOnDay(int day, int total) {
    const int busiest = static_cast<int>(total * kBusiestShare + 0.5);
    if (day == kBusiestDay) return busiest;
    const int rest = total - busiest;
    const int share = rest / (kDays - 1);
    const int with_one_more = rest % (kDays - 1);
    const int ordinal = day < kBusiestDay ? day : day - 1;
    return share + (ordinal < with_one_more ? 1 : 0);
}

// Thumbnails as the event saver makes them: the meteor's box cut from a
// stacked sky with sensor noise and a streak, scaled down, PNG-encoded.
inline std::vector<std::vector<std::uint8_t>> MakeThumbnails(std::mt19937_64& random) {
    using View = Simd::View<Simd::MiAllocator>;
    std::vector<std::vector<std::uint8_t>> thumbnails;
    std::normal_distribution<float> noise(0.0f, 2.5f);
    for (int variant = 0; variant < kThumbnailVariants; ++variant) {
        View stack(640, 360, View::Bgr24);
        for (std::size_t y = 0; y < stack.height; ++y)
            for (std::size_t x = 0; x < stack.width * 3; ++x)
                stack.Row<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(
                    std::clamp(30.0f + 20.0f * y / stack.height + noise(random), 0.0f, 255.0f));
        for (int i = 0; i < 300; ++i) {
            const std::size_t x = 100 + i + variant * 5;
            const std::size_t y = 80 + i / 2;
            for (int c = 0; c < 3; ++c) stack.Row<std::uint8_t>(y)[3 * x + c] = 230;
        }
        const Simd::Rectangle<long> box(0, 0, 640, 360);
        const View thumbnail = MakeEventThumbnail(stack, box, ClassifyResult(), 0.5f);
        thumbnails.push_back(EncodeImage(thumbnail));
    }
    return thumbnails;
}

// Makes the database at `path` with the cameras and `meteors` meteors.
inline void FillHistory(const std::string& path, int meteors, bool thumbnails_on,
                        std::int64_t first_day, std::vector<CamCfg> cameras) {
    using Meteor = DataBase::Meteor;
    std::mt19937_64 random(20240812);
    const auto uniform = [&random](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    const std::vector<std::vector<std::uint8_t>> thumbnails =
        thumbnails_on ? MakeThumbnails(random) : std::vector<std::vector<std::uint8_t>>();

    DataBase db(path);
    for (CamCfg& camera : cameras) db.AddCamera(camera);
    const int camera_count = std::max<int>(1, static_cast<int>(cameras.size()));
    std::vector<Meteor> pending;
    const auto flush = [&] {
        db.storage.transaction([&] {
            for (Meteor& meteor : pending) SaveEventRows(db, meteor);
            return true;
        });
        pending.clear();
    };
    int made = 0;
    for (int day = 0; day < kDays; ++day) {
        const int count = MeteorsOnDay(day, meteors);
        std::vector<double> times;
        for (int i = 0; i < count; ++i) times.push_back(uniform(0, kDay));
        std::sort(times.begin(), times.end());
        for (const double offset : times) {
            Meteor meteor;
            meteor.camid = 1 + made % camera_count;
            meteor.eventTime = static_cast<double>(first_day + day * kDay) + offset;
            meteor.duration = uniform(0.2, 2.5);
            meteor.beginX = static_cast<int>(uniform(0, 1920));
            meteor.beginY = static_cast<int>(uniform(0, 1080));
            meteor.endX = static_cast<int>(uniform(0, 1920));
            meteor.endY = static_cast<int>(uniform(0, 1080));
            meteor.beginRa = uniform(0, 6.28);
            meteor.beginDec = uniform(-1.5, 1.5);
            meteor.endRa = meteor.beginRa + uniform(-0.1, 0.1);
            meteor.endDec = meteor.beginDec + uniform(-0.1, 0.1);
            // The busiest day is a shower's peak: its meteors belong to it.
            const double kind = day == kBusiestDay ? uniform(0, 0.3) : uniform(0, 1);
            const int shower = day == kBusiestDay ? 8 : static_cast<int>(uniform(0, 10));
            AssignShower(meteor, kind, shower, uniform);
            meteor.speed = uniform(50, 800);
            meteor.picture = "/bench/tw/data/event_cam" + std::to_string(meteor.camid) + "_" +
                             std::to_string(made) + ".png";
            if (!thumbnails.empty()) meteor.thumbnail = thumbnails[made % thumbnails.size()];
            pending.push_back(std::move(meteor));
            if (pending.size() == kEventsPerTransaction) flush();
            ++made;
        }
    }
    flush();
}

}  // namespace bench_support
