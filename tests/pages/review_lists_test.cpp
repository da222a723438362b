// The review pages' lists drawn in English without a window, as a user goes
// from page to page: the File Detect table names every row after its own
// file while runs replace its list, a run and the table's clearing items
// start Latest anew, a meteor deleted on one page leaves every list, the
// selection of a page that showed it included, and a run stopped with Cancel
// counts the files it scanned and names those it did not come to.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/icons.h"
#include "app/page_query.h"
#include "app/shell_globals.h"
#include "plugin_host/plugin_manager.h"
#include "storage/database.h"
#include "tests/pages/english_pages.h"
#include "tests/pages/page_driver.h"
#include "tests/support/scan_only_camera.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "ui/common/translations.h"
#include "ui/review/review_page_states.h"
#include "ui/review/review_pages.h"
#include "ui/review/statistics.h"

namespace {

using Meteor = Simd::Motion::Meteor;
using tw::test::DrawnLines;
using tw::test::DrawnLinesOf;
using tw::test::DrawnLinesWhereOf;
using tw::test::Drew;
using tw::test::PageDriver;
using tw::test::WaitUntil;

// The window drawn last whose name holds `part` and does not hold `not_part`.
ImGuiWindow* LatestWindow(const std::string& part, const std::string& not_part = "") {
    ImGuiWindow* latest = nullptr;
    for (ImGuiWindow* window : GImGui->Windows) {
        const std::string name = window->Name;
        if (name.find(part) == std::string::npos) continue;
        if (!not_part.empty() && name.find(not_part) != std::string::npos) continue;
        if (latest == nullptr || window->LastFrameActive > latest->LastFrameActive) latest = window;
    }
    return latest;
}

// Presses the widget `label` of `window` in this frame, as keyboard
// activation would; call inside a frame, before the page draws.
void PressIn(ImGuiWindow* window, const std::string& label) {
    ASSERT_NE(window, nullptr) << label;
    const ImGuiID id = ImHashStr(label.c_str(), 0, window->ID);
    GImGui->NavActivateId = GImGui->NavActivateDownId = GImGui->NavActivatePressedId = id;
}

// Presses Start Detection on the File Detect page: a frame that draws the
// queue, then the press.
void StartDetection(PageDriver& page, const std::function<void()>& draw) {
    page.Frame(draw, false);
    page.Frame([&] {
        PressIn(LatestWindow("/##fd_left_", "_hdr"),
                std::string(kIconPlay) + " " + tr("Start Detection"));
        draw();
    });
}

class ReviewLists : public tw::test::EnglishPages {
  protected:
    void SetUp() override {
        EnglishPages::SetUp();
        db_last_error.clear();
    }
    void TearDown() override {
        EnglishPages::TearDown();
        latest_meteors.clear();
        paths.clear();
    }
};

// The file names in the rows of the File Detect table drawn last, sorted
// (a folder is walked in the order the file system lists it).
std::vector<std::string> TableFiles() {
    std::vector<std::string> files;
    ImGuiWindow* table = LatestWindow("##fd_res");
    if (table == nullptr) return files;
    for (const std::string& line : DrawnLinesOf(*table->DrawList)) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.find(".mp4") != std::string::npos) files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Two videos of a folder, then two other files, then one: in the frame that
// starts a run the table still shows the rows of the list they were built
// from, each under its own file's name; the next frame shows the new list.
// The rows of the earlier list once took their names from the new list by
// index, and read past its end when it was shorter.
TEST_F(ReviewLists, FileDetectRowsKeepTheirFilesNamesWhenARunReplacesTheList) {
    const std::string videos = folder_.File("videos");
    const std::string more = folder_.File("more");
    std::filesystem::create_directories(videos + "/sub");
    std::filesystem::create_directories(more);
    for (const std::string& file : {videos + "/a.mp4", videos + "/sub/b.mp4", more + "/c.mp4",
                                    more + "/d.mp4", more + "/e.mp4"})
        std::ofstream(file) << "not a video";
    PageDriver page(ImVec2(1280, 800));
    const auto draw = [] { drawFileDetUI(); };

    struct Run {
        const char* name;
        std::vector<std::string> queue;
        std::vector<std::string> rows_while_starting;
        std::vector<std::string> rows_after;
    };
    const Run runs[] = {
        {"a folder of two", {videos}, {}, {"a.mp4", "b.mp4"}},
        {"two other files",
         {more + "/c.mp4", more + "/d.mp4"},
         {"a.mp4", "b.mp4"},
         {"c.mp4", "d.mp4"}},
        {"one file", {more + "/e.mp4"}, {"c.mp4", "d.mp4"}, {"e.mp4"}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        paths = run.queue;
        StartDetection(page, draw);
        EXPECT_EQ(TableFiles(), run.rows_while_starting);
        const std::string finished = "in " + std::to_string(run.rows_after.size()) + " file(s)";
        int frame = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                page.Frame(draw, false);
                return frame++ > 0 && Drew("Detection finished") && Drew(finished);
            },
            std::chrono::seconds(20)));
        EXPECT_EQ(TableFiles(), run.rows_after);
    }
}

// A meteor of today, saved and published in the Latest list as the event
// consumer does; returns its id.
std::int32_t SaveAndPublish(double event_time) {
    Meteor meteor;
    meteor.eventTime = event_time;
    meteor.id = db->storage.insert(meteor);
    latest_meteors.push_back(std::make_shared<Meteor>(meteor));
    return meteor.id;
}

std::vector<std::int32_t> LatestIds() {
    std::vector<std::int32_t> ids;
    for (const auto& meteor : latest_meteors) ids.push_back(meteor->id);
    return ids;
}

// Deleted in History, a meteor leaves Latest (and with it the File Detect
// table), whose selection of it goes too; deleted in Latest, it leaves
// History. No step is a database error.
TEST_F(ReviewLists, AMeteorDeletedOnOnePageLeavesTheOtherPagesLists) {
    const double today = static_cast<double>(UtcDayStart(UtcNow()));
    const std::int32_t first = SaveAndPublish(today + 60);
    const std::int32_t second = SaveAndPublish(today + 120);
    MeteorListUIState& latest = LatestListState();
    latest.selected = latest_meteors.front();
    latest.current_row = 0;

    PageDriver page(ImVec2(1280, 800));
    const auto history = [] { drawHistoryMeteorsUI(); };
    ASSERT_TRUE(WaitUntil([&] {
        page.Frame(history, false);
        return Drew("Total meteors : 2");
    }));

    // History: tick the first, Delete Selected, OK.
    HistoryListState().selected_ids = {first};
    page.Frame([&] {
        PressIn(LatestWindow("##history_toolbar"), tr("Delete Selected"));
        history();
    });
    page.Frame(history, false);
    page.Frame([&] {
        PressIn(LatestWindow("###ConfirmDelBatch"), tr("OK"));
        history();
    });
    page.Frame(history, false);
    EXPECT_TRUE(Drew("Total meteors : 1"));
    EXPECT_FALSE(db->HasMeteor(first));
    EXPECT_EQ(LatestIds(), std::vector<std::int32_t>{second}) << "no ghost left in Latest";

    const auto latest_page = [] { drawLatestMeteorsUI(); };
    page.Frame(latest_page);
    EXPECT_TRUE(Drew("Total: 1"));
    EXPECT_FALSE(latest.selected) << "the selection of a deleted meteor went with it";
    EXPECT_EQ(latest.current_row, -1);

    // Latest: choose the second, Delete, OK; History follows.
    page.Frame([&] {
        latest.selected = latest_meteors.front();
        latest_page();
    });
    page.Frame([&] {
        PressIn(LatestWindow("##top_toolbar"), std::string(kIconTrash) + " " + tr("Delete"));
        latest_page();
    });
    page.Frame(latest_page, false);
    page.Frame([&] {
        PressIn(LatestWindow("###ConfirmDel", "Batch"), tr("OK"));
        latest_page();
    });
    EXPECT_TRUE(latest_meteors.empty());
    EXPECT_FALSE(db->HasMeteor(second));
    page.Frame(history);
    EXPECT_FALSE(Drew("Total meteors")) << "History lists nothing";
    EXPECT_EQ(db_last_error, "");
}

// Right-clicks the File Detect table's row of `file` (pressed in one frame,
// released in the next, as a context menu opens) and chooses `item` of its
// menu; then one more frame, in which an edit of the list's shape is made.
void ChooseInRowMenu(PageDriver& page, const std::function<void()>& draw, const std::string& file,
                     const char* item) {
    ImGuiWindow* table = LatestWindow("##fd_res");
    ASSERT_NE(table, nullptr);
    float y = -1.0f;
    for (const tw::test::DrawnLine& line : DrawnLinesWhereOf(*table->DrawList))
        if (line.text.rfind(file, 0) == 0) y = line.baseline + 0.5f * ImGui::GetFontSize();
    ASSERT_GE(y, 0.0f) << file << " has no row";
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(table->Pos.x + 0.25f * table->Size.x, y);
    io.MouseDown[1] = true;
    page.Frame(draw, false);
    io.MouseDown[1] = false;
    page.Frame(draw, false);
    page.Frame(draw, false);
    page.Frame([&] {
        PressIn(LatestWindow("##Popup_"), tr(item));
        draw();
    });
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    page.Frame(draw, false);
}

// Latest lists what was saved since the start until File Detect runs: the
// run empties it (the page that showed a camera's meteor drops its
// selection, and draws), and so do Clear All Results and Clear File List,
// which empty it of what the cameras saved since. The meteors stay saved.
TEST_F(ReviewLists, AFileDetectionRunAndTheTablesClearingItemsEmptyLatest) {
    const double today = static_cast<double>(UtcDayStart(UtcNow()));
    const std::int32_t first = SaveAndPublish(today + 60);
    SaveAndPublish(today + 120);
    MeteorListUIState& latest = LatestListState();
    PageDriver page(ImVec2(1280, 800));
    const auto latest_page = [] { drawLatestMeteorsUI(); };
    page.Frame([&] {
        latest.selected = latest_meteors.front();
        latest.current_row = 0;
        latest_page();
    });
    page.Frame(latest_page);
    EXPECT_TRUE(Drew("Total: 2"));
    EXPECT_TRUE(
        Drew("The meteors saved since Tarnwatch started or since File Detect last emptied "
             "this list (with a run, Clear All Results or Clear File List)"));

    const std::string videos = folder_.File("videos");
    std::filesystem::create_directories(videos);
    for (const char* name : {"/a.mp4", "/b.mp4"}) std::ofstream(videos + name) << "not a video";
    paths = {videos};
    const auto draw = [] { drawFileDetUI(); };
    StartDetection(page, draw);
    ASSERT_TRUE(WaitUntil(
        [&] {
            page.Frame(draw, false);
            return Drew("Detection finished") && Drew("in 2 file(s)");
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(latest_meteors.empty()) << "the run starts Latest anew";

    page.Frame(latest_page);
    EXPECT_TRUE(Drew("Total: 0"));
    EXPECT_TRUE(Drew("No meteor listed."));
    EXPECT_FALSE(latest.selected) << "the selection of a meteor the run took out went with it";
    EXPECT_EQ(latest.current_row, -1);
    EXPECT_TRUE(db->HasMeteor(first)) << "its event is still saved";

    struct Clearing {
        const char* item;
        std::vector<std::string> rows_after;
    };
    const Clearing clearings[] = {{"Clear All Results", {"a.mp4", "b.mp4"}},
                                  {"Clear File List", {}}};
    for (const Clearing& c : clearings) {
        SCOPED_TRACE(c.item);
        SaveAndPublish(today + 180);  // a camera's, saved after the run
        page.Frame(draw, false);
        page.Frame(draw, false);
        ChooseInRowMenu(page, draw, "a.mp4", c.item);
        EXPECT_TRUE(latest_meteors.empty());
        page.Frame(draw);
        EXPECT_EQ(TableFiles(), c.rows_after);
    }
    EXPECT_EQ(db_last_error, "");
}

// A scanning plug-in for the File Detect page: a file named "b.mp4" is
// scanned until the host asks the scan to stop (10 s at most), as a long
// recording would be; any other at once, without a meteor.
std::atomic<bool> g_long_scan_begun{false};

CameraRegistry::Entry StoppableScanner() {
    return tw::test::ScanOnlyCamera(
        "STOPPABLE_SCAN",
        [](CamPluginCtx*, const char* path, CamFrameCallback, void*, CamProgressCallback, void*,
           volatile int32_t* cancel, double* fps, int64_t* count, int64_t* start) -> int32_t {
            *fps = 25.0;
            *count = 0;
            *start = 0;
            if (std::filesystem::path(path).filename() != "b.mp4") return 0;
            g_long_scan_begun = true;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (__atomic_load_n(cancel, __ATOMIC_RELAXED) == 0 &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return PLUGIN_STATUS_CANCELLED;
        });
}

// The text of the last frame as one line: a sentence that the page wrapped
// over lines reads whole.
std::string DrawnText() {
    std::string text;
    for (const std::string& line : DrawnLines()) text += line + " ";
    return text;
}

// Three files, stopped with Cancel while the second is scanned: the summary
// counts the two files scanned and names the third, which the run did not
// come to, as it names the files it leaves out.
TEST_F(ReviewLists, AStoppedRunCountsTheFilesItScannedAndNamesTheOthers) {
    ASSERT_TRUE(g_pluginMgr.cameras.Register("STOPPABLE_SCAN", StoppableScanner()));
    const std::string videos = folder_.File("videos");
    std::filesystem::create_directories(videos);
    paths.clear();
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        std::ofstream(videos + "/" + name) << "a recording";
        paths.push_back(videos + "/" + name);
    }
    PageDriver page(ImVec2(1280, 800));
    const auto draw = [] { drawFileDetUI(); };
    StartDetection(page, draw);
    ASSERT_TRUE(WaitUntil([&] {
        page.Frame(draw, false);
        return g_long_scan_begun.load();
    }));
    page.Frame([&] {
        PressIn(LatestWindow("/##fd_left_", "_hdr"), std::string(tr("Cancel")) + "##fd");
        draw();
    });
    ASSERT_TRUE(WaitUntil([&] {
        page.Frame(draw, false);
        return Drew("Detection stopped");
    }));
    const std::string text = DrawnText();
    EXPECT_NE(text.find("Detection stopped: 0 event(s) in 2 file(s)"), std::string::npos) << text;
    EXPECT_NE(text.find("1 file not scanned: c.mp4 (the detection was stopped before it)"),
              std::string::npos)
        << text;
    g_pluginMgr.cameras.entries.erase("STOPPABLE_SCAN");
}

}  // namespace
