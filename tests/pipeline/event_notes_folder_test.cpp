// Whatever stands in the notes folder, a start ends and touches no file of
// the user's: only a regular file of one link serves as the reserve (a FIFO
// there would hold the start for good, a hard or symbolic link would lend
// it a file of the user's, a folder would leave the notes without room),
// and anything else of its name is set aside and a new reserve made; a note
// drawing on the reserve of a full disk never follows a link; a note larger
// than any note is set aside without being parsed; a notes folder the
// program cannot write (a read-only disk, where the test may mount one, or a
// folder without write permission) is said once at each start and left as
// it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "event_test_support.h"
#include "pipeline/event_output/event_notes.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_file_system.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;
using tw::test::LogCapture;

// Far beyond what a start takes on a busy machine, and far short of the
// forever a write to a FIFO without a reader waits.
constexpr auto kStartLimit = std::chrono::seconds(60);

// Runs `start` in a child process, as a program's start; true when it ended
// within kStartLimit with status 0 (the child is killed otherwise).
bool StartEnds(const std::function<int()>& start) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(start());
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct stat LinkStatus(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) info.st_mode = 0;
    return info;
}

TEST(EventNotesReserve, OnlyARegularFileOfOneLinkServesAndAnythingElseIsSetAside) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& reserve, const fs::path& users)> make;
        mode_t type;  // of what is set aside
    };
    const Case cases[] = {
        {"a FIFO",
         [](const fs::path& reserve, const fs::path&) { ::mkfifo(reserve.c_str(), 0600); },
         S_IFIFO},
        {"a hard link to a file of the user's",
         [](const fs::path& reserve, const fs::path& users) {
             fs::create_hard_link(users, reserve);
         },
         S_IFREG},
        {"a symbolic link to a file of the user's",
         [](const fs::path& reserve, const fs::path& users) { fs::create_symlink(users, reserve); },
         S_IFLNK},
        {"a folder",
         [](const fs::path& reserve, const fs::path&) { fs::create_directory(reserve); }, S_IFDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventWorkplace place;
        const fs::path notes = place.ctx.event_notes_dir;
        const fs::path users = place.folder / "elsewhere/photos.raw";
        fs::create_directories(notes);
        fs::create_directories(users.parent_path());
        std::ofstream(users) << "the user's photos";
        c.make(notes / "reserve", users);

        EXPECT_TRUE(StartEnds([&] {
            LogCapture log;
            tw::RepairInterruptedEvents(place.NotePlaces(), nullptr, nullptr);
            return log.Count("warning Event notes: " + (notes / "reserve").string() + " is ") == 1
                       ? 0
                       : 5;
        })) << "the start ends, with one warning";
        EXPECT_EQ(ReadFile(users.string()), "the user's photos");
        const struct stat reserve = LinkStatus(notes / "reserve");
        EXPECT_TRUE(S_ISREG(reserve.st_mode));
        EXPECT_EQ(reserve.st_nlink, 1u);
        EXPECT_EQ(static_cast<std::uint64_t>(reserve.st_size), tw::kEventNoteReserveBytes);
        EXPECT_EQ(LinkStatus(notes / "unreadable/reserve").st_mode & S_IFMT, c.type)
            << "set aside as it was";
    }
}

// The disk of the notes is full and the reserve is a link to a file on
// another disk: a note that would draw on the reserve sets the link aside
// and leaves the file as it is.
TEST(EventNotesReserve, ANoteOnAFullDiskNeverDrawsOnAFileTheReserveLinksTo) {
    tw::test::TempFolder folder;
    const fs::path small = folder / "notes disk";
    tw::test::SmallFileSystem disk(small, "256k");
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    const fs::path notes = small / "saving";
    fs::create_directories(notes);
    const fs::path users = folder / "photos.raw";
    const std::string photos(64 * 1024, 'p');
    std::ofstream(users, std::ios::binary) << photos;
    fs::create_symlink(users, notes / "reserve");
    ASSERT_TRUE(tw::test::FillFileSystem(small / "filler"));

    LogCapture log;
    std::string error;
    const tw::EventNote note{{{1, folder.File("data/20240812_210307_Roof East_1")}}, std::nullopt};
    EXPECT_FALSE(tw::WriteEventNote(tw::EventNotePath(notes.string(), 1), note, &error))
        << "the disk has no room, and the reserve none to give";
    EXPECT_EQ(ReadFile(users.string()), photos) << "the linked file keeps every byte";
    EXPECT_TRUE(S_ISLNK(LinkStatus(notes / "unreadable/reserve").st_mode)) << log.Text();
}

// A note in the notes folder as the save writes it, for an event that wrote
// no file yet.
std::string WriteFirstNote(const EventWorkplace& place, int id) {
    const std::string stem =
        place.Data() + "/Roof East/20240812/20240812_210307_Roof East_" + std::to_string(id);
    tw::NotedRows rows;
    rows.meteor.picture = stem + ".png";
    const std::string path = tw::EventNotePath(place.ctx.event_notes_dir, id);
    std::string error;
    EXPECT_TRUE(tw::WriteEventNote(path, tw::EventNote{{{id, stem}}, rows}, &error)) << error;
    return path;
}

// A note larger than any note the program writes is set aside without a
// byte of it parsed: a sparse file as large as a tester's, and a note that
// would be read as one but for its size.
TEST(EventRepair, SetsAsideANoteLargerThanAnyNoteUnparsed) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> grow;
    };
    const Case cases[] = {
        {"a sparse file of 192 MB",
         [](const std::string& path) { fs::resize_file(path, 192'000'000); }},
        {"a note followed by blanks up to 17 MiB",
         [](const std::string& path) {
             std::ofstream(path, std::ios::app) << std::string(17u << 20, ' ');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventWorkplace place;
        const std::string path = WriteFirstNote(place, 5);
        c.grow(path);
        const auto size = fs::file_size(path);

        LogCapture log;
        for (int start = 0; start < 2; ++start)
            EXPECT_EQ(tw::RepairInterruptedEvents(place.NotePlaces(), place.database.get(),
                                                  &place.db_mtx),
                      0u);
        EXPECT_EQ(log.Count("error Event notes: cannot read " + path + ": it holds " +
                            std::to_string(size) + " bytes, more than any note; set aside as "),
                  1u)
            << log.Text();
        EXPECT_EQ(log.Count("Removed the event"), 0u) << "nothing it names is touched";
        EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
        EXPECT_EQ(fs::file_size(fs::path(place.ctx.event_notes_dir) / "unreadable/event-5.json"),
                  size);
    }
}

// A notes folder the program cannot write: each start says so in one line
// and leaves the notes as they are, instead of claiming an event removed
// whose note then stays for the next start to claim again.
TEST(EventRepair, SaysInOneLineAtEachStartThatItCannotWriteTheNotesFolder) {
    EventWorkplace place;
    const fs::path notes = place.ctx.event_notes_dir;
    tw::test::SmallFileSystem disk(notes, "256k");
    const std::string path = WriteFirstNote(place, 5);
    if (disk.Mounted())
        ASSERT_TRUE(disk.MakeReadOnly());
    else
        fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_exec);

    LogCapture log;
    for (int start = 0; start < 2; ++start)
        EXPECT_EQ(
            tw::RepairInterruptedEvents(place.NotePlaces(), place.database.get(), &place.db_mtx),
            0u);
    EXPECT_EQ(log.Count("error Event notes: cannot write " + notes.string() + " ("), 2u)
        << log.Text();
    EXPECT_EQ(log.Lines().size(), 2u) << log.Text();
    EXPECT_EQ(NotesIn(notes.string()), std::vector<std::string>{"event-5.json"});
    if (!disk.Mounted()) fs::permissions(notes, fs::perms::owner_all);
}

}  // namespace
