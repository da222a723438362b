/*
 * Runs external programs and builds damaged or truncated input for tests. `RunProgram` and
 * `ChildProcess` share `Spawn` and `WaitExit`; the first waits at once, the second keeps the pid
 * until `Stop`. `MediaDataStart` walks MP4 boxes to find a place to cut. `BrokenHttpServer` loads
 * its file and listens before its thread starts, then serves one client at a time until the
 * destructor sets `stopping_`.
 */
#include "media_fixtures.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tw::avstream_test {

namespace {

pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer. The other pointers borrow
    // from `argv`, which outlives the call.
    args.push_back(nullptr);
    pid_t pid = -1;
    // No PATH search is made, so the first argument must be a path to the program; `argv` must not
    // be empty.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and gives -1, as a failed wait does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv) {
    const pid_t pid = Spawn(argv);
    return pid < 0 ? -1 : WaitExit(pid);
}

void RunFfmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {TW_FFMPEG_EXE, "-nostdin", "-hide_banner",
                                     "-loglevel",   "error",    "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(RunProgram(argv), 0) << "ffmpeg failed";
}

std::string MakeClip(const std::string& output, std::vector<std::string> arguments) {
    arguments.push_back(output);
    RunFfmpeg(arguments);
    return output;
}

std::uintmax_t MediaDataStart(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::uintmax_t offset = 0;
    unsigned char header[8];
    while (in.read(reinterpret_cast<char*>(header), sizeof header)) {
        // Box sizes are big-endian and include the 8-byte header: bytes 00 00 01 20 give 288.
        const std::uintmax_t size =
            (std::uintmax_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        if (std::memcmp(header + 4, "mdat", 4) == 0) return offset + sizeof header;
        // A size below 8 cannot be skipped as a plain box, and a size of 0 would read the same
        // header forever.
        if (size < sizeof header) return 0;
        // With a 32-byte box and then a 1000-byte one, the "mdat" header is read at 1032 and the
        // result is 1040.
        offset += size;
        in.seekg(static_cast<std::streamoff>(offset));
    }
    return 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : pid_(Spawn(argv)) {
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
    Stop();
}

void ChildProcess::Stop() {
    // Makes a second `Stop`, or the destructor after `Stop`, do nothing; `pid_` is reset below
    // because a reaped pid may be reused.
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    WaitExit(pid_);
    pid_ = -1;
}

int FreeLoopbackPort() {
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reports its choice.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(socket_fd);
        throw std::runtime_error("no free loopback port");
    }
    close(socket_fd);
    return ntohs(address.sin_port);
}

BrokenHttpServer::BrokenHttpServer(const std::string& file, std::size_t sent_bytes, Ending ending)
    : sent_bytes_(sent_bytes), ending_(ending) {
    std::ifstream input(file, std::ios::binary);
    std::stringstream bytes;
    bytes << input.rdbuf();
    content_ = bytes.str();

    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listen_fd_);
        throw std::runtime_error("cannot listen on the loopback interface");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because `Serve` reads the content and the listening socket without a lock.
    thread_ = std::thread([this] { Serve(); });
}

BrokenHttpServer::~BrokenHttpServer() {
    stopping_ = true;
    // Joined before the socket is closed, since `Serve` still polls and accepts on it.
    thread_.join();
    close(listen_fd_);
}

std::string BrokenHttpServer::Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void BrokenHttpServer::Serve() {
    while (!stopping_) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice `stopping_` even when no client connects.
        if (poll(&waiting, 1, 50) <= 0) continue;
        const int client = accept(listen_fd_, nullptr, nullptr);
        if (client < 0) continue;
        // The request itself does not matter; read what has arrived of it.
        char request[4096];
        pollfd readable{client, POLLIN, 0};
        if (poll(&readable, 1, 1000) > 0) (void)!recv(client, request, sizeof request, 0);
        // Announces the full size whatever is sent, so a client can tell that the body was cut:
        // 1000 announced and 400 sent leaves 600 missing.
        const std::string header =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(content_.size()) + "\r\nConnection: close\r\n\r\n";
        // substr clamps the length, so a `sent_bytes_` beyond the file's size sends the whole
        // file.
        const std::string reply = header + content_.substr(0, sent_bytes_);
        std::size_t sent = 0;
        while (sent < reply.size()) {
            // MSG_NOSIGNAL turns a client that hung up into an error return; a SIGPIPE would by
            // default end the test program.
            const ssize_t now =
                send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (now <= 0) break;
            sent += static_cast<std::size_t>(now);
        }
        while (ending_ == Ending::kStall && !stopping_) {
            pollfd open_connection{client, POLLIN, 0};
            // Returns at once, with nothing to read, when the client hung up.
            if (poll(&open_connection, 1, 50) > 0 &&
                recv(client, request, sizeof request, MSG_DONTWAIT) <= 0)
                break;
        }
        close(client);
    }
}

}  // namespace tw::avstream_test
