// What a user sees of a page, drawn in English without a window: History
// lists the shown day's meteors as soon as it opens and reads them again
// each time it is shown, a meteor whose picture is gone says so in the
// preview (which keeps its Delete), and the Add camera dialog keeps its test
// results and its buttons in view at the window's default size, its buttons
// staying where they are when a result comes, and the calibration's Initial
// Guess field of view says, on hover, where Auto Solve takes its hint from.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "app/page_query.h"
#include "app/shell_globals.h"
#include "storage/database.h"
#include "tests/pages/english_pages.h"
#include "tests/pages/page_driver.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "ui/calibration/calibration_page.h"
#include "ui/cameras/cameras_page.h"
#include "ui/common/translations.h"
#include "ui/review/meteor_preview.h"
#include "ui/review/review_page_states.h"
#include "ui/review/review_pages.h"
#include "ui/review/statistics.h"

namespace {

using tw::test::DrawnLinesWhereOf;
using tw::test::Drew;
using tw::test::PageDriver;
using tw::test::WaitUntil;

class Pages : public tw::test::EnglishPages {};

TEST_F(Pages, HistoryListsTheShownDaysMeteorsWhenItFirstOpens) {
    const std::int64_t midnight = UtcDayStart(UtcNow());
    for (int i = 1; i <= 3; ++i) {
        Simd::Motion::Meteor meteor;
        meteor.eventTime = static_cast<double>(midnight + 60 * i);
        db->storage.insert(meteor);
    }
    Simd::Motion::Meteor yesterday;
    yesterday.eventTime = static_cast<double>(midnight - 60);
    db->storage.insert(yesterday);

    PageDriver page(ImVec2(1280, 800));
    EXPECT_TRUE(WaitUntil([&] {
        page.Frame([] { drawHistoryMeteorsUI(); }, false);
        return Drew("Total meteors : 3");
    })) << "today's meteors without picking the day again";
}

// A new user opens History before the first meteor, goes to another page
// while a camera saves one, and comes back: the page reads its day again
// and lists it. Until that answer is in, the page does not say that the day
// has no meteors; while it stays shown, it keeps what it read.
TEST_F(Pages, HistoryReadsItsDayAgainEachTimeItIsShown) {
    using namespace std::chrono_literals;
    const double today = static_cast<double>(UtcDayStart(UtcNow()));
    const auto save = [](double event_time) {
        Simd::Motion::Meteor meteor;
        meteor.eventTime = event_time;
        db->storage.insert(meteor);
    };
    const char* no_meteors = "No meteors saved on this day (UTC).";
    const auto history = [] { drawHistoryMeteorsUI(); };
    const auto latest = [] { drawLatestMeteorsUI(); };
    PageDriver page(ImVec2(1280, 800));
    ASSERT_TRUE(WaitUntil([&] {
        page.Frame(history);
        return Drew(no_meteors);
    })) << "a day without meteors says so";

    page.Frame(latest);
    page.Frame(latest);
    save(today + 60);
    // The next reading is held up, as a slow database would hold it.
    tw::SetPageQueryDelayForTesting(300ms);
    page.Frame(history);
    EXPECT_TRUE(Drew("Loading...")) << page.Text();
    EXPECT_FALSE(Drew(no_meteors)) << "the answer of the last showing is no longer the day's";
    tw::SetPageQueryDelayForTesting(0ms);
    ASSERT_TRUE(WaitUntil([&] {
        page.Frame(history);
        return Drew("Total meteors : 1");
    })) << "the meteor saved while the page was away";
    EXPECT_FALSE(Drew(no_meteors));

    // The user chooses the meteor: a click on its row's time.
    ImGuiWindow* table = nullptr;
    for (ImGuiWindow* window : GImGui->Windows)
        if (std::string(window->Name).find("##meteors") != std::string::npos) table = window;
    ASSERT_NE(table, nullptr);
    float row_y = -1.0f;
    for (const tw::test::DrawnLine& line : DrawnLinesWhereOf(*table->DrawList))
        if (line.text.rfind("20", 0) == 0) row_y = line.baseline + 0.5f * ImGui::GetFontSize();
    ASSERT_GE(row_y, 0.0f) << "no row with a time";
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(table->Pos.x + 6.0f * ImGui::GetFontSize(), row_y);
    io.MouseDown[0] = true;
    page.Frame(history, false);
    io.MouseDown[0] = false;
    page.Frame(history, false);
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    MeteorListUIState& state = HistoryListState();
    ASSERT_NE(state.selected, nullptr);
    const std::int32_t selected = state.selected->id;
    save(today + 120);
    for (int i = 0; i < 20; ++i) {
        page.Frame(history);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(Drew("Total meteors : 1")) << "no refresh while the page stays shown";

    page.Frame(latest);
    ASSERT_TRUE(WaitUntil([&] {
        page.Frame(history);
        return Drew("Total meteors : 2");
    }));
    ASSERT_NE(state.selected, nullptr) << "the reading keeps the user's place";
    EXPECT_EQ(state.selected->id, selected);
    EXPECT_EQ(state.current_row, 0);
}

TEST_F(Pages, APreviewWithoutItsPictureSaysSo) {
    auto meteor = std::make_shared<Simd::Motion::Meteor>();
    meteor->id = 7;
    meteor->eventTime = static_cast<double>(UtcDayStart(UtcNow()) + 60);
    meteor->picture = folder_.File("gone.png");
    MeteorListUIState& state = HistoryListState();
    loadMeteorPreviewImage(state, meteor, 0);
    PageDriver page(ImVec2(1280, 800));
    page.Frame([&] { drawMeteorPreview(state, true, true); });
    EXPECT_TRUE(Drew("No picture of this meteor could be read.")) << page.Text();
    state.selected.reset();
}

// A new user types the camera's field of view into the guess and expects
// Auto Solve to use it; it reads the selected camera's, which Apply & Load
// Stars stores. The field says so while the pointer rests on it.
TEST_F(Pages, TheGuessFieldOfViewSaysWhereAutoSolveTakesItsHintFrom) {
    diduvu_solver_ready = true;  // the page draws its tabs only with a solver
    PageDriver page(ImVec2(1280, 800));
    const auto draw = [] { drawDidUvuUI(); };
    page.Frame(draw, false);
    for (int i = 0; i < GImGui->TabBars.GetMapSize(); ++i)
        if (ImGuiTabBar* bar = GImGui->TabBars.TryGetMapData(i))
            for (ImGuiTabItem& tab : bar->Tabs)
                if (std::string(bar->GetTabName(&tab)) == tr("Manual"))
                    bar->NextSelectedTabId = tab.ID;
    page.Frame(draw, false);
    PageDriver::Open("##sf_left", tr("Initial Guess"));
    page.Frame(draw, false);
    page.Frame(draw);
    EXPECT_FALSE(Drew("Auto Solve takes its field-of-view hint"));

    ImGuiWindow* left = nullptr;
    float y = -1.0f;
    for (ImGuiWindow* window : GImGui->Windows) {
        if (std::string(window->Name).find("##sf_left") == std::string::npos) continue;
        for (const tw::test::DrawnLine& line : DrawnLinesWhereOf(*window->DrawList))
            if (line.text.rfind("FOV (deg)", 0) == 0) {
                left = window;
                y = line.baseline + 0.5f * ImGui::GetFontSize();
            }
    }
    ASSERT_NE(left, nullptr) << "no FOV (deg) row";
    // Over the field, which fills the row to the right of its label.
    ImGui::GetIO().MousePos = ImVec2(left->Pos.x + left->Size.x - 3.0f * ImGui::GetFontSize(), y);
    page.Frame(draw, false);
    page.Frame(draw);
    EXPECT_TRUE(Drew("Auto Solve takes its field-of-view hint from the selected")) << page.Text();
    EXPECT_TRUE(Drew("not narrow the search."));
    diduvu_solver_ready = false;
}

TEST_F(Pages, AddCameraDialogKeepsItsResultsAndButtonsInView) {
    PageDriver page(ImVec2(1280, 800));  // the window's default size
    const auto draw = [](bool add) {
        bool none = false;
        drawCamUI(add, none, none);
    };
    page.Frame([&] { draw(true); });
    page.Frame([&] { draw(false); });
    page.Press("###AddCam", tr("Test Stream"));
    page.Frame([&] { draw(false); });
    page.Press("###AddCam", tr("Test Write"));
    // The stream test answers from a thread of its own.
    WaitUntil([&] {
        page.Frame([&] { draw(false); });
        return Drew("Stream: device empty");
    });
    for (int i = 0; i < 3; ++i) page.Frame([&] { draw(false); });

    EXPECT_TRUE(Drew("Stream: device empty"));
    EXPECT_TRUE(Drew("Write: ok"));
    EXPECT_TRUE(Drew("OK"));
    EXPECT_TRUE(Drew("Cancel"));
    const ImGuiWindow* dialog = ImGui::FindWindowByName("Add Camera###AddCam");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->ScrollMax.y, 0.0f) << "nothing below the dialog's visible area";
}

// The baseline of the first drawn line that begins with `start`; negative
// when there is none.
float LineAt(const std::string& start) {
    for (const tw::test::DrawnLine& line : tw::test::DrawnLinesWhere())
        if (line.text.rfind(start, 0) == 0) return line.baseline;
    return -1.0f;
}

TEST_F(Pages, AddCameraDialogButtonsStayPutWhenResultsCome) {
    PageDriver page(ImVec2(1280, 800));
    const auto draw = [](bool add) {
        bool none = false;
        drawCamUI(add, none, none);
    };
    page.Frame([&] { draw(true); });
    for (int i = 0; i < 3; ++i) page.Frame([&] { draw(false); });
    const float buttons_row = LineAt("Load Config");
    const float ok_row = LineAt("OK");
    ASSERT_GT(buttons_row, 0.0f);
    ASSERT_GT(ok_row, 0.0f);

    page.Press("###AddCam", tr("Test Write"));
    for (int i = 0; i < 4; ++i) page.Frame([&] { draw(false); });
    ASSERT_TRUE(Drew("Write: ok"));
    EXPECT_EQ(LineAt("Load Config"), buttons_row);
    EXPECT_EQ(LineAt("OK"), ok_row);
    page.Press("###AddCam", tr("Cancel"));
    page.Frame([&] { draw(false); });
}

}  // namespace
