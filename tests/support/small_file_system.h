// A small file system for a test: a tmpfs of a given size mounted at a folder
// for as long as the object lives, and a file that fills it to the last byte,
// so that a test can fill a disk for real. Only a process that may mount
// (root) gets one; Mounted() says whether it did, and a test skips without
// it.
#pragma once

#include <filesystem>
#include <string>

namespace tw::test {

class SmallFileSystem {
  public:
    // Makes `path` and mounts a tmpfs of `size` (as mount's option, "700k")
    // there when it can.
    SmallFileSystem(const std::filesystem::path& path, const std::string& size);
    // Unmounts it (lazily, should a file still be open).
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return mounted_; }
    // Mounts it again read-only, as a disk the kernel protects after errors;
    // false when it cannot.
    bool MakeReadOnly();

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// Writes the file `path` until its file system refuses another byte; false
// when the file cannot be made.
bool FillFileSystem(const std::filesystem::path& path);

}  // namespace tw::test
