// A look at a plug-in file before the dynamic loader maps it. The loader maps
// each loadable segment straight from the file; a segment that reaches past
// the end of a cut file (a copy interrupted half-way) is mapped all the same,
// and the first touch of its missing pages kills the process with SIGBUS.
// Reads the file's headers only; no state, any thread.
#pragma once

#include <string>

// Empty when every loadable segment the file declares lies inside the file;
// otherwise the reason, naming the segment and the sizes. A file that cannot
// be opened or is no ELF object of this machine's class and byte order also
// gives empty: the loader reports those in its own words without mapping
// anything.
std::string FindTruncatedLoadSegment(const std::string& path);
