// The figures that have a bar: each one the agent's measure beside the
// floor agent's, taken in rounds that alternate the two, in each CPU layout,
// as medians with their spread, the ratio agent / floor, the bar it must
// hold and a mark.  What was measured is kept for the closing summary and
// for drembench's exit status.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench.h"

namespace drembench {

// Where the debuggee's JVM and the debugger's thread run.  Left free, the
// scheduler places them, which is how a debugger is used; pinned, the JVM
// has one CPU and the debugger another (chooseCpus), so every cycle pays the
// same cross-CPU wake-ups and a run repeats its figures.
enum class Layout { free, pinned };
constexpr Layout kLayouts[] = {Layout::free, Layout::pinned};
std::string_view layoutName(Layout layout);
std::optional<Layout> layoutNamed(std::string_view name);

// Sets the layout's CPUs (cpus, which Attached and the sections' programs
// start their JVMs on) and pins the calling thread, the debugger, as the
// layout asks, while it lives.  False active(): the layout cannot be had
// here (pinned with fewer than two CPUs).
class InLayout {
public:
    explicit InLayout(Layout layout);
    ~InLayout();
    InLayout(const InLayout&) = delete;
    InLayout& operator=(const InLayout&) = delete;
    bool active() const { return active_; }

private:
    Cpus saved_;
    bool active_ = true;
    std::optional<OnCpu> debugger_;
};

// Throughput figures hold when the agent reaches at least bar x the floor's
// rate; cost figures when the time the agent adds to a call is at most bar x
// the floor's.
enum class Better { higher, lower };

struct FigureRow {
    std::string_view name;     // chosen with --figure
    std::string_view section;  // the section that measures it
    const char* unit;          // what a throughput figure counts ("hits"); a cost figure's is a call
    Better better;
    double bar[2];  // by Layout: free, pinned
    const char* title;
};

extern const std::vector<FigureRow> kFigureRows;
const FigureRow* figureNamed(std::string_view name);

// What the command line chose; all of it by default.
struct Selection {
    std::vector<Layout> layouts;       // empty: both
    std::vector<std::string> figures;  // empty: all
    int rounds = 5;
    bool bars = true;  // a missed bar makes the exit status non-zero
};
extern Selection selection;
bool figureSelected(std::string_view name);

// One run of one side with that many repetitions: a throughput figure's rate
// per second, or a cost figure's nanoseconds per call.  A cost figure also
// has a run without any agent, which the other two are measured against.
using Measure = std::function<double(int count)>;
struct Sides {
    Measure none;  // cost figures only
    Measure floor;
    Measure agent;
};

// Measures the figure in each selected layout, unless it is not selected: a
// short warm-up run of each side, then the rounds, each side once a round;
// prints the medians, their spread, the ratio and its mark, and keeps them
// for the summary.
void runFigure(std::string_view name, int count, const Sides& sides);

// The table of every figure run, with its mark; true when each held its
// bar.
bool printSummary();

}  // namespace drembench
