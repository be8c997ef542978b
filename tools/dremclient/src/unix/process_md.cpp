#include "process_md.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace dremclient::md {
namespace {

std::string systemError(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

void closeFd(std::intptr_t& fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    fd = -1;
}

}  // namespace

bool spawn(const std::vector<std::string>& argv, bool pipeInput, bool pipeErrors, const std::string& cwd, Process& out,
           std::string& error) {
    if (argv.empty()) {
        error = "no program to start";
        return false;
    }
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || (pipeErrors && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
        (pipeInput && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
        error = systemError("pipe", errno);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (pipeErrors) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (pipeInput) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A process group of its own: a Ctrl-C at the debugger's terminal is the
    // debugger's (it suspends the debuggee), not a signal that ends the JVM.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    if (pipeErrors) ::close(errPipe[1]);
    if (pipeInput) ::close(inPipe[0]);
    if (rc != 0) {
        ::close(outPipe[0]);
        if (pipeErrors) ::close(errPipe[0]);
        if (pipeInput) ::close(inPipe[1]);
        error = systemError(("starting " + argv[0]).c_str(), rc);
        return false;
    }
    out.pid = pid;
    out.output = outPipe[0];
    out.errors = pipeErrors ? errPipe[0] : -1;
    out.input = pipeInput ? inPipe[1] : -1;
    return true;
}

namespace {

std::intptr_t& fdOf(Process& p, Stream s) { return s == Stream::output ? p.output : p.errors; }

}  // namespace

Read readSome(Process& p, Stream s, char* buffer, std::size_t size, std::size_t& got, long long timeoutMs,
              std::string& error) {
    got = 0;
    std::intptr_t from = fdOf(p, s);
    if (from < 0) return Read::end;
    pollfd fd{static_cast<int>(from), POLLIN, 0};
    int timeout = timeoutMs < 0 ? -1 : static_cast<int>(std::min<long long>(timeoutMs, 1 << 30));
    int n;
    do {
        n = ::poll(&fd, 1, timeout);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = systemError("poll", errno);
        return Read::failed;
    }
    if (n == 0) return Read::timeout;
    ssize_t r;
    do {
        r = ::read(static_cast<int>(from), buffer, size);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        error = systemError("read", errno);
        return Read::failed;
    }
    if (r == 0) return Read::end;
    got = static_cast<std::size_t>(r);
    return Read::data;
}

unsigned ready(Process& p, long long timeoutMs) {
    pollfd fds[2];
    unsigned bits[2];
    nfds_t n = 0;
    for (auto [fd, bit] : {std::pair{p.output, outputBit}, std::pair{p.errors, errorsBit}}) {
        if (fd < 0) continue;
        fds[n] = {static_cast<int>(fd), POLLIN, 0};
        bits[n++] = bit;
    }
    if (n == 0) return 0;
    int got;
    do {
        got = ::poll(fds, n, static_cast<int>(std::min<long long>(std::max<long long>(timeoutMs, 0), 1 << 30)));
    } while (got < 0 && errno == EINTR);
    unsigned out = 0;
    for (nfds_t i = 0; got > 0 && i < n; ++i) {
        if (fds[i].revents != 0) out |= bits[i];
    }
    return out;
}

std::size_t pending(Process& p) {
    std::size_t total = 0;
    for (std::intptr_t fd : {p.output, p.errors}) {
        int n = 0;
        if (fd >= 0 && ::ioctl(static_cast<int>(fd), FIONREAD, &n) == 0 && n > 0) total += static_cast<std::size_t>(n);
    }
    return total;
}

void closeInput(Process& p) { closeFd(p.input); }
void close(Process& p, Stream s) { closeFd(fdOf(p, s)); }

bool waitExit(Process& p, long long timeoutMs, int& status) {
    // Nothing to wait for: status is left as the caller set it.
    if (p.pid < 0) return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int w = 0;
        // A negative limit blocks in waitpid; zero polls once. Exit code 3 gives status 3, death
        // by SIGKILL (9) gives 137.
        pid_t r = ::waitpid(static_cast<pid_t>(p.pid), &w, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == static_cast<pid_t>(p.pid)) {
            status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
            p.pid = -1;
            return true;
        }
        // With no such child left to reap, its status is lost; clearing pid stops later calls from
        // using the number.
        if (r < 0 && errno != EINTR) {
            status = -1;
            p.pid = -1;
            return true;
        }
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= end) return false;
        // A short sleep: benchmark wall times are measured through this wait.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

void signalEnd(Process& p) {
    if (p.pid >= 0) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
}

}  // namespace dremclient::md
