#include "dremdebug/inspect.h"

#include <algorithm>
#include <functional>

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

std::vector<std::string> parameterTypes(const std::string& signature) {
    std::vector<std::string> out;
    std::size_t i = 1;
    while (i < signature.size() && signature[i] != ')') {
        std::size_t start = i;
        while (i < signature.size() && signature[i] == '[') ++i;
        if (i < signature.size() && signature[i] == 'L') {
            i = signature.find(';', i);
            if (i == std::string::npos) break;
        }
        ++i;
        out.push_back(signature.substr(start, i - start));
    }
    return out;
}

std::string Place::text() const {
    std::string s = className + "." + method + "(";
    s += sourceFile.empty() ? std::string("unknown source") : sourceFile;
    if (line >= 0) s += ":" + std::to_string(line);
    return s + ")";
}

// ---- Threads ----

int Inspector::threadNumber(std::uint64_t thread) {
    auto [it, added] = threadNumbers_.try_emplace(thread, nextThreadNumber_);
    if (added) ++nextThreadNumber_;
    return it->second;
}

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
        threadNames_[thread] = *name;
    } else if (auto it = threadNames_.find(thread); it != threadNames_.end()) {
        return it->second;
    }
    return name;
}

namespace {

// Where a thread stands when it sleeps or waits, by its top frame.
struct Blocking {
    std::string_view className;
    std::string_view method;  // a prefix of the method's name
    std::int32_t status;
};

constexpr Blocking kBlocking[] = {
    {"java.lang.Thread", "sleep", proto::threadStatus::sleeping},
    {"java.lang.Object", "wait", proto::threadStatus::wait},
    {"jdk.internal.misc.Unsafe", "park", proto::threadStatus::wait},
};

}  // namespace

// A thread suspended in a sleep or a wait may be told as running (its
// suspension woke it in the virtual machine's eyes): its top frame shows
// what it was doing.
std::int32_t Inspector::heldStatus(std::uint64_t thread) {
    auto top = target_.client().frames(thread, 0, 1);
    if (!top || top->empty()) return proto::threadStatus::running;
    const Location& at = top->front().location;
    auto name = target_.className(at.classId);
    auto m = target_.method(at.classId, at.methodId);
    if (!name || !m) return proto::threadStatus::running;
    for (const Blocking& b : kBlocking) {
        if (*name == b.className && m->name.starts_with(b.method)) return b.status;
    }
    return proto::threadStatus::running;
}

// The monitor a thread waits on in Object.wait(): the this of its wait frame; id 0 when none.
Expected<Value> Inspector::waitedOn(std::uint64_t thread) {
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
        if (self && self->bits != 0) return self;
        if (!self && self.status().outcome != Outcome::errorReply) return self;
    }
    return Value::ofObject(tag::object, 0);
}

Expected<std::vector<MonitorView>> Inspector::monitors() {
    auto ids = target_.client().allThreads();
    if (!ids) return ids.status();
    std::vector<MonitorView> out;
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
    std::function<Expected<ThreadGroupView>(std::uint64_t)> view = [&](std::uint64_t id) -> Expected<ThreadGroupView> {
        ThreadGroupView g;
        g.id = id;
        auto name = target_.client().threadGroupName(id);
        if (!name) return name.status();
        g.name = *name;
        auto children = target_.client().threadGroupChildren(id);
        if (!children) return children.status();
        g.threads = children->first;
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

Expected<std::vector<ThreadInfo>> Inspector::threads() {
    auto ids = target_.client().allThreads();
    if (!ids) return ids.status();
    std::vector<ThreadInfo> out;
    for (std::uint64_t id : *ids) {
        ThreadInfo t;
        t.id = id;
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
        if (t.suspended && t.status == proto::threadStatus::running) t.status = heldStatus(id);
        out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.number < b.number; });
    return out;
}

// ---- Frames ----

Expected<Place> Inspector::place(const Location& location) {
    Place out;
    out.location = location;
    auto name = target_.className(location.classId);
    if (!name) return name.status();
    out.className = *name;
    auto m = target_.method(location.classId, location.methodId);
    if (!m) return m.status();
    out.method = m->name;
    auto t = target_.lineTable(location.classId, location.methodId);
    if (!t && t.status().outcome != Outcome::errorReply) return t.status();
    if (t) out.line = lineOf(*t, location.index);
    auto file = target_.sourceFile(location.classId);
    if (!file && file.status().outcome != Outcome::errorReply) return file.status();
    if (file) out.sourceFile = *file;
    return out;
}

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

Expected<FrameInfo> Inspector::frame(std::uint64_t thread, int depth) {
    auto key = std::make_pair(thread, depth);
    if (auto it = frames_.find(key); it != frames_.end() && it->second.first == epoch_) return it->second.second;
    auto frames = target_.client().frames(thread, depth, 1);
    if (!frames) return frames.status();
    if (frames->size() != 1) return Status::refused("no frame " + std::to_string(depth));
    frames_[key] = {epoch_, frames->front()};
    return frames->front();
}

Expected<Value> Inspector::thisOf(std::uint64_t thread, int depth) {
    auto f = frame(thread, depth);
    if (!f) return f.status();
    auto m = target_.method(f->location.classId, f->location.methodId);
    if (!m) return m.status();
    if (m->isStatic()) return Value::ofObject(tag::object, 0);
    return target_.client().thisObject(thread, f->id);
}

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
        if (v.name != "this" && v.liveAt(at.index)) live.push_back(&v);
    }
    std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->slot < b->slot; });
    std::vector<SlotTag> slots;
    for (auto* v : live) slots.push_back({v->slot, tagOfSignature(v->signature)});
    std::vector<Value> values;
    if (!slots.empty()) {
        auto got = target_.client().frameValues(thread, f->id, slots);
        if (!got) return got.status();
        values = std::move(*got);
    }
    for (std::size_t i = 0; i < live.size(); ++i)
        out.variables.push_back({live[i]->name, live[i]->signature, values[i], live[i]->slot < t->argumentSlots});
    return out;
}

// ---- Values ----

Expected<std::int32_t> Inspector::childCount(const Value& v) {
    if (!isStructured(v)) return 0;
    if (v.tag == tag::array) return target_.client().arrayLength(v.bits);
    auto type = target_.objectType(v.bits);
    if (!type) return type.status();
    auto fields = target_.allFields(*type);
    if (!fields) return fields.status();
    return static_cast<std::int32_t>(
        std::count_if(fields->begin(), fields->end(), [](const FieldOf& f) { return !f.field.isStatic(); }));
}

Expected<std::vector<Child>> Inspector::children(const Value& v, std::int32_t start, std::int32_t count) {
    std::vector<Child> out;
    if (!isStructured(v)) return out;
    auto type = target_.objectType(v.bits);
    if (!type) return type.status();
    if (v.tag == tag::array) {
        auto length = target_.client().arrayLength(v.bits);
        if (!length) return length.status();
        if (start < 0) start = 0;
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
        auto got = target_.client().objectValues(v.bits, ids);
        if (!got) return got.status();
        values = std::move(*got);
    }
    std::int32_t end = count < 0 ? static_cast<std::int32_t>(shown.size())
                                 : std::min<std::int32_t>(static_cast<std::int32_t>(shown.size()), start + count);
    for (std::int32_t i = std::max(0, start); i < end; ++i) {
        auto k = static_cast<std::size_t>(i);
        out.push_back({shown[k]->name, shown[k]->signature, values[k]});
    }
    return out;
}

Expected<bool> Inspector::isA(std::uint64_t type, const std::string& signature) {
    auto sig = target_.signature(type);
    if (!sig) return sig.status();
    if (*sig == signature) return true;
    auto interfaces = target_.client().interfaces(type);
    if (!interfaces) return interfaces.status();
    for (std::uint64_t i : *interfaces) {
        auto r = isA(i, signature);
        if (!r || *r) return r;
    }
    auto super = target_.superclass(type);
    if (super.status().outcome == Outcome::errorReply || (super && *super == 0)) return false;
    if (!super) return super.status();
    return isA(*super, signature);
}

Expected<Value> Inspector::callNoArguments(std::uint64_t thread, const Value& object, const std::string& name,
                                           const std::string& signature) {
    auto type = target_.objectType(object.bits);
    if (!type) return type.status();
    for (std::uint64_t t = *type; t != 0;) {
        auto methods = target_.methods(t);
        if (!methods) return methods.status();
        for (const Member& m : *methods) {
            if (m.name != name || m.signature != signature || m.isStatic() || m.isAbstract()) continue;
            auto result = target_.invokeInstance(object.bits, thread, t, m.id, {});
            invalidate();
            if (!result) return result.status();
            if (result->exception.bits != 0)
                return Status::refused(name + "() threw " + thrownText(target_, result->exception));
            return result->value;
        }
        auto super = target_.superclass(t);
        if (super.status().outcome == Outcome::errorReply) break;
        if (!super) return super.status();
        t = *super;
    }
    return Status::refused("no " + name + "() in " + typeOf(target_, object));
}

Expected<std::optional<std::vector<Child>>> Inspector::elements(std::uint64_t thread, const Value& v, int limit) {
    using Out = std::optional<std::vector<Child>>;
    if (v.tag != tag::object || v.bits == 0) return Out();
    auto type = target_.objectType(v.bits);
    if (!type) return type.status();
    auto isMap = isA(*type, "Ljava/util/Map;");
    if (!isMap) return isMap.status();
    Value items = v;
    if (*isMap) {
        auto entries = callNoArguments(thread, v, "entrySet", "()Ljava/util/Set;");
        if (!entries) return entries.status();
        items = *entries;
    } else {
        auto isCollection = isA(*type, "Ljava/util/Collection;");
        if (!isCollection) return isCollection.status();
        if (!*isCollection) return Out();
    }
    auto array = callNoArguments(thread, items, "toArray", "()[Ljava/lang/Object;");
    if (!array) return array.status();
    if (array->bits == 0) return Out();
    auto length = target_.client().arrayLength(array->bits);
    if (!length) return length.status();
    std::int32_t n = std::min(*length, static_cast<std::int32_t>(std::max(0, limit)));
    std::vector<Child> out;
    if (n == 0) return Out(std::move(out));
    auto values = target_.client().arrayValues(array->bits, 0, n);
    if (!values) return values.status();
    for (std::int32_t i = 0; i < n; ++i) {
        const Value& item = (*values)[static_cast<std::size_t>(i)];
        if (!*isMap || item.bits == 0) {
            out.push_back({"[" + std::to_string(i) + "]", "Ljava/lang/Object;", item});
            continue;
        }
        auto key = callNoArguments(thread, item, "getKey", "()Ljava/lang/Object;");
        if (!key) return key.status();
        auto value = callNoArguments(thread, item, "getValue", "()Ljava/lang/Object;");
        if (!value) return value.status();
        out.push_back({format(target_, *key).valueOr("?"), "Ljava/lang/Object;", *value});
    }
    return Out(std::move(out));
}

// ---- Types ----

Expected<std::vector<std::string>> Inspector::classes(const std::string& pattern) {
    auto all = target_.allClasses();
    if (!all) return all.status();
    std::vector<std::string> out;
    for (const ClassInfo& c : *all) {
        std::string name = typeName(c.signature);
        if (pattern.empty() || matchesPattern(pattern, name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Expected<ClassInfo> Inspector::oneClass(const std::string& name) {
    auto found = findClasses(name);
    if (!found) return found.status();
    if (found->empty()) return Status::refused("no loaded class " + name);
    return found->front();
}

namespace {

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
