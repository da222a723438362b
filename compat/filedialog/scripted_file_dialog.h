// A file-dialog back end for tests: every dialog opened is recorded, and the
// next scripted answer is given at the first poll of that dialog (Cancel when
// none is left). Nothing is drawn.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "file_dialog.h"

class ScriptedFileDialog : public FileDialogBackend {
  public:
    void Script(FileDialogAnswer answer) { answers_.push_back(std::move(answer)); }

    void Open(const std::string& id, const FileDialogRequest& request) override {
        requests.emplace_back(id, request);
        open_id_ = id;
    }

    std::optional<FileDialogAnswer> Poll(const std::string& id) override {
        if (open_id_.empty() || id != open_id_) return std::nullopt;
        open_id_.clear();
        if (answers_.empty()) return FileDialogAnswer{};
        FileDialogAnswer answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

    // (id, request) of every dialog opened, in order.
    std::vector<std::pair<std::string, FileDialogRequest>> requests;

  private:
    std::deque<FileDialogAnswer> answers_;
    std::string open_id_;
};
