/*
 * Runs a command with its standard output tied to a pipe, collects what it prints until the pipe
 * closes, and parses that as JSON. Output gathers raw text and reports failure just by returning
 * none; Probe turns unusable text or an empty stream list into a default ProbedClip, so callers
 * see an empty codec and zeros.
 */
#include "clip_probe.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

extern char** environ;

namespace pipeline_test {
namespace {

// The standard output of the command; empty when it could not be run.
std::string Output(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (std::string& text : argv) raw.push_back(text.data());
    raw.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading, or read would never report the end
    // and the loop would hang.
    close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Waiting comes after draining the pipe, since a child blocked on a full pipe would never
    // exit.
    if (spawned == 0) waitpid(pid, nullptr, 0);
    return text;
}

}  // namespace

ProbedClip Probe(const std::string& path) {
    const std::string text = Output(
        {TW_FFPROBE_EXE, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames", "-of", "json", path});
    // With exceptions off, empty or broken text yields a discarded value instead of a throw.
    const auto probed = nlohmann::json::parse(text, nullptr, false);
    if (probed.is_discarded() || !probed.contains("streams") || probed["streams"].empty())
        return {};
    const auto& stream = probed["streams"][0];
    // ffprobe prints the size as numbers but nb_read_frames as a string, hence stoi.
    return {stream.value("codec_name", ""), stream.value("width", 0), stream.value("height", 0),
            std::stoi(stream.value("nb_read_frames", "0"))};
}

}  // namespace pipeline_test
