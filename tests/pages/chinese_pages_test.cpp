// Every page, tab and dialog of the window drawn in Chinese without a window.
// The text of each frame is read back from what was drawn: every glyph quad
// of the frame's draw lists is matched with its glyph in the font atlas, so
// widgets, popups, plots and the pages' own draw-list texts all count. Every
// run of ASCII letters drawn must be a word the Chinese interface keeps on
// purpose: one that a Chinese text of the translation table holds (units,
// acronyms, the product name), or data the test itself put on the page
// (camera, file, station and shower names). A word outside both is an
// English text that reached the screen without a translation.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <implot.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/icons.h"
#include "app/main_window.h"
#include "app/page_query.h"
#include "app/pages.h"
#include "app/settings/settings_page.h"
#include "app/shell_globals.h"
#include "camera/cam_plugin.h"
#include "camera/wall_clock.h"
#include "compat/filedialog/file_dialog.h"
#include "storage/database.h"
#include "tests/pages/page_driver.h"
#include "tests/support/dot_camera.h"
#include "tests/support/station_now.h"
#include "tests/support/temp_folder.h"
#include "ui/calibration/automatic_tab_logic.h"
#include "ui/calibration/calibration_page.h"
#include "ui/calibration/diduvu_state.h"
#include "ui/cameras/cam_sidebar.h"
#include "ui/cameras/cameras_page.h"
#include "ui/common/translations.h"
#include "ui/review/review_pages.h"

namespace {

using Meteor = Simd::Motion::Meteor;
using tw::test::PageDriver;

// Names the test gives to its data; they are shown as they are.
constexpr const char* kCameraName = "roofcam";
constexpr const char* kStationName = "hilltop";
constexpr const char* kShowerCode = "PER";
// Shown as they are: the test's own names, the test camera's type, device
// and pixel format, frames per second (written so in both languages), the
// sporadic meteors' code (shown as the showers' codes are), the folder
// layouts' names (shown as stored) and the file name extensions a file
// dialog's filter lists.
const std::set<std::string> kDataWords = {"roofcam",  "hilltop", "PER", "DOT", "Dot",
                                          "VGA",      "GRAY",    "FPS", "fps", "SPO",
                                          "yyyymmdd", "avi",     "wmv", "mp",  "png"};

// Runs of ASCII letters.
std::vector<std::string> AsciiWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (std::isalpha(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// The ASCII words the Chinese interface shows on purpose.
std::set<std::string> KeptWords() {
    std::set<std::string> kept(kDataWords.begin(), kDataWords.end());
    for (const TranslationPair& pair : kTranslations)
        for (const std::string& word : AsciiWords(pair.chinese)) kept.insert(word);
    return kept;
}

// A run of characters without blanks that names a path or a file: it holds
// a '/', or a '.' between two letters or digits ("clip.avi").
bool IsPathOrFileName(const std::string& token) {
    if (token.find('/') != std::string::npos) return true;
    for (std::size_t i = 1; i + 1 < token.size(); ++i)
        if (token[i] == '.' && std::isalnum(static_cast<unsigned char>(token[i - 1])) &&
            std::isalnum(static_cast<unsigned char>(token[i + 1])))
            return true;
    return false;
}

// The words of `text` that the Chinese interface does not keep, each with
// the line it was drawn in. Paths and file names are data.
std::map<std::string, std::string> Untranslated(const std::string& text) {
    static const std::set<std::string> kept = KeptWords();
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream tokens(line);
        std::string token;
        while (tokens >> token) {
            if (IsPathOrFileName(token)) continue;
            for (const std::string& word : AsciiWords(token))
                if (kept.count(word) == 0) found.emplace(word, line);
        }
    }
    return found;
}

std::string Report(const std::map<std::string, std::string>& words) {
    std::string report;
    for (const auto& [word, line] : words) report += "  \"" + word + "\" in: " + line + "\n";
    return report;
}

class ChinesePages : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_currentLang = kLangChinese;
        folder_ = std::make_unique<tw::test::TempFolder>();
        tw_dir_path = folder_->PathString();
        cfg.data = folder_->File("data");
        cfg.station.name = kStationName;
        db = std::make_shared<DataBase>(folder_->File("tw.db"));
        g_pluginMgr.LoadFile(TW_TEST_PLUGIN_DIR "/cam_dot.so");
        CamCfg camera;
        camera.name = kCameraName;
        camera.type = "DOT";
        camera.device = folder_->File("clip.avi");
        db->AddCamera(camera);
        cfg.cameras.push_back(camera);
        // A camera of the Live page that never starts: its toolbar shows it
        // offline.
        cameras.push_back(std::make_shared<CamPlugin>(camera, &meteorQueue, cfg.station,
                                                      *g_pluginMgr.cameras.Get("DOT"),
                                                      &g_pluginMgr.detectors));
        const double now = static_cast<double>(std::time(nullptr));
        for (int i = 0; i < 3; ++i) {
            Meteor meteor;
            meteor.camid = camera.id;
            meteor.eventTime = now - 60.0 * (i + 1);
            meteor.showerCode = i == 0 ? kShowerCode : "";
            meteor.picture = folder_->File("m" + std::to_string(i) + ".png");
            meteor.id = db->storage.insert(meteor);
            latest_meteors.push_back(std::make_shared<Meteor>(meteor));
        }
        diduvu_solver_ready = true;
        PageTable& pages = Pages();
        pages.cam_sidebar = drawCamSidebar;
        pages.cameras = drawCamUI;
        pages.settings = drawSettingsUI;
        pages.latest = drawLatestMeteorsUI;
        pages.history = drawHistoryMeteorsUI;
        pages.stats = drawStatis;
        pages.file_detect = drawFileDetUI;
        pages.calibration = drawDidUvuUI;
    }
    static void TearDownTestSuite() {
        tw::StopPageQueries();  // as the shutdown does: no question left to read the database
        g_cur_cam.reset();
        cameras.clear();
        latest_meteors.clear();
        cfg.cameras.clear();
        db.reset();
        folder_.reset();
        g_currentLang = kLangEnglish;
    }

    static void ExpectTranslated(const PageDriver& page) {
        if (std::getenv("TW_PAGE_TEXT_DUMP")) std::printf("%s\n", page.Text().c_str());
        const auto words = Untranslated(page.Text());
        EXPECT_TRUE(words.empty()) << "English words drawn in Chinese:\n" << Report(words);
    }

    static std::unique_ptr<tw::test::TempFolder> folder_;
};

std::unique_ptr<tw::test::TempFolder> ChinesePages::folder_;

TEST_F(ChinesePages, NavigationBarAndAbout) {
    PageDriver page;
    int stage = 0;
    bool about = false;
    page.Frame([&] { drawNavBar(stage, about); });
    db_last_error = "LoadCalibrationSnapshot: calibration 4242 not found";  // the bar's alert
    page.Frame([&] { drawNavBar(stage, about); });
    db_last_error.clear();
    page.Frame([] {
        ImGui::Begin("##main_win");
        ImGui::OpenPopup("###About");
        ImGui::End();
        drawUI();
    });
    page.Frame([] { drawUI(); });
    ExpectTranslated(page);
}

TEST_F(ChinesePages, LivePageWithItsDialogs) {
    PageDriver page;
    // add, edit, delete: the request of the frame that opens a dialog.
    const auto sidebar_and_page = [](bool add, bool edit, bool del) {
        bool add_request = false, edit_request = false, del_request = false;
        drawCamSidebar(add_request, edit_request, del_request);
        drawCamUI(add, edit, del);
    };
    page.Frame([&] { sidebar_and_page(false, false, false); });
    for (const auto& [add, edit, del] :
         {std::tuple{true, false, false}, std::tuple{false, true, false},
          std::tuple{false, false, true}}) {
        page.Frame([&, add = add, edit = edit, del = del] { sidebar_and_page(add, edit, del); });
        page.VisitTabs([&] { sidebar_and_page(false, false, false); });
        page.Frame([&] {
            ImGui::ClosePopupToLevel(0, false);
            sidebar_and_page(false, false, false);
        });
    }
    ExpectTranslated(page);
}

// A running camera whose frames daylight at the station keeps from the
// detector: its badge, its line over the preview, the sidebar row's note and
// its tooltip.
TEST_F(ChinesePages, LivePageWithACameraInDaylight) {
    CamCfg config;
    config.name = kCameraName;
    config.type = "DOT";
    config.device = "frames=100000;fps=25";
    config.daytimeDetect = false;
    auto camera = std::make_shared<CamPlugin>(config, &meteorQueue, tw::test::StationAtMiddayNow(),
                                              *g_pluginMgr.cameras.Get("DOT"), nullptr);
    camera->PrepareStart();
    ASSERT_TRUE(camera->Start());
    ASSERT_TRUE(tw::test::WaitForState(*camera, CameraState::kDaylight));

    const std::vector<std::shared_ptr<Cam>> before = cameras;
    cameras = {camera};
    g_cur_cam = camera;
    PageDriver page;
    // Side by side, as the window places them.
    const auto sidebar_and_page = [] {
        const float font = ImGui::GetFontSize();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(14.0f * font, 40.0f * font));
        ImGui::Begin("##daylight_sidebar");
        bool add = false, edit = false, del = false;
        drawCamSidebar(add, edit, del);
        ImGui::End();
        ImGui::SetNextWindowPos(ImVec2(14.0f * font, 0));
        ImGui::SetNextWindowSize(ImVec2(60.0f * font, 40.0f * font));
        ImGui::Begin("##daylight_live");
        drawCamUI(false, false, false);
        ImGui::End();
    };
    page.Frame(sidebar_and_page, false);
    // The pointer on the row, for its tooltip.
    ImGui::GetIO().MousePos = ImVec2(3.0f * ImGui::GetFontSize(), 4.5f * ImGui::GetFontSize());
    page.Frame(sidebar_and_page);
    page.Frame(sidebar_and_page);
    ExpectTranslated(page);
    const auto resumes = static_cast<std::time_t>(camera->Status(MonotonicSeconds()).resumes_unix);
    std::tm local{};
    char clock[16] = "";
    ASSERT_NE(localtime_r(&resumes, &local), nullptr);
    std::strftime(clock, sizeof(clock), "%H:%M", &local);
    EXPECT_NE(page.Text().find(clock), std::string::npos) << "the resume time is drawn";

    g_cur_cam.reset();
    cameras = before;
    camera->Stop(false);
}

TEST_F(ChinesePages, LatestWithItsPopups) {
    PageDriver page;
    page.Frame([] { drawLatestMeteorsUI(); });
    for (const char* popup : {"###ConfirmDel", "###ConfirmDelBatch", "###RadiantIntersection"}) {
        page.Frame([popup] {
            ImGui::OpenPopup(popup);
            drawLatestMeteorsUI();
        });
        page.Frame([] { drawLatestMeteorsUI(); });
        page.Frame([] {
            ImGui::ClosePopupToLevel(0, false);
            drawLatestMeteorsUI();
        });
    }
    ExpectTranslated(page);
}

TEST_F(ChinesePages, History) {
    PageDriver page;
    page.VisitTabs([] { drawHistoryMeteorsUI(); });
    ExpectTranslated(page);
}

TEST_F(ChinesePages, StatsInBothModes) {
    PageDriver page;
    page.Frame([] { drawStatis(); });
    page.Press("##statis_toolbar", tr("Manual"));
    page.VisitTabs([] { drawStatis(); });
    page.Press("##manual_statistics_tabs", tr("Table"));
    page.VisitTabs([] { drawStatis(); });
    ExpectTranslated(page);
}

TEST_F(ChinesePages, FileDetectWithItsSettings) {
    PageDriver page;
    paths = {folder_->File("clip.avi")};
    page.Frame([] { drawFileDetUI(); });
    page.Press("##fd_left_hdr", std::string(kIconGears) + " " + tr("Config..."));
    page.VisitTabs([] { drawFileDetUI(); });
    paths.clear();
    ExpectTranslated(page);
}

TEST_F(ChinesePages, SettingsSystemAndCamera) {
    PageDriver page;
    page.Frame([] { drawSettingsUI(); });
    page.Press("##set_nav", kCameraName);
    page.VisitTabs([] { drawSettingsUI(); });
    ExpectTranslated(page);
}

TEST_F(ChinesePages, CalibrationManualAndAutomatic) {
    PageDriver page;
    page.VisitTabs([] { drawDidUvuUI(); });
    for (const char* section : {"Overlays", "Catalog", "Initial Guess"})
        PageDriver::Open("##sf_left", tr(section));
    g_sf.open_solution_popup = true;
    g_sf.show_matched_stars = true;
    page.VisitTabs([] { drawDidUvuUI(); });
    ExpectTranslated(page);
}

// The file dialogs of every kind, with the filters the pages give them, over
// an empty folder, with the translation the program installs.
TEST_F(ChinesePages, FileDialogs) {
    SetFileDialogTranslator(tr);
    const std::string empty = folder_->File("empty");
    std::filesystem::create_directory(empty);
    std::ofstream(folder_->File("empty/clip.mp4")) << "x";
    std::filesystem::create_directory(folder_->File("empty/2026"));
    FileDialogRequest image{FileDialogKind::OpenFile, {{"Image", "png"}, {"Video", "mp4"}}, {}, {}};
    const FileDialogRequest requests[] = {
        PickFolderRequest(), OpenFilesRequest({"Video Files", "avi,wmv,mp4"}),
        SaveFileRequest({"PNG Image", "png"}, empty, "mask.png"), image};
    PageDriver page;
    for (FileDialogRequest request : requests) {
        request.default_folder = empty;
        OpenFileDialog("##pages_dialog", request);
        page.Frame([] { PollFileDialog("##pages_dialog"); }, false);
        page.Frame([] { PollFileDialog("##pages_dialog"); });
    }
    SetFileDialogTranslator(nullptr);
    ExpectTranslated(page);
}

// The automatic recalibration's status rows, which the page draws only
// while the service runs.
TEST_F(ChinesePages, AutomaticRecalibrationStatusRows) {
    std::string labels;
    for (const auto& [label, value] : AutomaticStatusRows(EventRecalibrationStatus{}))
        labels += label + "\n";
    const auto words = Untranslated(labels);
    EXPECT_TRUE(words.empty()) << "English words drawn in Chinese:\n" << Report(words);
}

}  // namespace
