/*
 * Exercises the file dialog code from its plain helpers up to its polled answers. Extension
 * filters, save paths and folder listings are called directly, while opening and polling run
 * against a scripted back end installed for one test. A dialog is opened under an id, and its
 * answer is handed out once, to a poll with that same id. The browser that has no window is driven
 * through its own Open and Poll.
 */
#include "compat/filedialog/file_dialog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "compat/filedialog/file_browser.h"
#include "compat/filedialog/scripted_file_dialog.h"
#include "tests/support/temp_folder.h"

namespace {

TEST(FileDialog, FiltersMatchExtensionsInAnyCase) {
    const FileDialogFilter video{"Video Files", "avi,wmv,mp4"};
    struct Case {
        const char* name;
        bool matches;
    };
    // The text after the last dot decides: "a.b.avi" matches through avi, "clip.mp4.txt" fails
    // through txt. A name that is nothing but the extension, with or without its dot, does not
    // match.
    const Case cases[] = {
        {"night.mp4", true}, {"NIGHT.MP4", true}, {"a.b.avi", true},       {"clip.wmv", true},
        {"clip.mkv", false}, {"mp4", false},      {"clip.mp4.txt", false}, {".mp4", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FileMatchesFilter(c.name, video), c.matches) << c.name;
}

TEST(FileDialog, SaveTargetAddsTheFiltersExtensionWhenMissing) {
    const FileDialogFilter png{"PNG Image", "png"};
    EXPECT_EQ(FileBrowserSaveTarget("/cfg", "Roof_mask", &png), "/cfg/Roof_mask.png");
    // An extension already there in another case counts as present and is kept as typed, so no
    // second .png is added.
    EXPECT_EQ(FileBrowserSaveTarget("/cfg", "Roof_mask.PNG", &png), "/cfg/Roof_mask.PNG");
    EXPECT_EQ(FileBrowserSaveTarget("/cfg", "notes.txt", nullptr), "/cfg/notes.txt");
}

TEST(FileDialog, ListingShowsFoldersFirstAndOnlyMatchingFiles) {
    tw::test::TempFolder folder;
    for (const char* name : {"b.mp4", "a.avi", "c.txt", ".hidden.mp4"})
        std::ofstream(folder.File(name)) << "x";
    // Made in reverse order of name, so the expected "alpha", "zeta" cannot come from the order of
    // creation.
    std::filesystem::create_directory(folder / "zeta");
    std::filesystem::create_directory(folder / "alpha");
    std::filesystem::create_directory(folder / ".cache");
    const FileDialogFilter video{"Video Files", "avi,wmv,mp4"};

    std::vector<FileBrowserEntry> entries;
    std::string error;
    ASSERT_TRUE(ListFileBrowserFolder(folder.Path(), &video, true, entries, error));
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta", "a.avi", "b.mp4"}));

    // The vector still holds the four entries of the first listing; a size of 2 rather than 6
    // shows that a listing replaces them.
    ASSERT_TRUE(ListFileBrowserFolder(folder.Path(), nullptr, false, entries, error));
    EXPECT_EQ(entries.size(), 2u);  // folders only when picking a folder

    EXPECT_FALSE(ListFileBrowserFolder(folder / "missing", nullptr, true, entries, error));
    EXPECT_FALSE(error.empty());
}

TEST(FileDialog, ScriptedBackEndAnswersTheDialogThatWasOpened) {
    auto scripted = std::make_unique<ScriptedFileDialog>();
    // Taken before the move below empties `scripted`; it stays good for as long as the back end is
    // installed.
    ScriptedFileDialog* dialogs = scripted.get();
    dialogs->Script({FileDialogResult::Okay, {"/videos/a.mp4", "/videos/b.avi"}, ""});
    dialogs->Script({FileDialogResult::Error, {}, "portal unavailable"});
    std::unique_ptr<FileDialogBackend> previous = SetFileDialogBackend(std::move(scripted));

    EXPECT_FALSE(PollFileDialog("fd_add_files"));  // nothing open yet
    OpenFileDialog("fd_add_files", OpenFilesRequest({"Video Files", "avi,wmv,mp4"}));
    EXPECT_FALSE(PollFileDialog("settings_data"));  // another page's id
    const std::optional<FileDialogAnswer> files = PollFileDialog("fd_add_files");
    ASSERT_TRUE(files);
    EXPECT_EQ(files->result, FileDialogResult::Okay);
    EXPECT_EQ(files->paths, (std::vector<std::string>{"/videos/a.mp4", "/videos/b.avi"}));
    EXPECT_FALSE(PollFileDialog("fd_add_files"));  // answered once

    OpenFileDialog("mask_save", SaveFileRequest({"PNG Image", "png"}, "/cfg", "Roof_mask.png"));
    const std::optional<FileDialogAnswer> failed = PollFileDialog("mask_save");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result, FileDialogResult::Error);
    EXPECT_EQ(failed->error, "portal unavailable");

    // Two answers were scripted and both are used up, so this third dialog comes back as
    // cancelled.
    OpenFileDialog("settings_data", PickFolderRequest());
    const std::optional<FileDialogAnswer> cancelled = PollFileDialog("settings_data");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->result, FileDialogResult::Cancel);

    ASSERT_EQ(dialogs->requests.size(), 3u);
    EXPECT_EQ(dialogs->requests[1].second.kind, FileDialogKind::SaveFile);
    EXPECT_EQ(dialogs->requests[1].second.default_folder, "/cfg");
    EXPECT_EQ(dialogs->requests[1].second.default_name, "Roof_mask.png");
    EXPECT_EQ(dialogs->requests[2].second.kind, FileDialogKind::PickFolder);
    // Comes after the last use of `dialogs`: the call returns the scripted back end, which is
    // destroyed here as nobody keeps it.
    SetFileDialogBackend(std::move(previous));
}

TEST(FileDialog, BrowserWithoutAWindowReportsAnError) {
    FileBrowser browser;
    browser.Open("x", PickFolderRequest());
    const std::optional<FileDialogAnswer> answer = browser.Poll("x");
    // An answer has to come even so, since an empty poll would read as a dialog still waiting for
    // the user.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, FileDialogResult::Error);
}

}  // namespace
