/*
 * Answers a debugger's questions about a Java virtual machine: its threads, monitors, frames,
 * values, classes and sources. The methods fetch raw data through target_ and its client and
 * return plain structures or text. Questions about a frame by depth go through frame(), whose
 * cache holds while epoch_ stays the same; thread numbers are handed out on first sight and kept
 * in a shared map. Many lookups tolerate an error reply, since a thread or an attribute may be
 * missing, while other failures end the call. callsOnLine() goes furthest and decodes bytecode and
 * the constant pool itself.
 */
#include "dremdebug/inspect.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>

#include "dremdebug/format.h"

namespace dremdebug {
namespace proto = dremproto;

std::int32_t lineOf(const LineTable& t, std::uint64_t index) {
    std::int32_t line = -1;
    const LineEntry* best = nullptr;
    for (const LineEntry& e : t.lines) {
        if (e.index <= index && (!best || e.index >= best->index)) {
            best = &e;
            line = e.line;
        }
    }
    return line;
}

// Splits the part between the parentheses: (I[Ljava/lang/String;J)V gives I, [Ljava/lang/String;
// and J. The types stay in signature form, for typeName() to turn into names.
std::vector<std::string> parameterTypes(const std::string& signature) {
    std::vector<std::string> out;
    std::size_t i = 1;
    while (i < signature.size() && signature[i] != ')') {
        std::size_t start = i;
        while (i < signature.size() && signature[i] == '[') ++i;
        if (i < signature.size() && signature[i] == 'L') {
            // A class name runs to its semicolon, so letters inside it are not read as types.
            // Without one, the parameters found so far are returned.
            i = signature.find(';', i);
            if (i == std::string::npos) break;
        }
        ++i;
        out.push_back(signature.substr(start, i - start));
    }
    return out;
}

// Has the shape of a Java stack trace line, as in app.Main.run(Main.java:12). A negative line
// means unknown and is left out together with its colon.
std::string Place::text() const {
    std::string s = className + "." + method + "(";
    s += sourceFile.empty() ? std::string("unknown source") : sourceFile;
    if (line >= 0) s += ":" + std::to_string(line);
    return s + ")";
}

// ---- Threads ----

int Inspector::threadNumber(std::uint64_t thread) {
    // try_emplace leaves a known thread's number alone, and the counter moves on only for a new
    // thread, so two threads do not share a number.
    auto [it, added] = threadNumbers_.try_emplace(thread, nextThreadNumber_);
    if (added) ++nextThreadNumber_;
    return it->second;
}

// A linear search, as the map is keyed by id. 0 means that no thread has this number.
std::uint64_t Inspector::threadOfNumber(int number) const {
    for (auto [id, n] : threadNumbers_) {
        if (n == number) return id;
    }
    return 0;
}

Expected<std::string> Inspector::threadName(std::uint64_t thread) {
    auto name = target_.client().threadName(thread);
    // A thread that has ended (or a VM that has) keeps the name it was seen with.
    if (name) {
        // A fresh name replaces the remembered one, so a renamed thread shows its new name. A
        // failure for a thread not seen before goes to the caller.
        threadNames_[thread] = *name;
    } else if (auto it = threadNames_.find(thread); it != threadNames_.end()) {
        return it->second;
    }
    return name;
}

namespace {

// Where a thread stands when it sleeps or waits, by its top frame.
struct Blocking {
    std::string_view className;  // the end of the class's name: the runtime's park sits in an internal package
    std::string_view method;  // a prefix of the method's name
    std::int32_t status;
};

constexpr Blocking kBlocking[] = {
    {"java.lang.Thread", "sleep", proto::threadStatus::sleeping},
    {"java.lang.Object", "wait", proto::threadStatus::wait},
    {".internal.misc.Unsafe", "park", proto::threadStatus::wait},
};

}  // namespace

// A thread suspended in a sleep or a wait may be told as running (its
// suspension woke it in the virtual machine's eyes): its top frame shows
// what it was doing.
std::int32_t Inspector::heldStatus(std::uint64_t thread) {
    // One frame is enough here. A thread whose frame or names cannot be read is reported as
    // running, the status threads() already had for it.
    auto top = target_.client().frames(thread, 0, 1);
    if (!top || top->empty()) return proto::threadStatus::running;
    const Location& at = top->front().location;
    auto name = target_.className(at.classId);
    auto m = target_.method(at.classId, at.methodId);
    if (!name || !m) return proto::threadStatus::running;
    // ends_with lets .internal.misc.Unsafe match jdk.internal.misc.Unsafe, and starts_with lets
    // wait match wait0.
    for (const Blocking& b : kBlocking) {
        if (name->ends_with(b.className) && m->name.starts_with(b.method)) return b.status;
    }
    return proto::threadStatus::running;
}

// The monitor a thread waits on in Object.wait(): the this of its wait frame; id 0 when none.
Expected<Value> Inspector::waitedOn(std::uint64_t thread) {
    // -1 asks for the frames down to the bottom of the stack, so a stack of fewer than four is no
    // special case.
    auto top = target_.client().frames(thread, 0, -1);
    if (!top) return top.status();
    // The wait sits under the few frames of its own implementation.
    for (std::size_t i = 0; i < top->size() && i < 4; ++i) {
        const FrameInfo& f = (*top)[i];
        auto name = target_.className(f.location.classId);
        auto m = target_.method(f.location.classId, f.location.methodId);
        if (!name || !m || *name != "java.lang.Object" || !m->name.starts_with("wait")) continue;
        // The native frame may not tell its this; the Java one above it does.
        auto self = target_.client().thisObject(thread, f.id);
        // A null this is passed over like an error reply and the search goes on to the next frame;
        // another kind of failure stops it.
        if (self && self->bits != 0) return self;
        if (!self && self.status().outcome != Outcome::errorReply) return self;
    }
    return Value::ofObject(tag::object, 0);
}

// Goes thread by thread and gathers the monitors that are owned, waited on or contended, with one
// entry for each object. A thread inside Object.wait() belongs under waiting, one blocked on the
// way into a monitor under entering.
Expected<std::vector<MonitorView>> Inspector::monitors() {
    auto ids = target_.client().allThreads();
    if (!ids) return ids.status();
    std::vector<MonitorView> out;
    // Finds the monitor by object id, or asks for its usage and appends it. The pointer leads into
    // out and is good only until the next append, so it is used at once and not kept.
    auto add = [&](const Value& m) -> Expected<MonitorView*> {
        for (MonitorView& v : out) {
            if (v.object.bits == m.bits) return &v;
        }
        auto usage = target_.client().monitorInfo(m.bits);
        if (!usage) return usage.status();
        MonitorView v;
        v.object = m;
        v.owner = usage->owner;
        v.entryCount = usage->entryCount;
        // The agent tells the threads that wait to own it.
        v.entering = usage->waiters;
        out.push_back(std::move(v));
        return &out.back();
    };
    // The agent's waiters may already name the thread, and this keeps it from being listed twice.
    auto note = [](std::vector<std::uint64_t>& list, std::uint64_t thread) {
        if (std::find(list.begin(), list.end(), thread) == list.end()) list.push_back(thread);
    };
    for (std::uint64_t t : *ids) {
        auto owned = target_.client().ownedMonitors(t);
        if (!owned) {
            // A thread that ended meanwhile, or one that runs, has nothing to tell.
            if (owned.status().outcome == Outcome::errorReply) continue;
            return owned.status();
        }
        for (const auto& m : *owned) {
            if (auto v = add(Value::ofObject(m.tag, m.id)); !v) return v.status();
        }
        auto waits = target_.client().currentContendedMonitor(t);
        if (!waits && waits.status().outcome != Outcome::errorReply) return waits.status();
        auto inWait = waitedOn(t);
        if (!inWait && inWait.status().outcome != Outcome::errorReply) return inWait.status();
        // The wait frame is looked at before the contended monitor, because the virtual machine
        // reports the monitor of a waiting thread as contended too. For a thread T in M.wait(), T
        // goes into M's waiting list and out of entering, where the agent's waiters may have put
        // it.
        if (inWait && inWait->bits != 0) {
            auto v = add(*inWait);
            if (!v) return v.status();
            note((*v)->waiting, t);
            std::erase((*v)->entering, t);
        } else if (waits && waits->id != 0) {
            auto v = add(Value::ofObject(waits->tag, waits->id));
            if (!v) return v.status();
            note((*v)->entering, t);
        }
    }
    return out;
}

Expected<std::vector<ThreadGroupView>> Inspector::threadGroups() {
    auto top = target_.client().topLevelThreadGroups();
    if (!top) return top.status();
    // A std::function, because the lambda calls itself for nested groups. A failure at any depth
    // travels up and ends the whole listing.
    std::function<Expected<ThreadGroupView>(std::uint64_t)> view = [&](std::uint64_t id) -> Expected<ThreadGroupView> {
        ThreadGroupView g;
        g.id = id;
        auto name = target_.client().threadGroupName(id);
        if (!name) return name.status();
        g.name = *name;
        auto children = target_.client().threadGroupChildren(id);
        if (!children) return children.status();
        g.threads = children->first;
        // Called for its side effect: the threads shown get numbers, by which threadOfNumber() can
        // find them.
        for (std::uint64_t t : g.threads) threadNumber(t);
        for (std::uint64_t child : children->second) {
            auto c = view(child);
            if (!c) return c.status();
            g.groups.push_back(std::move(*c));
        }
        return g;
    };
    std::vector<ThreadGroupView> out;
    for (std::uint64_t id : *top) {
        auto g = view(id);
        if (!g) return g.status();
        out.push_back(std::move(*g));
    }
    return out;
}

// Lists the threads by ascending number, which is the order they were first seen in. A status of
// -1 means that the virtual machine answered the question with an error.
Expected<std::vector<ThreadInfo>> Inspector::threads() {
    auto ids = target_.client().allThreads();
    if (!ids) return ids.status();
    std::vector<ThreadInfo> out;
    for (std::uint64_t id : *ids) {
        ThreadInfo t;
        t.id = id;
        // The number is given before the name is read, so a thread that turns out to have ended
        // still uses one up and leaves a gap in the list.
        t.number = threadNumber(id);
        auto name = target_.client().threadName(id);
        if (!name) {
            if (name.status().isError(proto::Error::INVALID_THREAD)) continue;  // ended since it was listed
            return name.status();
        }
        t.name = *name;
        auto state = target_.client().threadStatus(id);
        if (!state && state.status().outcome != Outcome::errorReply) return state.status();
        t.status = state ? state->status : -1;
        t.suspended = state && state->suspendStatus == proto::suspendStatus::suspended;
        // heldStatus() reads a frame, which needs a suspended thread, so one that really runs is
        // left as reported.
        if (t.suspended && t.status == proto::threadStatus::running) t.status = heldStatus(id);
        out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.number < b.number; });
    return out;
}

// ---- Frames ----

Expected<Place> Inspector::place(const Location& location) {
    // The class name is required, but the rest may be missing: line and source file then stay as
    // constructed, and text() has a form for a place without them.
    Place out;
    out.location = location;
    auto name = target_.className(location.classId);
    if (!name) return name.status();
    out.className = *name;
    auto m = target_.method(location.classId, location.methodId);
    // A frame that runs code replaced by a redefinition has a method its class no longer lists.
    if (!m && m.status().outcome != Outcome::refused) return m.status();
    out.method = m ? m->name : "<obsolete>";
    auto t = target_.lineTable(location.classId, location.methodId);
    if (!t && t.status().outcome != Outcome::errorReply) return t.status();
    if (t) out.line = lineOf(*t, location.index);
    auto file = target_.sourceFile(location.classId);
    if (!file && file.status().outcome != Outcome::errorReply) return file.status();
    if (file) out.sourceFile = *file;
    return out;
}

// One frame whose place cannot be told fails the whole stack; leaving it out would shift the
// depths of the frames below it.
Expected<std::vector<FrameView>> Inspector::stack(std::uint64_t thread, std::int32_t start, std::int32_t count) {
    auto frames = target_.client().frames(thread, start, count);
    if (!frames) return frames.status();
    std::vector<FrameView> out;
    for (const FrameInfo& f : *frames) {
        auto p = place(f.location);
        if (!p) return p.status();
        out.push_back({f.id, std::move(*p)});
    }
    return out;
}

Expected<std::int32_t> Inspector::frameCount(std::uint64_t thread) { return target_.client().frameCount(thread); }

// Caches frames by thread and depth, together with the epoch they were read in. An entry from
// another epoch is ignored and overwritten by the new read. Frame ids lose their meaning once the
// thread resumes, so the cache relies on epoch_ changing when threads run.
Expected<FrameInfo> Inspector::frame(std::uint64_t thread, int depth) {
    auto key = std::make_pair(thread, depth);
    if (auto it = frames_.find(key); it != frames_.end() && it->second.first == epoch_) return it->second.second;
    auto frames = target_.client().frames(thread, depth, 1);
    if (!frames) return frames.status();
    if (frames->size() != 1) return Status::refused("no frame " + std::to_string(depth));
    frames_[key] = {epoch_, frames->front()};
    return frames->front();
}

// A static method has no this. A null object says so without a request, and callers tell it by
// bits being 0.
Expected<Value> Inspector::thisOf(std::uint64_t thread, int depth) {
    auto f = frame(thread, depth);
    if (!f) return f.status();
    auto m = target_.method(f->location.classId, f->location.methodId);
    if (!m) return m.status();
    if (m->isStatic()) return Value::ofObject(tag::object, 0);
    return target_.client().thisObject(thread, f->id);
}

// Gives this and the variables in scope at the frame's current index. this comes from thisOf(), so
// its entry in the variable table is left out of the list.
Expected<Locals> Inspector::locals(std::uint64_t thread, int depth) {
    auto f = frame(thread, depth);
    if (!f) return f.status();
    Locals out;
    auto self = thisOf(thread, depth);
    if (!self) return self.status();
    out.thisObject = *self;
    const Location& at = f->location;
    auto t = target_.variableTable(at.classId, at.methodId);
    if (!t) {
        if (t.status().isError(proto::Error::ABSENT_INFORMATION))
            return Status::refused("no local variable information: " +
                                   std::string(dremclient::errorMeaning(t.status().code)));
        return t.status();
    }
    std::vector<const VariableInfo*> live;
    for (const VariableInfo& v : t->variables) {
        // The compiler may give one slot to several variables in turn, so a variable out of its
        // range could show another one's value.
        if (v.name != "this" && v.liveAt(at.index)) live.push_back(&v);
    }
    // Order by slot puts the arguments first, as they take the lowest slots. live holds pointers
    // into the table, so t has to stay in place while they are used.
    std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->slot < b->slot; });
    std::vector<SlotTag> slots;
    // Built in the order of live, so that values[i] belongs to live[i] further down.
    for (auto* v : live) slots.push_back({v->slot, tagOfSignature(v->signature)});
    std::vector<Value> values;
    if (!slots.empty()) {
        auto got = target_.client().frameValues(thread, f->id, slots);
        if (!got) return got.status();
        values = std::move(*got);
    }
    // A variable is an argument when its slot lies below argumentSlots: with 3 argument slots,
    // slot 2 is an argument and slot 3 a local.
    for (std::size_t i = 0; i < live.size(); ++i)
        out.variables.push_back({live[i]->name, live[i]->signature, values[i], live[i]->slot < t->argumentSlots});
    return out;
}

// ---- Values ----

Expected<std::int32_t> Inspector::childCount(const Value& v) {
    // Counts what children() lists without a window: array elements or instance fields.
    // Primitives, null and strings have none.
    if (!isStructured(v)) return 0;
    if (v.tag == tag::array) return target_.client().arrayLength(v.bits);
    auto type = target_.objectType(v.bits);
    if (!type) return type.status();
    auto fields = target_.allFields(*type);
    if (!fields) return fields.status();
    return static_cast<std::int32_t>(
        std::count_if(fields->begin(), fields->end(), [](const FieldOf& f) { return !f.field.isStatic(); }));
}

// start and count select a window, and a negative count means up to the end. Static fields are
// left out, in step with childCount(), so a caller can page by that count.
Expected<std::vector<Child>> Inspector::children(const Value& v, std::int32_t start, std::int32_t count) {
    std::vector<Child> out;
    if (!isStructured(v)) return out;
    auto type = target_.objectType(v.bits);
    if (!type) return type.status();
    if (v.tag == tag::array) {
        auto length = target_.client().arrayLength(v.bits);
        if (!length) return length.status();
        if (start < 0) start = 0;
        // Trims the window to the array. With length 10, start 8 and count 5 reach 13, so count
        // becomes 2; start 12 gives max(0, -2), so nothing is requested.
        if (count < 0 || start + count > *length) count = std::max(0, *length - start);
        if (count == 0) return out;
        auto values = target_.client().arrayValues(v.bits, start, count);
        if (!values) return values.status();
        auto sig = target_.signature(*type);
        if (!sig) return sig.status();
        for (std::int32_t i = 0; i < count; ++i)
            out.push_back(
                {"[" + std::to_string(start + i) + "]", sig->substr(1), (*values)[static_cast<std::size_t>(i)]});
        return out;
    }
    auto fields = target_.allFields(*type);
    if (!fields) return fields.status();
    std::vector<std::uint64_t> ids;
    std::vector<const Member*> shown;
    for (const FieldOf& f : *fields) {
        if (f.field.isStatic()) continue;
        ids.push_back(f.field.id);
        shown.push_back(&f.field);
    }
    std::vector<Value> values;
    if (!ids.empty()) {
        // One request reads the instance fields together, and the window is cut afterwards. ids,
        // shown and values share the same index.
        auto got = target_.client().objectValues(v.bits, ids);
        if (!got) return got.status();
        values = std::move(*got);
    }
    // With 6 fields, start 4 and count 5, end is min(6, 9) = 6, so fields 4 and 5 are listed.
    std::int32_t end = count < 0 ? static_cast<std::int32_t>(shown.size())
                                 : std::min<std::int32_t>(static_cast<std::int32_t>(shown.size()), start + count);
    for (std::int32_t i = std::max(0, start); i < end; ++i) {
        auto k = static_cast<std::size_t>(i);
        out.push_back({shown[k]->name, shown[k]->signature, values[k]});
    }
    return out;
}

// ---- Sources and modules ----

namespace {

// java.util.Map gives java.util. A name without a dot is in the default package, written as an
// empty string, and codeLines() compares it in that form.
std::string packageOfName(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(0, dot);
}

}  // namespace

Expected<std::vector<ClassSource>> Inspector::classSources(const std::function<void(std::size_t, std::size_t)>& progress) {
    auto all = target_.allClasses();
    if (!all) return all.status();
    std::vector<ClassSource> out;
    std::size_t done = 0;
    for (const ClassInfo& c : *all) {
        // done counts the classes looked at, including those skipped below. The reports come after
        // 256, 512 and so on, and a last one after the loop gives the full count.
        if (progress && ++done % 256 == 0) progress(done, all->size());
        // Array classes have signatures that start with [ and no source of their own.
        if (c.signature.empty() || c.signature[0] != 'L') continue;
        auto file = target_.sourceFile(c.id);
        // A class without the attribute (generated, or compiled without it) has no source to show.
        if (!file) {
            if (file.status().outcome != Outcome::errorReply) return file.status();
            continue;
        }
        out.push_back({typeName(c.signature), *file});
    }
    if (progress) progress(all->size(), all->size());
    return out;
}

// A source file can hold several classes, nested ones among them, so their lines are merged. The
// package is needed because two packages may have files of the same name.
Expected<std::vector<std::int32_t>> Inspector::codeLines(const std::string& sourceName, const std::string& package) {
    auto all = target_.allClasses();
    if (!all) return all.status();
    std::vector<std::int32_t> lines;
    for (const ClassInfo& c : *all) {
        if (c.signature.empty() || c.signature[0] != 'L') continue;
        // This test works on the signature alone, so sourceFile() is asked just for classes of the
        // right package.
        if (packageOfName(typeName(c.signature)) != package) continue;
        auto file = target_.sourceFile(c.id);
        if (!file || *file != sourceName) continue;
        auto methods = target_.methods(c.id);
        if (!methods) {
            if (methods.status().outcome == Outcome::errorReply) continue;
            return methods.status();
        }
        for (const Member& m : *methods) {
            // Neither kind has bytecode, so there is no line table to ask for.
            if (m.isNative() || m.isAbstract()) continue;
            auto t = target_.lineTable(c.id, m.id);
            if (!t) continue;
            for (const LineEntry& e : t->lines) lines.push_back(e.line);
        }
    }
    // unique() removes only neighbouring duplicates, hence the sort. Repeats are common: a loop's
    // line can have several entries in one table.
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

namespace {

// The length of the instruction at pc, 0 when the code is cut short.
std::size_t instructionLength(const std::vector<std::uint8_t>& code, std::size_t pc) {
    // Fixed lengths by opcode; 0 marks the switches and wide, which vary.
    static constexpr auto kLengths = [] {
        std::array<std::uint8_t, 256> l{};
        // One byte is the starting value, for instructions without operands; the assignments below
        // set the others. The table is built at compile time.
        l.fill(1);
        l[0x10] = 2;  // bipush
        l[0x11] = 3;  // sipush
        l[0x12] = 2;  // ldc
        l[0x13] = l[0x14] = 3;
        for (int op = 0x15; op <= 0x19; ++op) l[op] = 2;  // loads with an index
        for (int op = 0x36; op <= 0x3a; ++op) l[op] = 2;  // stores with an index
        l[0x84] = 3;  // iinc
        for (int op = 0x99; op <= 0xa8; ++op) l[op] = 3;  // branches
        l[0xa9] = 2;  // ret
        l[0xaa] = l[0xab] = l[0xc4] = 0;
        for (int op = 0xb2; op <= 0xb8; ++op) l[op] = 3;  // fields, invokes
        l[0xb9] = l[0xba] = 5;  // invokeinterface, invokedynamic
        l[0xbb] = 3;  // new
        l[0xbc] = 2;  // newarray
        l[0xbd] = l[0xc0] = l[0xc1] = 3;
        l[0xc5] = 4;  // multianewarray
        l[0xc6] = l[0xc7] = 3;
        l[0xc8] = l[0xc9] = 5;
        return l;
    }();
    auto u4 = [&](std::size_t at) -> std::int64_t {
        // -1 stands for four bytes that are not all there. The 64-bit result lets high - low + 1
        // be computed without overflow for any two 32-bit values.
        if (at + 4 > code.size()) return -1;
        return static_cast<std::int32_t>(std::uint32_t(code[at]) << 24 | std::uint32_t(code[at + 1]) << 16 |
                                         std::uint32_t(code[at + 2]) << 8 | code[at + 3]);
    };
    std::uint8_t op = code[pc];
    if (kLengths[op] != 0) return kLengths[op];
    // The prefix doubles the operands of the instruction after it. iinc has two of them, hence 6
    // bytes instead of 4.
    if (op == 0xc4) return pc + 1 < code.size() && code[pc + 1] == 0x84 ? 6 : 4;  // wide
    // Gives the first multiple of four after the opcode: pc 5 gives 9 & ~3 = 8, and pc 3 gives 4.
    // The alignment counts from the start of the method's code, so pc has to be an offset from
    // there.
    std::size_t p = (pc + 4) & ~std::size_t{3};  // the switches' operands are aligned
    if (p + 12 > code.size()) return 0;
    if (op == 0xaa) {
        std::int64_t low = u4(p + 4), high = u4(p + 8);
        if (high < low) return 0;
        // Twelve bytes of default, low and high come first, then four for each case. With pc 5, p
        // 8, low 0 and high 2 the length is 8 + 12 + 12 - 5 = 27.
        return p + 12 + static_cast<std::size_t>(high - low + 1) * 4 - pc;
    }
    std::int64_t pairs = u4(p + 4);
    if (pairs < 0) return 0;
    // Here eight bytes come first, then eight for each pair. With pc 5, p 8 and two pairs the
    // length is 8 + 8 + 16 - 5 = 27.
    return p + 8 + static_cast<std::size_t>(pairs) * 8 - pc;
}

// The class, name and signature of each method reference of a constant
// pool (its entries from 1 on, as the class file holds them), by index.
std::map<std::uint16_t, CallSite> methodRefs(std::int32_t count, const std::vector<std::uint8_t>& pool) {
    // a and b are indexes of other entries, and text is filled for Utf8. Tag 0 marks an entry that
    // was not read, such as the second place of a long.
    struct Entry {
        std::uint8_t tag = 0;
        std::uint16_t a = 0, b = 0;
        std::string text;
    };
    // At least one element, so a count of 0 or less gives an empty map. Index 0 is no entry of the
    // pool.
    std::vector<Entry> entries(static_cast<std::size_t>(std::max(count, 1)));
    std::size_t p = 0;
    auto u2 = [&](std::size_t at) -> std::uint16_t {
        // A read past the end gives 0, which at() treats as no entry, so a reference cut short is
        // dropped later.
        return at + 2 <= pool.size() ? static_cast<std::uint16_t>(pool[at] << 8 | pool[at + 1]) : 0;
    };
    // First pass: the start of an entry is known only from the sizes of those before it, so they
    // are walked in order. References may point forward and are therefore resolved in a second
    // pass.
    for (std::int32_t i = 1; i < count && p < pool.size(); ++i) {
        Entry& e = entries[static_cast<std::size_t>(i)];
        e.tag = pool[p];
        switch (e.tag) {
            case 1: {  // Utf8 (modified UTF-8, the same as UTF-8 for names)
                std::size_t n = u2(p + 1);
                if (p + 3 + n > pool.size()) return {};
                e.text.assign(pool.begin() + static_cast<std::ptrdiff_t>(p + 3),
                              pool.begin() + static_cast<std::ptrdiff_t>(p + 3 + n));
                p += 3 + n;
                break;
            }
            case 7: case 8: case 16: case 19: case 20: e.a = u2(p + 1); p += 3; break;
            case 15: p += 4; break;
            case 3: case 4: case 17: case 18: p += 5; break;
            case 9: case 10: case 11: case 12: e.a = u2(p + 1); e.b = u2(p + 3); p += 5; break;
            // The extra step keeps the numbering right; without it, references to entries after a
            // long would land one off.
            case 5: case 6: p += 9; ++i; break;  // a long or double takes two entries
            // Without the size of this entry the start of the next one cannot be found either.
            default: return {};  // a tag this reader does not know: nothing is trusted
        }
    }
    auto at = [&](std::uint16_t i) -> const Entry* {
        return i > 0 && i < entries.size() ? &entries[i] : nullptr;
    };
    std::map<std::uint16_t, CallSite> out;
    // Second pass: follows a method reference to its class entry and on to the class name, and to
    // its name-and-type entry and on to the name and signature. A broken link drops that reference
    // alone.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.tag != 10 && e.tag != 11) continue;
        const Entry* cls = at(e.a);
        const Entry* nt = at(e.b);
        const Entry* clsName = cls && cls->tag == 7 ? at(cls->a) : nullptr;
        const Entry* name = nt && nt->tag == 12 ? at(nt->a) : nullptr;
        const Entry* sig = nt && nt->tag == 12 ? at(nt->b) : nullptr;
        if (!clsName || !name || !sig) continue;
        std::string c = clsName->text;
        std::replace(c.begin(), c.end(), '/', '.');
        // The call's index is 0 for now: several calls can share one reference, and callsOnLine()
        // fills in the position of each in its own copy.
        out[static_cast<std::uint16_t>(i)] = {0, c, name->text, sig->text};
    }
    return out;
}

}  // namespace

// Class files name a constructor <init>, which is shown as new java.lang.StringBuilder(int).
// Another call reads like java.lang.Math.max(int, int).
std::string CallSite::text() const {
    std::string params;
    for (const std::string& p : parameterTypes(signature)) params += (params.empty() ? "" : ", ") + typeName(p);
    if (method == "<init>") return "new " + className + "(" + params + ")";
    return className + "." + method + "(" + params + ")";
}

// Finds the calls still ahead on the frame's current line, in code order. The line table gives the
// code ranges, the bytecode the call instructions, and the constant pool their targets.
Expected<std::vector<CallSite>> Inspector::callsOnLine(std::uint64_t thread, int depth) {
    auto f = frame(thread, depth);
    if (!f) return f.status();
    const Location& at = f->location;
    auto table = target_.lineTable(at.classId, at.methodId);
    if (!table) return table.status();
    std::int32_t line = lineOf(*table, at.index);
    // The code of the line: each run of indexes from an entry of the line to the next entry.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::vector<LineEntry> sorted = table->lines;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.index < b.index; });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i].line != line) continue;
        std::uint64_t end = i + 1 < sorted.size() ? sorted[i + 1].index : std::numeric_limits<std::uint64_t>::max();
        runs.emplace_back(sorted[i].index, end);
    }
    auto code = target_.client().bytecodes(at.classId, at.methodId);
    if (!code) return code.status();
    auto pool = target_.client().constantPool(at.classId);
    if (!pool) return pool.status();
    std::map<std::uint16_t, CallSite> refs = methodRefs(pool->first, pool->second);
    std::vector<CallSite> out;
    // Starts at 0 even if the line begins later: instructions differ in length, so their starts
    // can be found only by walking from the first.
    for (std::size_t pc = 0; pc < code->size();) {
        std::size_t n = instructionLength(*code, pc);
        // An instruction cut short ends the scan and keeps the calls found so far. The check also
        // covers the operand bytes read below, as the call opcodes are at least three bytes long.
        if (n == 0 || pc + n > code->size()) break;
        std::uint8_t op = (*code)[pc];
        // Lying in a run is not enough: calls of the line before the frame's index are left out
        // below, while one at the index itself is kept.
        bool inLine = std::any_of(runs.begin(), runs.end(), [&](auto& r) { return pc >= r.first && pc < r.second; });
        // invokevirtual, invokespecial, invokestatic, invokeinterface; a
        // lambda's or a concatenation's invokedynamic enters no code of the user's.
        if (inLine && pc >= at.index && op >= 0xb6 && op <= 0xb9) {
            // The operand is a big-endian index into the constant pool: bytes 0x01 and 0x2c give
            // 300.
            auto ref = refs.find(static_cast<std::uint16_t>((*code)[pc + 1] << 8 | (*code)[pc + 2]));
            if (ref != refs.end()) {
                CallSite c = ref->second;
                c.index = pc;
                out.push_back(std::move(c));
            }
        }
        pc += n;
    }
    return out;
}

// Sorted by name, not by id. A name that cannot be read fails the whole list.
Expected<std::vector<std::pair<std::uint64_t, std::string>>> Inspector::modules() {
    auto ids = target_.client().allModules();
    if (!ids) return ids.status();
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (std::uint64_t id : *ids) {
        auto name = target_.client().moduleName(id);
        if (!name) return name.status();
        // The unnamed modules of the class loaders have no name to list.
        if (!name->empty()) out.emplace_back(id, *name);
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second < b.second; });
    return out;
}

// ---- Types ----

Expected<std::vector<std::string>> Inspector::classes(const std::string& pattern) {
    auto all = target_.allClasses();
    if (!all) return all.status();
    std::vector<std::string> out;
    for (const ClassInfo& c : *all) {
        std::string name = typeName(c.signature);
        // matchesPattern() rejects an empty pattern, so that case is tested first; here it means
        // no filter.
        if (pattern.empty() || matchesPattern(pattern, name)) out.push_back(name);
    }
    // Duplicates stay in: a name loaded by two class loaders is listed twice.
    std::sort(out.begin(), out.end());
    return out;
}

// Several class loaders may have loaded the same name; the first class found is then used. No
// match is a refusal, which methodsOf() and fieldsOf() hand on.
Expected<ClassInfo> Inspector::oneClass(const std::string& name) {
    auto found = findClasses(name);
    if (!found) return found.status();
    if (found->empty()) return Status::refused("no loaded class " + name);
    return found->front();
}

namespace {

// Leaves out the return type, which methodsOf() puts in front.
std::string methodText(const Member& m) {
    std::string s = m.name + "(";
    std::vector<std::string> params = parameterTypes(m.signature);
    for (std::size_t i = 0; i < params.size(); ++i) s += (i ? ", " : "") + typeName(params[i]);
    return s + ")";
}

}  // namespace

Expected<std::vector<std::string>> Inspector::methodsOf(const std::string& className) {
    auto c = oneClass(className);
    if (!c) return c.status();
    auto methods = target_.methods(c->id);
    if (!methods) return methods.status();
    std::vector<std::string> out;
    for (const Member& m : *methods) {
        std::string ret = typeName(m.signature.substr(m.signature.find(')') + 1));
        out.push_back(std::string(m.isStatic() ? "static " : "") + ret + " " + methodText(m));
    }
    return out;
}

// A field's signature is a single type, so typeName() takes it whole, and an entry reads like
// static int count.
Expected<std::vector<std::string>> Inspector::fieldsOf(const std::string& className) {
    auto c = oneClass(className);
    if (!c) return c.status();
    auto fields = target_.fields(c->id);
    if (!fields) return fields.status();
    std::vector<std::string> out;
    for (const Member& f : *fields)
        out.push_back(std::string(f.isStatic() ? "static " : "") + typeName(f.signature) + " " + f.name);
    return out;
}

}  // namespace dremdebug
