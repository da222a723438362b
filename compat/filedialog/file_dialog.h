// File and folder dialogs behind one small interface: pick a folder, open
// one file, open several files, or choose where to save, each answered OKAY,
// CANCEL or ERROR with the chosen paths. The program's back end is a modal
// file browser drawn with Dear ImGui (file_browser.h); tests install a
// scripted one (scripted_file_dialog.h).
//
// Use from a page, on the GUI thread: OpenFileDialog(id, request) when the
// button is pressed, and PollFileDialog(id) every frame, which draws the
// dialog while it is open and gives the answer once, in the frame it ended.
// One dialog is open at a time; opening another cancels the first.
// Paths are absolute (or as the user typed them) and never empty on OKAY.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class FileDialogResult {
    Okay,    // paths hold the choice
    Cancel,  // the user closed the dialog
    Error,   // the dialog could not be shown; error holds why
};

enum class FileDialogKind {
    PickFolder,  // one folder
    OpenFile,    // one existing file
    OpenFiles,   // one or more existing files, in the order they were picked
    SaveFile,    // a file name to write; it need not exist
};

// A filter as "PNG Image" with "png", or "Video Files" with "avi,wmv,mp4":
// extensions without dots, separated by commas, matched in any case.
struct FileDialogFilter {
    std::string name;
    std::string extensions;
};

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::OpenFile;
    std::vector<FileDialogFilter> filters;  // empty: every file
    std::string default_folder;             // empty: the last folder used, else the home folder
    std::string default_name;               // SaveFile only
};

struct FileDialogAnswer {
    FileDialogResult result = FileDialogResult::Cancel;
    std::vector<std::string> paths;
    std::string error;
};

class FileDialogBackend {
  public:
    virtual ~FileDialogBackend() = default;
    virtual void Open(const std::string& id, const FileDialogRequest& request) = 0;
    // The answer for `id` in the frame its dialog ended, else nothing.
    virtual std::optional<FileDialogAnswer> Poll(const std::string& id) = 0;
};

FileDialogRequest PickFolderRequest();
FileDialogRequest OpenFileRequest(const FileDialogFilter& filter);
FileDialogRequest OpenFilesRequest(const FileDialogFilter& filter);
FileDialogRequest SaveFileRequest(const FileDialogFilter& filter, const std::string& folder,
                                  const std::string& name);

void OpenFileDialog(const std::string& id, const FileDialogRequest& request);
std::optional<FileDialogAnswer> PollFileDialog(const std::string& id);

// The file browser's own texts (titles, buttons, labels) and the filters'
// names are English; a program shown in another language installs its
// translation of them here (null: English). GUI thread, before a dialog
// opens; the translation must return a text that lives as long as the
// program.
using FileDialogTranslator = const char* (*)(const char* english);
void SetFileDialogTranslator(FileDialogTranslator translate);

// The back end in use (the file browser unless one was installed).
FileDialogBackend& CurrentFileDialogBackend();
// Installs a back end (null: the file browser again); returns the previous.
std::unique_ptr<FileDialogBackend> SetFileDialogBackend(std::unique_ptr<FileDialogBackend> backend);
