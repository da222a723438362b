// The program's file-dialog back end: a modal Dear ImGui window over the
// file system. It lists the current folder (folders first, then the files
// the filter lets through, hidden entries left out), goes up or into a
// folder by a click, takes a typed folder path, and for saving a typed name.
// GUI thread only; the modal is drawn by Poll of the dialog's owner.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "file_dialog.h"

class FileBrowser : public FileDialogBackend {
  public:
    void Open(const std::string& id, const FileDialogRequest& request) override;
    std::optional<FileDialogAnswer> Poll(const std::string& id) override;

  private:
    void Enter(const std::filesystem::path& folder);

    std::string id_;
    bool open_ = false;
    bool popup_requested_ = false;
    FileDialogRequest request_;
    std::filesystem::path folder_;
    std::string folder_text_;  // the editable path line
    std::string name_;         // SaveFile
    std::string error_;        // why the folder cannot be listed
    int filter_ = 0;
    std::vector<std::string> picked_;  // names in the current folder, in pick order
};

// One row of a folder listing.
struct FileBrowserEntry {
    std::string name;
    bool folder = false;
};

// The folder's visible entries: sub-folders, then (when `files`) the files
// whose extension the filter names (null: every file); each group in name
// order; names starting with "." left out. False, with `error` set, when the
// folder cannot be read.
bool ListFileBrowserFolder(const std::filesystem::path& folder, const FileDialogFilter* filter,
                           bool files, std::vector<FileBrowserEntry>& entries, std::string& error);

// Whether the file name's extension is one of the filter's (any case).
bool FileMatchesFilter(const std::string& name, const FileDialogFilter& filter);

// The path a save goes to: the name in the folder, with the filter's first
// extension appended when the name has none of the filter's extensions.
std::string FileBrowserSaveTarget(const std::filesystem::path& folder, const std::string& name,
                                  const FileDialogFilter* filter);
