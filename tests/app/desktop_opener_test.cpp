// The desktop opener: what its exit status says, the reason a page shows
// when the desktop cannot show a folder, and the opening a page polls
// instead of waiting for it.
#include "app/desktop_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/app/env_scope.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

namespace {

using tw::test::TempFolder;
using tw::test::WaitUntil;

// An "xdg-open" first on PATH that waits while the file "hold" lies beside
// it, then ends with the status written in the file "status" (0 before one
// is written).
class ScriptedOpener {
  public:
    explicit ScriptedOpener(const TempFolder& folder)
        : status_(folder.File("bin/status")), hold_(folder.File("bin/hold")) {
        const std::filesystem::path bin = folder / "bin";
        std::filesystem::create_directories(bin);
        const std::string script = (bin / "xdg-open").string();
        std::ofstream(script) << "#!/bin/sh\nwhile [ -e '" << hold_
                              << "' ]; do sleep 0.01; done\nexit $(cat '" << status_
                              << "' 2>/dev/null || echo 0)\n";
        chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        path_.Set("PATH", (bin.string() + ":" + (path ? path : "")).c_str());
    }
    void EndWith(int status) const { std::ofstream(status_) << status; }
    // The opener stays until Release, as one that started a file manager
    // stays until it is closed.
    void Hold() const { std::ofstream(hold_) << "x"; }
    void Release() const { std::filesystem::remove(hold_); }

  private:
    std::string status_;
    std::string hold_;
    tw::test::EnvScope path_;
};

TEST(DesktopOpener, EveryFailureStatusHasItsReason) {
    struct Case {
        const char* name;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"shown", W_EXITCODE(0, 0), ""},
        {"command line", W_EXITCODE(1, 0), kOpenerSyntax},
        {"folder missing", W_EXITCODE(2, 0), kOpenerMissingFolder},
        {"no tool", W_EXITCODE(3, 0), kOpenerNoTool},
        {"action failed", W_EXITCODE(4, 0), kOpenerActionFailed},
        {"another status", W_EXITCODE(9, 0), kOpenerFailed},
        {"killed", W_EXITCODE(0, SIGKILL), kOpenerFailed},
    };
    for (const Case& c : cases) EXPECT_STREQ(OpenerFailure(c.status), c.reason) << c.name;
}

TEST(DesktopOpener, AFolderTheDesktopCannotShowIsAFailureWithItsReason) {
    TempFolder folder;
    ScriptedOpener opener(folder);
    std::string reason = "left over";
    EXPECT_TRUE(OpenFolderInDesktop(folder.PathString(), &reason));

    opener.EndWith(3);
    EXPECT_FALSE(OpenFolderInDesktop(folder.PathString(), &reason));
    EXPECT_EQ(reason, kOpenerNoTool);
    EXPECT_FALSE(OpenFolderInDesktop("", &reason));
    EXPECT_EQ(reason, kOpenerNoFolder);
}

TEST(DesktopOpener, AnOpenerMissingFromPathCannotStart) {
    TempFolder folder;
    std::string reason;
    {
        tw::test::EnvScope env;
        env.Set("PATH", folder.File("empty").c_str());
        EXPECT_FALSE(OpenFolderInDesktop(folder.PathString(), &reason));
    }
    EXPECT_EQ(reason, kOpenerNotStarted);
}

// The window never waits for the opener; the reason shows once it has
// ended, and a new press forgets the last one.
TEST(DesktopOpener, AnOpeningIsPolledAndSaysWhyItFailed) {
    TempFolder folder;
    ScriptedOpener opener(folder);
    opener.EndWith(4);
    opener.Hold();
    FolderOpening opening;
    EXPECT_EQ(opening.Failure(), "") << "before any";
    std::atomic<int> ended{0};
    const auto open = [&](std::string* reason) {
        const bool shown = OpenFolderInDesktop(folder.PathString(), reason);
        ++ended;
        return shown;
    };
    opening.Start(open);  // returns while the opener is held
    EXPECT_EQ(opening.Failure(), "") << "nothing to say while it runs";
    opener.Release();
    WaitUntil([&] { return !opening.Failure().empty(); }, std::chrono::seconds(20));
    EXPECT_EQ(opening.Failure(), kOpenerActionFailed);

    opener.EndWith(0);
    opener.Hold();
    opening.Start(open);
    EXPECT_EQ(opening.Failure(), "") << "the last failure goes with a new press";
    opener.Release();
    WaitUntil([&] { return ended.load() == 2; }, std::chrono::seconds(20));
    ASSERT_EQ(ended.load(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(opening.Failure(), "") << "shown";
}

}  // namespace
