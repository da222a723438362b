/*
 * Replaces a file by writing a temporary beside it, syncing and closing that, renaming it over the
 * target and then syncing the folder. The order carries the guarantee: the data is on disk before
 * the target's name points at it. Other functions recognise such temporaries by name and tell a
 * lack of room from other errors. The name format built in CreateTemporaryBeside and the one
 * parsed by TemporaryNumbers must change together.
 */
#include "replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tw {
namespace {

void SetError(std::string* err, int* error_number, const char* step, int reason) {
    if (err != nullptr) *err = std::string(step) + ": " + std::strerror(reason);
    if (error_number != nullptr) *error_number = reason;
}

constexpr std::string_view kTemporaryMark = ".tmp.";

bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What follows the mark in a temporary's name: "<pid>.<counter>", as
// ReplaceFileContent numbers them, or one number alone where `one` allows it.
bool TemporaryNumbers(std::string_view numbers, bool one) {
    // Splits at the first dot: "812.3" passes, while "812.3.4" fails because "3.4" is not all
    // digits.
    const std::size_t dot = numbers.find('.');
    if (dot == std::string_view::npos) return one && AllDigits(numbers);
    return AllDigits(numbers.substr(0, dot)) && AllDigits(numbers.substr(dot + 1));
}

// Creates a file beside `path` that no one else has, for the new content.
int CreateTemporaryBeside(const std::string& path, std::string* temporary) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temporary = path + std::string(kTemporaryMark) + std::to_string(::getpid()) + "." +
                     std::to_string(counter++);
        // O_EXCL makes the open fail with EEXIST when the name is taken, for instance by a file
        // left from an earlier process with the same pid; the loop then tries the next counter
        // value.
        const int fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool WriteAll(int fd, std::string_view bytes) {
    const char* at = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // A write may take fewer bytes than asked, so the loop advances by what was written, and a
        // call interrupted by a signal is repeated.
        const ssize_t written = ::write(fd, at, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// Makes a rename inside `folder` durable: the new entry is on disk only once
// the folder itself is synced. 0, or the system's error number.
int SyncFolder(const std::string& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return synced;
}

}  // namespace

bool ReplaceFileContent(const std::string& path, std::string_view bytes, std::string* err,
                        int* error_number) {
    std::string temporary;
    const int fd = CreateTemporaryBeside(path, &temporary);
    if (fd < 0) {
        SetError(err, error_number, "open failed", errno);
        return false;
    }
    const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // Saved now because close may overwrite errno.
    const int write_error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // Takes the error of the step that failed first, and does so before unlink can change
        // errno.
        const int reason = written ? errno : write_error;
        ::unlink(temporary.c_str());
        SetError(err, error_number, "write failed", reason);
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int reason = errno;
        ::unlink(temporary.c_str());
        SetError(err, error_number, "rename failed", reason);
        return false;
    }
    if (const int synced = SyncFolder(std::filesystem::path(path).parent_path().string());
        synced != 0) {
        SetError(err, error_number, "folder sync failed", synced);
        return false;
    }
    return true;
}

bool IsOutOfRoom(int error_number) {
    return error_number == ENOSPC || error_number == EDQUOT;
}

// Looks for strerror's wording, which SetError puts at the end of its messages, so a caller that
// kept only the text can still tell.
bool SaysOutOfRoom(std::string_view text) {
    return text.find(std::strerror(ENOSPC)) != std::string_view::npos ||
           text.find(std::strerror(EDQUOT)) != std::string_view::npos;
}

bool IsReplacementTemporary(std::string_view file_name, std::string_view target_ending) {
    // The last mark counts, since the target's own name may contain one.
    const std::size_t mark = file_name.rfind(kTemporaryMark);
    if (mark == std::string_view::npos || !file_name.substr(0, mark).ends_with(target_ending))
        return false;
    // With the ending ".jpg", "a.jpg.tmp.812.3" passes and "a.jpg.tmp.5" does not; IsTemporaryOf
    // accepts both for the target "a.jpg".
    return TemporaryNumbers(file_name.substr(mark + kTemporaryMark.size()), false);
}

bool IsTemporaryOf(std::string_view file_name, std::string_view target_name) {
    if (!file_name.starts_with(target_name)) return false;
    const std::string_view rest = file_name.substr(target_name.size());
    return rest.starts_with(kTemporaryMark) &&
           TemporaryNumbers(rest.substr(kTemporaryMark.size()), true);
}

}  // namespace tw
