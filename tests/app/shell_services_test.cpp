// The shell's window-free services: the log file's place, paths relative to
// a configuration file, and database error reporting.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/database_error.h"
#include "app/runtime_paths.h"
#include "app/shell_globals.h"
#include "tests/support/log_capture.h"

namespace {

TEST(RuntimePaths, TheLogFileLiesInTheDataFolder) {
    EXPECT_EQ(tw::GuiLogPath("/home/u/tw"), "/home/u/tw/tw_log.txt");
}

TEST(RuntimePaths, ConfigurationValuesAreRelativeToTheirFile) {
    struct Case {
        const char* file;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"/etc/x.config", "../masks/a.png", "/masks/a.png"},
        {"cams/a.config", "m.png", "cams/m.png"},
        {"cams/a.config", "./sub/../m.png", "cams/m.png"},
        {"cams/a.config", "/abs/./m.png", "/abs/./m.png"},  // absolute: unchanged
        {"cams/a.config", "", ""},
        {"a.config", "m.png", "m.png"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tw::ResolveConfigRelativePath(c.file, c.value), c.expected) << c.value;
}

TEST(SetDbError, RecordsTheOperationAndTheReason) {
    tw::test::LogCapture log;
    SetDbError("LoadConfig", std::runtime_error("disk I/O error"));
    EXPECT_EQ(log.Count("error LoadConfig: disk I/O error"), 1u) << log.Text();
    {
        std::lock_guard lock(db_mtx);
        EXPECT_EQ(db_last_error, "LoadConfig: disk I/O error");
    }
    // Any thread may report; the text is replaced by the latest.
    std::async(std::launch::async, [] {
        SetDbError("UpdateCamera", std::runtime_error("locked"));
    }).get();
    std::lock_guard lock(db_mtx);
    EXPECT_EQ(db_last_error, "UpdateCamera: locked");
}

}  // namespace
