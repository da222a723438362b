// Fills a database file with meteors and their extras through the calls the
// event saver makes, then times the queries of the review and statistics
// pages.
//
// storage_bench [--meteors N] [--thumbnail-bytes B] [--autocommit-events K] [--file PATH]
//
// The first K events are saved the way the saver does it, every statement
// committing on its own; the rest go through the same calls in transactions
// of 1,000 events to build the data set quickly.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/support/event_rows.h"
#include "storage/database.h"

namespace {

using Clock = std::chrono::steady_clock;
using Meteor = DataBase::Meteor;

// Each start is paired with the first second after its range, so neighbouring ranges never share
// an event. 2024 is a leap year: the year spans 31,622,400 s, which is 366 days, and March spans
// 2,678,400 s, which is 31.
constexpr std::int64_t kYearStart = 1704067200;   // 2024-01-01 00:00:00 UTC
constexpr std::int64_t kYearEnd = 1735689600;     // 2025-01-01
constexpr std::int64_t kMarchStart = 1709251200;  // 2024-03-01
constexpr std::int64_t kAprilStart = 1711929600;  // 2024-04-01

struct Options {
    int meteors = 100000;
    int thumbnail_bytes = 8192;
    int autocommit_events = 500;
    std::string file;
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

Options Parse(int argc, char** argv) {
    Options options;
    // Arguments are taken in pairs, so a last key without a value is ignored rather than reported.
    // An unknown key ends the program with status 2, and a value that is not a number becomes 0
    // through atoi.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--meteors")
            options.meteors = std::atoi(argv[i + 1]);
        else if (key == "--thumbnail-bytes")
            options.thumbnail_bytes = std::atoi(argv[i + 1]);
        else if (key == "--autocommit-events")
            options.autocommit_events = std::atoi(argv[i + 1]);
        else if (key == "--file")
            options.file = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    return options;
}

class EventMaker {
  public:
    explicit EventMaker(const Options& options)
        : options_(options), thumbnail_(options.thumbnail_bytes) {
        // These draws come from the same generator as the meteors' values, so a different
        // thumbnail size also changes every meteor that follows, even though the seed stays the
        // same.
        for (std::uint8_t& byte : thumbnail_) byte = static_cast<std::uint8_t>(random_() & 0xff);
    }

    Meteor Next(int index) {
        // Each meteor gets its own slot of the year and falls in the first 90 % of it, so times
        // rise with the index and stay before the year's end. With 100,000 meteors a slot is about
        // 316.2 s, and index 0 lands within the first 284.6 s.
        const double spacing = double(kYearEnd - kYearStart) / options_.meteors;
        Meteor meteor;
        meteor.camid = 1 + index % 4;
        meteor.eventTime = kYearStart + index * spacing + Uniform(0, spacing * 0.9);
        meteor.duration = Uniform(0.2, 2.5);
        meteor.beginX = int(Uniform(0, 1920));
        meteor.beginY = int(Uniform(0, 1080));
        meteor.endX = int(Uniform(0, 1920));
        meteor.endY = int(Uniform(0, 1080));
        // The angles are in radians: 6.28 is just under a full circle, and 1.5 is just under a
        // quarter turn, which keeps declinations short of the poles.
        meteor.beginRa = Uniform(0, 6.28);
        meteor.beginDec = Uniform(-1.5, 1.5);
        meteor.endRa = Uniform(0, 6.28);
        meteor.endDec = Uniform(-1.5, 1.5);
        const double kind = Uniform(0, 1);
        const int shower = int(Uniform(0, 10));
        // The lambda lends out this object's generator, so whatever is drawn there advances the
        // same sequence. A meteor therefore depends on the calls made before it and not on its
        // index alone; main asks for the indexes in ascending order.
        bench_support::AssignShower(meteor, kind, shower,
                                    [this](double low, double high) { return Uniform(low, high); });
        meteor.speed = Uniform(50, 800);
        meteor.picture = "/home/user/tw/data/20240101/20240101_000000_cam" +
                         std::to_string(meteor.camid) + "_" + std::to_string(index) + ".png";
        meteor.thumbnail = thumbnail_;
        return meteor;
    }

  private:
    double Uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random_);
    }

    // Held by reference, so the options must outlive the maker.
    const Options& options_;
    // The fixed seed makes runs with the same options produce the same values. It must stay
    // declared before the constructor body uses it to fill the thumbnail.
    std::mt19937_64 random_{20240812};
    std::vector<std::uint8_t> thumbnail_;
};

// Runs the query several times on a warm cache; prints min, median and max.
void Time(const char* name, int runs, const std::function<std::size_t()>& query) {
    std::vector<double> ms;
    std::size_t rows = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        rows = query();
        ms.push_back(Seconds(Clock::now() - start) * 1000.0);
    }
    // After sorting, the median is the element at runs / 2, the fourth of 7. No run is dropped, so
    // a slow first one shows up in the maximum without moving the verdict, which looks at the
    // median only. At least one run is needed, as the vector may not be empty here.
    std::sort(ms.begin(), ms.end());
    std::printf("  %-40s %8.2f %8.2f %8.2f  %8zu  %s\n", name, ms.front(), ms[ms.size() / 2],
                ms.back(), rows, ms[ms.size() / 2] < 50.0 ? "ok" : "OVER 50 ms");
}

// The radiant query's rows read with the bare SQLite C API on a second
// connection with the same page cache: the floor any mapping layer sits on.
std::size_t RawRadiantRows(const std::string& path) {
    // Opened on the first call and kept for the later ones, so only the first run pays for opening
    // and for filling this connection's cache. The path of later calls is not looked at.
    static sqlite3* db = [&] {
        sqlite3* opened = nullptr;
        sqlite3_open(path.c_str(), &opened);
        // A negative cache_size counts KiB instead of pages: 65,536 KiB is 64 MiB.
        sqlite3_exec(opened, "PRAGMA cache_size = -65536", nullptr, nullptr, nullptr);
        return opened;
    }();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT eventTime, beginRa, beginDec, endRa, endDec, showerState, showerIauNo, showerCode,"
        " showerRadiantRa, showerRadiantDec FROM meteor WHERE eventTime >= ?1 AND eventTime < ?2",
        -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, kYearStart);
    sqlite3_bind_int64(statement, 2, kYearEnd);
    std::size_t rows = 0;
    double sink = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // Every selected column is fetched, numbers by value and the shower code by its length, so
        // the time covers reading the row and not just stepping to it.
        for (int column : {0, 1, 2, 3, 4, 8, 9}) sink += sqlite3_column_double(statement, column);
        sink += sqlite3_column_int(statement, 5) + sqlite3_column_int(statement, 6) +
                sqlite3_column_bytes(statement, 7);
        ++rows;
    }
    sqlite3_finalize(statement);
    // Using the sum here gives the reads above a visible result.
    return sink == -1.0 ? 0 : rows;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    const bool temporary = options.file.empty();
    const std::string path =
        temporary ? (std::filesystem::temp_directory_path() / "tw_storage_bench.db").string()
                  : options.file;
    // The run starts from an empty database, so an existing file named with --file is deleted too.
    std::filesystem::remove(path);

    DataBase db(path);
    EventMaker maker(options);
    // Capped so that a small data set is saved entirely by the first loop: with 300 meteors and
    // the default 500, all 300 go there and none are left for the batches.
    const int autocommit = std::min(options.autocommit_events, options.meteors);

    auto start = Clock::now();
    for (int i = 0; i < autocommit; ++i) {
        Meteor meteor = maker.Next(i);
        bench_support::SaveEventRows(db, meteor);
    }
    const double autocommit_s = Seconds(Clock::now() - start);

    start = Clock::now();
    // With the defaults the batches start at 500, 1,500 and so on; the hundredth starts at 99,500
    // and holds the remaining 500 events.
    for (int i = autocommit; i < options.meteors; i += 1000) {
        db.storage.transaction([&] {
            for (int j = i; j < std::min(i + 1000, options.meteors); ++j) {
                Meteor meteor = maker.Next(j);
                bench_support::SaveEventRows(db, meteor);
            }
            // Returning true commits the batch; false would roll it back.
            return true;
        });
    }
    const double batched_s = Seconds(Clock::now() - start);
    const int batched = options.meteors - autocommit;

    std::printf("storage_bench: %d meteors with extras, thumbnail %d bytes, file %.1f MiB\n",
                options.meteors, options.thumbnail_bytes,
                std::filesystem::file_size(path) / 1048576.0);
    // An empty phase prints no rate, which would otherwise divide nothing by almost no time.
    if (autocommit > 0)
        std::printf("  save path, each statement committed:  %8.0f events/s (%d events, %.2f s)\n",
                    autocommit / autocommit_s, autocommit, autocommit_s);
    if (batched > 0)
        std::printf(
            "  save path, 1,000 events per transaction: %8.0f events/s (%d events, %.2f s)\n",
            batched / batched_s, batched, batched_s);

    std::printf("\n  %-40s %8s %8s %8s  %8s\n", "query (ms, 7 runs, first on a cold cache)", "min",
                "median", "max", "rows");
    const int runs = 7;
    Time("GetMeteors year, page 1 of 100", runs,
         [&] { return db.GetMeteors(kYearStart, kYearEnd, 1, 100).size(); });
    // About 49,900 rows lie before this page, so beside page 1 it shows what paging deep costs. A
    // smaller data set may leave it empty.
    Time("GetMeteors year, page 500 of 100", runs,
         [&] { return db.GetMeteors(kYearStart, kYearEnd, 500, 100).size(); });
    // For the calls that return a single number, the rows column shows that number, not how many
    // rows came back.
    Time("CountMeteors year", runs,
         [&] { return std::size_t(db.CountMeteors(kYearStart, kYearEnd)); });
    Time("CountMeteorsByCam year", runs,
         [&] { return std::size_t(db.CountMeteorsByCam(kYearStart, kYearEnd, 2)); });
    Time("CountDailyMeteors year", runs,
         [&] { return db.CountDailyMeteors(kYearStart, kYearEnd).size(); });
    Time("CountHourlyMeteors month", runs,
         [&] { return db.CountHourlyMeteors(kMarchStart, kAprilStart).size(); });
    Time("CountMeteorShowers year", runs,
         [&] { return db.CountMeteorShowers(kYearStart, kYearEnd).size(); });
    Time("GetRadiantTracks year", runs,
         [&] { return db.GetRadiantTracks(kYearStart, kYearEnd).size(); });
    Time("MaxMeteorId", runs, [&] { return std::size_t(db.MaxMeteorId()); });
    std::printf("\n  reference, not a target:\n");
    Time("radiant rows through the bare C API", runs, [&] { return RawRadiantRows(path); });

    // A database named with --file stays on disk afterwards.
    if (temporary) std::filesystem::remove(path);
    return 0;
}
