// The command-line debugger's commands over the shared debugger logic: each
// command line gives one block of output, the stop it led to, or the end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dremdebug/debugger.h"
#include "dremdebug/program.h"

namespace dremdb {

struct Block {
    std::vector<std::string> lines;
    std::string error;
    std::optional<dremdebug::Stop> stop;
    bool quit = false;   // the user asked to end the session
    bool ended = false;  // the debuggee is gone
};

class Cli {
public:
    struct Display {
        int number;
        std::string expression;
    };
    Cli(dremdebug::Program& program, std::vector<std::string> sourcePath);

    // An empty line repeats the last command that repeats (step, next,
    // continue, list, ...) unless fromFile.
    Block execute(const std::string& line, bool fromFile = false);
    // Events that came while no command ran (for example a deferred
    // breakpoint's class was prepared during a resume without waiting).
    Block pollEvents();
    // The stop of the session's start, for the first prompt.
    void describeStart(Block& out);

    // Names for completion.
    static std::vector<std::string> commandNames();
    std::vector<std::string> classNames();
    // What may complete the last word of a line: after a dot, the members
    // of what stands before it; else locals, fields, methods and classes.
    std::vector<std::string> expressionCompletions(const std::string& word);
    // Ctrl-C at the prompt: a running debuggee is suspended (its stop is
    // in the block); false when it was not running.
    bool interruptRunning(Block& out);
    // Asked while the debuggee runs for a command and while an
    // evaluation's call runs: true suspends it, or gives the call up.
    void setInterrupt(std::function<bool()> interrupt) {
        interrupt_ = std::move(interrupt);
        d_->setInterrupt(interrupt_);
    }

    struct Command;
    using Handler = void (Cli::*)(const std::string& args, Block& out);
    static const Command* find(const std::string& name);

    // The commands, one handler each (listed in the command table).
    void help(const std::string& args, Block& out);
    void run(const std::string& args, Block& out);
    void resumeCommand(const std::string& args, Block& out);
    void suspendCommand(const std::string& args, Block& out);
    void breakCommand(const std::string& args, Block& out);
    void tbreak(const std::string& args, Block& out);
    void clear(const std::string& args, Block& out);
    void list(const std::string& args, Block& out);
    void listBreakpoints(const std::string& args, Block& out);
    void catchCommand(const std::string& args, Block& out);
    void watch(const std::string& args, Block& out);
    void stepInto(const std::string& args, Block& out);
    void stepOver(const std::string& args, Block& out);
    void stepOut(const std::string& args, Block& out);
    void stepInstruction(const std::string& args, Block& out);
    void threads(const std::string& args, Block& out);
    void thread(const std::string& args, Block& out);
    void where(const std::string& args, Block& out);
    void up(const std::string& args, Block& out);
    void down(const std::string& args, Block& out);
    void frame(const std::string& args, Block& out);
    void locals(const std::string& args, Block& out);
    void print(const std::string& args, Block& out);
    void dump(const std::string& args, Block& out);
    void set(const std::string& args, Block& out);
    void classes(const std::string& args, Block& out);
    void methods(const std::string& args, Block& out);
    void fields(const std::string& args, Block& out);
    void sourcepath(const std::string& args, Block& out);
    void quit(const std::string& args, Block& out);
    void condition(const std::string& args, Block& out);
    void ignore(const std::string& args, Block& out);
    void enable(const std::string& args, Block& out);
    void disable(const std::string& args, Block& out);
    void deleteCommand(const std::string& args, Block& out);
    void info(const std::string& args, Block& out);
    void display(const std::string& args, Block& out);
    void undisplay(const std::string& args, Block& out);
    void until(const std::string& args, Block& out);
    void advance(const std::string& args, Block& out);
    void returnCommand(const std::string& args, Block& out);
    void pop(const std::string& args, Block& out);
    void restart(const std::string& args, Block& out);
    void kill(const std::string& args, Block& out);
    void interruptCommand(const std::string& args, Block& out);
    void threadgroups(const std::string& args, Block& out);
    void locks(const std::string& args, Block& out);
    void whatis(const std::string& args, Block& out);
    void source(const std::string& args, Block& out);
    void redefine(const std::string& args, Block& out);

private:
    // Takes the program's debugger as it is after a launch.
    void adopt();
    // Whether it failed; the message goes to the block.
    bool fail(Block& out, const dremdebug::Status& s);
    template <typename T>
    bool fail(Block& out, const dremdebug::Expected<T>& r) {
        return fail(out, r.status());
    }
    bool needThread(Block& out);
    void waitForStop(Block& out);
    void step(dremproto::StepDepth depth, dremproto::StepSize size, int count, Block& out);
    // The thread's call given up on, as a refusal; false when it has none.
    bool busy(Block& out);
    // A thread by its number or its name; 0 when none has it.
    std::uint64_t threadOf(const std::string& which);
    void addBreakpoint(const std::string& args, bool temporary, Block& out);
    void setEnabled(const std::string& args, bool enabled, Block& out);
    void showDisplays(Block& out);
    void showDisplay(const Display& d, Block& out);
    // An element of a collection in a few words: a boxed value as its value.
    std::string brief(const dremdebug::Value& v);
    // A value in one line, with an object's short toString() and a
    // collection's elements on the lines after it.
    void showValue(const std::string& label, const dremdebug::Evaluated& v, bool hex, Block& out);
    void resumeAndWait(Block& out);
    void showStop(const dremdebug::Stop& stop, Block& out);
    void sourceLines(const dremdebug::Place& place, int from, int to, int mark, Block& out);
    dremdebug::Expected<dremdebug::BreakpointSettings> parseLocation(const std::string& text);
    void noteNotices(Block& out);
    std::string threadLabel(std::uint64_t thread);
    void moveFrame(int to, Block& out);

    dremdebug::Program& program_;
    dremdebug::Debugger* d_;
    std::vector<std::string> sourcePath_;
    std::uint64_t thread_ = 0;
    int frame_ = 0;
    std::vector<dremdebug::Notice> notices_;
    std::function<bool()> interrupt_;
    int listLine_ = -1;  // where a bare "list" goes on
    std::vector<Display> displays_;
    int nextDisplay_ = 1;
    std::string repeat_;  // the last command that an empty line runs again
    bool toStringPreviews_ = true;
    int lastStopBreakpoint_ = 0;
    int sourceDepth_ = 0;  // files being sourced, against a file that sources itself
    std::string hotSwapOff_;  // why the class files could not be noted; "" when they were
};

}  // namespace dremdb
