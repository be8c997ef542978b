/*
 * Keeps the debugger's breakpoints (line, method, exception and field watch) and turns each into
 * event requests at the agent. A breakpoint whose class is loaded gets its requests at once; one
 * whose class is still to come waits on a CLASS_PREPARE request, and prepared() finishes the work
 * when such an event arrives. Conditions are compiled for the agent where it can take them and
 * evaluated here otherwise, a choice made for each request and recorded in agentConditions. For an
 * event, owner() finds the breakpoint by kind and request id, and hit() then decides whether to
 * stop, log or go on. After a class redefinition, redefined() places line and method breakpoints
 * again from the new code.
 */
#include "dremdebug/breakpoints.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "dremdebug/format.h"
#include "dremdebug/source.h"

namespace dremdebug {
namespace proto = dremproto;
using dremwire::Modifier;
using proto::EventKind;
using proto::SuspendPolicy;

// The text follows the settings, not where the breakpoint landed: a line breakpoint asked for at
// 12 is still shown with 12 when its code was found at 14, which actualLine and where hold
// instead.
std::string Breakpoint::description() const {
    switch (settings.kind) {
        case BreakpointSettings::Kind::line:
            return (settings.sourceName.empty() ? settings.className : settings.sourceName) + ":" +
                   std::to_string(settings.line);
        case BreakpointSettings::Kind::method: return settings.className + "." + settings.member;
        case BreakpointSettings::Kind::exception: {
            std::string s = "catch " + settings.className;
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

// One breakpoint can be evaluated on both sides, since its condition is compiled for each location
// separately. Agent conditions together with a note therefore mean that at least one place fell
// back to the debugger. Empty when there is no condition, or when no request has settled the
// question yet.
std::string Breakpoint::conditionSide() const {
    if (settings.condition.empty()) return "";
    if (!agentConditions.empty())
        return conditionNote.empty() ? "condition evaluated in the agent"
                                     : "condition evaluated in the agent, and by the debugger where the agent cannot (" +
                                           conditionNote + ")";
    if (!conditionNote.empty()) return "condition evaluated by the debugger (" + conditionNote + ")";
    return "";
}

// What an unresolved breakpoint waits for. With a source name no single class can be given,
// because the line's code may turn up in any class compiled from that file.
std::string Breakpoint::awaited() const {
    if (settings.kind != BreakpointSettings::Kind::line || settings.sourceName.empty()) return settings.className;
    return "a class of " + settings.sourceName + " with code at line " + std::to_string(settings.line);
}

// ---- Hit conditions ----

namespace {

struct HitOperator {
    std::string_view text;
    HitCondition::Op op;
};

// Longest first, so that ">=" is not read as ">".
constexpr HitOperator kHitOperators[] = {
    {">=", HitCondition::Op::atLeast}, {"<=", HitCondition::Op::atMost}, {"==", HitCondition::Op::equal},
    {">", HitCondition::Op::above},    {"<", HitCondition::Op::below},   {"%", HitCondition::Op::every},
};

}  // namespace

// The count given is the one that already includes the current hit, so "==1" matches the first.
// With "%3" hits 3, 6 and 9 match. A count of 0 passes the parser, so the modulo is guarded here:
// "%0" matches nothing instead of dividing by zero.
bool HitCondition::matches(int hits) const {
    switch (op) {
        case Op::equal: return hits == count;
        case Op::atLeast: return hits >= count;
        case Op::above: return hits > count;
        case Op::atMost: return hits <= count;
        case Op::below: return hits < count;
        case Op::every: return count != 0 && hits % count == 0;
    }
    return true;
}

// Spaces are dropped first, so "> = 5" reads as ">=5", giving atLeast with count 5. Text without
// an operator keeps the default op of HitCondition. An operator alone, trailing characters as in
// "5x", and negative counts are refused with the text as the user wrote it.
Expected<HitCondition> parseHitCondition(std::string_view text) {
    std::string h(text);
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    HitCondition c;
    for (const HitOperator& o : kHitOperators) {
        if (h.starts_with(o.text)) {
            c.op = o.op;
            h = h.substr(o.text.size());
            break;
        }
    }
    char* end = nullptr;
    c.count = std::strtol(h.c_str(), &end, 10);
    // The empty check is needed on its own: for "" strtol stops at the terminator, which would
    // otherwise look like a number read to its end.
    if (h.empty() || *end != '\0' || c.count < 0)
        return Status::refused("bad hit condition '" + std::string(text) + "'");
    return c;
}

// ---- Setting and removing ----

const Breakpoint* Breakpoints::find(int id) const {
    auto it = breakpoints_.find(id);
    return it == breakpoints_.end() ? nullptr : &it->second;
}

Breakpoint* Breakpoints::get(int id) {
    auto it = breakpoints_.find(id);
    return it == breakpoints_.end() ? nullptr : &it->second;
}

// Validates everything before the agent is asked for anything, then stores the breakpoint only
// once its requests are made or it has something to wait for. An id of 0 takes the next free one;
// a caller's own id must not be in use. Returns the id under which it was stored.
Expected<int> Breakpoints::add(const BreakpointSettings& settings, int id) {
    if (settings.className.empty() && settings.sourceName.empty()) return Status::refused("no class given");
    if (settings.kind == BreakpointSettings::Kind::line && settings.line <= 0)
        return Status::refused("line numbers start at 1");
    if ((settings.kind == BreakpointSettings::Kind::method || settings.kind == BreakpointSettings::Kind::watch) &&
        settings.member.empty())
        return Status::refused("no member given");
    if (!settings.condition.empty()) {
        if (auto e = parseExpression(settings.condition); !e)
            return parseFailure("bad condition", settings.condition, e.error());
    }
    // A hit condition is checked once, here, not at every hit.
    if (!settings.hitCondition.empty()) {
        if (auto h = parseHitCondition(settings.hitCondition); !h) return h.status();
    }
    if (id != 0 && breakpoints_.count(id)) return Status::refused("breakpoint " + std::to_string(id) + " exists");
    Breakpoint b;
    b.id = id != 0 ? id : nextBreakpoint_;
    b.settings = settings;
    // Only setLineRequests uses these lines, to tell whether a line without code belongs to the
    // body of a nested type. Without a path the list stays empty and that test is skipped.
    if (!settings.sourcePath.empty()) b.source = readLines(settings.sourcePath);
    // A bare name such as "Shop" may mean a class of the default package or one of some package,
    // so it is looked up. A name with a dot, a dollar sign or a star is taken as written, as is a
    // line breakpoint that goes by source file.
    bool simple = settings.className.find_first_of(".*$") == std::string::npos && !settings.className.empty() &&
                  (settings.kind != BreakpointSettings::Kind::line || settings.sourceName.empty());
    if (simple) b.simpleName = settings.className;
    Status s = b.simpleName.empty() ? Status{} : bindSimpleName(b);
    if (s) s = setRequests(b);
    if (s.lost()) return s;
    // A refusal ends the matter only when nothing is in place. A breakpoint that resolved, or that
    // has a CLASS_PREPARE request to wait on, is kept. A lost connection is returned just above in
    // either case.
    if (!s && !b.resolved && b.prepareRequest == 0) return s;
    // Keeps generated ids clear of chosen ones: with 4 as the next id, adding id 9 makes it 10,
    // while adding id 2 leaves it at 4.
    nextBreakpoint_ = std::max(nextBreakpoint_, b.id + 1);
    int added = b.id;
    breakpoints_[added] = std::move(b);
    return added;
}

// Turns a bare name into a full one from the classes now loaded. On success simpleName is cleared,
// which is the sign that className can be used as it stands. When no class fits, it stays set and
// the status is still good; setRequests then defers the breakpoint until such a class is prepared.
Status Breakpoints::bindSimpleName(Breakpoint& b) {
    const std::string& name = b.simpleName;
    auto exact = target_.classesNamed(name);
    if (!exact) return exact.status();
    if (!exact->empty()) {
        b.simpleName.clear();  // a class of the default package
        return {};
    }
    auto all = target_.allClasses();
    if (!all) return all.status();
    std::vector<std::string> found;
    for (const ClassInfo& c : *all) {
        if (c.signature.empty() || c.signature[0] != 'L') continue;
        std::string full = typeName(c.signature);
        // The leading dot keeps "Shop" from matching "demo.BigShop". The same full name may be
        // loaded by several class loaders; it is listed once, so that this does not count as
        // ambiguous.
        if (full.ends_with("." + name) && std::find(found.begin(), found.end(), full) == found.end())
            found.push_back(full);
    }
    if (found.size() > 1) {
        std::sort(found.begin(), found.end());
        std::string list;
        for (const std::string& f : found) list += (list.empty() ? "" : ", ") + f;
        return Status::refused(name + " is ambiguous: " + list + "; write the full name");
    }
    if (found.size() == 1) {
        b.settings.className = found.front();
        b.simpleName.clear();
    }
    return {};
}

Status Breakpoints::remove(int id) {
    auto it = breakpoints_.find(id);
    if (it == breakpoints_.end()) return Status::refused("no breakpoint " + std::to_string(id));
    // Requests go first, while the breakpoint still holds their ids; once it is erased nothing
    // could clear them at the agent.
    clearRequests(it->second);
    breakpoints_.erase(it);
    return {};
}

// An empty condition removes the present one. The new text is parsed before anything is changed,
// so a bad one leaves the breakpoint as it was. The hit count and the ignore count carry over.
Status Breakpoints::setCondition(int id, const std::string& condition) {
    Breakpoint* b = get(id);
    if (!b) return Status::refused("no breakpoint " + std::to_string(id));
    if (!condition.empty()) {
        if (auto e = parseExpression(condition); !e) return parseFailure("bad condition", condition, e.error());
    }
    b->settings.condition = condition;
    // The agent's form of a condition is made with the requests: they are set anew.
    return reinstall(*b);
}

Status Breakpoints::setIgnoreCount(int id, int count) {
    Breakpoint* b = get(id);
    if (!b) return Status::refused("no breakpoint " + std::to_string(id));
    if (count < 0) return Status::refused("an ignore count is 0 or more");
    // The agent knows nothing of this count, so the requests stay as they are and the next hit
    // sees the new value.
    b->ignoreCount = count;
    return {};
}

Status Breakpoints::setEnabled(int id, bool enabled) {
    Breakpoint* b = get(id);
    if (!b) return Status::refused("no breakpoint " + std::to_string(id));
    // Without this return, enabling a breakpoint twice would tear down its live requests and set
    // them again.
    if (b->enabled == enabled) return {};
    b->enabled = enabled;
    return reinstall(*b);
}

// Drops what was derived from the settings and derives it again; for a disabled breakpoint it
// stops after the dropping. A failure is kept in b.problem and not returned, so the breakpoint
// survives it; only a lost connection goes back to the caller. A bare name bound earlier is not
// looked up again, since className already holds the full name.
Status Breakpoints::reinstall(Breakpoint& b) {
    clearRequests(b);
    b.classes.clear();
    b.locations.clear();
    b.resolved = false;
    b.problem.clear();
    b.conditionNote.clear();
    if (!b.enabled) return {};
    Status s = b.simpleName.empty() ? Status{} : bindSimpleName(b);
    if (s) s = setRequests(b);
    if (!s) b.problem = s.message;
    return s.lost() ? s : Status{};
}

// This breakpoint lives in uncaught_, apart from the numbered ones, so the calls that take an id
// do not reach it. Calling with the state already in force changes nothing. It is stored only
// after its request succeeded, and owner() relies on that when it reads the first request.
Status Breakpoints::stopOnUncaught(bool on) {
    if (!on) {
        if (uncaught_) clearRequests(*uncaught_);
        uncaught_.reset();
        return {};
    }
    if (uncaught_) return {};
    Breakpoint b;
    b.settings.kind = BreakpointSettings::Kind::exception;
    b.settings.className = "*";
    b.settings.caught = false;
    auto id = target_.client().setRequest(EventKind::EXCEPTION, SuspendPolicy::ALL,
                                          {Modifier::exceptionOnly(0, false, true)});
    if (!id) return id.status();
    b.requests.emplace_back(EventKind::EXCEPTION, *id);
    b.resolved = true;
    uncaught_ = std::move(b);
    return {};
}

void Breakpoints::clearRequest(Breakpoint& b, std::pair<EventKind, std::int32_t> request) {
    // A request the agent no longer has (its class unloaded, the session
    // over) needs no clearing.
    static_cast<void>(target_.client().clearRequest(request.first, request.second));
    // The condition is disposed of after the request that names it, so that no live request is
    // left pointing at it. The pair itself stays in b.requests: callers walk that list by iterator
    // or index and drop the entries themselves.
    if (auto c = b.agentConditions.find(request.second); c != b.agentConditions.end()) {
        conditions_.dispose(c->second);
        b.agentConditions.erase(c);
    }
}

void Breakpoints::clearRequests(Breakpoint& b) {
    for (auto request : b.requests) clearRequest(b, request);
    b.requests.clear();
    if (b.prepareRequest != 0)
        static_cast<void>(target_.client().clearRequest(EventKind::CLASS_PREPARE, b.prepareRequest));
    // Zero means that nothing is awaited. defer() returns early on any other value, so without
    // this reset a reinstalled breakpoint would wait on a request that is gone.
    b.prepareRequest = 0;
}

// Sets one request at one location, with the condition attached when the agent can evaluate it.
// Each failure on the way to an agent condition only records a reason: the request is then made
// without the condition, stops on every pass, and hit() evaluates the condition itself. Only a
// lost connection or a refused request fails the call.
Expected<std::int32_t> Breakpoints::setBreakpointRequest(Breakpoint& b, const Location& at) {
    std::vector<Modifier> modifiers = {Modifier::locationOnly(at)};
    std::int32_t condition = 0;
    if (!b.settings.condition.empty()) {
        // Compiled at each place: a name is a local at one and a field at another.
        Status why;
        auto available = conditions_.available();
        if (!available) {
            if (available.status().lost()) return available.status();
            why = Status::refused("the agent does not answer for conditions");
        } else if (!*available) {
            why = Status::refused("the agent evaluates no conditions");
        } else if (auto parsed = parseExpression(b.settings.condition); !parsed) {
            why = Status::refused("it does not parse");
        } else if (auto code = compileCondition(target_, **parsed, at); !code) {
            why = code.status();
        } else if (auto id = conditions_.define(*code); !id) {
            why = id.status();
        } else {
            condition = *id;
            modifiers.push_back(Modifier::conditional(condition));
        }
        if (why.lost()) return why;
        // The first reason is kept, so with several locations the note speaks for the first that
        // fell back.
        if (!why && b.conditionNote.empty()) b.conditionNote = why.message;
    }
    auto id = target_.client().setRequest(EventKind::BREAKPOINT, SuspendPolicy::ALL, modifiers);
    if (!id) {
        // No request refers to the condition just defined, so it is given back here; no later step
        // knows its id.
        if (condition != 0) conditions_.dispose(condition);
        return id.status();
    }
    // hit() looks the event's request id up here to learn that the agent has already tested the
    // condition.
    if (condition != 0) b.agentConditions[*id] = condition;
    return *id;
}

// Sets what can be set now and defers the rest. Expects a breakpoint without requests, because the
// steps below add to the lists. A line breakpoint is always deferred as well, even when resolved;
// the other kinds wait only when no class of the name is loaded.
Status Breakpoints::setRequests(Breakpoint& b) {
    const BreakpointSettings& s = b.settings;
    if (!b.simpleName.empty()) return defer(b);
    if (s.kind == BreakpointSettings::Kind::line) {
        if (Status r = findLineClasses(b); !r) return r;
        if (Status r = setLineRequests(b); !r) return r;
        // More classes of the file may come, each perhaps with the line's code.
        return defer(b);
    }
    // A pattern such as "demo.*Exception" names no class to look up. It gets one request for
    // exceptions of any class, and hit() compares the thrown type with the pattern.
    bool pattern = s.kind == BreakpointSettings::Kind::exception && s.className.find('*') != std::string::npos;
    std::vector<ClassInfo> classes;
    if (!pattern) {
        auto found = target_.classesNamed(s.className);
        if (!found) return found.status();
        classes = std::move(*found);
    }
    if (Status r = resolve(b, classes); !r) return r;
    // Waiting is for a class that is not there yet. A loaded class without the wanted member was
    // refused by resolve() just above, since preparing another class would not mend it.
    if (!b.resolved && classes.empty()) return defer(b);
    return {};
}

namespace {

// "demo.sub" for "Ldemo/sub/Shop;", "" for a class of the default package.
std::string packageOf(std::string_view signature) {
    std::string name = typeName(signature);
    auto dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(0, dot);
}

}  // namespace

// For className "demo.Shop" this takes "demo.Shop" and "demo.Shop$Item" but not "demo.Shopping",
// which the wildcard of defer() lets through. Array types are turned away by the first test, as
// their signatures do not begin with 'L'.
bool Breakpoints::holdsCodeOf(const Breakpoint& b, const ClassInfo& c) {
    if (c.signature.empty() || c.signature[0] != 'L') return false;
    const BreakpointSettings& s = b.settings;
    if (s.sourceName.empty()) {
        std::string name = typeName(c.signature);
        return name == s.className || name.starts_with(s.className + "$");
    }
    // The package is compared first, so the agent is asked for source names only within the right
    // package and not for each loaded class. A class without a source name gives "", which cannot
    // equal the name wanted here.
    return packageOf(c.signature) == s.package && target_.sourceFile(c.id).valueOr("") == s.sourceName;
}

// Appends to b.classes, so the list must be empty on entry; reinstall() clears it for that reason.
// Finding none is no error: the breakpoint is then left to the prepare events.
Status Breakpoints::findLineClasses(Breakpoint& b) {
    const BreakpointSettings& s = b.settings;
    if (s.sourceName.empty()) {
        auto found = target_.classesNamed(s.className);
        if (!found) return found.status();
        // Code of a line may sit in a nested or local class of the class.
        if (found->empty()) return {};
    }
    auto all = target_.allClasses();
    if (!all) return all.status();
    for (ClassInfo& c : *all) {
        if (holdsCodeOf(b, c)) b.classes.push_back(std::move(c));
    }
    return {};
}

// The class list serves the method, exception and watch kinds. Line breakpoints work from
// b.classes, which the caller must have filled.
Status Breakpoints::resolve(Breakpoint& b, const std::vector<ClassInfo>& classes) {
    switch (b.settings.kind) {
        case BreakpointSettings::Kind::line: return setLineRequests(b);
        case BreakpointSettings::Kind::method: return setMethodRequests(b, classes);
        case BreakpointSettings::Kind::exception: return setExceptionRequests(b, classes);
        case BreakpointSettings::Kind::watch: return setWatchRequests(b, classes);
    }
    return {};
}

// Asks to be told of classes that may hold the breakpoint, at most once per breakpoint. The
// patterns are wider than what is wanted, and prepared() sorts out the rest: "*Shop" also takes
// "demo.BigShop", and "demo.Shop*" also takes "demo.Shopping".
Status Breakpoints::defer(Breakpoint& b) {
    if (b.prepareRequest != 0) return {};
    const BreakpointSettings& s = b.settings;
    std::vector<Modifier> which;
    if (!b.simpleName.empty()) {
        // Told apart on prepare: the pattern takes any name that ends so.
        which.push_back(Modifier::classMatch("*" + b.simpleName));
    } else if (s.kind == BreakpointSettings::Kind::line && !s.sourceName.empty()) {
        // The agent matches the source name; the package is told apart on
        // prepare (its pattern takes subpackages too).
        which.push_back(Modifier::sourceNameMatch(s.sourceName));
        if (!s.package.empty()) which.push_back(Modifier::classMatch(s.package + ".*"));
    } else {
        // A line of a class may be code of its nested classes, prepared later.
        which.push_back(
            Modifier::classMatch(s.kind == BreakpointSettings::Kind::line ? s.className + "*" : s.className));
    }
    // The thread that prepares the class is held, which gives prepared() time to set requests
    // before that thread runs the new code. The other threads go on.
    auto id = target_.client().setRequest(EventKind::CLASS_PREPARE, SuspendPolicy::EVENT_THREAD, which);
    if (!id) return id.status();
    b.prepareRequest = *id;
    return {};
}

// Chooses the locations for the wanted line over all of b.classes and brings the requests into
// line with them. It can be called again whenever that list grows or its code changes. Methods
// with code at the line win; failing those, a single later line is taken. For this kind
// b.locations[i] and b.requests[i] belong together, and each change must keep the two lists in
// step.
Status Breakpoints::setLineRequests(Breakpoint& b) {
    const std::int32_t wanted = b.settings.line;
    struct Candidate {
        Location location;
        std::int32_t line;
        std::string where;
        std::int32_t span = 0;  // of the method's lines
    };
    std::vector<Candidate> exact, later;
    for (const ClassInfo& c : b.classes) {
        auto methods = target_.methods(c.id);
        if (!methods) {
            // A class can be loaded before it is prepared, and its methods cannot be listed until
            // then. Skipping it keeps the other classes usable, and its own prepare event runs
            // this search again.
            if (methods.status().isError(proto::Error::CLASS_NOT_PREPARED)) continue;
            return methods.status();
        }
        for (const Member& m : *methods) {
            if (m.isNative() || m.isAbstract()) continue;
            auto t = target_.lineTable(c.id, m.id);
            if (!t) {
                if (t.status().isError(proto::Error::NATIVE_METHOD)) continue;
                return t.status();
            }
            std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = 0, before = 0;
            const LineEntry* best = nullptr;
            const LineEntry* next = nullptr;
            for (const LineEntry& e : t->lines) {
                lo = std::min(lo, e.line);
                hi = std::max(hi, e.line);
                if (e.line < wanted) before = std::max(before, e.line);
                // A line can have several entries, as the head of a loop does; the lowest code
                // index is where execution first reaches it in code order.
                if (e.line == wanted && (!best || e.index < best->index)) best = &e;
                if (e.line > wanted &&
                    (!next || e.line < next->line || (e.line == next->line && e.index < next->index)))
                    next = &e;
            }
            std::string where = typeName(c.signature) + "." + m.name;
            if (best) {
                exact.push_back({{c.typeTag, c.id, m.id, best->index}, best->line, where});
            } else if (next && lo <= wanted && wanted <= hi &&
                       (b.source.empty() || !opensTypeBody(b.source, before, wanted))) {
                // A line without code (a blank or a comment) moves to the next
                // line of a method that spans it, unless the source shows it
                // in the body of a type of its own, whose class comes later.
                later.push_back({{c.typeTag, c.id, m.id, next->index}, next->line, where, hi - lo});
            }
        }
    }
    if (exact.empty() && !later.empty()) {
        // The innermost method that spans the line, then the nearest line.
        exact = {*std::min_element(later.begin(), later.end(), [](const Candidate& x, const Candidate& y) {
            return std::pair{x.span, x.line} < std::pair{y.span, y.line};
        })};
    }
    // Not a failure: code for the line may come with a class prepared later. The problem text is
    // set only when classes were searched, as with none loaded there is nothing to report yet.
    if (exact.empty()) {
        if (!b.classes.empty())
            b.problem = "no code at line " + std::to_string(wanted) + " in the loaded classes of " +
                        (b.settings.sourceName.empty() ? b.settings.className : b.settings.sourceName);
        return {};
    }
    // The requests kept are those at locations still chosen; the new ones
    // are set before the old ones go, so that no hit falls between.
    std::vector<std::pair<EventKind, std::int32_t>> requests;
    std::vector<Location> locations;
    for (const Candidate& c : exact) {
        // A location chosen before keeps its request, and with it any condition compiled for that
        // place.
        auto kept = std::find(b.locations.begin(), b.locations.end(), c.location);
        if (kept != b.locations.end()) {
            requests.push_back(b.requests[static_cast<std::size_t>(kept - b.locations.begin())]);
        } else {
            auto id = setBreakpointRequest(b, c.location);
            if (!id) return id.status();
            requests.emplace_back(EventKind::BREAKPOINT, *id);
        }
        locations.push_back(c.location);
        b.actualLine = c.line;
        b.where = c.where + ":" + std::to_string(c.line);
    }
    // This drops places that lost to a better one. A blank line first moved to 14 in an outer
    // method gives that up when a nested class with code at 12 is prepared. b.requests is still
    // the old list here, so the indexes agree.
    for (std::size_t i = 0; i < b.locations.size(); ++i) {
        if (std::find(locations.begin(), locations.end(), b.locations[i]) == locations.end())
            clearRequest(b, b.requests[i]);
    }
    b.requests = std::move(requests);
    b.locations = std::move(locations);
    b.resolved = true;
    b.problem.clear();
    return {};
}

// Covers each overload of the name that has code, in each class given, with one request at the
// start of the method. It appends to b.requests, so a caller placing the breakpoint again must
// clear them first. With no classes it leaves the breakpoint unresolved and succeeds, which tells
// setRequests to defer it. Where several are set, where and actualLine describe the last.
Status Breakpoints::setMethodRequests(Breakpoint& b, const std::vector<ClassInfo>& classes) {
    bool found = false;
    for (const ClassInfo& c : classes) {
        auto methods = target_.methods(c.id);
        if (!methods) return methods.status();
        for (const Member& m : *methods) {
            if (m.name != b.settings.member || m.isNative() || m.isAbstract()) continue;
            auto t = target_.lineTable(c.id, m.id);
            if (!t) return t.status();
            Location at{c.typeTag, c.id, m.id, static_cast<std::uint64_t>(t->start)};
            auto id = setBreakpointRequest(b, at);
            if (!id) return id.status();
            b.requests.emplace_back(EventKind::BREAKPOINT, *id);
            std::int32_t line = lineOf(*t, static_cast<std::uint64_t>(t->start));
            b.actualLine = line;
            // The line is added only when the table gives a positive one for the start of the
            // method.
            b.where = typeName(c.signature) + "." + m.name + (line > 0 ? ":" + std::to_string(line) : "");
            found = true;
        }
    }
    if (!classes.empty() && !found)
        return Status::refused("no method " + b.settings.member + " in " + b.settings.className);
    b.resolved = found;
    return {};
}

Status Breakpoints::setExceptionRequests(Breakpoint& b, const std::vector<ClassInfo>& classes) {
    bool pattern = b.settings.className.find('*') != std::string::npos;
    if (!pattern && classes.empty()) return {};
    // Class id 0 stands for exceptions of any class. For a plain name the first loaded class of
    // that name is used.
    std::uint64_t cls = pattern ? 0 : classes.front().id;
    auto id = target_.client().setRequest(EventKind::EXCEPTION, SuspendPolicy::ALL,
                                          {Modifier::exceptionOnly(cls, b.settings.caught, b.settings.uncaught)});
    if (!id) return id.status();
    b.requests.emplace_back(EventKind::EXCEPTION, *id);
    // No condition is attached to this request, so hit() evaluates it in the debugger; the note
    // lets conditionSide() say so.
    if (!b.settings.condition.empty()) b.conditionNote = "the agent evaluates conditions of line and method breakpoints";
    b.resolved = true;
    b.where = b.settings.className;
    return {};
}

Status Breakpoints::setWatchRequests(Breakpoint& b, const std::vector<ClassInfo>& classes) {
    if (classes.empty()) return {};
    const ClassInfo& c = classes.front();
    // These are the class's own fields, without those of its superclasses, so an inherited field
    // must be watched through the class that declares it.
    auto fields = target_.fields(c.id);
    if (!fields) return fields.status();
    auto f = std::find_if(fields->begin(), fields->end(), [&](const Member& m) { return m.name == b.settings.member; });
    if (f == fields->end()) return Status::refused("no field " + b.settings.member + " in " + b.settings.className);
    // Reading and writing are separate event kinds, so a watch on both holds two requests, and
    // owner() matches either of them.
    for (auto [on, kind] : {std::pair{b.settings.access, EventKind::FIELD_ACCESS},
                            std::pair{b.settings.modification, EventKind::FIELD_MODIFICATION}}) {
        if (!on) continue;
        auto id = target_.client().setRequest(kind, SuspendPolicy::ALL, {Modifier::fieldOnly(c.id, f->id)});
        if (!id) return id.status();
        b.requests.emplace_back(kind, *id);
    }
    if (!b.settings.condition.empty()) b.conditionNote = "the agent evaluates conditions of line and method breakpoints";
    b.resolved = true;
    b.where = typeName(c.signature) + "." + f->name;
    return {};
}

// Handles a class prepare event for each breakpoint waiting on that request. A bare name is bound
// to the new class and set up from the start; a line breakpoint adds the class and searches again,
// keeping its request; the other kinds try the class once and then stop waiting, whether it worked
// or not. Internal breakpoints give no notice when resolved, but their failures are told.
void Breakpoints::prepared(const dremwire::Event& e) {
    ClassInfo prepared{e.refTypeTag, e.typeId, e.signature, e.status};
    for (auto& [id, b] : breakpoints_) {
        if (b.prepareRequest != e.requestId) continue;
        if (!b.simpleName.empty()) {
            std::string full = typeName(e.signature);
            // The wildcard also reports names that merely end in the same letters; the breakpoint
            // goes on waiting.
            if (full != b.simpleName && !full.ends_with("." + b.simpleName)) continue;
            static_cast<void>(target_.client().clearRequest(EventKind::CLASS_PREPARE, b.prepareRequest));
            // Must be 0 before setRequests runs, or defer() would take the cleared request for a
            // live one. A line breakpoint needs a new one there, now for the full name and its
            // nested classes.
            b.prepareRequest = 0;
            b.settings.className = full;
            b.simpleName.clear();
            Status r = setRequests(b);
            if (!r) {
                b.problem = r.message;
                notify_({Notice::Kind::unresolvable, b.id, e.thread, r.message});
            } else if (b.resolved && !b.settings.internal) {
                notify_({Notice::Kind::resolved, b.id, e.thread, b.where});
            }
            continue;
        }
        if (b.settings.kind == BreakpointSettings::Kind::line) {
            // Its request stays: each class of the file may hold the line.
            if (!holdsCodeOf(b, prepared)) continue;
            // The class may be listed already, if it was loaded but not prepared when
            // findLineClasses ran. A second entry would give the same location twice.
            if (std::none_of(b.classes.begin(), b.classes.end(), [&](const ClassInfo& c) { return c.id == e.typeId; }))
                b.classes.push_back(prepared);
            // The search succeeds even when the new class adds nothing, so only a change of
            // locations is announced.
            std::vector<Location> before = b.locations;
            Status r = setLineRequests(b);
            if (!r) {
                b.problem = r.message;
                notify_({Notice::Kind::unresolvable, b.id, e.thread, r.message});
            } else if (b.locations != before && !b.settings.internal) {
                notify_({Notice::Kind::resolved, b.id, e.thread, b.where});
            }
            continue;
        }
        if (b.resolved) continue;
        Status r = resolve(b, {prepared});
        if (b.resolved) {
            static_cast<void>(target_.client().clearRequest(EventKind::CLASS_PREPARE, b.prepareRequest));
            b.prepareRequest = 0;
            if (!b.settings.internal) notify_({Notice::Kind::resolved, b.id, e.thread, b.where});
        } else if (!r) {
            b.problem = r.message;
            static_cast<void>(target_.client().clearRequest(EventKind::CLASS_PREPARE, b.prepareRequest));
            b.prepareRequest = 0;
            notify_({Notice::Kind::unresolvable, b.id, e.thread, r.message});
        }
    }
}

// Sets breakpoints again in classes whose code was replaced. Methods and line tables are read
// through the target's cache, so Target::forget must have been called for these types first.
// Exception and watch breakpoints hold no code location and are left alone.
void Breakpoints::redefined(const std::vector<std::uint64_t>& types) {
    auto in = [&](std::uint64_t type) { return std::find(types.begin(), types.end(), type) != types.end(); };
    for (auto& [id, b] : breakpoints_) {
        Status r;
        if (b.settings.kind == BreakpointSettings::Kind::line) {
            // Its locations in those classes are gone with the old code; the
            // line is looked for again in the new.
            for (std::size_t i = b.locations.size(); i-- > 0;) {
                if (!in(b.locations[i].classId)) continue;
                clearRequest(b, b.requests[i]);
                b.locations.erase(b.locations.begin() + static_cast<std::ptrdiff_t>(i));
                b.requests.erase(b.requests.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (std::none_of(b.classes.begin(), b.classes.end(), [&](const ClassInfo& c) { return in(c.id); })) continue;
            r = setLineRequests(b);
        } else if (b.settings.kind == BreakpointSettings::Kind::method && b.resolved) {
            auto classes = target_.classesNamed(b.settings.className);
            if (!classes || std::none_of(classes->begin(), classes->end(), [&](const ClassInfo& c) { return in(c.id); }))
                continue;
            for (auto request : b.requests) clearRequest(b, request);
            // setMethodRequests appends, so cleared ids left here would stay in the list beside
            // the new ones.
            b.requests.clear();
            r = setMethodRequests(b, *classes);
        } else {
            continue;
        }
        if (!r) {
            b.problem = r.message;
            notify_({Notice::Kind::unresolvable, b.id, 0, r.message});
        } else if (!b.settings.internal) {
            notify_({Notice::Kind::resolved, b.id, 0, b.where});
        }
    }
}

// ---- Hits ----

Breakpoint* Breakpoints::owner(const dremwire::Event& e) {
    // The pair is compared whole, kind and id, as requests are also cleared by both. Null at the
    // end means that the event belongs to no breakpoint held here.
    if (uncaught_ && uncaught_->requests.front() == std::pair{e.kind, e.requestId}) return &*uncaught_;
    for (auto& [id, b] : breakpoints_) {
        if (std::any_of(b.requests.begin(), b.requests.end(),
                        [&](auto& r) { return r.first == e.kind && r.second == e.requestId; }))
            return &b;
    }
    return nullptr;
}

// Describes an exception or a field event; for other kinds it is empty. The exception text uses
// only what can be had without running code in the debuggee; exceptionDetail() gives the fuller
// one.
std::string Breakpoints::detailOf(const Breakpoint& b, const dremwire::Event& e) {
    Value object = Value::ofObject(e.objectTag, e.object);
    if (e.kind == EventKind::EXCEPTION) {
        std::string where = "nothing catches it";
        if (e.catchLocation.classId != 0) {
            if (auto caught = inspector_.place(e.catchLocation)) where = "to be caught at " + caught->text();
        }
        return "exception " + thrownText(target_, object) + "; " + where;
    }
    if (e.kind != EventKind::FIELD_ACCESS && e.kind != EventKind::FIELD_MODIFICATION) return "";
    // A watch event without an object is for a static field. A modification event arrives before
    // the write, so the value read here is the old one and e.value the new. A value that cannot be
    // read shows as "?".
    auto current = e.object != 0 ? target_.client().objectValues(e.object, {e.field})
                                 : target_.client().staticValues(e.typeId, {e.field});
    std::string now = "?";
    if (current && !current->empty()) now = format(target_, current->front()).valueOr(now);
    std::string detail = b.settings.className + "." + b.settings.member;
    if (e.kind == EventKind::FIELD_MODIFICATION)
        return detail + " is about to change from " + now + " to " + format(target_, e.value).valueOr("");
    return detail + " is read (value " + now + ")";
}

// With n equal to 3, "n={n} {{x}}" gives "n=3 {x}". An expression ends at the first closing brace,
// so it cannot contain one. An opening brace without a partner is copied with the rest of the
// text, and an expression that fails puts its message in angle brackets, so the log line still
// appears.
std::string Breakpoints::logText(const std::string& m, std::uint64_t thread) {
    // "{expr}" parts are evaluated; "{{" and "}}" stand for braces.
    std::string out;
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m.compare(i, 2, "{{") == 0 || m.compare(i, 2, "}}") == 0) {
            // The increment here and the one of the loop together step over both braces, while one
            // is written.
            out += m[i++];
        } else if (m[i] == '{') {
            std::size_t close = m.find('}', i);
            if (close == std::string::npos) {
                out += m.substr(i);
                break;
            }
            auto v = evaluator_.evaluate(thread, 0, m.substr(i + 1, close - i - 1));
            auto text = v ? evaluator_.text(thread, 0, *v) : Expected<std::string>(v.status());
            out += text ? *text : "<" + text.status().message + ">";
            i = close;
        } else {
            out += m[i];
        }
    }
    return out;
}

// Whether an uncaught exception is one that the virtual machine's class
// loading throws and catches itself: the VM calls a loader from native
// code, which no Java frame catches, so the event calls it uncaught.
bool Breakpoints::caughtByClassLoading(std::uint64_t thread) {
    auto frames = target_.client().frames(thread, 0, -1);
    // When the stack cannot be read the exception counts as a real one, so it is reported and not
    // silently passed over.
    if (!frames) return false;
    for (const FrameInfo& f : *frames) {
        auto m = target_.method(f.location.classId, f.location.methodId);
        // Goes by names alone, and both must fit: a loadClass or findClass frame whose class name
        // ends in "ClassLoader", such as java.net.URLClassLoader.
        if (!m || (m->name != "loadClass" && m->name != "findClass")) continue;
        if (target_.className(f.location.classId).valueOr("").ends_with("ClassLoader")) return true;
    }
    return false;
}

// Decides what an event does. No value means the debuggee goes on; a string means a stop and
// carries its detail, and an empty string is still a stop. The order of the steps matters, since
// each return keeps the counts below it from changing.
std::optional<std::string> Breakpoints::hit(Breakpoint& b, const dremwire::Event& e) {
    if (!b.enabled) return std::nullopt;
    if (&b == (uncaught_ ? &*uncaught_ : nullptr) && caughtByClassLoading(e.thread)) return std::nullopt;
    // The request for a pattern takes exceptions of any class, so the type is tested here.
    // Exceptions turned away by this or by the exclusions are not counted as hits.
    if (e.kind == EventKind::EXCEPTION && b.settings.className.find('*') != std::string::npos &&
        !matchesPattern(b.settings.className, typeOf(target_, Value::ofObject(e.objectTag, e.object))))
        return std::nullopt;
    if (e.kind == EventKind::EXCEPTION && !b.settings.excluded.empty()) {
        std::string thrown = typeOf(target_, Value::ofObject(e.objectTag, e.object));
        if (std::any_of(b.settings.excluded.begin(), b.settings.excluded.end(),
                        [&](const std::string& p) { return matchesPattern(p, thrown); }))
            return std::nullopt;
    }
    std::string detail = detailOf(b, e);
    // The condition first and the hits it lets through counted, as the
    // agent orders a Count after a Conditional.  One that cannot be
    // evaluated counts as true, as in the agent, and the stop says why.
    std::optional<std::string> undecided;
    // Asked per request, as one location may have its condition in the agent and another not. An
    // event from a request with an agent condition has passed it already and is not tested again.
    if (!b.settings.condition.empty() && !b.agentConditions.contains(e.requestId)) {
        auto v = evaluator_.evaluate(e.thread, 0, b.settings.condition);
        if (!v)
            undecided = "the condition could not be evaluated: " + v.status().message;
        else if (v->value.tag != tag::boolean)
            undecided = "the condition is not a boolean";
        else if (!v->value.asBoolean())
            return std::nullopt;
    }
    // Counted once the condition lets it through and before the two tests below. With "%3" and an
    // ignore count of 1, hits 1 and 2 fail the hit condition, hit 3 passes but uses up the ignore
    // count, and the stop comes at hit 6.
    ++b.hits;
    if (!b.settings.hitCondition.empty()) {
        auto h = parseHitCondition(b.settings.hitCondition);
        if (!h) return h.status().message;
        if (!h->matches(b.hits)) return std::nullopt;
    }
    if (b.ignoreCount > 0) {
        --b.ignoreCount;
        return std::nullopt;
    }
    // Comes before the log message, so a log breakpoint with a condition that cannot be evaluated
    // stops and says so.
    if (undecided) return undecided;
    if (!b.settings.logMessage.empty()) {
        notify_({Notice::Kind::log, b.id, e.thread, logText(b.settings.logMessage, e.thread)});
        return std::nullopt;
    }
    // Left until the stop is certain, because it may run getMessage in the debuggee.
    if (e.kind == EventKind::EXCEPTION) detail = exceptionDetail(e);
    return detail;
}

// Like the exception text of detailOf(), but may run code in the stopped thread, so it is for
// events that do stop. If the call fails, the text stays without a message.
std::string Breakpoints::exceptionDetail(const dremwire::Event& e) {
    Value object = Value::ofObject(e.objectTag, e.object);
    std::string text = thrownText(target_, object);
    // A message the exception makes only when asked (a NullPointerException's
    // helpful one) comes from getMessage, run in the stopped thread.
    if (text.find("): ") == std::string::npos) {
        auto message = evaluator_.callForText(e.thread, object, "getMessage");
        // A getMessage that returns null comes back as the text "null", which is left out.
        if (message && *message != "null") text += ": " + *message;
    }
    std::string where = "nothing catches it";
    // Class id 0 in the catch location means that no handler was found. If there is one but its
    // place cannot be described, the text still says that nothing catches it.
    if (e.catchLocation.classId != 0) {
        if (auto caught = inspector_.place(e.catchLocation)) where = "to be caught at " + caught->text();
    }
    return "exception " + text + "; " + where;
}

}  // namespace dremdebug
