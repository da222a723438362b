// The scripted detector plug-in (tests/fixtures/det_scripted, type "SCRIPTED")
// as a camera's detector that still holds one meteor when its stream ends:
// the camera's detector options, and the count of the frames it was given,
// for tests of what the program does with the meteors a detector holds when
// detection ends. Header only. Times are Unix seconds.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "text_lines.h"

namespace tw::test {

// Detector options under which the plug-in finds nothing in the frames,
// records each call in `record_path`, and gives from its end-of-stream
// flush one meteor of 0.4 s that ended at `ended` (two grey 64 x 48 frames,
// a track from (10, 10) to (40, 30)).
inline std::string HoldingDetectorOptions(const std::string& record_path, double ended) {
    const nlohmann::json frame = {{"width", 64}, {"height", 48}};
    const nlohmann::json meteor = {{"begin_x", 10},
                                   {"begin_y", 10},
                                   {"end_x", 40},
                                   {"end_y", 30},
                                   {"time", ended - 0.4},
                                   {"duration", 0.4},
                                   {"speed", 50},
                                   {"length", 36},
                                   {"left", 8},
                                   {"top", 8},
                                   {"right", 42},
                                   {"bottom", 32},
                                   {"fps", 25},
                                   {"frames", {frame, frame}},
                                   {"track", {{{"x", 10}, {"y", 10}, {"time", ended - 0.4}}}}};
    return nlohmann::json{{"record_path", record_path}, {"finish", {meteor}}}.dump();
}

// The frames the plug-in was given so far, by its record.
inline long ScriptedFramesSeen(const std::string& record_path) {
    const std::vector<std::string> calls = ReadLines(record_path);
    return std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.find("\"next_frame\"") != std::string::npos;
    });
}

}  // namespace tw::test
