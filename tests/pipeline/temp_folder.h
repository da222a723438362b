// A fresh folder under the system temporary folder, removed with its contents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace pipeline_test {

// Ties a uniquely named directory to the lifetime of an object, and forbids copies so that two
// objects cannot remove the same one.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tw_pipeline_test_XXXXXX").string();
        // mkdtemp replaces the six X in place, so it needs a writable string.
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // With an error_code, a failed removal does not throw from the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace pipeline_test
