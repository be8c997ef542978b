/*
 * Measures each benchmark figure by running the agent and the floor side by side, and judges the
 * ratio between them against the figure's bar. runFigure finds the row, applies the selection and
 * hands each chosen layout to measureIn, which runs the rounds, prints the medians and appends to
 * results. printSummary later turns results into the closing table and the overall verdict. The
 * state is plain globals without a lock, so selection has to be filled before the first runFigure,
 * and printSummary belongs after the last.
 */
#include "figures.h"

#include <algorithm>
#include <cstdio>

namespace drembench {

Selection selection;

namespace {

// Indexed by the integer value of Layout, so the order must follow the enum's.
constexpr std::string_view kLayoutNames[] = {"free", "pinned"};

// A figure's result in one layout, for the summary.
struct Result {
    // Points into kFigureRows, which is const and so never moves its elements.
    const FigureRow* row;
    Layout layout;
    double agent;  // throughput: microseconds a cycle; cost: nanoseconds added to a call
    double floor;
    // Not the quotient of the two fields above. Throughput rates of 90, 100, 100 against 100, 200,
    // 100 give ratios 0.9, 0.5, 1.0 and a median of 0.9, though both medians are 100.
    double ratio;  // the median of the rounds' ratios
    double lowest, highest;
    bool held;
};
std::vector<Result> results;

// The median of the values and their range.
struct Spread {
    double median, min, max;
};

// Needs at least one value, so selection.rounds must be 1 or more. Sorts a copy, which leaves the
// caller's rounds in the order they ran.
Spread spread(const std::vector<double>& v) {
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    std::size_t n = sorted.size();
    // Five rounds take sorted[2]; four take the mean of sorted[1] and sorted[2].
    double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    return {median, sorted.front(), sorted.back()};
}

const char* comparison(Better b) { return b == Better::higher ? ">=" : "<="; }

// The bar itself still passes: a cost ratio of 1.2 holds a bar of 1.2, and 1.25 misses it. A NaN
// ratio fails either comparison and counts as a miss.
bool holds(const FigureRow& row, Layout layout, double ratio) {
    double bar = row.bar[static_cast<int>(layout)];
    return row.better == Better::higher ? ratio >= bar : ratio <= bar;
}

void measureIn(const FigureRow& row, Layout layout, int count, const Sides& sides) {
    // Must come before any side runs, since it sets the CPUs their JVMs start on. Its destructor
    // puts them back on every way out, the early return included.
    InLayout placed(layout);
    std::printf("\n-- %s, %s: %s\n", std::string(row.name).c_str(), std::string(layoutName(layout)).c_str(), row.title);
    // Nothing is added to results here, so a layout that cannot be had counts neither as a pass
    // nor as a miss.
    if (!placed.active()) {
        std::printf("   the pinned layout needs two CPUs: not measured\n");
        return;
    }
    if (cpus.peers >= 0) std::printf("   the debugger on CPU %d, the JVM on CPU %d\n", cpus.debugger, cpus.peers);
    // The direction of the bar also tells the kind of figure: a row marked lower must come with
    // sides.none, because calling an empty std::function throws.
    const bool cost = row.better == Better::lower;
    // A short run of each side first warms the file cache and the class
    // data archive, so the first round is not the slow one.
    const int warmup = std::max(1, count / 10);
    if (cost) sides.none(warmup);
    sides.floor(warmup);
    sides.agent(warmup);

    std::vector<double> none, floor, agent, ratios;
    for (int i = 0; i < selection.rounds; ++i) {
        // Every other round the agent goes first, so that neither side
        // always runs on a page cache or a CPU that the other just warmed.
        double n = cost ? sides.none(count) : 0;
        double f = 0, a = 0;
        if (i % 2 == 0) {
            f = sides.floor(count);
            a = sides.agent(count);
        } else {
            a = sides.agent(count);
            f = sides.floor(count);
        }
        // For a throughput figure these are zeros that nothing reads.
        none.push_back(n);
        floor.push_back(f);
        agent.push_back(a);
        // Each ratio pairs runs of the same round, so a slow spell that covers the whole round
        // largely cancels out. Cost: 10 ns with no agent, 30 with the floor and 34 with the agent
        // give 24 / 20 = 1.2. Throughput: 900 against 1000 a second gives 0.9.
        ratios.push_back(cost ? (a - n) / (f - n) : a / f);
    }
    Spread r = spread(ratios), sf = spread(floor), sa = spread(agent);
    // The two zeros are filled in below, where the kind of figure decides their unit.
    Result result{&row, layout, 0, 0, r.median, r.min, r.max, holds(row, layout, r.median)};
    std::printf("   %d %s a run, %d rounds, the sides alternating; medians (min .. max):\n", count,
                cost ? "calls" : row.unit, selection.rounds);
    if (cost) {
        Spread sn = spread(none);
        std::printf("   no agent %9.1f ns a call (%.1f .. %.1f)\n", sn.median, sn.min, sn.max);
        std::printf("   floor    %9.1f ns a call (%.1f .. %.1f), %+.1f ns over none\n", sf.median, sf.min, sf.max,
                    sf.median - sn.median);
        std::printf("   agent    %9.1f ns a call (%.1f .. %.1f), %+.1f ns over none\n", sa.median, sa.min, sa.max,
                    sa.median - sn.median);
        std::printf("   agent / floor, time added to a call");
        result.agent = sa.median - sn.median;
        result.floor = sf.median - sn.median;
    } else {
        std::printf("   floor    %9.0f %s/s (%.0f .. %.0f), %7.1f us each\n", sf.median, row.unit, sf.min, sf.max,
                    1e6 / sf.median);
        std::printf("   agent    %9.0f %s/s (%.0f .. %.0f), %7.1f us each\n", sa.median, row.unit, sa.min, sa.max,
                    1e6 / sa.median);
        std::printf("   agent / floor throughput");
        // Turns a rate into a time: 50,000 a second is 20 us each. In the summary a slower agent
        // therefore shows a larger time but a ratio below 1.
        result.agent = 1e6 / sa.median;
        result.floor = 1e6 / sf.median;
    }
    std::printf(" %.3f (rounds %.3f .. %.3f), bar %s %.2f: %s\n", r.median, r.min, r.max, comparison(row.better),
                row.bar[static_cast<int>(layout)], result.held ? "PASS" : "MISS");
    std::fflush(stdout);
    results.push_back(result);
}

}  // namespace

// clang-format off
const std::vector<FigureRow> kFigureRows = {
    {"bp-thread", "events", "hits",      Better::higher, {0.8, 0.9},
     "breakpoint hit -> event -> ThreadReference Resume (policy EVENT_THREAD)"},
    {"bp-all", "events", "hits",         Better::higher, {0.8, 0.8},
     "breakpoint with suspend-all -> VirtualMachine Resume"},
    {"line-step", "steps", "steps",      Better::higher, {0.8, 0.8},
     "line step (LINE/INTO) -> step event -> resume"},
    {"min-step", "steps", "steps",       Better::higher, {0.8, 0.8},
     "instruction step (MIN/INTO) -> step event -> resume"},
    {"invoke", "steps", "calls",         Better::higher, {0.8, 0.8},
     "ClassType InvokeMethod of a trivial static method, single-threaded"},
    {"entry-classonly", "events", "calls", Better::lower, {1.2, 1.2},
     "METHOD_ENTRY with ClassOnly, SUSPEND_NONE, one match in a million calls: ns added to a call"},
    {"entry-classmatch", "events", "calls", Better::lower, {1.2, 1.2},
     "METHOD_ENTRY with ClassMatch (a pattern), SUSPEND_NONE, one match in a million calls: ns added to a call"},
    {"cond-local", "conditions", "hits", Better::lower, {3.0, 3.0},
     "breakpoint in a loop, condition local == literal true once, evaluated by the agent: ns a false hit adds, "
     "beside the floor's breakpoint that does nothing"},
    {"cond-local-run", "conditions", "iterations", Better::higher, {50, 50},
     "the same loop's run with the agent's condition, beside the same condition read and compared by the debugger"},
    {"cond-field", "conditions", "hits", Better::lower, {3.0, 3.0},
     "breakpoint in a loop, condition this.label.equals(\"needle\") true once, evaluated by the agent: ns a false "
     "hit adds, beside the floor's breakpoint that does nothing"},
    {"cond-field-run", "conditions", "iterations", Better::higher, {50, 50},
     "the same loop's run with the agent's condition, beside the same condition read and compared by the debugger"},
    // Agent against agent, so not in the summary: printed by its section.
    {"breakpoints-scale", "events", "hits", Better::lower, {1.2, 1.2},
     "a Set and a hit with 10,000 breakpoints set against with one: growth"},
    {"suspend-threads", "threads", "cycles", Better::higher, {0.5, 0.5},
     "VirtualMachine Suspend and Resume of 10,000 parked platform threads, beside the VM's thread-list calls"},
    {"suspend-vthreads", "threads", "cycles", Better::higher, {0.5, 0.5},
     "VirtualMachine Suspend and Resume with 100,000 parked virtual threads, beside the VM's calls for all"},
};
// clang-format on

std::string_view layoutName(Layout layout) { return kLayoutNames[static_cast<int>(layout)]; }

std::optional<Layout> layoutNamed(std::string_view name) {
    for (Layout l : kLayouts) {
        if (layoutName(l) == name) return l;
    }
    return std::nullopt;
}

InLayout::InLayout(Layout layout) : saved_(cpus) {
    // The free layout resets cpus instead of leaving it alone, so a choice made outside this
    // object does not carry over into it.
    cpus = layout == Layout::pinned ? chooseCpus() : Cpus{};
    active_ = layout == Layout::free || cpus.peers >= 0;
    // Built only after cpus is set, because it takes its CPU from there.
    debugger_.emplace(cpus.debugger);
}

InLayout::~InLayout() {
    // Reset by hand because members are destroyed after the destructor's body, which would end the
    // pinning only after cpus was restored.
    debugger_.reset();
    cpus = saved_;
}

const FigureRow* figureNamed(std::string_view name) {
    for (const FigureRow& row : kFigureRows) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

bool figureSelected(std::string_view name) {
    return selection.figures.empty() ||
           std::find(selection.figures.begin(), selection.figures.end(), name) != selection.figures.end();
}

void runFigure(std::string_view name, int count, const Sides& sides) {
    const FigureRow* row = figureNamed(name);
    // Checked before the selection, so a wrong name is reported even when the command line chose
    // other figures.
    if (row == nullptr) fail("no figure " + std::string(name));
    if (!figureSelected(name)) return;
    // Follows the order of kLayouts, so free runs before pinned and a layout selected twice is
    // still measured once.
    for (Layout layout : kLayouts) {
        if (!selection.layouts.empty() &&
            std::find(selection.layouts.begin(), selection.layouts.end(), layout) == selection.layouts.end()) {
            continue;
        }
        measureIn(*row, layout, count, sides);
    }
}

// With nothing measured there is no miss, hence true. selection.bars is not consulted here.
bool printSummary() {
    if (results.empty()) return true;
    std::printf("\n== figures and their bars (agent and floor: us a cycle, or ns added to a call)\n");
    std::printf("%-17s %-7s %10s %10s %7s %16s %8s  %s\n", "figure", "layout", "agent", "floor", "ratio", "rounds",
                "bar", "mark");
    int missed = 0;
    for (const Result& r : results) {
        char range[32], bar[16];
        std::snprintf(range, sizeof range, "%.3f .. %.3f", r.lowest, r.highest);
        std::snprintf(bar, sizeof bar, "%s %.2f", comparison(r.row->better), r.row->bar[static_cast<int>(r.layout)]);
        const char* unit = r.row->better == Better::higher ? "us" : "ns";
        std::printf("%-17s %-7s %7.1f %s %7.1f %s %7.3f %16s %8s  %s\n", std::string(r.row->name).c_str(),
                    std::string(layoutName(r.layout)).c_str(), r.agent, unit, r.floor, unit, r.ratio, range, bar,
                    r.held ? "PASS" : "MISS");
        if (!r.held) ++missed;
    }
    // Counts a figure once per layout, so one figure run in both adds two to the total.
    std::printf("%d of %zu figures missed their bars\n", missed, results.size());
    return missed == 0;
}

}  // namespace drembench
