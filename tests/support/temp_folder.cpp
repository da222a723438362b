#include "temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace tw::test {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::filesystem::filesystem_error("cannot make a temporary folder", pattern,
                                                std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
    text_ = pattern;
}

TempFolder::~TempFolder() {
    namespace fs = std::filesystem;
    // Tests may take permissions away from what they made; the owner gets them
    // back first, each folder before it is entered, so that all of it goes.
    // Symbolic links are left alone: their targets may lie elsewhere.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::recursive_directory_iterator entry(path_, ignored);
    for (; entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
        if (!entry->is_symlink(ignored)) {
            fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

}  // namespace tw::test
