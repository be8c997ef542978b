/*
 * Sets breakpoints in a running Java virtual machine, waits for it to stop, and reads, evaluates
 * and changes its values. Settings become event requests, at once or when a class-prepare event
 * brings their class; wait() and poll() take event packets to handle(), which decides between a
 * stop and letting the debuggee go on. Frame identifiers hold only until a thread runs, so code
 * that lets one run calls invalidate(). The suspend counters and running_ must match the
 * suspensions asked for, or resume() leaves threads waiting. Expressions are evaluated by Context,
 * whose method calls run debuggee code and can bring events of their own.
 */
#include "dremdebug/debugger.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dremdebug/format.h"

namespace dremdebug {
namespace proto = dremproto;
using dremwire::Modifier;
using proto::EventKind;
using proto::SuspendPolicy;

namespace {

// The reply code for a method compiled without a local variable table. locals() turns it into a
// message of its own, and name() goes on to fields and classes when it meets it.
constexpr std::int32_t kAbsentInformation = dremproto::errorValue(proto::Error::ABSENT_INFORMATION);

// Classes that a step into passes over: the runtime's own.
constexpr const char* kStepExcludes[] = {"java.*", "javax.*", "jdk.*"};

// The first character of a type signature doubles as the value tag: "I" gives the int tag and "[J"
// the array tag. "Ljava/lang/String;" gives the plain object tag, not the string tag, so a
// declared type cannot be told to be a string from this result. An empty signature counts as void.
std::uint8_t tagOfSignature(std::string_view signature) {
    return signature.empty() ? tag::void_ : static_cast<std::uint8_t>(signature[0]);
}

// Boolean is left out, as Java does no arithmetic on it, while char is in.
bool isIntegral(std::uint8_t t) {
    return t == tag::byte || t == tag::short_ || t == tag::char_ || t == tag::int_ || t == tag::long_;
}
bool isNumeric(std::uint8_t t) { return isIntegral(t) || t == tag::float_ || t == tag::double_; }

// Integral values widened to 64 bits, as Java reads them.
std::int64_t integral(const Value& v) {
    // A float or double also lands in the default case, so the result means something only when
    // the tag is known to be integral. Callers test the tag or the promoted type before they use
    // it.
    switch (v.tag) {
        case tag::byte: return v.asByte();
        case tag::short_: return v.asShort();
        case tag::char_: return v.asChar();
        case tag::int_: return v.asInt();
        default: return v.asLong();
    }
}

// Integral values go through integral() first, so a long beyond 53 bits loses its low digits here.
// For that reason two integral operands are compared as integers and not through this function.
double floating(const Value& v) {
    if (v.tag == tag::float_) return v.asFloat();
    if (v.tag == tag::double_) return v.asDouble();
    return static_cast<double>(integral(v));
}

// Binary numeric promotion.
std::uint8_t promote(std::uint8_t a, std::uint8_t b) {
    // The widest operand decides, in the order double, float, long, int. A byte and a char give
    // int, and a long and a float give float. Two bytes also give int, since nothing narrower than
    // int is returned.
    if (a == tag::double_ || b == tag::double_) return tag::double_;
    if (a == tag::float_ || b == tag::float_) return tag::float_;
    if (a == tag::long_ || b == tag::long_) return tag::long_;
    return tag::int_;
}

Value make(std::uint8_t t, std::int64_t i, double d) {
    // Takes the result in both forms and keeps the one that the type t needs; the other is
    // ignored. Callers can therefore compute both without branching.
    switch (t) {
        case tag::double_: return Value::ofDouble(d);
        case tag::float_: return Value::ofFloat(static_cast<float>(d));
        case tag::long_: return Value::ofLong(i);
        // The value is cut to its low 32 bits, so an int result wraps: 2147483648 becomes
        // -2147483648.
        default: return Value::ofInt(static_cast<std::int32_t>(static_cast<std::uint32_t>(i)));
    }
}

// Parameter signatures of a method signature "(I[Ljava/lang/String;)V".
std::vector<std::string> parameterTypes(const std::string& signature) {
    // Starts at 1 to pass over the opening parenthesis. For "(I[Ljava/lang/String;)V" the first
    // round takes "I"; the second steps over "[", sees "L", runs to the semicolon and takes
    // "[Ljava/lang/String;". The closing parenthesis then ends the loop before the return type.
    std::vector<std::string> out;
    std::size_t i = 1;
    while (i < signature.size() && signature[i] != ')') {
        std::size_t start = i;
        while (i < signature.size() && signature[i] == '[') ++i;
        if (i < signature.size() && signature[i] == 'L') {
            i = signature.find(';', i);
            // A class name without its semicolon ends the parse, and the parameters found before
            // it are still returned.
            if (i == std::string::npos) break;
        }
        ++i;
        out.push_back(signature.substr(start, i - start));
    }
    return out;
}

std::string lineOf(const LineTable& t, std::int64_t index, std::int32_t& line) {
    line = -1;
    std::int64_t best = std::numeric_limits<std::int64_t>::min();
    for (const LineEntry& e : t.lines) {
        // Entries need not be sorted, so the whole table is looked through. Of two entries with
        // the same index the later one in the table wins.
        if (e.index <= index && e.index >= best) {
            best = e.index;
            line = e.line;
        }
    }
    return {};
}

}  // namespace

Result Result::from(const Error& e) {
    if (e.ok()) return {};
    // Lost means that the session can no longer be relied on, and callers give up on it. An error
    // reply is not lost: the debuggee refused one command and the next may succeed. A timeout
    // counts as lost here, so a caller that can live with one has to look at the Error before
    // converting it, as Context::call() does.
    bool lost = e.kind == Failure::transport || e.kind == Failure::timeout || e.kind == Failure::closed;
    return {describe(e), lost};
}

// Gives text such as "a.b.Foo.run(Foo.java:12)". A negative line means unknown and is left out, so
// a native method shows just its file name or "unknown source".
std::string Place::text() const {
    std::string s = className + "." + method + "(";
    s += sourceFile.empty() ? std::string("unknown source") : sourceFile;
    if (line >= 0) s += ":" + std::to_string(line);
    return s + ")";
}

std::string Breakpoint::description() const {
    switch (settings.kind) {
        case BreakpointSettings::Kind::line: return settings.className + ":" + std::to_string(settings.line);
        case BreakpointSettings::Kind::method: return settings.className + "." + settings.member;
        case BreakpointSettings::Kind::exception: {
            std::string s = "catch " + settings.className;
            // The suffix appears when just one of the two flags is set; with both set the
            // breakpoint reads as a plain "catch" of the class.
            if (settings.caught && !settings.uncaught) s += " (caught)";
            if (!settings.caught && settings.uncaught) s += " (uncaught)";
            return s;
        }
        case BreakpointSettings::Kind::watch:
            return std::string(settings.access && settings.modification ? "watch all "
                               : settings.access                        ? "watch access "
                                                                        : "watch ") +
                   settings.className + "." + settings.member;
    }
    return "";
}

Debugger::Debugger(dremclient::Session& session) : target_(session), session_(session) {
    // The callback holds this object's address, so the Debugger must stay where it was built for
    // as long as target_ may call it.
    target_.onInvokeEvent([this](const dremwire::Packet& p) { duringInvoke(p); });
}

// To be called once, before other commands: it takes the first event from the connection and
// insists that it is the start of the virtual machine. Nothing here resumes the debuggee, so
// breakpoints can be added before the first resume().
Result Debugger::start(std::chrono::milliseconds timeout) {
    dremwire::IdSizes sizes;
    // The identifier widths are asked for first, because the event packet below holds identifiers
    // and cannot be decoded without them.
    if (Error e = session_.idSizes(sizes)) return Result::from(e);
    dremwire::Packet packet;
    dremwire::Status s = session_.connection().nextEvent(packet, timeout);
    if (!s.ok()) return {"no start event from the debuggee: " + s.message, true};
    auto c = dremwire::decodeComposite(packet, session_.sizes());
    if (!c || c->events.empty() || c->events[0].kind != EventKind::VM_START)
        return Result::fail("the debuggee's first event was not its start");
    // The starting thread becomes the current one and gets the first thread number. Until some
    // stop replaces it, a pause is reported in this thread.
    currentThread_ = c->events[0].thread;
    threadNumber(currentThread_);
    // These requests suspend nothing, so their events need no resume afterwards. They serve the
    // notices and give new threads a number early.
    if (threadNotices_) {
        for (EventKind k : {EventKind::THREAD_START, EventKind::THREAD_DEATH}) {
            std::int32_t id = 0;
            if (Error e = target_.setRequest(k, SuspendPolicy::NONE, {}, id)) return Result::from(e);
            threadRequests_.push_back(id);
        }
    }
    return {};
}

void Debugger::notify(Notice n) {
    if (notice_) notice_(n);
}

// ---- Breakpoints ----

const Breakpoint* Debugger::breakpoint(int id) const {
    // The pointer refers to the map's own element, so it is good until that breakpoint is removed.
    // An internal breakpoint is removed by handle() itself when it is hit.
    auto it = breakpoints_.find(id);
    return it == breakpoints_.end() ? nullptr : &it->second;
}

// Checks the settings, then asks for the event requests. A class that is not loaded yet is no
// failure: setRequests() leaves a class-prepare request behind and the breakpoint is kept
// unresolved.
Result Debugger::add(const BreakpointSettings& settings, int& id) {
    if (settings.className.empty()) return Result::fail("no class given");
    if (settings.kind == BreakpointSettings::Kind::line && settings.line <= 0)
        return Result::fail("line numbers start at 1");
    if ((settings.kind == BreakpointSettings::Kind::method || settings.kind == BreakpointSettings::Kind::watch) &&
        settings.member.empty())
        return Result::fail("no member given");
    // Parsing here catches wrong syntax before the breakpoint exists. Names in the condition
    // cannot be checked yet, as they depend on the frame, so they are looked up in shouldStop() at
    // a hit.
    if (!settings.condition.empty()) {
        ParseError pe;
        if (!parseExpression(settings.condition, pe))
            return Result::fail("bad condition: " + explain(settings.condition, pe));
    }
    Breakpoint b;
    // The number is taken before the requests are made, so a failed add leaves a gap in the
    // numbering and no number is given twice.
    b.id = nextBreakpoint_++;
    b.settings = settings;
    Result r = setRequests(b);
    if (r.lost) return r;
    // A breakpoint that has neither requests nor a class to wait for could not be hit, so it is
    // not stored and the caller gets the reason.
    if (!r.ok() && !b.resolved && b.prepareRequest == 0) return r;
    id = b.id;
    breakpoints_[b.id] = std::move(b);
    return {};
}

Result Debugger::remove(int id) {
    auto it = breakpoints_.find(id);
    if (it == breakpoints_.end()) return Result::fail("no breakpoint " + std::to_string(id));
    clearRequests(it->second);
    breakpoints_.erase(it);
    return {};
}

// Clears in the debuggee and forgets the identifiers, whatever the replies are. Setting
// prepareRequest to 0 matters, as 0 is how the other methods tell that no class is being waited
// for.
void Debugger::clearRequests(Breakpoint& b) {
    for (auto [kind, request] : b.requests) target_.clearRequest(kind, request);
    b.requests.clear();
    if (b.prepareRequest != 0) target_.clearRequest(EventKind::CLASS_PREPARE, b.prepareRequest);
    b.prepareRequest = 0;
}

Result Debugger::findClasses(const std::string& name, std::vector<ClassRef>& out) {
    // The match is by exact signature and covers loaded classes. One name can give several entries
    // when several class loaders have loaded it; no match gives an empty list and no error.
    return Result::from(target_.classesBySignature(signatureOf(name), out));
}

// Ends in one of three ways: requests set and b.resolved true, a class-prepare request set and
// b.resolved false, or an error. The setters called below return success without doing anything
// when classes is empty, which is what leads to defer().
Result Debugger::setRequests(Breakpoint& b) {
    const BreakpointSettings& s = b.settings;
    // A pattern such as "java.io.*" names no single class, so no lookup is made. The exception
    // request then covers all exceptions, and handle() compares the thrown class with the pattern.
    bool pattern = s.kind == BreakpointSettings::Kind::exception && s.className.find('*') != std::string::npos;
    std::vector<ClassRef> classes;
    if (!pattern) {
        if (Result r = findClasses(s.className, classes)) return r;
        // Code of a line may sit in a nested or local class of the file.
        if (s.kind == BreakpointSettings::Kind::line && !classes.empty()) {
            std::vector<ClassRef> all;
            if (Result r = Result::from(target_.allClasses(all))) return r;
            // The closing semicolon is exchanged for a dollar sign: "La/b/Foo;" becomes
            // "La/b/Foo$". That matches "La/b/Foo$1;" and "La/b/Foo$Bar;" but not "La/b/FooBar;".
            std::string prefix = signatureOf(s.className);
            prefix.pop_back();
            prefix += '$';
            for (ClassRef& c : all) {
                if (c.signature.starts_with(prefix)) classes.push_back(std::move(c));
            }
        }
    }
    Result r;
    switch (s.kind) {
        case BreakpointSettings::Kind::line: r = setLineRequests(b, classes); break;
        case BreakpointSettings::Kind::method: r = setMethodRequests(b, classes); break;
        case BreakpointSettings::Kind::exception: r = setExceptionRequests(b, classes); break;
        case BreakpointSettings::Kind::watch: r = setWatchRequests(b, classes); break;
    }
    if (!r.ok()) return r;
    if (!b.resolved && classes.empty()) return defer(b);
    return {};
}

Result Debugger::defer(Breakpoint& b) {
    // prepared() can lead back here through setLineRequests() while the request is still active.
    // Returning early keeps the one request instead of adding a second.
    if (b.prepareRequest != 0) return {};
    std::string pattern = b.settings.className;
    // A line of a file may be code of its nested classes, prepared later.
    if (b.settings.kind == BreakpointSettings::Kind::line) pattern += "*";
    std::int32_t id = 0;
    // The thread that prepares the class is held until prepared() has set the real requests.
    // Without that suspension it could run past the line or method before the breakpoint was in
    // place.
    if (Error e = target_.setRequest(EventKind::CLASS_PREPARE, SuspendPolicy::EVENT_THREAD,
                                     {Modifier::classMatch(pattern)}, id))
        return Result::from(e);
    b.prepareRequest = id;
    return {};
}

// Looks through the methods of the given classes for code of the wanted line. Methods that have
// the line itself go to exact, and those that merely span it go to later with their next line that
// has code. The second list counts only when the first is empty. No classes, or no code, is not an
// error; the breakpoint then waits for another class.
Result Debugger::setLineRequests(Breakpoint& b, const std::vector<ClassRef>& classes) {
    struct Candidate {
        Location location;
        std::int32_t line;
        std::string where;
    };
    std::vector<Candidate> exact, later;
    for (const ClassRef& c : classes) {
        const std::vector<Member>* methods = nullptr;
        if (Error e = target_.methods(c.id, methods)) {
            // A loaded class that is not prepared yet cannot list its methods. It is passed over
            // so that the other classes still get their breakpoint.
            if (e.code == dremproto::errorValue(proto::Error::CLASS_NOT_PREPARED)) continue;
            return Result::from(e);
        }
        for (const Member& m : *methods) {
            if ((m.modifiers & 0x0100) != 0 || (m.modifiers & 0x0400) != 0) continue;  // native, abstract
            const LineTable* t = nullptr;
            if (Error e = target_.lineTable(c.id, m.id, t)) {
                if (e.code == dremproto::errorValue(proto::Error::NATIVE_METHOD)) continue;
                return Result::from(e);
            }
            std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = 0;
            const LineEntry* best = nullptr;
            const LineEntry* next = nullptr;
            for (const LineEntry& e : t->lines) {
                lo = std::min(lo, e.line);
                hi = std::max(hi, e.line);
                // A line can have several entries, as the head of a loop does; the lowest index is
                // where the method's code for that line begins.
                if (e.line == b.settings.line && (!best || e.index < best->index)) best = &e;
                if (e.line > b.settings.line &&
                    (!next || e.line < next->line || (e.line == next->line && e.index < next->index)))
                    next = &e;
            }
            std::string where = typeName(c.signature) + "." + m.name;
            if (best) {
                exact.push_back({{c.typeTag, c.id, m.id, static_cast<std::uint64_t>(best->index)}, best->line, where});
            } else if (next && lo <= b.settings.line && b.settings.line <= hi) {
                later.push_back({{c.typeTag, c.id, m.id, static_cast<std::uint64_t>(next->index)}, next->line, where});
            }
        }
    }
    // A line without code (a blank or a comment) moves to the next line of
    // the method that spans it.
    std::vector<Candidate>& chosen = exact.empty() ? later : exact;
    if (chosen.empty()) {
        if (!classes.empty()) {
            // The text is kept on the breakpoint for showing, but the breakpoint goes on waiting,
            // since a nested class loaded later may hold the line.
            b.problem = "no code at line " + std::to_string(b.settings.line) + " in the loaded classes of " +
                        b.settings.className;
            return defer(b);
        }
        return {};
    }
    if (&chosen == &later) {
        // Several methods may span the line, for example a method and one of a class nested in it.
        // The one whose next line comes first is kept, so a moved breakpoint stands at one place.
        // Exact matches are not thinned out: the same line may be code in more than one method.
        auto nearest = std::min_element(later.begin(), later.end(),
                                        [](const Candidate& x, const Candidate& y) { return x.line < y.line; });
        Candidate keep = *nearest;
        later = {keep};
    }
    for (const Candidate& c : chosen) {
        std::int32_t id = 0;
        if (Error e =
                target_.setRequest(EventKind::BREAKPOINT, SuspendPolicy::ALL, {Modifier::locationOnly(c.location)}, id))
            return Result::from(e);
        b.requests.emplace_back(EventKind::BREAKPOINT, id);
        // With several requests these fields end up describing the last one; the requests
        // themselves are all kept in b.requests.
        b.actualLine = c.line;
        b.where = c.where + ":" + std::to_string(c.line);
    }
    b.resolved = true;
    b.problem.clear();
    return {};
}

// Sets a breakpoint at the start of the code of each method with the given name, so overloads are
// all covered. 0x0500 combines the native and abstract bits; such methods have no code to stop in
// and are treated as not found.
Result Debugger::setMethodRequests(Breakpoint& b, const std::vector<ClassRef>& classes) {
    bool found = false;
    for (const ClassRef& c : classes) {
        const std::vector<Member>* methods = nullptr;
        if (Error e = target_.methods(c.id, methods)) return Result::from(e);
        for (const Member& m : *methods) {
            if (m.name != b.settings.member || (m.modifiers & 0x0500) != 0) continue;
            const LineTable* t = nullptr;
            if (Error e = target_.lineTable(c.id, m.id, t)) return Result::from(e);
            Location at{c.typeTag, c.id, m.id, static_cast<std::uint64_t>(t->start)};
            std::int32_t id = 0;
            if (Error e =
                    target_.setRequest(EventKind::BREAKPOINT, SuspendPolicy::ALL, {Modifier::locationOnly(at)}, id))
                return Result::from(e);
            b.requests.emplace_back(EventKind::BREAKPOINT, id);
            std::int32_t line = -1;
            // The start of the code is turned into a line for showing. A method without a fitting
            // entry leaves -1, and the text below then omits the line.
            lineOf(*t, t->start, line);
            b.actualLine = line;
            b.where = typeName(c.signature) + "." + m.name + (line > 0 ? ":" + std::to_string(line) : "");
            found = true;
        }
    }
    // The class is loaded, so its methods are known and waiting would not help. With no class
    // loaded, found stays false and setRequests() defers the breakpoint instead.
    if (!classes.empty() && !found)
        return Result::fail("no method " + b.settings.member + " in " + b.settings.className);
    b.resolved = found;
    return {};
}

Result Debugger::setExceptionRequests(Breakpoint& b, const std::vector<ClassRef>& classes) {
    bool pattern = b.settings.className.find('*') != std::string::npos;
    if (!pattern && classes.empty()) return {};
    // Class 0 asks for exceptions of every class. For a named class the first loaded one is used,
    // and its subclasses count as well in the debuggee's own filter.
    std::uint64_t cls = pattern ? 0 : classes.front().id;
    std::int32_t id = 0;
    if (Error e = target_.setRequest(EventKind::EXCEPTION, SuspendPolicy::ALL,
                                     {Modifier::exceptionOnly(cls, b.settings.caught, b.settings.uncaught)}, id))
        return Result::from(e);
    b.requests.emplace_back(EventKind::EXCEPTION, id);
    b.resolved = true;
    b.where = b.settings.className;
    return {};
}

Result Debugger::setWatchRequests(Breakpoint& b, const std::vector<ClassRef>& classes) {
    if (classes.empty()) return {};
    const ClassRef& c = classes.front();
    const std::vector<Member>* fields = nullptr;
    if (Error e = target_.fields(c.id, fields)) return Result::from(e);
    // Looks among the fields the class declares itself; a field inherited from a superclass has to
    // be given with that superclass. The iterator points into the cached list, so nothing is
    // copied.
    auto f = std::find_if(fields->begin(), fields->end(), [&](const Member& m) { return m.name == b.settings.member; });
    if (f == fields->end()) return Result::fail("no field " + b.settings.member + " in " + b.settings.className);
    // Reading and writing are two kinds of event, so watching both takes two requests. Both are
    // kept under the one breakpoint and share its hit count.
    for (auto [on, kind] : {std::pair{b.settings.access, EventKind::FIELD_ACCESS},
                            std::pair{b.settings.modification, EventKind::FIELD_MODIFICATION}}) {
        if (!on) continue;
        std::int32_t id = 0;
        if (Error e = target_.setRequest(kind, SuspendPolicy::ALL, {Modifier::fieldOnly(c.id, f->id)}, id))
            return Result::from(e);
        b.requests.emplace_back(kind, id);
    }
    b.resolved = true;
    b.where = typeName(c.signature) + "." + f->name;
    return {};
}

// ---- Threads and frames ----

int Debugger::threadNumber(std::uint64_t thread) {
    // A thread gets its number the first time it is seen and keeps it, so the user can name
    // threads by small numbers between stops. Identifiers already known do not use up a number.
    auto [it, added] = threadNumbers_.try_emplace(thread, nextThreadNumber_);
    if (added) ++nextThreadNumber_;
    return it->second;
}

std::uint64_t Debugger::threadOfNumber(int number) const {
    for (auto [id, n] : threadNumbers_) {
        if (n == number) return id;
    }
    // Zero stands for an unknown number; callers can use it so because no thread has the null
    // identifier.
    return 0;
}

Result Debugger::threadName(std::uint64_t thread, std::string& out) {
    Error e = target_.threadName(thread, out);
    // A thread that has ended (or a VM that has) keeps the name it was seen with.
    if (!e)
        threadNames_[thread] = out;
    else if (auto it = threadNames_.find(thread); it != threadNames_.end()) {
        out = it->second;
        return {};
    }
    return Result::from(e);
}

// Lists live threads in the order of their numbers. A thread can end between the listing and the
// questions about it, so an error reply about one thread does not fail the list.
Result Debugger::threads(std::vector<ThreadInfo>& out) {
    std::vector<std::uint64_t> ids;
    if (Error e = target_.allThreads(ids)) return Result::from(e);
    out.clear();
    for (std::uint64_t id : ids) {
        ThreadInfo t;
        t.id = id;
        t.number = threadNumber(id);
        Error e = target_.threadName(id, t.name);
        // Just the reply that the thread is invalid is forgiven at this point; other errors end
        // the listing.
        if (e && !(e.kind == Failure::errorReply && e.code == dremproto::errorValue(proto::Error::INVALID_THREAD)))
            return Result::from(e);
        if (e) continue;  // ended since it was listed
        std::int32_t suspend = 0;
        Error s = target_.threadStatus(id, t.status, suspend);
        if (s.kind != Failure::none && s.kind != Failure::errorReply) return Result::from(s);
        // The name was still readable but the status was not: -1 marks it as unknown and the
        // thread stays in the list.
        if (s) t.status = -1;
        t.suspended = suspend == proto::suspendStatus::suspended;
        out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.number < b.number; });
    return {};
}

Result Debugger::className(std::uint64_t type, std::string& out) {
    std::string sig;
    if (Error e = target_.signature(type, sig)) return Result::from(e);
    out = typeName(sig);
    return {};
}

// The pointer handed out refers into Target's cached method list and is not a copy. Callers use it
// for the modifiers and the name.
Result Debugger::methodOf(std::uint64_t type, std::uint64_t method, const Member*& out) {
    const std::vector<Member>* methods = nullptr;
    if (Error e = target_.methods(type, methods)) return Result::from(e);
    for (const Member& m : *methods) {
        if (m.id == method) {
            out = &m;
            return {};
        }
    }
    return Result::fail("unknown method");
}

// Class and method are required, but the line and the source file may be missing, as they are for
// native methods or classes compiled without debug information. An error reply to those two
// questions is therefore passed over, while a failed connection is reported.
Result Debugger::place(const Location& location, Place& out) {
    out = Place{};
    out.location = location;
    if (Result r = className(location.classId, out.className)) return r;
    const Member* m = nullptr;
    if (Result r = methodOf(location.classId, location.methodId, m)) return r;
    out.method = m->name;
    const LineTable* t = nullptr;
    Error e = target_.lineTable(location.classId, location.methodId, t);
    if (e.kind != Failure::none && e.kind != Failure::errorReply) return Result::from(e);
    // Gives -1 when no line covers the index, which Place::text() leaves out.
    if (!e) lineOf(*t, static_cast<std::int64_t>(location.index), out.line);
    Error s = target_.sourceFile(location.classId, out.sourceFile);
    if (s.kind != Failure::none && s.kind != Failure::errorReply) return Result::from(s);
    if (s) out.sourceFile.clear();
    return {};
}

Result Debugger::stack(std::uint64_t thread, std::vector<FrameView>& out, std::int32_t start, std::int32_t count) {
    std::vector<Frame> frames;
    if (Error e = target_.frames(thread, start, count, frames)) return Result::from(e);
    out.clear();
    for (const Frame& f : frames) {
        FrameView v;
        v.frameId = f.id;
        if (Result r = place(f.location, v.place)) return r;
        out.push_back(std::move(v));
    }
    return {};
}

// Target has no typed call for this command, so the request is written and read here against the
// session directly.
Result Debugger::frameCount(std::uint64_t thread, std::int32_t& count) {
    dremwire::Packet reply;
    dremwire::Writer w(target_.sizes());
    w.writeObjectId(thread);
    if (Error e = session_.call(proto::ThreadReference::FrameCount, w.data(), reply)) return Result::from(e);
    dremwire::Reader r(reply.data, target_.sizes());
    count = r.readInt();
    return Result::from(dremclient::finishReading(proto::ThreadReference::FrameCount, r));
}

// Remembers the frame identifier of a thread and depth, as one evaluation asks for it many times.
// An entry counts only while its stored epoch equals epoch_. Callers therefore hold on to the
// depth and ask again after the thread has run, instead of keeping the identifier.
Result Debugger::frameId(std::uint64_t thread, int frame, std::uint64_t& id, Location& location) {
    auto key = std::make_pair(thread, frame);
    auto it = frameCache_.find(key);
    if (it != frameCache_.end() && it->second.first == epoch_) {
        id = it->second.second.id;
        location = it->second.second.location;
        return {};
    }
    std::vector<Frame> frames;
    if (Error e = target_.frames(thread, frame, 1, frames)) return Result::from(e);
    // The depth lies beyond the end of the stack, or the reply was empty; nothing is cached in
    // that case.
    if (frames.size() != 1) return Result::fail("no frame " + std::to_string(frame));
    frameCache_[key] = {epoch_, frames[0]};
    id = frames[0].id;
    location = frames[0].location;
    return {};
}

Result Debugger::locals(std::uint64_t thread, int frame, std::vector<Local>& out, Value& thisObject) {
    std::uint64_t id = 0;
    Location at;
    if (Result r = frameId(thread, frame, id, at)) return r;
    out.clear();
    // Identifier 0 is how a static method is reported: it has no receiver and the debuggee is not
    // asked for one.
    thisObject = Value::ofObject(tag::object, 0);
    const Member* m = nullptr;
    if (Result r = methodOf(at.classId, at.methodId, m)) return r;
    if (!m->isStatic()) {
        if (Error e = target_.thisObject(thread, id, thisObject)) return Result::from(e);
    }
    const VariableTable* t = nullptr;
    if (Error e = target_.variableTable(at.classId, at.methodId, t)) {
        if (e.kind == Failure::errorReply && e.code == kAbsentInformation)
            return Result::fail("no local variable information: " + std::string(errorMeaning(e.code)));
        return Result::from(e);
    }
    std::vector<std::pair<std::int32_t, std::uint8_t>> slots;
    std::vector<const LocalVariable*> live;
    for (const LocalVariable& v : t->variables) {
        // A slot can be reused by several variables in different parts of a method, so those not
        // live at the current index must be left out. A variable from index 4 with length 10 is
        // live at 4 to 13. The receiver is left out too, as it is handed back separately.
        if (v.name == "this" || !v.liveAt(static_cast<std::int64_t>(at.index))) continue;
        live.push_back(&v);
        slots.emplace_back(v.slot, tagOfSignature(v.signature));
    }
    std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->slot < b->slot; });
    // The request must follow the sorted order, because values[i] is matched with live[i] below.
    slots.clear();
    for (auto* v : live) slots.emplace_back(v->slot, tagOfSignature(v->signature));
    std::vector<Value> values;
    if (!slots.empty()) {
        if (Error e = target_.frameValues(thread, id, slots, values)) return Result::from(e);
    }
    for (std::size_t i = 0; i < live.size(); ++i) {
        // Arguments take the lowest slots. For a static method with an int and a long, the slots
        // are 0 and 1 and argumentSlots is 3, as a long takes two; a local in slot 3 is then no
        // argument.
        out.push_back({live[i]->name, live[i]->signature, values[i], live[i]->slot < t->argumentSlots});
    }
    return {};
}

// ---- Values ----

bool Debugger::isStructured(const Value& v) const {
    return tag::isObject(v.tag) && v.bits != 0 && v.tag != tag::string;
}

Result Debugger::stringText(const Value& v, std::string& out) { return Result::from(target_.stringValue(v.bits, out)); }

// Meant for messages, so it does not fail: when the debuggee cannot be asked, the name falls back
// to what the tag alone tells. For a primitive the tag itself is a one-letter signature, so the
// int tag reads as "int".
std::string Debugger::typeOf(const Value& v) {
    if (!tag::isObject(v.tag)) return typeName(std::string(1, static_cast<char>(v.tag)));
    if (v.bits == 0) return "null";
    std::uint64_t type = 0;
    std::string name;
    if (target_.objectType(v.bits, type) || className(type, name))
        return v.tag == tag::string ? "java.lang.String" : "java.lang.Object";
    return name;
}

Result Debugger::format(const Evaluated& ev, std::string& out) {
    const Value& v = ev.value;
    // Text made in the debugger, such as a literal or a concatenation, has identifier 0. It must
    // be taken before the null test below, or it would be shown as null.
    if (ev.text) {
        out = quote(*ev.text);
        return {};
    }
    if (!tag::isObject(v.tag)) {
        out = formatPrimitive(v);
        return {};
    }
    if (v.bits == 0) {
        out = "null";
        return {};
    }
    if (v.tag == tag::string) {
        std::string text;
        if (Result r = stringText(v, text)) return r;
        out = quote(text);
        return {};
    }
    std::uint64_t type = 0;
    std::string name;
    if (Error e = target_.objectType(v.bits, type)) {
        // Without the object's type it is still shown by what its tag tells.
        if (e.kind != Failure::errorReply) return Result::from(e);
        out = formatObjectRef(v.tag == tag::array    ? "array"
                              : v.tag == tag::thread ? "java.lang.Thread"
                                                     : "object",
                              v.bits);
        return {};
    }
    if (Result r = className(type, name)) return r;
    if (v.tag == tag::array) {
        std::int32_t length = 0;
        if (Error e = target_.arrayLength(v.bits, length)) return Result::from(e);
        // The last pair of brackets is cut off so that the length can go into the first pair. For
        // "int[][]" the element is "int[]", the base "int" and the rest "[]".
        std::string element = name.substr(0, name.size() - 2);
        // int[][] of 3 reads as int[3][]
        std::size_t bracket = element.find('[');
        std::string base = bracket == std::string::npos ? element : element.substr(0, bracket);
        std::string rest = bracket == std::string::npos ? "" : element.substr(bracket);
        out = formatObjectRef(base + "[" + std::to_string(length) + "]" + rest, v.bits);
        return {};
    }
    out = formatObjectRef(name, v.bits);
    return {};
}

// Collects the class chain first and then its fields, from the class itself up to the root. The
// order matters: findField() takes the first match, so a field that hides one of a superclass is
// found before it. Static fields are included, and callers filter them out.
Result Debugger::allFields(std::uint64_t type, std::vector<std::pair<std::uint64_t, Member>>& out) {
    out.clear();
    std::vector<std::uint64_t> chain;
    for (std::uint64_t t = type; t != 0;) {
        chain.push_back(t);
        std::uint64_t super = 0;
        Error e = target_.superclass(t, super);
        // The type itself is already in the chain, so its own fields are still listed.
        if (e.kind == Failure::errorReply) break;  // an interface or array has no class chain to walk
        if (e) return Result::from(e);
        t = super;
    }
    for (std::uint64_t t : chain) {
        const std::vector<Member>* fields = nullptr;
        if (Error e = target_.fields(t, fields)) return Result::from(e);
        for (const Member& f : *fields) out.emplace_back(t, f);
    }
    return {};
}

// Counts what children() would list without bounds: the elements of an array or the instance
// fields of an object. Both must use the same filter, or a view that pages through children would
// ask for the wrong range.
Result Debugger::childCount(const Value& v, std::int32_t& count) {
    count = 0;
    if (!isStructured(v)) return {};
    if (v.tag == tag::array) return Result::from(target_.arrayLength(v.bits, count));
    std::uint64_t type = 0;
    if (Error e = target_.objectType(v.bits, type)) return Result::from(e);
    std::vector<std::pair<std::uint64_t, Member>> fields;
    if (Result r = allFields(type, fields)) return r;
    for (auto& [owner, f] : fields) {
        if (!f.isStatic()) ++count;
    }
    return {};
}

Result Debugger::children(const Value& v, std::int32_t start, std::int32_t count, std::vector<Child>& out) {
    out.clear();
    if (!isStructured(v)) return {};
    if (v.tag == tag::array) {
        std::int32_t length = 0;
        if (Error e = target_.arrayLength(v.bits, length)) return Result::from(e);
        if (start < 0) start = 0;
        // A negative count means up to the end. With length 10, start 8 and count 5 the range
        // would reach 13, so count becomes 2. A start past the end gives 0 and an empty list.
        if (count < 0 || start + count > length) count = std::max(0, length - start);
        if (count == 0) return {};
        std::vector<Value> values;
        if (Error e = target_.arrayValues(v.bits, start, count, values)) return Result::from(e);
        std::uint64_t type = 0;
        std::string sig;
        if (Error e = target_.objectType(v.bits, type)) return Result::from(e);
        if (Error e = target_.signature(type, sig)) return Result::from(e);
        // The element type is the array's signature without its first bracket: "[[I" holds
        // elements of "[I". The name in brackets carries the real index, and setChild() reads it
        // back from there.
        for (std::int32_t i = 0; i < count; ++i)
            out.push_back({"[" + std::to_string(start + i) + "]", sig.substr(1), values[static_cast<std::size_t>(i)]});
        return {};
    }
    std::uint64_t type = 0;
    if (Error e = target_.objectType(v.bits, type)) return Result::from(e);
    std::vector<std::pair<std::uint64_t, Member>> fields;
    if (Result r = allFields(type, fields)) return r;
    std::vector<std::uint64_t> ids;
    // These pointers go into the local list of fields, which must not change from here on. The
    // lists shown, ids and values run in parallel.
    std::vector<const Member*> shown;
    for (auto& [owner, f] : fields) {
        if (f.isStatic()) continue;
        ids.push_back(f.id);
        shown.push_back(&f);
    }
    std::vector<Value> values;
    if (!ids.empty()) {
        if (Error e = target_.objectValues(v.bits, ids, values)) return Result::from(e);
    }
    // For objects the range is applied after the values are read, as the fields come in one
    // request anyway.
    std::int32_t end = count < 0 ? static_cast<std::int32_t>(shown.size())
                                 : std::min<std::int32_t>(static_cast<std::int32_t>(shown.size()), start + count);
    for (std::int32_t i = std::max(0, start); i < end; ++i) {
        auto k = static_cast<std::size_t>(i);
        out.push_back({shown[k]->name, shown[k]->signature, values[k]});
    }
    return {};
}

std::string Debugger::thrownText(const Value& exception) {
    std::string out;
    if (format(exception, out)) return "an exception";
    // The message is read from its field, not asked for by a call: showing
    // an exception runs no code of the debuggee.
    std::uint64_t type = 0;
    std::vector<std::pair<std::uint64_t, Member>> fields;
    if (target_.objectType(exception.bits, type) || allFields(type, fields)) return out;
    for (auto& [owner, f] : fields) {
        // The name and the type must both match, so another field that happens to have this name
        // is not taken for the message. The search ends at the first match.
        if (f.name != "detailMessage" || f.signature != "Ljava/lang/String;" || f.isStatic()) continue;
        std::vector<Value> values;
        std::string message;
        // An exception without a message has null in this field and is shown by its class and
        // identifier alone. A failure to read it has the same result.
        if (!target_.objectValues(exception.bits, {f.id}, values) && values.at(0).bits != 0 &&
            !stringText(values[0], message))
            out += ": " + message;
        break;
    }
    return out;
}

// ---- Evaluation ----

struct Debugger::Context {
    // One Context serves one evaluation in one frame. It keeps the frame's depth and not its
    // identifier, because a method called within the expression lets the thread run and makes
    // identifiers stale.
    Debugger& d;
    std::uint64_t thread;
    int frame;

    // What an expression names: a value (perhaps one that can be stored
    // to), a class, or the start of a package name.
    struct Denoted {
        enum class Kind { value, type, package } kind = Kind::value;
        Evaluated v;
        std::uint64_t type = 0;  // a class, for type
        std::string name;        // a type's or package's name
        // Says where a value came from, so that store() can write back to it. A local uses slot, a
        // field uses object and field, a static field uses owner and field, and an element uses
        // object and index; signature goes with all four. Results of calls and operators keep
        // none.
        enum class Store { none, local, field, staticField, element } store = Store::none;
        std::int32_t slot = 0;
        std::uint64_t object = 0, field = 0, owner = 0;
        std::int32_t index = 0;
        std::string signature;  // of the variable, field or element
    };

    Result frameInfo(std::uint64_t& id, Location& at) { return d.frameId(thread, frame, id, at); }

    // For places where a value is needed. eval() alone may also give a class or a part of a
    // package name, which is right on the left of a dot but not as an operand or argument.
    Result value(const Expr& e, Evaluated& out) {
        Denoted n;
        if (Result r = eval(e, n)) return r;
        return asValue(e, n, out);
    }

    Result asValue(const Expr& e, const Denoted& n, Evaluated& out) {
        if (n.kind == Denoted::Kind::type) return Result::fail(n.name + " is a class, not a value");
        if (n.kind == Denoted::Kind::package)
            return Result::fail("no local variable, field or class named '" + n.name + "'" +
                                (e.kind == Expr::Kind::name ? "" : ""));
        out = n.v;
        return {};
    }

    // A static method gives identifier 0 and success, so callers must look at the identifier
    // before they use the receiver.
    Result thisValue(Value& out) {
        std::uint64_t id = 0;
        Location at;
        if (Result r = frameInfo(id, at)) return r;
        const Member* m = nullptr;
        if (Result r = d.methodOf(at.classId, at.methodId, m)) return r;
        out = Value::ofObject(tag::object, 0);
        if (m->isStatic()) return {};
        return Result::from(d.target_.thisObject(thread, id, out));
    }

    // A missing field is reported by found and not as an error, since callers often have something
    // else to try. With wantStatic, instance fields are passed over; without it both sorts match.
    // The owner is handed back because a static field is read from the class that declares it.
    Result findField(std::uint64_t type, const std::string& name, bool wantStatic, std::uint64_t& owner, Member& out,
                     bool& found) {
        std::vector<std::pair<std::uint64_t, Member>> fields;
        if (Result r = d.allFields(type, fields)) return r;
        found = false;
        for (auto& [o, f] : fields) {
            if (f.name == name && (!wantStatic || f.isStatic())) {
                owner = o;
                out = f;
                found = true;
                return {};
            }
        }
        return {};
    }

    // Reads the field and also records its place in out, which is what makes the result
    // assignable. For a static field the object is not needed and may be 0.
    Result readField(std::uint64_t object, std::uint64_t owner, const Member& f, Denoted& out) {
        std::vector<Value> values;
        if (f.isStatic()) {
            if (Error e = d.target_.staticValues(owner, {f.id}, values)) return Result::from(e);
            out.store = Denoted::Store::staticField;
        } else {
            if (Error e = d.target_.objectValues(object, {f.id}, values)) return Result::from(e);
            out.store = Denoted::Store::field;
        }
        out.kind = Denoted::Kind::value;
        out.v = Evaluated{values.at(0), {}};
        out.object = object;
        out.owner = owner;
        out.field = f.id;
        out.signature = f.signature;
        return {};
    }

    // Finds loaded classes and loads none. When nothing fits, found is false and the result is
    // still a success, as the name may be part of a package.
    Result findType(const std::string& name, Denoted& out, bool& found) {
        found = false;
        std::vector<ClassRef> classes;
        if (Result r = d.findClasses(name, classes)) return r;
        if (classes.empty() && name.find('.') == std::string::npos) {
            // A simple name: the current class's package first, then java.lang, then any loaded class.
            std::uint64_t id = 0;
            Location at;
            std::string current;
            if (!frameInfo(id, at)) d.className(at.classId, current);
            // Keeps the package with its dot: "a.b.Foo" gives "a.b.", so "Bar" is tried as
            // "a.b.Bar". A class without a package gives an empty string, and so does a frame that
            // cannot be read.
            std::string package =
                current.substr(0, current.rfind('.') == std::string::npos ? 0 : current.rfind('.') + 1);
            for (const std::string& candidate : {package + name, std::string("java.lang.") + name}) {
                if (Result r = d.findClasses(candidate, classes)) return r;
                if (!classes.empty()) break;
            }
            if (classes.empty()) {
                std::vector<ClassRef> all;
                if (Error e = d.target_.allClasses(all)) return Result::from(e);
                for (ClassRef& c : all) {
                    std::string n = typeName(c.signature);
                    // The leading dot or dollar sign keeps "Bar" from matching "a.FooBar". With
                    // several matches the first in the debuggee's list is taken.
                    if (n.ends_with("." + name) || n.ends_with("$" + name)) {
                        classes.push_back(c);
                        break;
                    }
                }
            }
        }
        if (classes.empty()) return {};
        found = true;
        out.kind = Denoted::Kind::type;
        out.type = classes.front().id;
        out.name = typeName(classes.front().signature);
        return {};
    }

    // Resolves a bare name in this order: a live local variable, a field of the receiver, a static
    // field of the method's class, a loaded class, and at last the start of a package name. The
    // first that fits wins, so a local hides a field as it does in Java.
    Result name(const Expr& e, Denoted& out) {
        std::uint64_t id = 0;
        Location at;
        if (Result r = frameInfo(id, at)) return r;
        const VariableTable* t = nullptr;
        Error ve = d.target_.variableTable(at.classId, at.methodId, t);
        // A method without a variable table answers with an error reply. That ends just the search
        // for locals; fields and classes can still be found.
        if (ve.kind != Failure::none && ve.kind != Failure::errorReply) return Result::from(ve);
        if (!ve) {
            for (const LocalVariable& v : t->variables) {
                if (v.name != e.text || v.name == "this" || !v.liveAt(static_cast<std::int64_t>(at.index))) continue;
                std::vector<Value> values;
                if (Error ge = d.target_.frameValues(thread, id, {{v.slot, tagOfSignature(v.signature)}}, values))
                    return Result::from(ge);
                out.kind = Denoted::Kind::value;
                out.v = Evaluated{values.at(0), {}};
                out.store = Denoted::Store::local;
                out.slot = v.slot;
                out.signature = v.signature;
                return {};
            }
        }
        Value self;
        if (Result r = thisValue(self)) return r;
        // With a receiver the search begins at its actual class, so fields of subclasses are
        // visible too. In a static method it begins at the method's class and takes static fields
        // alone.
        std::uint64_t type = at.classId;
        if (self.bits != 0) {
            if (Error oe = d.target_.objectType(self.bits, type)) return Result::from(oe);
        }
        Member f;
        std::uint64_t owner = 0;
        bool found = false;
        if (Result r = findField(type, e.text, self.bits == 0, owner, f, found)) return r;
        // Needed when the method's class is not in the receiver's superclass chain, as with a
        // default method of an interface: its constants are reached here.
        if (!found && type != at.classId) {
            if (Result r = findField(at.classId, e.text, true, owner, f, found)) return r;
        }
        if (found) return readField(self.bits, owner, f, out);
        if (Result r = findType(e.text, out, found)) return r;
        if (found) return {};
        // Not an error yet, because "java" in "java.lang.Math" looks just like this. Whoever needs
        // a value or a receiver reports the unknown name.
        out.kind = Denoted::Kind::package;
        out.name = e.text;
        if (ve.kind == Failure::errorReply && ve.code == kAbsentInformation)
            out.name += "' (the method has no local variable information: compile with -g)";
        return {};
    }

    // Resolves what stands left of the dot first and goes by its kind. In "java.lang.Math.PI",
    // "java" and then "java.lang" stay package names, "java.lang.Math" is found as a loaded class,
    // and "PI" is read as its static field.
    Result field(const Expr& e, Denoted& out) {
        Denoted base;
        if (Result r = eval(*e.operands[0], base)) return r;
        if (base.kind == Denoted::Kind::package) {
            std::string full = base.name + "." + e.text;
            bool found = false;
            if (Result r = findType(full, out, found)) return r;
            if (!found) {
                out.kind = Denoted::Kind::package;
                out.name = full;
            }
            return {};
        }
        if (base.kind == Denoted::Kind::type) {
            Member f;
            std::uint64_t owner = 0;
            bool found = false;
            if (Result r = findField(base.type, e.text, true, owner, f, found)) return r;
            if (found) return readField(0, owner, f, out);
            // Nested classes have a dollar sign in their binary name, so Inner of a.Outer is
            // looked up as "a.Outer$Inner". A static field of that name goes first.
            if (Result r = findType(base.name + "$" + e.text, out, found)) return r;
            if (found) return {};
            return Result::fail("no static field " + e.text + " in " + base.name);
        }
        const Value& v = base.v.value;
        if (base.v.text && e.text == "length") return Result::fail("use length() for the length of a string");
        if (!tag::isObject(v.tag))
            return Result::fail(toString(*e.operands[0]) + " is " + d.typeOf(v) + ", not an object");
        if (v.bits == 0) return Result::fail("null pointer: " + toString(*e.operands[0]) + " is null");
        // The length of an array is no field and has a command of its own. No place is recorded
        // for it, as it cannot be assigned.
        if (v.tag == tag::array && e.text == "length") {
            std::int32_t length = 0;
            if (Error ae = d.target_.arrayLength(v.bits, length)) return Result::from(ae);
            out.kind = Denoted::Kind::value;
            out.v = Evaluated{Value::ofInt(length), {}};
            return {};
        }
        std::uint64_t type = 0;
        if (Error oe = d.target_.objectType(v.bits, type)) return Result::from(oe);
        Member f;
        std::uint64_t owner = 0;
        bool found = false;
        // Static fields are accepted through an object as well; readField() then reads them from
        // the class that declares them.
        if (Result r = findField(type, e.text, false, owner, f, found)) return r;
        if (!found) return Result::fail("no field " + e.text + " in " + d.typeOf(v));
        return readField(v.bits, owner, f, out);
    }

    Result index(const Expr& e, Denoted& out) {
        Evaluated array, at;
        if (Result r = value(*e.operands[0], array)) return r;
        if (Result r = value(*e.operands[1], at)) return r;
        if (array.value.tag != tag::array || array.value.bits == 0)
            return Result::fail(toString(*e.operands[0]) + (array.value.bits == 0 && tag::isObject(array.value.tag)
                                                                ? " is null"
                                                                : " is not an array"));
        // The rule is Java's: byte, short and char indexes are widened to int, and a long is
        // refused even when its value would fit.
        if (!isIntegral(at.value.tag) || at.value.tag == tag::long_)
            return Result::fail("an array index must be an int");
        std::int64_t i = integral(at.value);
        std::int32_t length = 0;
        if (Error ae = d.target_.arrayLength(array.value.bits, length)) return Result::from(ae);
        // Checked here so that the user gets the index and the length in the message, before the
        // element is asked for.
        if (i < 0 || i >= length)
            return Result::fail("index " + std::to_string(i) + " is outside the array (length " +
                                std::to_string(length) + ")");
        std::vector<Value> values;
        if (Error ge = d.target_.arrayValues(array.value.bits, static_cast<std::int32_t>(i), 1, values))
            return Result::from(ge);
        std::uint64_t type = 0;
        std::string sig;
        if (Error oe = d.target_.objectType(array.value.bits, type)) return Result::from(oe);
        if (Error se = d.target_.signature(type, sig)) return Result::from(se);
        out.kind = Denoted::Kind::value;
        out.v = Evaluated{values.at(0), {}};
        out.store = Denoted::Store::element;
        out.object = array.value.bits;
        out.index = static_cast<std::int32_t>(i);
        // The array's signature without its first bracket is the declared element type, which
        // store() needs to convert a new value.
        out.signature = sig.substr(1);
        return {};
    }

    // A value in the form a parameter, field or variable of that signature takes.
    Result convert(const Evaluated& v, const std::string& signature, Value& out) {
        // Works by the target's declared type, in three parts: references, booleans and numbers.
        // It refuses with a message and not with a lost result when a value does not fit, which
        // lets call() go on to the next overload.
        std::uint8_t want = tagOfSignature(signature);
        const Value& x = v.value;
        if (tag::isObject(want)) {
            if (v.text) {
                // These types are accepted by name, as the text has no object yet whose class
                // could be asked for.
                if (signature != "Ljava/lang/String;" && signature != "Ljava/lang/Object;" &&
                    signature != "Ljava/lang/CharSequence;")
                    return Result::fail("a string does not fit " + typeName(signature));
                std::uint64_t id = 0;
                // Text from the debugger becomes an object in the debuggee here, at the point
                // where it is needed, so comparing or showing a literal creates none.
                if (Error e = d.target_.createString(*v.text, id)) return Result::from(e);
                out = Value::ofObject(tag::string, id);
                return {};
            }
            if (!tag::isObject(x.tag)) return Result::fail("a " + d.typeOf(x) + " does not fit " + typeName(signature));
            out = x;
            // Null fits any reference type and has no class to ask for, so assignable() is not
            // called for it.
            if (x.bits == 0) return {};
            bool fits = false;
            if (Result r = assignable(x, signature, fits)) return r;
            if (!fits) return Result::fail("a " + d.typeOf(x) + " does not fit " + typeName(signature));
            return {};
        }
        if (v.text || tag::isObject(x.tag))
            return Result::fail("a " + (v.text ? std::string("string") : d.typeOf(x)) + " does not fit " +
                                typeName(signature));
        // A boolean goes to a boolean and to nothing else; there is no conversion between it and
        // the numbers.
        if (want == tag::boolean || x.tag == tag::boolean) {
            if (want != x.tag) return Result::fail("a " + d.typeOf(x) + " does not fit " + typeName(signature));
            out = x;
            return {};
        }
        static constexpr std::uint8_t order[] = {tag::byte,  tag::short_, tag::int_,
                                                 tag::long_, tag::float_, tag::double_};
        auto rank = [](std::uint8_t t) {
            if (t == tag::char_) return 2;  // char widens like int from here on
            for (int i = 0; i < 6; ++i) {
                if (order[i] == t) return i;
            }
            return -1;
        };
        // A value passes when the types are equal or when its rank is below that of the target: a
        // byte (0) fits a long (3), and a long (3) does not fit a short (1). No other type widens
        // to char, since Java has no such conversion.
        bool widening = x.tag == want || (rank(x.tag) < rank(want) && want != tag::char_ &&
                                          !(x.tag == tag::char_ && want == tag::short_));
        if (!widening) {
            // An int that fits is taken as a byte, short, char or long, as a
            // constant would be in source; other narrowing is refused.
            if (isIntegral(x.tag) && isIntegral(want) && x.tag != tag::long_) {
                std::int64_t i = integral(x);
                // For example 65 fits a char and is stored as one, while 300 does not fit a byte
                // and is refused instead of being cut to 44.
                bool fits = (want == tag::byte && i >= -128 && i <= 127) ||
                            (want == tag::short_ && i >= -32768 && i <= 32767) ||
                            (want == tag::char_ && i >= 0 && i <= 65535);
                if (fits) {
                    out = Value{want, static_cast<std::uint64_t>(i) & (want == tag::byte ? 0xff : 0xffff)};
                    if (want == tag::byte) out = Value::ofByte(static_cast<std::int8_t>(i));
                    if (want == tag::short_) out = Value::ofShort(static_cast<std::int16_t>(i));
                    if (want == tag::char_) out = Value::ofChar(static_cast<std::uint16_t>(i));
                    return {};
                }
            }
            return Result::fail("a " + d.typeOf(x) + " value " + formatPrimitive(x) + " does not fit " +
                                typeName(signature));
        }
        switch (want) {
            case tag::double_: out = Value::ofDouble(floating(x)); break;
            case tag::float_: out = Value::ofFloat(static_cast<float>(floating(x))); break;
            case tag::long_: out = Value::ofLong(integral(x)); break;
            case tag::int_: out = Value::ofInt(static_cast<std::int32_t>(integral(x))); break;
            case tag::short_: out = Value::ofShort(static_cast<std::int16_t>(integral(x))); break;
            case tag::char_: out = Value::ofChar(static_cast<std::uint16_t>(integral(x))); break;
            default: out = x;
        }
        return {};
    }

    // Finds out whether an object may be stored as the given type. It answers no only when that is
    // sure from the class chain; in the unclear cases fits stays true and the debuggee decides.
    // The object must not be null, as its class is asked for.
    Result assignable(const Value& x, const std::string& signature, bool& fits) {
        fits = true;
        if (signature == "Ljava/lang/Object;") return {};
        std::uint64_t type = 0;
        if (Error e = d.target_.objectType(x.bits, type)) return Result::from(e);
        std::string sig;
        if (Error e = d.target_.signature(type, sig)) return Result::from(e);
        if (sig == signature) return {};
        if (signature[0] == '[' || sig[0] == '[') {
            // Array covariance is left to the debuggee's checks.
            fits = signature[0] == sig[0];
            return {};
        }
        std::vector<ClassRef> wanted;
        if (Error e = d.target_.classesBySignature(signature, wanted)) return Result::from(e);
        // Interfaces do not appear in the superclass chain walked below, and a type without a
        // loaded class gives nothing to compare with, so neither is judged here.
        if (wanted.empty() || wanted.front().typeTag == static_cast<std::uint8_t>(proto::TypeTag::INTERFACE)) return {};
        for (std::uint64_t t = type; t != 0;) {
            std::string s;
            if (Error e = d.target_.signature(t, s)) return Result::from(e);
            if (s == signature) return {};
            std::uint64_t super = 0;
            if (Error e = d.target_.superclass(t, super)) return Result::from(e);
            t = super;
        }
        fits = false;
        return {};
    }

    // Runs a method of the debuggee in the stopped thread. The steps are receiver, arguments, a
    // search for a fitting method up the class chain, and the call itself. Argument conversion
    // decides whether a method fits, so a failure there moves on to the next candidate and its
    // message is kept in case none fits.
    Result call(const Expr& e, Denoted& out) {
        std::uint64_t object = 0, type = 0;
        bool onType = false;
        std::string receiverText = "this";
        if (e.hasReceiver) {
            Denoted base;
            if (Result r = eval(*e.operands[0], base)) return r;
            receiverText = toString(*e.operands[0]);
            if (base.kind == Denoted::Kind::package)
                return Result::fail("no local variable, field or class named '" + base.name + "'");
            if (base.kind == Denoted::Kind::type) {
                onType = true;
                type = base.type;
            } else {
                const Value& v = base.v.value;
                if (base.v.text) {
                    std::uint64_t id = 0;
                    if (Error ce = d.target_.createString(*base.v.text, id)) return Result::from(ce);
                    // A literal as receiver, as in "abc".length(), needs a real string object, so
                    // one is made before the call.
                    base.v.value = Value::ofObject(tag::string, id);
                } else if (!tag::isObject(v.tag)) {
                    return Result::fail(receiverText + " is " + d.typeOf(v) + ", not an object");
                } else if (v.bits == 0) {
                    return Result::fail("null pointer: " + receiverText + " is null");
                }
                object = base.v.value.bits;
                if (Error oe = d.target_.objectType(object, type)) return Result::from(oe);
            }
        } else {
            Value self;
            if (Result r = thisValue(self)) return r;
            object = self.bits;
            std::uint64_t id = 0;
            Location at;
            if (Result r = frameInfo(id, at)) return r;
            // Without a receiver the method is looked up as it would be inside the current method:
            // on the actual class of this, or, in a static method, on the method's own class and
            // among static methods.
            type = at.classId;
            if (object != 0) {
                if (Error oe = d.target_.objectType(object, type)) return Result::from(oe);
            } else {
                onType = true;
            }
        }
        std::size_t first = e.hasReceiver ? 1 : 0;
        std::vector<Evaluated> args;
        // Arguments are evaluated once, before the search, so a call among them runs a single time
        // however many overloads are tried.
        for (std::size_t i = first; i < e.operands.size(); ++i) {
            Evaluated a;
            if (Result r = value(*e.operands[i], a)) return r;
            args.push_back(std::move(a));
        }
        // The first method of that name and arity up the class chain whose
        // parameters take the arguments.
        std::string lastProblem;
        for (std::uint64_t t = type; t != 0;) {
            const std::vector<Member>* methods = nullptr;
            if (Error me = d.target_.methods(t, methods)) return Result::from(me);
            for (const Member& m : *methods) {
                if (m.name != e.text) continue;
                std::vector<std::string> params = parameterTypes(m.signature);
                if (params.size() != args.size()) continue;
                if (onType && !m.isStatic()) {
                    // Remembered and not returned at once, since a static method of the same name
                    // may still follow.
                    lastProblem = e.text + " is an instance method; call it on an object";
                    continue;
                }
                std::vector<Value> converted;
                Result problem;
                for (std::size_t i = 0; i < args.size() && problem.ok(); ++i) {
                    Value c;
                    problem = convert(args[i], params[i], c);
                    converted.push_back(c);
                }
                // A lost connection ends the search, whereas a value that does not fit just rules
                // out this method.
                if (problem.lost) return problem;
                if (!problem.ok()) {
                    lastProblem = problem.error;
                    continue;
                }
                InvokeResult result;
                // What came before the call is handled after it, as it came.
                d.setAsideEvents();
                Error ie = m.isStatic() ? d.target_.invokeStatic(t, false, thread, m.id, converted, result)
                                        : d.target_.invokeInstance(object, thread, t, m.id, converted, result);
                // The thread ran: frame identifiers handed out before are stale.
                d.invalidate();
                // Looked at before Result::from(), which would call a timeout a lost session. The
                // method is still running and the connection works, so this is a plain failure;
                // takeLateReturns() picks up the thread when the method comes back.
                if (ie.kind == Failure::timeout && d.session_.isOpen()) return Result::fail(ie.message);
                // duringInvoke() sets ended_ when it sees the virtual machine's end during the
                // call. The message then names the method that was running instead of a broken
                // connection.
                if (ie && d.ended_) return {"the debuggee ended while " + receiverText + "." + e.text + "() ran", true};
                if (ie.kind == Failure::errorReply && ie.code == dremproto::errorValue(proto::Error::INVALID_THREAD))
                    return Result::fail(receiverText + "." + e.text +
                                        "() cannot run in this thread (INVALID_THREAD): a method runs only in a "
                                        "thread stopped by a breakpoint, a step or a catch, not in one stopped by a "
                                        "pause; stop it at one of those first");
                if (ie) return Result::from(ie);
                // A method that throws still gives a successful reply; the exception object, when
                // it is not null, is what tells it.
                if (result.exception.bits != 0)
                    return Result::fail(receiverText + "." + e.text + "() threw " + d.thrownText(result.exception));
                out.kind = Denoted::Kind::value;
                out.v = Evaluated{result.value, {}};
                return {};
            }
            std::uint64_t super = 0;
            Error se = d.target_.superclass(t, super);
            // An interface or the like has no superclass to ask for, so the search ends with what
            // has been found out up to here.
            if (se.kind == Failure::errorReply) break;
            if (se) return Result::from(se);
            t = super;
        }
        if (!lastProblem.empty()) return Result::fail(lastProblem);
        return Result::fail("no method " + e.text + " taking " + std::to_string(args.size()) + " argument" +
                            (args.size() == 1 ? "" : "s") + " in " + d.typeOf(Value::ofObject(tag::object, object)));
    }

    // The bare form for concatenation and log messages: strings and chars without quotes, where
    // format() puts strings in quotes. Null and other objects are shown as format() shows them.
    Result text(const Evaluated& v, std::string& out) {
        if (v.text) {
            out = *v.text;
            return {};
        }
        if (v.value.tag == tag::string && v.value.bits != 0) return d.stringText(v.value, out);
        if (!tag::isObject(v.value.tag)) {
            out = formatPrimitive(v.value);
            if (v.value.tag == tag::char_) out = std::string(1, static_cast<char>(v.value.asChar()));
            return {};
        }
        return d.format(v, out);
    }

    // A null reference does not count, even when its tag is that of a string, because there is no
    // text to read from the debuggee.
    static bool isString(const Evaluated& v) { return v.text || (v.value.tag == tag::string && v.value.bits != 0); }

    Result binary(const Expr& e, Denoted& out) {
        const std::string& op = e.text;
        out.kind = Denoted::Kind::value;
        Evaluated a;
        if (Result r = value(*e.operands[0], a)) return r;
        if (op == "&&" || op == "||") {
            if (a.value.tag != tag::boolean) return Result::fail("the left side of " + op + " is not a boolean");
            // Stops early when the left side settles the result. For "&&" the right side of this
            // test is false, so a false left is returned; for "||" a true left is. The right
            // operand is then not evaluated, which matters when it contains a call or guards
            // against null.
            if (a.value.asBoolean() == (op == "||")) {
                out.v = a;
                return {};
            }
            Evaluated b;
            if (Result r = value(*e.operands[1], b)) return r;
            if (b.value.tag != tag::boolean) return Result::fail("the right side of " + op + " is not a boolean");
            out.v = b;
            return {};
        }
        Evaluated b;
        if (Result r = value(*e.operands[1], b)) return r;
        // One string operand is enough: the other is turned into text. As a chain groups from the
        // left, 1 + 2 + "a" adds the numbers first and gives "3a".
        if (op == "+" && (isString(a) || isString(b))) {
            std::string x, y;
            if (Result r = text(a, x)) return r;
            if (Result r = text(b, y)) return r;
            // The result exists in the debugger alone, with identifier 0. convert() or call()
            // makes a string object of it when it is passed on.
            out.v = Evaluated{Value{tag::string, 0}, x + y};
            return {};
        }
        if (op == "==" || op == "!=") {
            bool equal = false;
            // Two strings are compared by their contents and not by identity as in Java, so a
            // condition such as name == "x" does what a user expects of it.
            if (isString(a) && isString(b)) {
                std::string x, y;
                if (Result r = text(a, x)) return r;
                if (Result r = text(b, y)) return r;
                equal = x == y;
            } else if (tag::isObject(a.value.tag) || tag::isObject(b.value.tag) || a.text || b.text) {
                if (!(tag::isObject(a.value.tag) && tag::isObject(b.value.tag)))
                    return Result::fail("cannot compare " + d.typeOf(a.value) + " with " + d.typeOf(b.value));
                equal = a.value.bits == b.value.bits;
            } else if (a.value.tag == tag::boolean || b.value.tag == tag::boolean) {
                if (a.value.tag != b.value.tag) return Result::fail("cannot compare a boolean with a number");
                equal = a.value.asBoolean() == b.value.asBoolean();
            } else {
                std::uint8_t t = promote(a.value.tag, b.value.tag);
                equal = (t == tag::float_ || t == tag::double_) ? floating(a.value) == floating(b.value)
                                                                : integral(a.value) == integral(b.value);
            }
            // Turns the result round for "!=": equal operands give true == false there, which is
            // false.
            out.v = Evaluated{Value::ofBoolean(equal == (op == "==")), {}};
            return {};
        }
        if (!isNumeric(a.value.tag) || !isNumeric(b.value.tag) || a.text || b.text)
            return Result::fail("operator " + op + " needs numbers, not " + d.typeOf(a.value) + " and " +
                                d.typeOf(b.value));
        std::uint8_t t = promote(a.value.tag, b.value.tag);
        bool real = t == tag::float_ || t == tag::double_;
        double x = floating(a.value), y = floating(b.value);
        std::int64_t i = integral(a.value), j = integral(b.value);
        if (t == tag::float_) {
            // Operands of a float operation are rounded to float before it, and make() rounds the
            // result again, so an int such as 16777217 counts as 16777216.
            x = static_cast<float>(x);
            y = static_cast<float>(y);
        }
        if (op == "<" || op == "<=" || op == ">" || op == ">=") {
            bool less = real ? x < y : i < j, equal = real ? x == y : i == j;
            bool r = op == "<" ? less : op == "<=" ? less || equal : op == ">" ? !less && !equal : !less;
            out.v = Evaluated{Value::ofBoolean(r), {}};
            return {};
        }
        if (!real && (op == "/" || op == "%") && j == 0) return Result::fail("division by zero");
        // Sums and products are formed in unsigned arithmetic, where overflow is defined, and cut
        // to the width of the type afterwards. For ints, 2147483647 + 1 gives 2147483648, whose
        // low 32 bits read as -2147483648.
        auto wrap = [t](std::uint64_t v) {
            return t == tag::int_ ? static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)))
                                  : static_cast<std::int64_t>(v);
        };
        std::uint64_t ui = static_cast<std::uint64_t>(i), uj = static_cast<std::uint64_t>(j);
        std::int64_t ri = 0;
        double rd = 0;
        if (op == "+") {
            ri = wrap(ui + uj);
            rd = x + y;
        } else if (op == "-") {
            ri = wrap(ui - uj);
            rd = x - y;
        } else if (op == "*") {
            ri = wrap(ui * uj);
            rd = x * y;
        } else if (op == "/") {
            // The one overflow of division wraps, as Java's does.
            bool minOverMinusOne = j == -1 && (t == tag::int_ ? i == std::numeric_limits<std::int32_t>::min()
                                                              : i == std::numeric_limits<std::int64_t>::min());
            ri = minOverMinusOne ? i : wrap(static_cast<std::uint64_t>(i / j));
            rd = x / y;
        } else {
            // The remainder by -1 is 0 for integers. Answering that directly avoids dividing the
            // smallest long by -1, which overflows in C++. Otherwise the sign follows the left
            // operand, as in Java: -7 % 3 gives -1.
            ri = j == -1 ? 0 : i % j;
            rd = std::fmod(x, y);
        }
        out.v = Evaluated{make(t, ri, rd), {}};
        return {};
    }

    Result unary(const Expr& e, Denoted& out) {
        Evaluated a;
        if (Result r = value(*e.operands[0], a)) return r;
        out.kind = Denoted::Kind::value;
        if (e.text == "!") {
            if (a.value.tag != tag::boolean) return Result::fail("operator ! needs a boolean");
            out.v = Evaluated{Value::ofBoolean(!a.value.asBoolean()), {}};
            return {};
        }
        if (!isNumeric(a.value.tag) || a.text) return Result::fail("operator " + e.text + " needs a number");
        // Promotion with int means that a negated byte or char is an int, as in Java.
        std::uint8_t t = promote(a.value.tag, tag::int_);
        std::int64_t i = integral(a.value);
        double x = floating(a.value);
        // Negation goes through unsigned arithmetic, so the smallest value gives itself again: for
        // an int, 0 - (-2147483648) is 2147483648, which make() wraps back.
        out.v = e.text == "-" ? Evaluated{make(t, static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(i)), -x), {}}
                              : Evaluated{make(t, i, x), {}};
        return {};
    }

    Result eval(const Expr& e, Denoted& out) {
        // Clearing first means that no place to store to is left over from an earlier use of the
        // same object.
        out = Denoted{};
        switch (e.kind) {
            case Expr::Kind::literal:
                out.v.value = e.value;
                // A string literal keeps its text on this side and gets no object until one is
                // needed.
                if (e.value.tag == tag::string) out.v.text = e.text;
                return {};
            case Expr::Kind::this_: {
                if (Result r = thisValue(out.v.value)) return r;
                if (out.v.value.bits == 0) return Result::fail("there is no 'this' in a static method");
                return {};
            }
            case Expr::Kind::name: return name(e, out);
            case Expr::Kind::field: return field(e, out);
            case Expr::Kind::index: return index(e, out);
            case Expr::Kind::call: return call(e, out);
            case Expr::Kind::unary: return unary(e, out);
            case Expr::Kind::binary: return binary(e, out);
        }
        return Result::fail("unknown expression");
    }

    // Writes a converted value to the place recorded in target and hands back what was written.
    // Conversion comes first, so a value that does not fit changes nothing.
    Result store(const Denoted& target, const Evaluated& v, Evaluated& stored) {
        Value converted;
        if (Result r = convert(v, target.signature, converted)) return r;
        Error e;
        switch (target.store) {
            case Denoted::Store::none: return Result::fail("only a variable, a field or an array element can be set");
            case Denoted::Store::local: {
                std::uint64_t id = 0;
                Location at;
                // The frame is asked for again because evaluating the new value may have called a
                // method, after which an identifier from before is stale.
                if (Result r = frameInfo(id, at)) return r;
                // The slot is written with the tag of its declared type. A string put into an
                // Object variable therefore goes with the object tag and not with the string tag.
                Value tagged = tag::isObject(converted.tag)
                                   ? Value::ofObject(tagOfSignature(target.signature), converted.bits)
                                   : converted;
                e = d.target_.setFrameValue(thread, id, target.slot, tagged);
                break;
            }
            case Denoted::Store::field:
                // Field and element values travel without a tag, in the width of the declared
                // type, so the value is given that type's tag before it is written.
                e = d.target_.setObjectValue(target.object, target.field,
                                             retag(converted, tagOfSignature(target.signature)));
                break;
            case Denoted::Store::staticField:
                e = d.target_.setStaticValue(target.owner, target.field,
                                             retag(converted, tagOfSignature(target.signature)));
                break;
            case Denoted::Store::element:
                e = d.target_.setArrayValue(target.object, target.index,
                                            retag(converted, tagOfSignature(target.signature)));
                break;
        }
        if (e) return Result::from(e);
        // The converted form is handed back, so the user sees what the variable holds now: 65
        // assigned to a char comes back as a char.
        stored = Evaluated{converted, {}};
        return {};
    }
};

Result Debugger::evaluate(std::uint64_t thread, int frame, std::string_view text, Evaluated& out) {
    ParseError pe;
    std::unique_ptr<Expr> e = parseExpression(text, pe);
    if (!e) return Result::fail("bad expression: " + explain(text, pe));
    return evaluate(thread, frame, *e, out);
}

Result Debugger::evaluate(std::uint64_t thread, int frame, const Expr& expr, Evaluated& out) {
    if (ended_) return Result::fail("the debuggee has ended");
    // A new Context for each evaluation is enough, as it has no state beyond the thread and the
    // frame; cached frames live in the Debugger.
    Context c{*this, thread, frame};
    return c.value(expr, out);
}

Result Debugger::assign(std::uint64_t thread, int frame, std::string_view text, Evaluated& stored) {
    Assignment a;
    ParseError pe;
    if (!parseAssignment(text, a, pe)) return Result::fail("bad assignment: " + explain(text, pe));
    Context c{*this, thread, frame};
    Context::Denoted target;
    // The target is evaluated before the value, as Java does it. In a[i] = f() the index is
    // therefore fixed before f() runs.
    if (Result r = c.eval(*a.target, target)) return r;
    if (target.kind != Context::Denoted::Kind::value)
        return Result::fail("no local variable or field named '" + target.name + "'");
    Evaluated v;
    if (Result r = c.value(*a.value, v)) return r;
    return c.store(target, v, stored);
}

// Changes a field or an element that children() has listed. It builds the same description of a
// place that evaluating an expression would give, so that store() does the conversion and the
// writing in both cases.
Result Debugger::setChild(std::uint64_t thread, int frame, const Value& parent, const std::string& childName,
                          std::string_view valueText, Evaluated& stored) {
    Context c{*this, thread, frame};
    Context::Denoted target;
    if (!isStructured(parent)) return Result::fail("the value has no fields or elements");
    if (parent.tag == tag::array) {
        std::int32_t index = -1;
        // Reads "[7]" as 7, the form that children() gives to elements. A name without brackets
        // leaves -1, which the range check below refuses.
        if (childName.size() > 2 && childName.front() == '[' && childName.back() == ']')
            index = std::atoi(childName.substr(1, childName.size() - 2).c_str());
        std::int32_t length = 0;
        if (Error e = target_.arrayLength(parent.bits, length)) return Result::from(e);
        if (index < 0 || index >= length) return Result::fail("no element " + childName);
        std::uint64_t type = 0;
        std::string sig;
        if (Error e = target_.objectType(parent.bits, type)) return Result::from(e);
        if (Error e = target_.signature(type, sig)) return Result::from(e);
        target.store = Context::Denoted::Store::element;
        target.object = parent.bits;
        target.index = index;
        target.signature = sig.substr(1);
    } else {
        std::uint64_t type = 0;
        if (Error e = target_.objectType(parent.bits, type)) return Result::from(e);
        Member f;
        std::uint64_t owner = 0;
        bool found = false;
        if (Result r = c.findField(type, childName, false, owner, f, found)) return r;
        if (!found) return Result::fail("no field " + childName);
        target.store = f.isStatic() ? Context::Denoted::Store::staticField : Context::Denoted::Store::field;
        target.object = parent.bits;
        target.owner = owner;
        target.field = f.id;
        target.signature = f.signature;
    }
    // The value is an expression of its own, evaluated in the given frame, so it can use local
    // variables there.
    Evaluated v;
    if (Result r = evaluate(thread, frame, valueText, v)) return r;
    return c.store(target, v, stored);
}

// ---- Types ----

Result Debugger::classes(const std::string& pattern, std::vector<std::string>& out) {
    std::vector<ClassRef> all;
    if (Error e = target_.allClasses(all)) return Result::from(e);
    out.clear();
    for (const ClassRef& c : all) {
        std::string name = typeName(c.signature);
        if (pattern.empty() || matchesPattern(pattern, name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return {};
}

namespace {

// When several class loaders have loaded the name, the first class found stands for it. No match
// is an error here, unlike in findClasses().
Result oneClass(Debugger& d, const std::string& name, ClassRef& out) {
    std::vector<ClassRef> found;
    if (Result r = d.findClasses(name, found)) return r;
    if (found.empty()) return Result::fail("no loaded class " + name);
    out = found.front();
    return {};
}

// Turns a signature into readable parameters: m with "(I[J)V" gives "m(int, long[])".
std::string methodText(const Member& m) {
    std::string s = m.name + "(";
    std::vector<std::string> params = parameterTypes(m.signature);
    for (std::size_t i = 0; i < params.size(); ++i) s += (i ? ", " : "") + typeName(params[i]);
    return s + ")";
}

}  // namespace

Result Debugger::methodsOf(const std::string& className, std::vector<std::string>& out) {
    ClassRef c;
    if (Result r = oneClass(*this, className, c)) return r;
    const std::vector<Member>* methods = nullptr;
    if (Error e = target_.methods(c.id, methods)) return Result::from(e);
    out.clear();
    for (const Member& m : *methods) {
        // What follows the closing parenthesis is the return type: "(I)V" leaves "V", shown as
        // "void".
        std::string ret = typeName(m.signature.substr(m.signature.find(')') + 1));
        out.push_back(std::string(m.isStatic() ? "static " : "") + ret + " " + methodText(m));
    }
    return {};
}

Result Debugger::fieldsOf(const std::string& className, std::vector<std::string>& out) {
    ClassRef c;
    if (Result r = oneClass(*this, className, c)) return r;
    const std::vector<Member>* fields = nullptr;
    if (Error e = target_.fields(c.id, fields)) return Result::from(e);
    out.clear();
    for (const Member& f : *fields)
        out.push_back(std::string(f.isStatic() ? "static " : "") + typeName(f.signature) + " " + f.name);
    return {};
}

// ---- Running ----

Result Debugger::resume() {
    // Frames are given up before anything runs, so that no later question uses an identifier from
    // this stop.
    invalidate();
    running_ = true;
    // Running means every thread runs: the suspensions the user added to a
    // stop go too, or threads left behind (and the ones the virtual machine
    // starts meanwhile, as for its end) would wait for ever.
    for (auto& [thread, n] : threadSuspends_) {
        for (; n > 0; --n) {
            if (Error e = target_.resume(thread)) {
                if (e.kind != Failure::errorReply) return Result::from(e);
                // A thread that has ended has nothing left to resume. Setting the count to 0 keeps
                // it right even if a later step fails.
                n = 0;  // a thread that ended meanwhile
                break;
            }
        }
    }
    threadSuspends_.clear();
    // Suspensions are counted in the debuggee and each needs its own resume. After a stop and two
    // further calls of suspend(), the loop resumes twice and the last line once more for the stop
    // itself. The counter goes down as replies come in, so after a failure it still tells what is
    // left.
    for (; extraSuspends_ > 0; --extraSuspends_) {
        if (Error e = target_.resumeAll()) return Result::from(e);
    }
    return Result::from(target_.resumeAll());
}

Result Debugger::resumeThread(std::uint64_t thread) {
    invalidate();
    running_ = true;
    // One of the user's own suspensions of this thread is taken back if there is one, so that a
    // later resume() does not undo it a second time.
    if (auto it = threadSuspends_.find(thread); it != threadSuspends_.end() && it->second > 0) --it->second;
    return Result::from(target_.resume(thread));
}

Result Debugger::suspend() {
    Error e = target_.suspendAll();
    // A suspension of a running debuggee is the stop itself, and resume() undoes that one without
    // a count. A suspension on top of an existing stop is extra and must be counted.
    if (!e && !running_) ++extraSuspends_;
    running_ = false;
    return Result::from(e);
}

void Debugger::takeLateReturns() {
    for (std::uint64_t thread : target_.lateReturns()) {
        // The thread is suspended again as it was before the call; if the
        // user let the debuggee go on meanwhile, it goes on too.
        if (running_) target_.resume(thread);
        invalidate();
        notify({Notice::Kind::returned, 0, thread, running_ ? "runs on" : "is suspended again"});
    }
}

Result Debugger::suspendThread(std::uint64_t thread) {
    Error e = target_.suspend(thread);
    // Counted per thread, because resume() has to undo exactly these besides the common
    // suspension.
    if (!e) ++threadSuspends_[thread];
    return Result::from(e);
}

// An event still under way from the old request no longer matches step_ and so cannot end a later
// step.
void Debugger::clearStep() {
    if (step_.first != 0) target_.clearRequest(EventKind::SINGLE_STEP, step_.first);
    step_ = {0, 0};
}

// Asks for one step event and lets the debuggee run; the stop comes later through handle(), which
// knows the event by the request identifier in step_. An unfinished step is dropped first, so
// there is one step request at a time.
Result Debugger::step(std::uint64_t thread, proto::StepDepth depth, proto::StepSize size) {
    clearStep();
    std::vector<Modifier> modifiers = {Modifier::step(thread, size, depth)};
    for (const char* pattern : kStepExcludes) modifiers.push_back(Modifier::classExclude(pattern));
    // The count comes last because the debuggee applies the filters in order: steps inside the
    // excluded classes must not use up the one event.
    modifiers.push_back(Modifier::countOf(1));
    std::int32_t id = 0;
    if (Error e = target_.setRequest(EventKind::SINGLE_STEP, SuspendPolicy::ALL, modifiers, id)) return Result::from(e);
    step_ = {id, thread};
    return resume();
}

// Compares the hit count, already raised for this hit, with a condition such as ">= 3" or "%5". A
// bare number means equality. A condition that cannot be read gives true together with an error,
// so the debuggee stops and the user learns of it.
bool Debugger::checkHit(Breakpoint& b, std::string& error) {
    std::string h = b.settings.hitCondition;
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    if (h.empty()) return true;
    std::string op = "==";
    // The operators of two characters come first; otherwise ">=5" would be read as ">" followed by
    // "=5", which is no number.
    for (const char* candidate : {">=", "<=", "==", ">", "<", "%"}) {
        if (h.starts_with(candidate)) {
            op = candidate;
            h = h.substr(op.size());
            break;
        }
    }
    char* end = nullptr;
    long n = std::strtol(h.c_str(), &end, 10);
    if (h.empty() || *end != '\0' || n < 0) {
        error = "bad hit condition '" + b.settings.hitCondition + "'";
        return true;
    }
    int k = b.hits;
    if (op == "==") return k == n;
    if (op == ">=") return k >= n;
    if (op == ">") return k > n;
    if (op == "<=") return k <= n;
    if (op == "<") return k < n;
    // "%3" is true at hits 3, 6, 9 and so on. The test for 0 comes first, because a remainder by 0
    // is undefined.
    return n != 0 && k % n == 0;
}

// Decides whether a hit of this breakpoint is a stop. The hit count is tested first, then the
// condition, then the log message. A problem with either of the first two stops the debuggee and
// explains itself in detail, so that a wrong condition does not look like code that was not
// reached.
bool Debugger::shouldStop(Breakpoint& b, const dremwire::Event& e, std::string& detail) {
    // Counted before the condition is tested, so a hit condition counts how often the place was
    // reached and not how often the condition held.
    ++b.hits;
    std::string problem;
    if (!checkHit(b, problem)) return false;
    if (!problem.empty()) {
        detail = problem;
        return true;
    }
    if (!b.settings.condition.empty()) {
        Evaluated v;
        Result r = evaluate(e.thread, 0, b.settings.condition, v);
        if (!r.ok()) {
            detail = "the condition could not be evaluated: " + r.error;
            return true;
        }
        if (v.value.tag != tag::boolean) {
            detail = "the condition is not a boolean";
            return true;
        }
        if (!v.value.asBoolean()) return false;
    }
    if (!b.settings.logMessage.empty()) {
        // "{expr}" parts are evaluated; "{{" and "}}" stand for braces.
        std::string out, &m = b.settings.logMessage;
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (m.compare(i, 2, "{{") == 0 || m.compare(i, 2, "}}") == 0) {
                // One brace is written and both are passed over, the second by the loop's own
                // step. With x being 5, "{{x}} = {x}" gives "{x} = 5".
                out += m[i++];
            } else if (m[i] == '{') {
                std::size_t close = m.find('}', i);
                if (close == std::string::npos) {
                    // An opening brace without its closing one is copied as it stands, with the
                    // rest of the message.
                    out += m.substr(i);
                    break;
                }
                Evaluated v;
                std::string text;
                Result r = evaluate(e.thread, 0, m.substr(i + 1, close - i - 1), v);
                if (r.ok()) {
                    Context c{*this, e.thread, 0};
                    r = c.text(v, text);
                }
                // A part that cannot be evaluated shows its error between angle brackets, and the
                // other parts are still written.
                out += r.ok() ? text : "<" + r.error + ">";
                i = close;
            } else {
                out += m[i];
            }
        }
        notify({Notice::Kind::log, b.id, e.thread, out});
        // A breakpoint with a message reports and lets the debuggee go on, so it does not end a
        // wait() by itself.
        return false;
    }
    return true;
}

void Debugger::prepared(const dremwire::Event& e) {
    for (auto& [id, b] : breakpoints_) {
        // A breakpoint without a prepare request has 0 here and does not match. One that is
        // resolved already is left alone, so its requests are not set twice.
        if (b.prepareRequest != e.requestId || b.resolved) continue;
        // The event describes the class fully, so no lookup is needed. The thread preparing it is
        // still suspended here, and the callers resume it after this method returns.
        std::vector<ClassRef> classes = {{e.refTypeTag, e.typeId, e.signature, e.status}};
        Result r;
        switch (b.settings.kind) {
            case BreakpointSettings::Kind::line: r = setLineRequests(b, classes); break;
            case BreakpointSettings::Kind::method: r = setMethodRequests(b, classes); break;
            case BreakpointSettings::Kind::exception: r = setExceptionRequests(b, classes); break;
            case BreakpointSettings::Kind::watch: r = setWatchRequests(b, classes); break;
        }
        // Three outcomes: resolved, so the waiting ends; failed, for instance because the class
        // has no such member, so the waiting ends with a notice; or neither, when a line is not in
        // this class, and the prepare request stays for the next one.
        if (b.resolved) {
            target_.clearRequest(EventKind::CLASS_PREPARE, b.prepareRequest);
            b.prepareRequest = 0;
            if (!b.settings.internal) notify({Notice::Kind::resolved, b.id, e.thread, b.where});
        } else if (!r.ok()) {
            b.problem = r.error;
            target_.clearRequest(EventKind::CLASS_PREPARE, b.prepareRequest);
            b.prepareRequest = 0;
            notify({Notice::Kind::unresolvable, b.id, e.thread, r.error});
        }
    }
}

// Works through the events of one packet, which can hold several for the same moment, such as the
// end of a step and a breakpoint at the same place. The first event that calls for a stop
// describes it; later ones still count as hits. Without a stop the suspension that came with the
// packet is taken back at the end.
Debugger::Handled Debugger::handle(const dremwire::Packet& packet, Stop& stop, std::string& endMessage) {
    std::string why;
    auto composite = dremwire::decodeComposite(packet, target_.sizes(), &why);
    if (!composite) return Handled::none;
    bool stopped = false;
    std::uint64_t eventThread = 0;
    for (const dremwire::Event& e : composite->events) {
        if (e.thread != 0) eventThread = e.thread;
        if (e.kind == EventKind::VM_DEATH) {
            // Kept in the Debugger as well, so that later calls of wait() and poll() answer at
            // once without touching the connection.
            ended_ = true;
            endMessage = endMessage_ = "the debuggee's virtual machine ended";
            return Handled::ended;
        }
        if (e.kind == EventKind::THREAD_START || e.kind == EventKind::THREAD_DEATH) {
            notify({e.kind == EventKind::THREAD_START ? Notice::Kind::threadStarted : Notice::Kind::threadEnded, 0,
                    e.thread, ""});
            if (e.kind == EventKind::THREAD_START) threadNumber(e.thread);
            continue;
        }
        if (e.kind == EventKind::CLASS_PREPARE) {
            prepared(e);
            continue;
        }
        if (e.kind == EventKind::SINGLE_STEP && e.requestId == step_.first) {
            if (!stopped) {
                stop = Stop{StopReason::step, e.thread, {}, 0, ""};
                place(e.location, stop.place);
            }
            stopped = true;
            continue;
        }
        for (auto& [id, b] : breakpoints_) {
            // Kind and identifier must both match, as a breakpoint can hold requests of several
            // kinds.
            bool mine = std::any_of(b.requests.begin(), b.requests.end(),
                                    [&](auto& r) { return r.first == e.kind && r.second == e.requestId; });
            if (!mine) continue;
            std::string detail;
            if (e.kind == EventKind::EXCEPTION) {
                std::string thrown = typeOf(Value::ofObject(e.objectTag, e.object));
                // The request for a pattern covers every exception, so those of other classes are
                // sorted out here, before the hit is counted.
                if (b.settings.className.find('*') != std::string::npos &&
                    !matchesPattern(b.settings.className, thrown))
                    break;
                Place caught;
                std::string where = "nothing catches it";
                // A class identifier of 0 in the catch location means that the debuggee found no
                // handler for the exception.
                if (e.catchLocation.classId != 0 && !place(e.catchLocation, caught))
                    where = "to be caught at " + caught.text();
                detail = "exception " + thrownText(Value::ofObject(e.objectTag, e.object)) + "; " + where;
            } else if (e.kind == EventKind::FIELD_ACCESS || e.kind == EventKind::FIELD_MODIFICATION) {
                std::vector<Value> current;
                // An event without an object concerns a static field, which is read from its
                // class.
                Error ge = e.object != 0 ? target_.objectValues(e.object, {e.field}, current)
                                         : target_.staticValues(e.typeId, {e.field}, current);
                std::string now = "?", next;
                if (!ge && !current.empty()) format(current[0], now);
                detail = b.settings.className + "." + b.settings.member;
                // The event comes before the write, so the field still has its old value and the
                // new one is found in the event.
                if (e.kind == EventKind::FIELD_MODIFICATION) {
                    format(e.value, next);
                    detail += " is about to change from " + now + " to " + next;
                } else {
                    detail += " is read (value " + now + ")";
                }
            }
            if (!shouldStop(b, e, detail)) break;
            if (!stopped) {
                StopReason reason = b.settings.internal              ? StopReason::entry
                                    : e.kind == EventKind::EXCEPTION ? StopReason::exception
                                    : (e.kind == EventKind::FIELD_ACCESS || e.kind == EventKind::FIELD_MODIFICATION)
                                        ? StopReason::watch
                                        : StopReason::breakpoint;
                stop = Stop{reason, e.thread, {}, b.id, detail};
                place(e.location, stop.place);
                // The entry breakpoint serves once. Erasing it ends the life of b and of the
                // loop's position, so b.id is copied into stop beforehand and the loop is left
                // right after.
                if (b.settings.internal) {
                    clearRequests(b);
                    breakpoints_.erase(id);
                }
            }
            stopped = true;
            break;
        }
    }
    if (stopped) {
        // A stop for another reason also ends a step in progress; otherwise that step would stop
        // the debuggee again after the next resume.
        clearStep();
        currentThread_ = stop.thread;
        threadNumber(stop.thread);
        invalidate();
        running_ = false;
        return Handled::stop;
    }
    // The event's suspension is undone; whether the debuggee counts as
    // running stays as it was.
    invalidate();
    // The number of resumes must match what the packet's policy suspended: the whole machine once,
    // or just the event's thread. Suspensions from the user are counted separately and stay in
    // force.
    if (composite->policy == SuspendPolicy::ALL) {
        target_.resumeAll();
    } else if (composite->policy == SuspendPolicy::EVENT_THREAD && eventThread != 0) {
        target_.resume(eventThread);
    }
    return Handled::none;
}

dremwire::Status Debugger::nextEvent(dremwire::Packet& packet, std::chrono::milliseconds timeout) {
    // Events put aside before a method call came earlier than what the connection holds now, so
    // they are handed out first and the order is kept.
    if (!setAside_.empty()) {
        packet = std::move(setAside_.front());
        setAside_.pop_front();
        return {};
    }
    return session_.connection().nextEvent(packet, timeout);
}

// Takes what the connection already has without waiting. Context::call() uses it just before a
// method runs, so that a breakpoint another thread had already hit is still treated as a stop
// later and not as something that happened during the call.
void Debugger::setAsideEvents() {
    for (;;) {
        dremwire::Packet p;
        if (!session_.connection().nextEvent(p, std::chrono::milliseconds(0)).ok()) return;
        setAside_.push_back(std::move(p));
    }
}

// An event while a method runs for an evaluation: the thread that runs it,
// or a thread the user let run, hit a breakpoint or a watch, threw into a
// catch, or loaded a class.  The evaluation cannot stop there, so the event
// is noted and its suspension undone; the class's breakpoints are set.
void Debugger::duringInvoke(const dremwire::Packet& packet) {
    auto composite = dremwire::decodeComposite(packet, target_.sizes());
    if (!composite) return;
    std::uint64_t eventThread = 0;
    for (const dremwire::Event& e : composite->events) {
        if (e.thread != 0) eventThread = e.thread;
        switch (e.kind) {
            case EventKind::VM_DEATH:
                // The call's reply will not come; the connection's end tells it.
                ended_ = true;
                endMessage_ = "the debuggee's virtual machine ended";
                return;
            case EventKind::THREAD_START:
            case EventKind::THREAD_DEATH:
                notify({e.kind == EventKind::THREAD_START ? Notice::Kind::threadStarted : Notice::Kind::threadEnded, 0,
                        e.thread, ""});
                if (e.kind == EventKind::THREAD_START) threadNumber(e.thread);
                break;
            // The waiting breakpoints must be set before the preparing thread goes on, so this
            // cannot be put off until the call has returned.
            case EventKind::CLASS_PREPARE: prepared(e); break;
            default:
                for (auto& [id, b] : breakpoints_) {
                    bool mine = std::any_of(b.requests.begin(), b.requests.end(),
                                            [&](auto& r) { return r.first == e.kind && r.second == e.requestId; });
                    // The entry breakpoint is not reported to the user, as it is one the debugger
                    // set for itself.
                    if (!mine || b.settings.internal) continue;
                    Place at;
                    std::string where = place(e.location, at).ok() ? at.text() : std::string("an unknown place");
                    notify({Notice::Kind::skipped, b.id, e.thread, where});
                    break;
                }
        }
    }
    // The running method may need the threads this event has stopped, or be in one of them itself.
    // Without the resume the call would not return.
    if (composite->policy == SuspendPolicy::ALL) {
        target_.resumeAll();
    } else if (composite->policy == SuspendPolicy::EVENT_THREAD && eventThread != 0) {
        target_.resume(eventThread);
    }
}

// Waits until something stops the debuggee, it ends, the time is over, or interrupt asks for a
// pause. Events that call for no stop are handled on the way and do not extend the time. With a
// timeout of 0 it returns without reading an event; poll() is for that use.
WaitResult Debugger::wait(std::chrono::milliseconds timeout, Stop& stop, std::string& endMessage,
                          const std::function<bool()>& interrupt) {
    if (ended_) {
        endMessage = endMessage_;
        return WaitResult::ended;
    }
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Done in each round, as an abandoned call may come back at any moment and its thread then
        // needs a resume.
        takeLateReturns();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WaitResult::timeout;
        dremwire::Packet packet;
        // The wait is cut into slices of at most 50 milliseconds, so that interrupt is asked and
        // late returns are seen soon even when no event comes.
        dremwire::Status s = nextEvent(packet, std::min(left, std::chrono::milliseconds(50)));
        if (s.outcome == dremwire::Outcome::timeout) {
            if (interrupt && interrupt()) {
                if (Result r = suspend()) {
                    if (r.lost) {
                        ended_ = true;
                        endMessage = endMessage_ = r.error;
                        return WaitResult::ended;
                    }
                }
                invalidate();
                running_ = false;
                // A pause belongs to no event, so the last current thread stands for it. Its top
                // frame gives the place if it can be read; otherwise the place stays empty.
                stop = Stop{StopReason::pause, currentThread_, {}, 0, ""};
                std::vector<Frame> top;
                if (!target_.frames(stop.thread, 0, 1, top) && !top.empty()) place(top[0].location, stop.place);
                return WaitResult::interrupted;
            }
            continue;
        }
        if (!s.ok()) {
            // A broken connection is treated as the end of the debuggee, and later calls repeat
            // the same message.
            ended_ = true;
            endMessage = endMessage_ = "the connection to the debuggee was lost: " + s.message;
            return WaitResult::ended;
        }
        switch (handle(packet, stop, endMessage)) {
            case Handled::stop: return WaitResult::stopped;
            case Handled::ended: return WaitResult::ended;
            case Handled::none: break;
        }
    }
}

// Like wait(), but without waiting: it handles the events that are already there and returns at
// the first stop. Timeout here means that nothing is left to handle, so a caller with an event
// loop of its own can call it again whenever it likes.
WaitResult Debugger::poll(Stop& stop, std::string& endMessage) {
    if (ended_) {
        endMessage = endMessage_;
        return WaitResult::ended;
    }
    takeLateReturns();
    for (;;) {
        dremwire::Packet packet;
        dremwire::Status s = nextEvent(packet, std::chrono::milliseconds(0));
        if (s.outcome == dremwire::Outcome::timeout) return WaitResult::timeout;
        if (!s.ok()) {
            ended_ = true;
            endMessage = endMessage_ = "the connection to the debuggee was lost: " + s.message;
            return WaitResult::ended;
        }
        switch (handle(packet, stop, endMessage)) {
            case Handled::stop: return WaitResult::stopped;
            case Handled::ended: return WaitResult::ended;
            case Handled::none: break;
        }
    }
}

}  // namespace dremdebug
