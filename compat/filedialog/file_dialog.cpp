/*
 * Keeps one replaceable dialog back end and forwards each open and poll to it; by default that is
 * a modal browser drawn with Dear ImGui. Opening only stores the request and chooses a starting
 * folder, while each poll draws a whole frame, re-reads the current folder and turns clicks into
 * picks, folder changes or a final answer. Picks are bare names relative to the current folder, so
 * every change of folder drops them, and they become full paths only when OK is pressed. The back
 * end, the translator and the last confirmed folder are process-wide statics without locking.
 */
#include "file_dialog.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "file_browser.h"

namespace fs = std::filesystem;

namespace {

// Never holds null: it starts with a browser and SetFileDialogBackend puts one in place of null,
// so the callers dereference it unchecked.
std::unique_ptr<FileDialogBackend>& Backend() {
    static std::unique_ptr<FileDialogBackend> backend = std::make_unique<FileBrowser>();
    return backend;
}

FileDialogTranslator& Translator() {
    static FileDialogTranslator translate = nullptr;
    return translate;
}

const char* Text(const char* english) {
    return Translator() != nullptr ? Translator()(english) : english;
}

std::string Lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Splits at commas and lower-cases, dropping empty pieces: "AVI,,mp4," gives "avi" and "mp4".
// Spaces are kept as part of an extension.
std::vector<std::string> Extensions(const FileDialogFilter& filter) {
    std::vector<std::string> list;
    size_t start = 0;
    while (start <= filter.extensions.size()) {
        const size_t comma = filter.extensions.find(',', start);
        const size_t end = comma == std::string::npos ? filter.extensions.size() : comma;
        std::string extension = Lower(filter.extensions.substr(start, end - start));
        if (!extension.empty()) list.push_back(extension);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return list;
}

// An empty HOME counts as unset, so the result is never an empty path.
fs::path HomeFolder() {
    const char* home = std::getenv("HOME");
    return home && home[0] ? fs::path(home) : fs::path("/");
}

// The folder the last dialog ended in; the next one starts there.
fs::path& LastFolder() {
    static fs::path folder;
    return folder;
}

const char* Title(FileDialogKind kind) {
    switch (kind) {
        case FileDialogKind::PickFolder:
            return "Select Folder";
        case FileDialogKind::OpenFiles:
            return "Open Files";
        case FileDialogKind::SaveFile:
            return "Save File";
        default:
            return "Open File";
    }
}

}  // namespace

void SetFileDialogTranslator(FileDialogTranslator translate) {
    Translator() = translate;
}

FileDialogRequest PickFolderRequest() {
    return {FileDialogKind::PickFolder, {}, {}, {}};
}

FileDialogRequest OpenFileRequest(const FileDialogFilter& filter) {
    return {FileDialogKind::OpenFile, {filter}, {}, {}};
}

FileDialogRequest OpenFilesRequest(const FileDialogFilter& filter) {
    return {FileDialogKind::OpenFiles, {filter}, {}, {}};
}

FileDialogRequest SaveFileRequest(const FileDialogFilter& filter, const std::string& folder,
                                  const std::string& name) {
    return {FileDialogKind::SaveFile, {filter}, folder, name};
}

void OpenFileDialog(const std::string& id, const FileDialogRequest& request) {
    Backend()->Open(id, request);
}

std::optional<FileDialogAnswer> PollFileDialog(const std::string& id) {
    return Backend()->Poll(id);
}

// The reference lasts only as long as that back end: after SetFileDialogBackend, the caller that
// received the previous one decides when it is destroyed.
FileDialogBackend& CurrentFileDialogBackend() {
    return *Backend();
}

std::unique_ptr<FileDialogBackend> SetFileDialogBackend(
    std::unique_ptr<FileDialogBackend> backend) {
    // The old back end is moved out first, so a dialog still open in it leaves with it and the new
    // one starts with none.
    std::unique_ptr<FileDialogBackend> previous = std::move(Backend());
    Backend() = backend ? std::move(backend) : std::make_unique<FileBrowser>();
    return previous;
}

bool FileMatchesFilter(const std::string& name, const FileDialogFilter& filter) {
    const std::string extension = Lower(fs::path(name).extension().string());
    // extension() includes the dot, so "shot." yields just "." and "shot" yields nothing; neither
    // has an extension to compare.
    if (extension.size() < 2) return false;
    const std::vector<std::string> list = Extensions(filter);
    return std::find(list.begin(), list.end(), extension.substr(1)) != list.end();
}

// With the filter "png,jpg", "shot" becomes "shot.png", "shot.JPG" stays as typed, and "shot.v2"
// becomes "shot.v2.png" because "v2" is not in the list. An absolute name replaces the folder when
// the two are joined.
std::string FileBrowserSaveTarget(const fs::path& folder, const std::string& name,
                                  const FileDialogFilter* filter) {
    std::string file = name;
    if (filter && !FileMatchesFilter(file, *filter)) {
        const std::vector<std::string> list = Extensions(*filter);
        if (!list.empty()) file += "." + list.front();
    }
    return (folder / file).string();
}

bool ListFileBrowserFolder(const fs::path& folder, const FileDialogFilter* filter, bool files,
                           std::vector<FileBrowserEntry>& entries, std::string& error) {
    // Cleared before the folder is opened, so that a failure leaves no rows from an earlier
    // listing.
    entries.clear();
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    std::vector<FileBrowserEntry> folders;
    std::vector<FileBrowserEntry> plain;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code type_error;
        // Links are followed, so a link to a folder is listed as a folder. An entry whose type
        // cannot be read gives false here and is treated as a file.
        if (it->is_directory(type_error)) {
            folders.push_back({name, true});
        } else if (files && (!filter || FileMatchesFilter(name, *filter))) {
            plain.push_back({name, false});
        }
    }
    // Plain byte order, so upper-case ASCII names come before lower-case ones.
    const auto by_name = [](const FileBrowserEntry& a, const FileBrowserEntry& b) {
        return a.name < b.name;
    };
    std::sort(folders.begin(), folders.end(), by_name);
    std::sort(plain.begin(), plain.end(), by_name);
    entries = std::move(folders);
    entries.insert(entries.end(), plain.begin(), plain.end());
    error.clear();
    return true;
}

void FileBrowser::Open(const std::string& id, const FileDialogRequest& request) {
    id_ = id;
    request_ = request;
    open_ = true;
    popup_requested_ = true;
    filter_ = 0;
    name_ = request.default_name;
    picked_.clear();
    std::error_code ec;
    fs::path start = request.default_folder;
    // Tries the requested folder, then the last confirmed one, then home. A folder deleted since
    // its last use fails is_directory and is passed over.
    if (start.empty() || !fs::is_directory(start, ec)) start = LastFolder();
    if (start.empty() || !fs::is_directory(start, ec)) start = HomeFolder();
    Enter(start);
}

// Makes the path absolute and tidies it by text alone, so "/a/b/../c" becomes "/a/c" without
// looking at the disk. Existence is not checked here; for a mistyped path the next listing sets
// error_, which Poll shows.
void FileBrowser::Enter(const fs::path& folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    folder_ = (ec ? folder : absolute).lexically_normal();
    folder_text_ = folder_.string();
    picked_.clear();
}

std::optional<FileDialogAnswer> FileBrowser::Poll(const std::string& id) {
    if (!open_ || id != id_) return std::nullopt;
    if (ImGui::GetCurrentContext() == nullptr) {
        open_ = false;
        return FileDialogAnswer{FileDialogResult::Error, {}, "no window to show the dialog in"};
    }
    // A fixed id after "###", so the title may change with the language.
    const std::string title = std::string(Text(Title(request_.kind))) + "###file_dialog";
    // Popup ids depend on the id stack, so OpenPopup and BeginPopupModal must both run under this
    // same pushed id. That is why Open only sets popup_requested_ and leaves the call to the first
    // poll.
    ImGui::PushID(id_.c_str());
    if (popup_requested_) {
        ImGui::OpenPopup(title.c_str());
        popup_requested_ = false;
    }
    const float f = ImGui::GetFontSize();
    ImGui::SetNextWindowSize(ImVec2(46 * f, 30 * f), ImGuiCond_Appearing);
    std::optional<FileDialogAnswer> answer;
    if (!ImGui::BeginPopupModal(title.c_str(), nullptr, ImGuiWindowFlags_NoSavedSettings)) {
        // Closed by Dear ImGui itself (for instance another modal took over).
        ImGui::PopID();
        open_ = false;
        // A default answer means Cancel. EndPopup must not be called when BeginPopupModal returned
        // false.
        return FileDialogAnswer{};
    }

    // Navigation by button or typed path comes before the listing, so the new folder's rows appear
    // in this same frame.
    if (ImGui::Button(Text("Up"))) Enter(folder_.parent_path());
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-1);
    if (ImGui::InputText("##path", &folder_text_, ImGuiInputTextFlags_EnterReturnsTrue))
        Enter(fs::path(folder_text_));

    // Points into request_.filters. Open resets filter_ to 0 with each new request, which keeps
    // the index in range; a choice made in the combo below takes effect at the next poll.
    const FileDialogFilter* filter =
        request_.filters.empty() ? nullptr : &request_.filters[static_cast<size_t>(filter_)];
    const bool files = request_.kind != FileDialogKind::PickFolder;
    std::vector<FileBrowserEntry> entries;
    ListFileBrowserFolder(folder_, filter, files, entries, error_);

    // Height kept free below the list: two rows, or three when saving, for the extra name line.
    const float footer = ImGui::GetFrameHeightWithSpacing() *
                         (request_.kind == FileDialogKind::SaveFile ? 3.0f : 2.0f);
    ImGui::BeginChild("##entries", ImVec2(0, -footer), true);
    if (!error_.empty()) ImGui::TextColored(ImVec4(0.94f, 0.27f, 0.27f, 1), "%s", error_.c_str());
    // The folder change waits until the loop is done, so the remaining rows are still drawn
    // against the picks of the folder they belong to.
    fs::path enter_next;
    for (const FileBrowserEntry& entry : entries) {
        const bool selected =
            std::find(picked_.begin(), picked_.end(), entry.name) != picked_.end();
        const std::string label =
            (entry.folder ? std::string(Text("[folder]")) + " " : std::string("      ")) +
            entry.name;
        if (ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_AllowDoubleClick)) {
            // When files are listed, one click enters a folder. When picking a folder, one click
            // selects it and a double click enters, so a subfolder can be chosen without opening
            // it.
            if (entry.folder && (ImGui::IsMouseDoubleClicked(0) || files)) {
                enter_next = folder_ / entry.name;
            } else if (request_.kind == FileDialogKind::OpenFiles && ImGui::GetIO().KeyCtrl) {
                if (selected)
                    picked_.erase(std::find(picked_.begin(), picked_.end(), entry.name));
                else
                    picked_.push_back(entry.name);
            } else {
                // A plain click replaces the whole selection, while Ctrl in OpenFiles toggles one
                // name and keeps the order: picking b, a, c and then unpicking a leaves b, c.
                picked_ = {entry.name};
                if (request_.kind == FileDialogKind::SaveFile) name_ = entry.name;
            }
        }
    }
    ImGui::EndChild();
    if (!enter_next.empty()) Enter(enter_next);

    if (request_.kind == FileDialogKind::SaveFile) {
        ImGui::TextUnformatted(Text("Name"));
        ImGui::SameLine();
        ImGui::SetNextItemWidth(-1);
        ImGui::InputText("##name", &name_);
    }
    if (request_.filters.size() > 1) {
        ImGui::SetNextItemWidth(16 * f);
        if (ImGui::BeginCombo("##filter",
                              Text(request_.filters[static_cast<size_t>(filter_)].name.c_str()))) {
            for (size_t i = 0; i < request_.filters.size(); ++i) {
                if (ImGui::Selectable(Text(request_.filters[i].name.c_str()),
                                      static_cast<int>(i) == filter_))
                    filter_ = static_cast<int>(i);
            }
            ImGui::EndCombo();
        }
        ImGui::SameLine();
    } else if (filter) {
        ImGui::TextDisabled("%s (%s)", Text(filter->name.c_str()), filter->extensions.c_str());
        ImGui::SameLine();
    }

    bool ready = false;
    switch (request_.kind) {
        case FileDialogKind::PickFolder:
            // No pick is needed, since OK without one answers with the current folder.
            ready = error_.empty();
            break;
        case FileDialogKind::SaveFile:
            ready = !name_.empty() && error_.empty();
            break;
        default:
            ready = !picked_.empty();
            break;
    }
    const float buttons = 12 * f;
    // Right-aligns the two buttons: 5.5 + 5.5 font sizes plus 1 for the gap make 12. The max keeps
    // them from moving back over the filter drawn on the same line.
    ImGui::SetCursorPosX(
        std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - buttons));
    ImGui::BeginDisabled(!ready);
    const bool ok = ImGui::Button(Text("OK"), ImVec2(5.5f * f, 0));
    ImGui::EndDisabled();
    ImGui::SameLine();
    const bool cancel = ImGui::Button(Text("Cancel"), ImVec2(5.5f * f, 0)) ||
                        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);

    if (ok && ready) {
        FileDialogAnswer done{FileDialogResult::Okay, {}, {}};
        switch (request_.kind) {
            case FileDialogKind::PickFolder:
                done.paths.push_back(picked_.empty() ? folder_.string()
                                                     : (folder_ / picked_.front()).string());
                break;
            case FileDialogKind::SaveFile:
                done.paths.push_back(FileBrowserSaveTarget(folder_, name_, filter));
                break;
            default:
                for (const std::string& name : picked_)
                    done.paths.push_back((folder_ / name).string());
                break;
        }
        // Only a confirmed dialog updates this; cancelling leaves the next dialog's starting
        // folder as it was.
        LastFolder() = folder_;
        answer = std::move(done);
    } else if (cancel) {
        answer = FileDialogAnswer{};
    }
    // Clearing open_ makes later polls return nothing, so the answer is given once. EndPopup and
    // PopID below still have to run to balance the calls above.
    if (answer) {
        ImGui::CloseCurrentPopup();
        open_ = false;
    }
    ImGui::EndPopup();
    ImGui::PopID();
    return answer;
}
