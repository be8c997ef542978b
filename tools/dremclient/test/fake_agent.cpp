/*
 * Plays the debugged side of a connection with fixed answers. The constructor opens the listener
 * and fills the handler table; a test may replace entries through on, but before start, because
 * the serving thread reads the table without a lock. That thread accepts one connection, then for
 * each packet records the command, looks up its handler and acts on the Reply. The record is
 * shared with the test under lock_, and stop_ is looked at between waits of 100 ms.
 */
#include "fake_agent.h"

#include <chrono>

namespace fake {

const std::vector<std::pair<std::uint64_t, std::string>> Agent::threads = {
    {0x101, "main"}, {0x102, "Reference Handler"}, {0x103, "worker \xc3\xa9t\xc3\xa9"}};
const std::vector<std::pair<std::uint64_t, std::string>> Agent::groups = {{0x201, "system"}};

// The count comes first, then the ids alone: threads gives 3, 0x101, 0x102, 0x103. The names are
// left to the handlers from nameHandler.
std::vector<std::uint8_t> idList(const std::vector<std::pair<std::uint64_t, std::string>>& objects) {
    dremwire::Writer w;
    w.writeInt(static_cast<std::int32_t>(objects.size()));
    for (const auto& o : objects) w.writeObjectId(o.first);
    return w.take();
}

namespace {

// The list is captured by reference, so it must outlive the handler, as the static lists do. An id
// that is not in it, such as 0x104 among the threads, is answered with the error code unknown,
// there 10.
Handler nameHandler(const std::vector<std::pair<std::uint64_t, std::string>>& objects, std::uint16_t unknown) {
    return [&objects, unknown](const dremwire::Packet& p) {
        dremwire::Reader r(p.data);
        std::uint64_t id = r.readObjectId();
        for (const auto& o : objects) {
            if (o.first == id) return Reply::of(dremwire::Writer().writeString(o.second).take());
        }
        return Reply::failing(unknown);
    };
}

}  // namespace

Agent::Agent() {
    // A listener that failed has port 0, which the client's connect reports.
    static_cast<void>(listener_.listen());
    on(1, 1, [](const dremwire::Packet&) {
        return Reply::of(dremwire::Writer()
                             .writeString("Drem (Reference Implementation) version 25.0\n"
                                          "JVM Debug Interface version 25.0\n"
                                          "JVM version 25.0.1 (Fake VM, mixed mode)")
                             .writeInt(25)
                             .writeInt(0)
                             .writeString("25.0.1")
                             .writeString("Fake VM")
                             .take());
    });
    on(1, 7, [](const dremwire::Packet&) {
        dremwire::Writer w;
        for (int i = 0; i < 5; ++i) w.writeInt(8);
        return Reply::of(w.take());
    });
    on(1, 4, [](const dremwire::Packet&) { return Reply::of(idList(threads)); });
    on(1, 5, [](const dremwire::Packet&) { return Reply::of(idList(groups)); });
    on(1, 3, [](const dremwire::Packet&) {
        dremwire::Writer w;
        struct Row {
            std::uint8_t tag;
            const char* signature;
        };
        const Row rows[] = {{1, "Ljava/lang/Object;"}, {2, "Ljava/lang/Runnable;"}, {3, "[I"}};
        // Written apart from the array, so it has to change with the number of rows.
        w.writeInt(3);
        for (const Row& row : rows)
            w.writeByte(row.tag).writeReferenceTypeId(0x300u + row.tag).writeString(row.signature).writeInt(7);
        return Reply::of(w.take());
    });
    on(1, 13, [](const dremwire::Packet&) {
        return Reply::of(dremwire::Writer()
                             .writeString("/home/fake")
                             .writeInt(3)
                             .writeString("/opt/app.jar")
                             .writeString("classes")
                             .writeString("")
                             .writeInt(0)
                             .take());
    });
    on(1, 6, [](const dremwire::Packet&) { return Reply::of({}); });
    on(11, 1, nameHandler(threads, 10));
    on(12, 1, nameHandler(groups, 11));
}

Agent::~Agent() {
    // Set before the join, or a serve waiting on a quiet client would keep the join from
    // returning.
    stop_ = true;
    join();
}

void Agent::start() {
    thread_ = std::thread([this] { serve(); });
}

// Waits for serve to end by itself without asking it to stop; does nothing if start was not called
// or the thread is already joined.
void Agent::join() {
    if (thread_.joinable()) thread_.join();
}

std::vector<std::pair<int, int>> Agent::received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

void Agent::serve() {
    dremwire::Connection c;
    // The handshake is symmetric: both ends send the 14 bytes and expect them back.
    for (;;) {
        if (stop_) return;
        dremwire::Status s = listener_.accept(c, dremwire::Millis(100));
        if (s) break;
        if (s.outcome != dremwire::Outcome::timeout) return;
    }
    bool stalled = false;
    while (!stop_) {
        dremwire::Packet p;
        dremwire::Status s = c.readPacket(p, dremwire::Millis(100));
        if (s.outcome == dremwire::Outcome::timeout) continue;
        if (!s) return;
        {
            // Recorded before the lookup, so a client that has its answer finds the command in
            // received, even one without a handler.
            std::lock_guard<std::mutex> guard(lock_);
            received_.emplace_back(p.commandSet, p.command);
        }
        // After a stall, packets are still read and recorded but go unanswered, and the connection
        // stays open: the client meets silence, not a close.
        if (stalled) continue;
        auto it = handlers_.find({p.commandSet, p.command});
        Reply r = it == handlers_.end() ? Reply::failing(99) : it->second(p);
        if (r.action == Reply::Action::close) return;
        if (r.action == Reply::Action::stall) {
            stalled = true;
            continue;
        }
        dremwire::Packet reply;
        reply.id = p.id;
        reply.flags = dremwire::replyFlag;
        reply.errorCode = r.error;
        reply.data = std::move(r.data);
        if (!c.send(reply)) return;
        // Checked after the send, so that the client gets its answer first.
        if (p.commandSet == 1 && p.command == 6) return;
    }
}

}  // namespace fake
