// Running the real program from a benchmark: start it with extra environment
// entries and its output discarded, wait for it, and read the time to its
// first rendered frame from its log ("First frame rendered N ms after
// start", which the program writes once per run).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace bench_support {

// Runs argv with the entries of `extra_env` ("NAME=value") in place of the
// inherited ones of the same names; its standard output and error go to
// /dev/null, since the program's own log lines would drown the report. The
// exit status, or -1 when it could not be started or did not exit.
inline int RunProgram(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& extra : extra_env)
            replaced = replaced || extra.substr(0, extra.find('=')) == name;
        if (!replaced) env_text.push_back(entry);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The last "First frame rendered N ms after start" figure of a log, or -1.
inline long FirstFrameMs(const std::filesystem::path& log) {
    std::ifstream in(log);
    const std::regex pattern(R"(First frame rendered (\d+) ms after start)");
    std::string line;
    std::smatch match;
    long ms = -1;
    while (std::getline(in, line))
        if (std::regex_search(line, match, pattern)) ms = std::stol(match[1]);
    return ms;
}

}  // namespace bench_support
