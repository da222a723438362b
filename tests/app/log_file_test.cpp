// The log file is written as the program goes: a warning is in
// "tw_log.txt" as soon as it was logged, any other line within about a
// second, so that a crash or a kill loses at most the last second.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/runtime_paths.h"
#include "app/shell_globals.h"
#include "app/startup.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LogFile, HoldsAWarningAtOnceAndAnyOtherLineWithinASecond) {
    tw::test::TempFolder folder;
    tw_dir_path = folder.PathString();
    InstallLogger();
    const std::filesystem::path file = tw::GuiLogPath(tw_dir_path);

    spdlog::info("an ordinary line before the warning");
    spdlog::warn("camera 'Roof' lost its stream");
    // No wait at all: the warning flushed the file, and everything before it.
    const std::string at_once = FileText(file);
    EXPECT_NE(at_once.find("camera 'Roof' lost its stream"), std::string::npos) << at_once;
    EXPECT_NE(at_once.find("an ordinary line before the warning"), std::string::npos);

    spdlog::info("a line of no urgency");
    const auto logged = std::chrono::steady_clock::now();
    std::string later;
    while (later.find("a line of no urgency") == std::string::npos &&
           std::chrono::steady_clock::now() - logged < 3s) {
        std::this_thread::sleep_for(20ms);
        later = FileText(file);
    }
    const auto took = std::chrono::steady_clock::now() - logged;
    EXPECT_NE(later.find("a line of no urgency"), std::string::npos);
    EXPECT_LT(took, 1500ms) << "flushed once a second";
    spdlog::shutdown();
}

}  // namespace
