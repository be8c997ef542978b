// DAP messages over a byte stream: "Content-Length: N" headers, then N
// bytes of JSON.  Reading runs on a thread of its own, which makes a
// descriptor readable while messages wait, so that the server can wait on
// it beside the debuggee's connection; writing is safe from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "dremwire/status.h"

namespace dremdap {

struct Incoming {
    // posted: not from the peer but from the server itself, through post.
    enum class Kind { message, malformed, end, posted };
    Kind kind = Kind::end;
    std::string text;  // the message's JSON, what was wrong with it, or what was posted
};

class Channel {
public:
    Channel(int in, int out);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void start();
    // The next message that has come, nullopt when none has.
    std::optional<Incoming> take();
    // Queued as if it had come, from any thread.
    void post(Incoming m) { push(std::move(m)); }
    // Readable while a message waits for take (it may also wake once for
    // nothing); -1 when it could not be made.
    int readyHandle() const { return ready_; }
    // false once the peer is gone.
    bool send(const std::string& json);
    // Whether a cancel request for the request of that sequence number has
    // come, read or not: asked while the request is still being served.
    bool cancelled(int requestSeq);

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
    std::deque<Incoming> queue_;
    std::set<int> cancels_;  // requests a cancel has named
    int ready_ = -1;  // an eventfd counting the messages pushed since the last take found the queue empty
    std::mutex writeLock_;
    bool broken_ = false;
    std::atomic<bool> stopping_{false};
};

// A loopback listening socket for --port.
dremwire::Expected<int> listenLoopback(int port);
int acceptOne(int listener);
int localPort(int socket);
void closeSocket(int fd);

}  // namespace dremdap
