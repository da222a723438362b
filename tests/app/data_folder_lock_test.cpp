// One running program per data folder: a child process stands for the copy
// that runs; this process, or the real program started as a second copy,
// tries the same folder.
#include "app/data_folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "storage/database.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using tw::DataFolderLock;
using State = DataFolderLock::State;

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process that takes the folder's lock and keeps it until it is killed.
class RunningCopy {
  public:
    // `forget_id` empties the lock file once the lock is held, as a full disk
    // would have kept the copy from writing its id.
    explicit RunningCopy(const fs::path& folder, bool forget_id = false) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const DataFolderLock lock = tw::LockDataFolder(folder);
            if (forget_id) truncate((folder / tw::kDataFolderLockFile).c_str(), 0);
            const char state = lock.state == State::kHeld ? 'y' : 'n';
            [[maybe_unused]] const ssize_t told = write(ready[1], &state, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char state = 'n';
        held_ = pid_ > 0 && read(ready[0], &state, 1) == 1 && state == 'y';
        close(ready[0]);
    }
    ~RunningCopy() { Kill(); }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    bool Held() const { return held_; }
    pid_t Pid() const { return pid_; }
    // Killed, as a crash or a power cut ends a program: no clean-up of its own.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST(DataFolderLock, NamesTheRunningCopyAndIsFreeOnceItEnds) {
    tw::test::TempFolder folder;
    const fs::path file = folder / tw::kDataFolderLockFile;
    RunningCopy running(folder.Path());
    ASSERT_TRUE(running.Held());
    const std::string written = FileText(file);
    EXPECT_EQ(written, std::to_string(running.Pid()) + "\n");

    const DataFolderLock second = tw::LockDataFolder(folder.Path());
    EXPECT_EQ(second.state, State::kHeldByOther);
    EXPECT_EQ(second.holder, running.Pid());
    EXPECT_EQ(FileText(file), written) << "the second copy leaves the holder's file alone";

    // A killed program leaves no lock behind.
    running.Kill();
    const DataFolderLock after = tw::LockDataFolder(folder.Path());
    EXPECT_EQ(after.state, State::kHeld);
    EXPECT_EQ(FileText(file), std::to_string(getpid()) + "\n");
}

TEST(DataFolderLock, NamesTheHolderEvenWhenItsIdCouldNotBeWritten) {
    tw::test::TempFolder folder;
    RunningCopy running(folder.Path(), true);
    ASSERT_TRUE(running.Held());
    ASSERT_EQ(FileText(folder / tw::kDataFolderLockFile), "");
    const DataFolderLock second = tw::LockDataFolder(folder.Path());
    EXPECT_EQ(second.state, State::kHeldByOther);
    EXPECT_EQ(second.holder, running.Pid());
}

TEST(DataFolderLock, SaysWhyWhenTheFolderCannotBeLocked) {
    tw::test::TempFolder folder;
    const DataFolderLock missing = tw::LockDataFolder(folder / "gone");
    EXPECT_EQ(missing.state, State::kNotLocked);
    EXPECT_NE(missing.error.find((folder / "gone" / tw::kDataFolderLockFile).string()),
              std::string::npos)
        << missing.error;
    EXPECT_FALSE(fs::exists(folder / "gone"));
}

// Every file below `root`: its bytes and when it last changed.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        lstat(entry.path().c_str(), &status);
        std::string state = std::to_string(status.st_mtim.tv_sec) + "." +
                            std::to_string(status.st_mtim.tv_nsec) + " ";
        if (entry.is_regular_file()) state += FileText(entry.path());
        files[fs::relative(entry.path(), root).string()] = state;
    }
    return files;
}

// The real program, started on a data folder another copy holds: it names
// that copy and leaves at once with a failure status, and opens, repairs,
// rotates and writes nothing in the folder: no database connection (no
// journal, no open mark), the note of the other copy's event in the middle
// of its save left alone, no log line, no new file.
TEST(SecondCopy, LeavesAHeldDataFolderAsItWasAndNamesTheHolder) {
    tw::test::TempFolder home;
    const fs::path data = home / "tw";
    fs::create_directories(data / "saving");
    fs::create_directories(data / "configs");
    { DataBase database((data / "tw.db").string()); }
    std::ofstream(data / "saving" / "20240101_010203_1_7.json")
        << R"({"stem":"20240101_010203_1_7"})";
    std::ofstream(data / "tw_log.txt") << "[the running copy's log]\n";
    RunningCopy running(data);
    ASSERT_TRUE(running.Held());
    // Whatever a moment later would change is older than the resolution of
    // the times compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto before = Snapshot(home.Path());

    tw::test::TempFolder output;
    const fs::path said = output / "stderr.txt";
    const pid_t second = fork();
    if (second == 0) {
        setenv("HOME", home.PathString().c_str(), 1);
        unsetenv("DISPLAY");  // it must leave before it would need a window
        const int err = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        dup2(err, STDOUT_FILENO);
        execl(TW_PROGRAM_PATH, TW_PROGRAM_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(second, 0);
    int status = 0;
    const auto began = std::chrono::steady_clock::now();
    while (waitpid(second, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - began > std::chrono::seconds(20)) {
            kill(second, SIGKILL);
            waitpid(second, &status, 0);
            FAIL() << "the second copy did not leave";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(FileText(said), "Tarnwatch is already running on the data folder '" + data.string() +
                                  "' (process " + std::to_string(running.Pid()) +
                                  "); this copy exits without touching it\n");
    EXPECT_EQ(Snapshot(home.Path()), before);
}

}  // namespace
