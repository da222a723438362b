#pragma once

// The whole-file reader of the database (event images and clips), the
// camera runtime and the pages' image loader.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tw {

// The whole content of the file; empty when it cannot be opened or read.
inline std::vector<std::uint8_t> ReadBinaryFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return bytes;
}

}  // namespace tw
