#pragma once

// The whole-file reader of the database (event images and clips), the
// camera runtime and the pages' image loader.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace tw {

// Largest file read whole: as large as the biggest decoded image accepted.
inline constexpr std::uintmax_t kMaxWholeFileBytes = std::uintmax_t{1} << 30;

// The whole content of the file; empty when it cannot be opened or read, is
// not a regular file (a FIFO would block, a device might never end) or is
// larger than kMaxWholeFileBytes.
inline std::vector<std::uint8_t> ReadBinaryFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) ||
        std::filesystem::file_size(path, error) > kMaxWholeFileBytes || error)
        return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return bytes;
}

}  // namespace tw
