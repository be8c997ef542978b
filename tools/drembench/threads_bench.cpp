// The threads section: suspend-all and resume-all with many live threads,
// beside a command that suspends nothing, and the wall-time cost of an
// agent with no requests in a program that starts and ends threads.
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"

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

}  // namespace

void threadsSection(const Options& o) {
    suspendResumeAll(100, 500);
    suspendResumeAll(1000, 200);
    suspendResumeAll(10000, 30);
    overheadFigure({"ThreadChurn", "20000", "16"}, o.overheadRuns, "at most +5 %");
}

}  // namespace drembench
