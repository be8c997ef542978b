#include "dremdebug/inspect.h"

#include <algorithm>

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
