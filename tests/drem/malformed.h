// The malformed-input group's fixture: a debuggee of the agent's test
// build whose LeakProbe (or a fixture that starts Probe) reports the
// agent's bookkeeping, so that each case can show that no memory block,
// object identifier or JNI reference stays behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "debuggee.h"
#include "dremwire/codec.h"
#include "dremwire/connection.h"

namespace drem_test {

using Bytes = std::vector<uint8_t>;

// What the agent holds: blocks from its allocator, reference-table nodes,
// and the JNI global and local references that are roots of the heap.
struct Figures {
    long blocks = -1;
    long nodes = -1;
    long globals = -1;
    long locals = -1;

    bool operator==(const Figures&) const = default;
    std::string text() const {
        return "blocks " + std::to_string(blocks) + ", nodes " + std::to_string(nodes) + ", JNI globals " +
               std::to_string(globals) + ", JNI locals " + std::to_string(locals);
    }
};

// JVM options for a fixture that starts Probe: the probe's own calls stay
// interpreted.  Once compiled, the calls of the natives would show the
// virtual machine's handles differently, and the JNI local references
// counted would change with the compiler's progress.
inline std::vector<std::string> probeJvmOptions() {
    return {"-XX:CompileCommand=quiet", "-XX:CompileCommand=exclude,Probe*::*",
            "-XX:CompileCommand=exclude,LeakProbe::*"};
}

// The figures of a debuggee that answers "probe" lines.
inline Figures probeFigures(Debuggee& debuggee) {
    Figures f;
    std::vector<std::string> g;
    if (!debuggee.send("probe") || !debuggee.waitForLine("^probe (-?[0-9]+) (-?[0-9]+) (-?[0-9]+) (-?[0-9]+)$", g)) {
        ADD_FAILURE() << "no answer from the probe\n" << debuggee.err();
        return f;
    }
    f.blocks = std::stol(g[1]);
    f.nodes = std::stol(g[2]);
    f.globals = std::stol(g[3]);
    f.locals = std::stol(g[4]);
    return f;
}

// The reply to a command leaves before its streams are freed, and a
// session's threads end a little after the next one started: figures
// count once they hold still.
inline Figures settledFigures(Debuggee& debuggee) {
    Figures last = probeFigures(debuggee);
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(30ms);
        Figures now = probeFigures(debuggee);
        if (now == last) return now;
        last = now;
    }
    ADD_FAILURE() << "the figures never settle: " << last.text();
    return last;
}

// A leak never comes back to the baseline.
inline void expectFiguresBackTo(Debuggee& debuggee, const Figures& baseline) {
    Figures now;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        now = probeFigures(debuggee);
        if (now == baseline) return;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "after: " << now.text() << "\nbefore: " << baseline.text();
}

class Malformed : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_TEST_LIBRARY, "transport=netwire,server=y,suspend=y,address=0" + extraOptions(),
                             "LeakProbe", {DREM_TEST_LIBRARY}, {}, 0};
    }
    // Options after the fixture's own, each beginning with a comma.
    virtual std::string extraOptions() const { return ""; }

    // The debugger's first steps without taking the VM start event's
    // thread: it gives that identifier back, so that every figure starts
    // from an empty table.
    void SetUp() override {
        if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
        debuggee_ = std::make_unique<Debuggee>(setup());
        port_ = debuggee_->waitForPort();
        ASSERT_NE(port_, 0) << debuggee_->err();
        ASSERT_TRUE(wire_.connect("", port_)) << debuggee_->err();
        uint64_t startThread = 0;
        ASSERT_TRUE(resumeAfterStart(wire_, &startThread)) << debuggee_->err();
        ASSERT_EQ(command(1, 14, dremwire::Writer().writeInt(1).writeObjectId(startThread).writeInt(1).take()).errorCode, kNone);
        std::string line;
        ASSERT_TRUE(debuggee_->waitForLine("^probe ready$", line)) << debuggee_->err();
    }

    Figures probe() { return probeFigures(*debuggee_); }
    Figures settled() { return settledFigures(*debuggee_); }
    void expectBackTo(const Figures& baseline) { expectFiguresBackTo(*debuggee_, baseline); }

    // Connects again once the agent listens after a session ended.
    void reconnect() {
        EXPECT_TRUE(!wire_.isOpen() || wire_.waitClosed(10s).ok());
        uint16_t port = debuggee_->waitForPort();
        ASSERT_NE(port, 0) << debuggee_->err();
        wire_ = dremwire::Connection();
        ASSERT_TRUE(wire_.connect("", port)) << debuggee_->err();
    }
};

inline Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

}  // namespace drem_test
