// drembench: the debug agent's figures, each beside a floor measured in the
// same run, printed section by section.  Not a test; but the figures that
// have a bar (figures.h) end the run with a summary and, when one missed
// its bar, a non-zero exit status.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "bench.h"
#include "figures.h"

namespace {

using namespace drembench;

// Holds the table of sections and the command line that chooses among them. main reads the
// arguments into the Options passed to each section and into the shared selection, checks the
// names, and then runs the chosen entries in the table's order. A Failed thrown by a section ends
// the run at once with status 1; otherwise the summary and the missed bars decide between 0 and 2.
// The help text is printed from the same table, so a new entry appears in both.
constexpr Section kSections[] = {
    {"wire", "command round trips, pipelined commands, AllClasses, idle overhead", wireSection},
    {"threads", "suspend-all and resume-all of many threads, the idle agent in a thread-churning program",
     threadsSection},
    {"inspect", "frames of a deep stack, 50 locals and a million ints at a breakpoint", inspectSection},
    {"events",
     "breakpoint cycles (event thread, suspend-all) and class-filtered method entries, beside a bare "
     "JVM TI floor agent",
     eventsSection},
    {"steps", "line and instruction steps and invocations per second, beside a bare JVM TI floor agent", stepsSection},
    {"conditions",
     "conditional breakpoints in a loop of a million iterations: the agent's conditions beside a floor breakpoint "
     "that does nothing, and beside the same conditions evaluated by the debugger",
     conditionsSection},
    {"scale",
     "lookups among 10^6 identifiers, memory after sessions, deep stacks, ClassesForSignature among 10^5 classes "
     "and values of 10^8 elements as they grow, beside their floors",
     scaleSection},
};

// Accepts only a whole, positive number: "12x" stops short of the end, "0" and "-3" fail the last
// test, and a value too large for int sets ec. A refused "12x" has still written 12 to out, so
// callers must not go on after false.
bool parseInt(std::string_view text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

void usage() {
    std::cerr << "usage: drembench [--only SECTION]... [--figure NAME]... [--layout free|pinned] [--rounds N] "
                 "[--no-bars]\n"
                 "                 [--round-trips N] [--overhead-runs N] [--cpu-rounds N] [--no-pin]\n"
                 "                 [--scale-figure FIGURE]...\n"
                 "  --only           run only the named sections (default: all)\n"
                 "  --figure         measure only the named figures with bars, and without --only only their "
                 "sections\n"
                 "  --layout         measure the figures with bars in that CPU layout only (default: both)\n"
                 "  --rounds         rounds of each figure with a bar, the sides alternating (default 5)\n"
                 "  --no-bars        exit with 0 even when a figure misses its bar\n"
                 "  --round-trips    IDSizes commands and plain ping-pongs measured (default 20000)\n"
                 "  --overhead-runs  runs with and without the agent of each overhead figure (default 5 each)\n"
                 "  --cpu-rounds     CpuBound's amount of work (default 100)\n"
                 "  --no-pin         leave the round trips' CPUs to the scheduler (the sections without bars)\n"
                 "  --scale-figure   run only the named figures of the scale section (lookups, memory, frames,\n"
                 "                   classes, values; default: all)\n"
                 "exit status: 0, 1 for a failure or a bad command line, 2 when a figure missed its bar\n"
                 "sections:\n";
    for (const Section& s : kSections) std::cerr << "  " << s.name << ": " << s.what << "\n";
    std::cerr << "figures with bars (agent / floor; free, pinned):\n";
    for (const FigureRow& f : kFigureRows) {
        // The sign shows which side of the bar passes; the two bars follow the order free, pinned
        // given in the heading.
        std::cerr << "  " << f.name << " (" << f.section << "): " << f.title << "; "
                  << (f.better == Better::higher ? ">= " : "<= ") << f.bar[0] << ", " << f.bar[1] << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string_view> only;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--no-pin") {
            o.pin = false;
            continue;
        }
        if (a == "--no-bars") {
            selection.bars = false;
            continue;
        }
        // An option whose value is missing matches none of these branches and falls through to the
        // lookup below, which finds no target and prints the usage.
        if (a == "--only" && i + 1 < argc) {
            only.push_back(argv[++i]);
            continue;
        }
        if (a == "--figure" && i + 1 < argc) {
            std::string_view name = argv[++i];
            // Refused here because the choice of sections further down uses the result of
            // figureNamed without a null test.
            if (figureNamed(name) == nullptr) {
                std::cerr << "drembench: no figure " << name << "\n";
                usage();
                return 1;
            }
            selection.figures.emplace_back(name);
            continue;
        }
        if (a == "--layout" && i + 1 < argc) {
            std::string_view name = argv[++i];
            std::optional<Layout> layout = layoutNamed(name);
            if (!layout) {
                std::cerr << "drembench: no layout " << name << "\n";
                usage();
                return 1;
            }
            selection.layouts.push_back(*layout);
            continue;
        }
        if (a == "--scale-figure" && i + 1 < argc) {
            // Unlike figures and layouts, these names are passed on without a check here.
            o.scaleFigures.emplace_back(argv[++i]);
            continue;
        }
        // The numeric options differ only in where the value goes, so the name picks the target;
        // null stands for an unknown argument.
        int* target = a == "--round-trips"     ? &o.roundTrips
                      : a == "--overhead-runs" ? &o.overheadRuns
                      : a == "--cpu-rounds"    ? &o.cpuRounds
                      : a == "--rounds"        ? &selection.rounds
                                               : nullptr;
        // The order of the tests matters: the argument index is advanced only once there is a
        // target and a next argument to read.
        if (target == nullptr || i + 1 >= argc || !parseInt(argv[++i], *target)) {
            usage();
            return 1;
        }
    }
    // Names are checked once all arguments are read and before anything is measured, so a typing
    // error does not surface after a long run.
    for (std::string_view name : only) {
        bool known = false;
        for (const Section& s : kSections) known = known || name == s.name;
        if (!known) {
            std::cerr << "drembench: no section " << name << "\n";
            usage();
            return 1;
        }
    }
    // Chosen figures bring their own sections.
    if (only.empty()) {
        // Two figures of one section add its name twice, which does no harm, as the list is only
        // searched. With --only given, the figures add no sections.
        for (const std::string& name : selection.figures) only.push_back(figureNamed(name)->section);
    }
    std::printf("drembench: agent %s/libdrem.so, JVM host %s\n", kLibDir.c_str(), kJvmHost.c_str());
    if (o.pin) cpus = chooseCpus();
    // A negative CPU means that none was chosen, and the line about placement is left out.
    if (cpus.peers >= 0) {
        std::printf("The debugger on CPU %d, the agent's JVM and its plain peers on CPU %d\n", cpus.debugger,
                    cpus.peers);
    }
    try {
        for (const Section& s : kSections) {
            // An empty list means every section. The table is what is walked, so a section named
            // twice runs once.
            if (!only.empty() && std::find(only.begin(), only.end(), s.name) == only.end()) continue;
            std::printf("\n== %s: %s\n", s.name, s.what);
            s.run(o);
            // Shows a finished section's figures at once even when the output is a pipe or a file.
            std::fflush(stdout);
        }
    } catch (const Failed& f) {
        // Pushes out the figures printed so far before the message goes to the other stream, so
        // that they are not lost behind it.
        std::fflush(stdout);
        std::cerr << "drembench: " << f.message << std::endl;
        return 1;
    }
    // Reached only when no section failed; a failed run prints no summary.
    bool held = printSummary();
    if (!missedBars().empty()) {
        std::printf("\nMissed bars:\n");
        for (const std::string& m : missedBars()) std::printf("  %s\n", m.c_str());
        held = false;
    }
    // Reads as (held or bars off) ? 0 : 2. With --no-bars a missed bar is still listed but gives
    // 0, while a failure has already returned 1.
    return held || !selection.bars ? 0 : 2;
}
