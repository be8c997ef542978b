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
    Cli(dremdebug::Program& program, std::vector<std::string> sourcePath);

    Block execute(const std::string& line);
    // Events that came while no command ran (for example a deferred
    // breakpoint's class was prepared during a resume without waiting).
    Block pollEvents();
    // The stop of the session's start, for the first prompt.
    void describeStart(Block& out);

    // Names for completion.
    static std::vector<std::string> commandNames();
    std::vector<std::string> classNames();
    void setInterrupt(std::function<bool()> interrupt) { interrupt_ = std::move(interrupt); }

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

private:
    // Whether it failed; the message goes to the block.
    bool fail(Block& out, const dremdebug::Status& s);
    template <typename T>
    bool fail(Block& out, const dremdebug::Expected<T>& r) {
        return fail(out, r.status());
    }
    bool needThread(Block& out);
    void waitForStop(Block& out);
    void step(dremproto::StepDepth depth, dremproto::StepSize size, Block& out);
    void showStop(const dremdebug::Stop& stop, Block& out);
    void sourceLines(const dremdebug::Place& place, int from, int to, int mark, Block& out);
    dremdebug::Expected<dremdebug::BreakpointSettings> parseLocation(const std::string& text);
    void noteNotices(Block& out);
    std::string threadLabel(std::uint64_t thread);
    void moveFrame(int to, Block& out);

    dremdebug::Program& program_;
    dremdebug::Debugger& d_;
    std::vector<std::string> sourcePath_;
    std::uint64_t thread_ = 0;
    int frame_ = 0;
    std::vector<dremdebug::Notice> notices_;
    std::function<bool()> interrupt_;
    int listLine_ = -1;  // where a bare "list" goes on
};

}  // namespace dremdb
