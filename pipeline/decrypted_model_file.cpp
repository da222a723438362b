/*
 * Keeps at most one model's bytes on disk and hands back its path. Write drops the file of the
 * previous call, makes the folder on first use and reuses it afterwards, so folder_ can be set
 * while path_ is empty. path_ is set only after a complete write and a successful close. Remove
 * clears both, and a later Write then starts with a new folder.
 */
#include "decrypted_model_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

namespace {

std::string MakePrivateFolder() {
    // mkdtemp replaces the six X characters in place, so it needs this writable string, which then
    // holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tw_cls_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("Cannot create a private folder for the model: ") +
                                 std::strerror(errno));
    return pattern;
}

void WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked: of 10 bytes it may take 4, and the next round
        // then offers the 6 from offset 4.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw std::runtime_error(std::string("Cannot write the decrypted model: ") +
                                     std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string DecryptedModelFile::Write(const std::string& model_path,
                                      const std::vector<uint8_t>& plaintext) {
    RemoveFile();
    if (folder_.empty()) folder_ = MakePrivateFolder();
    const std::string path =
        folder_ + "/tw_cls_model_" + std::to_string(std::hash<std::string>{}(model_path)) + ".onnx";
    // O_EXCL below refuses a name that exists, so a leftover must go first; a missing file is the
    // normal case and the result is ignored.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error(std::string("Cannot create the decrypted model file: ") +
                                 std::strerror(errno));
    try {
        WriteAll(fd, plaintext);
    } catch (...) {
        close(fd);
        unlink(path.c_str());
        throw;
    }
    // close can still report a failed write, so the path is not handed out before it succeeds.
    if (close(fd) != 0) {
        unlink(path.c_str());
        throw std::runtime_error(std::string("Cannot write the decrypted model: ") +
                                 std::strerror(errno));
    }
    path_ = path;
    return path_;
}

void DecryptedModelFile::RemoveFile() {
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
}

void DecryptedModelFile::Remove() {
    RemoveFile();
    // rmdir removes only an empty folder, hence the file goes first.
    if (!folder_.empty()) rmdir(folder_.c_str());
    folder_.clear();
}
