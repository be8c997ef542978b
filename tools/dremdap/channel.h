// DAP messages over a byte stream: "Content-Length: N" headers, then N
// bytes of JSON.  Reading runs on a thread of its own; writing is safe from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace dremdap {

struct Incoming {
    enum class Kind { message, malformed, end };
    Kind kind = Kind::end;
    std::string text;  // the message's JSON, or what was wrong with it
};

class Channel {
public:
    Channel(int in, int out);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void start();
    // nullopt when nothing came within the timeout.
    std::optional<Incoming> next(std::chrono::milliseconds timeout);
    // false once the peer is gone.
    bool send(const std::string& json);

private:
    void readLoop();
    bool readExact(std::size_t n, std::string& out);
    bool readHeaderLine(std::string& out);
    void push(Incoming m);
    long readSome(char* buffer, std::size_t size);

    int in_, out_;
    std::string buffer_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Incoming> queue_;
    std::mutex writeLock_;
    bool broken_ = false;
    std::atomic<bool> stopping_{false};
};

// A loopback listening socket for --port; -1 and the reason on failure.
int listenLoopback(int port, std::string& error);
int acceptOne(int listener);
int localPort(int socket);
void closeSocket(int fd);

}  // namespace dremdap
