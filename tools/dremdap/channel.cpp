/*
 * Splits a byte stream into messages and hands them from a reader thread to a consumer through a
 * queue. The reader gathers bytes in buffer_, cuts header lines and bodies from its front, and
 * pushes the results; buffer_ belongs to that thread alone and has no lock. The queue and the
 * cancelled numbers share lock_, while send uses writeLock_, so a slow write does not hold up
 * take. The reader's last push is an end, whatever stopped it. The socket helpers below stand
 * apart from the channel.
 */
#include "channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace dremdap {
namespace {

// A header block or a body beyond this is refused rather than buffered.
constexpr std::size_t kMaxHeader = 8192;
constexpr std::size_t kMaxBody = 64u << 20;

}  // namespace

// The eventfd is non-blocking because take reads it even when the counter may be zero. The two
// stream descriptors stay the caller's: the destructor does not close them.
Channel::Channel(int in, int out) : in_(in), out_(out), ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Channel::~Channel() {
    stopping_ = true;
    // The reader must be gone before ready_ is closed, since its push writes there.
    if (reader_.joinable()) reader_.join();
    if (ready_ >= 0) ::close(ready_);
}

// Reads what is there, waking now and then to see whether the channel is
// being closed.
long Channel::readSome(char* buffer, std::size_t size) {
    for (;;) {
        if (stopping_) return 0;
        pollfd p{in_, POLLIN, 0};
        // The 100 ms limit bounds how long a silent peer can delay the destructor's join.
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        ssize_t n = ::read(in_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

void Channel::start() {
    reader_ = std::thread([this] { readLoop(); });
}

void Channel::push(Incoming m) {
    // A cancel must be seen while the request it names is served, before
    // the cancel itself is taken from the queue.
    int cancelled = -1;
    // The text search spares other messages a parse; the parsed command decides. A message that
    // only mentions "cancel" in a value is queued and cancels nothing.
    if (m.kind == Incoming::Kind::message && m.text.find("\"cancel\"") != std::string::npos) {
        nlohmann::json j = nlohmann::json::parse(m.text, nullptr, false);
        if (j.is_object() && j.value("command", "") == "cancel" && j.contains("arguments") &&
            j["arguments"].is_object() && j["arguments"].contains("requestId") &&
            j["arguments"]["requestId"].is_number_integer())
            cancelled = j["arguments"]["requestId"].get<int>();
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        if (cancelled >= 0) cancels_.insert(cancelled);
        queue_.push_back(std::move(m));
    }
    // Signalled after the message is queued: the other way round, a take in between could find the
    // queue empty and reset the counter, leaving the message without a wake-up.
    std::uint64_t one = 1;
    // A full counter is readable anyway.
    if (ready_ >= 0) static_cast<void>(::write(ready_, &one, sizeof one));
}

bool Channel::cancelled(int requestSeq) {
    std::lock_guard<std::mutex> g(lock_);
    return cancels_.count(requestSeq) != 0;
}

// Taking a message leaves the counter alone, so a consumer should go on until nullopt. After two
// pushes the counter is 2; two takes return the messages, and the third resets it to 0.
std::optional<Incoming> Channel::take() {
    std::lock_guard<std::mutex> g(lock_);
    if (queue_.empty()) {
        // Nothing waits: the descriptor stops being readable until the next push.
        std::uint64_t count = 0;
        // Done under lock_, so that a push cannot slip in after the empty check and have its
        // signal swallowed.
        if (ready_ >= 0) static_cast<void>(::read(ready_, &count, sizeof count));
        return std::nullopt;
    }
    Incoming m = std::move(queue_.front());
    queue_.pop_front();
    return m;
}

bool Channel::readHeaderLine(std::string& out) {
    out.clear();
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            out = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!out.empty() && out.back() == '\r') out.pop_back();
            return true;
        }
        // Limits a single line that has no end yet; readLoop adds up the whole block.
        if (buffer_.size() > kMaxHeader) return false;
        char chunk[4096];
        long n = readSome(chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Bytes past n stay for the next header: with 25 buffered and n at 10, 15 remain. The caller has
// already checked n against kMaxBody.
bool Channel::readExact(std::size_t n, std::string& out) {
    while (buffer_.size() < n) {
        char chunk[65536];
        long got = readSome(chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return true;
}

void Channel::readLoop() {
    for (;;) {
        std::string line;
        // -1 stands for no length seen, which keeps a missing header apart from a valid length of
        // 0.
        long long length = -1;
        bool headerOk = true;
        std::size_t headerBytes = 0;
        for (;;) {
            if (!readHeaderLine(line)) {
                push({Incoming::Kind::end, ""});
                return;
            }
            headerBytes += line.size();
            if (line.empty()) break;
            constexpr std::string_view key = "content-length:";
            std::string lower = line;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.starts_with(key)) {
                char* end = nullptr;
                std::string value = line.substr(key.size());
                length = std::strtoll(value.c_str(), &end, 10);
                while (end && (*end == ' ' || *end == '\t')) ++end;
                // A blank value needs its own test: strtoll gives 0 for it, and the skip over
                // blanks would then reach the end as if a number had been read. " 42 " passes as
                // 42, "42x" does not.
                if (value.find_first_not_of(" \t") == std::string::npos || (end && *end != '\0')) headerOk = false;
            }
            if (headerBytes > kMaxHeader) headerOk = false;
        }
        if (!headerOk || length < 0 || static_cast<unsigned long long>(length) > kMaxBody) {
            // Without a length the stream cannot be resynchronised: report and end.
            push({Incoming::Kind::malformed, "a message header without a valid Content-Length"});
            push({Incoming::Kind::end, ""});
            return;
        }
        std::string body;
        if (!readExact(static_cast<std::size_t>(length), body)) {
            push({Incoming::Kind::end, ""});
            return;
        }
        push({Incoming::Kind::message, std::move(body)});
    }
}

bool Channel::send(const std::string& json) {
    std::lock_guard<std::mutex> g(writeLock_);
    // A failed write may have left part of a message behind, after which the peer could not find
    // the next header, so the failure is permanent.
    if (broken_) return false;
    std::string data = "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(out_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

dremwire::Expected<int> listenLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return dremwire::Status{dremwire::Outcome::failed, std::strerror(errno)};
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        // The error text is taken before close, which may change errno.
        dremwire::Status s{dremwire::Outcome::failed, std::strerror(errno)};
        ::close(fd);
        return s;
    }
    return fd;
}

// Blocks until a connection comes, retrying when a signal interrupts; other failures return -1.
// The listener stays open.
int acceptOne(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Tells which port the system chose after a bind to port 0; -1 on failure.
int localPort(int socket) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
    return ntohs(a.sin_port);
}

void closeSocket(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace dremdap
