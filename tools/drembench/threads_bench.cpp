// The threads section: suspend-all and resume-all with many live threads,
// beside a command that suspends nothing, and the wall-time cost of an
// agent with no requests in a program that starts and ends threads.
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "dremclient/debuggee.h"
#include "figures.h"

namespace drembench {
namespace {

// One command's round trip, in microseconds.
double timed(Attached& a, const dremproto::Command& c) {
    auto start = Clock::now();
    a.call(c);
    return micros(Clock::now() - start);
}

void suspendResumeAll(int threads, int cycles) {
    OnCpu onDebugger(cpus.debugger);
    Attached a({"Parked", std::to_string(threads)}, "parked " + std::to_string(threads));
    std::vector<double> suspend, resume, floor;
    for (int i = 0; i < cycles + cycles / 10; ++i) {
        double s = timed(a, dremproto::VirtualMachine::Suspend);
        double r = timed(a, dremproto::VirtualMachine::Resume);
        double f = timed(a, dremproto::VirtualMachine::IDSizes);
        if (i < cycles / 10) continue;  // warm-up
        suspend.push_back(s);
        resume.push_back(r);
        floor.push_back(f);
    }
    Stats s = stats(suspend), r = stats(resume), f = stats(floor);
    std::printf("%d parked threads, %d suspend-all/resume-all cycles:\n", threads, cycles);
    printStats("VirtualMachine Suspend:", s);
    printStats("VirtualMachine Resume:", r);
    printStats("IDSizes (suspends nothing):", f);
    std::printf("  per thread: suspend %.2f us, resume %.2f us (medians less the IDSizes floor)\n",
                (s.median - f.median) / threads, (r.median - f.median) / threads);
}

// The program's arguments for that many parked threads.
std::vector<std::string> parked(int threads, bool virtualThreads) {
    std::vector<std::string> args = {"Parked", std::to_string(threads)};
    if (virtualThreads) args.push_back("--virtual");
    return args;
}

// Suspend-and-resume cycles per second on a connection whose program has
// its threads parked.
double cycles(dremwire::Connection& c, int count) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        call(c, dremproto::VirtualMachine::Suspend);
        call(c, dremproto::VirtualMachine::Resume);
    }
    return count / (micros(Clock::now() - start) / 1e6);
}

double agentCycles(int threads, bool virtualThreads, int count) {
    Attached a(parked(threads, virtualThreads), "parked " + std::to_string(threads));
    return cycles(a.wire(), count);
}

// The floor agent suspends and resumes the same threads with the VM's own
// calls for many threads at once.
double floorCycles(int threads, bool virtualThreads, int count) {
    FloorWire floor;
    std::vector<std::string> argv = {kJvmHost, floorOption("threadlists", floor.port(), "Parked", ""), "-cp", kFixtures};
    for (const std::string& a : parked(threads, virtualThreads)) argv.push_back(a);
    dremclient::Debuggee program;
    {
        OnCpu onPeers(cpus.peers);
        if (dremwire::Status s = program.start(argv, {.input = true}); !s) fail(s.message);
    }
    dremwire::Connection& c = floor.accept();
    const std::string ready = "parked " + std::to_string(threads);
    for (;;) {
        auto line = program.readLine(120s);
        if (!line) fail("Parked never printed \"" + ready + "\": " + line.status().message);
        if (*line == ready) break;
    }
    double rate = cycles(c, count);
    floor.hangUp();
    program.closeInput();
    if (!program.wait(30s)) program.kill();
    return rate;
}

}  // namespace

void threadsSection(const Options& o) {
    for (bool virtualThreads : {false, true}) {
        int threads = virtualThreads ? 100000 : 10000;
        runFigure(virtualThreads ? "suspend-vthreads" : "suspend-threads", virtualThreads ? 20 : 20,
                  Sides{nullptr, [=](int n) { return floorCycles(threads, virtualThreads, n); },
                        [=](int n) { return agentCycles(threads, virtualThreads, n); }});
    }
    suspendResumeAll(100, 500);
    suspendResumeAll(1000, 200);
    suspendResumeAll(10000, 30);
    overheadFigure({"ThreadChurn", "20000", "16"}, o.overheadRuns, "at most +5 %");
}

}  // namespace drembench
