// What the debuggee looks like at a stop: its threads with small stable
// numbers, their stacks, the locals of a frame, the fields and elements of
// values, and its loaded classes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dremdebug/records.h"
#include "dremdebug/target.h"

namespace dremdebug {

// A monitor in use: its owner, how often the owner entered it, the
// threads blocked entering it and those in its wait().
struct MonitorView {
    Value object;
    std::uint64_t owner = 0;
    std::int32_t entryCount = 0;
    std::vector<std::uint64_t> entering;
    std::vector<std::uint64_t> waiting;
};

// A thread group with its threads and the groups under it.
struct ThreadGroupView {
    std::uint64_t id = 0;
    std::string name;
    std::vector<std::uint64_t> threads;
    std::vector<ThreadGroupView> groups;
};

class Inspector {
public:
    explicit Inspector(Target& target) : target_(target) {}

    // ---- Threads ----
    Expected<std::vector<ThreadInfo>> threads();
    // The thread's number, given at first sight.
    int threadNumber(std::uint64_t thread);
    std::uint64_t threadOfNumber(int number) const;
    // A thread that has ended keeps the name it was last seen with.
    Expected<std::string> threadName(std::uint64_t thread);
    // The monitors that the suspended threads own or wait for, each once,
    // in the order of the threads.
    Expected<std::vector<MonitorView>> monitors();
    Expected<std::vector<ThreadGroupView>> threadGroups();

    // ---- Frames ----
    Expected<std::vector<FrameView>> stack(std::uint64_t thread, std::int32_t start = 0, std::int32_t count = -1);
    Expected<std::int32_t> frameCount(std::uint64_t thread);
    // A frame of a suspended thread by its depth, kept until the debuggee runs.
    Expected<FrameInfo> frame(std::uint64_t thread, int depth);
    Expected<Locals> locals(std::uint64_t thread, int depth);
    // The this of a frame: an object value with id 0 in a static method.
    Expected<Value> thisOf(std::uint64_t thread, int depth);
    Expected<Place> place(const Location& location);
    // The debuggee ran: frames read before are stale.
    void invalidate() { ++epoch_; }

    // ---- Values ----
    // Fields of an object (its class's and its superclasses'), or elements of an array.
    Expected<std::vector<Child>> children(const Value& value, std::int32_t start, std::int32_t count);
    // Element count of an array, field count of an object, 0 otherwise.
    Expected<std::int32_t> childCount(const Value& value);

    // ---- Sources and modules ----
    // The loaded classes that name a source file, each with it; progress
    // hears how many of how many classes were looked at.
    Expected<std::vector<ClassSource>> classSources(const std::function<void(std::size_t, std::size_t)>& progress = {});
    // The lines with code in the loaded classes of a source file (its
    // name and package), in order.
    Expected<std::vector<std::int32_t>> codeLines(const std::string& sourceName, const std::string& package);
    // The calls in the code of the frame's line, from where the frame is on, in order.
    Expected<std::vector<CallSite>> callsOnLine(std::uint64_t thread, int depth);
    // The debuggee's named modules: identifier and name.
    Expected<std::vector<std::pair<std::uint64_t, std::string>>> modules();

    // ---- Types ----
    // The loaded classes of exactly that name.
    Expected<std::vector<ClassInfo>> findClasses(const std::string& name) { return target_.classesNamed(name); }
    Expected<std::vector<std::string>> classes(const std::string& pattern);
    Expected<std::vector<std::string>> methodsOf(const std::string& className);
    Expected<std::vector<std::string>> fieldsOf(const std::string& className);

private:
    Expected<ClassInfo> oneClass(const std::string& name);
    std::int32_t heldStatus(std::uint64_t thread);
    Expected<Value> waitedOn(std::uint64_t thread);

    Target& target_;
    std::map<std::uint64_t, int> threadNumbers_;
    int nextThreadNumber_ = 1;
    std::map<std::uint64_t, std::string> threadNames_;  // as last read
    std::uint64_t epoch_ = 1;
    std::map<std::pair<std::uint64_t, int>, std::pair<std::uint64_t, FrameInfo>> frames_;  // -> epoch, frame
};

// The line of a code index: that of the last entry at or before it; -1 when none is.
std::int32_t lineOf(const LineTable& table, std::uint64_t index);
// Parameter signatures of a method signature "(I[Ljava/lang/String;)V".
std::vector<std::string> parameterTypes(const std::string& signature);

}  // namespace dremdebug
