// The lines of a text file, for tests that read what a program or a stand-in
// plug-in wrote. Header only.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace tw::test {

// Each line without its end; empty when the file cannot be read.
inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace tw::test
