/*
 * Looks inside Java objects of the debuggee: the elements of maps and collections, the two halves
 * of a map entry, a short text for a value, and an exception with its causes and stack. Fields are
 * read where they suffice; otherwise a method is run in the given thread, after which the
 * inspector's frames are invalidated. Every such method is first looked up along the superclass
 * chain. The arrays made for containers are shielded from garbage collection and listed in kept_,
 * so release() has to be called once they are no longer needed.
 */
#include "dremdebug/structure.h"

#include <algorithm>
#include <set>

#include "dremdebug/format.h"

namespace dremdebug {
namespace {

// Stack elements read for one exception; the rest are only counted.
constexpr std::size_t kStackShown = 64;

}  // namespace

Expected<std::pair<std::uint64_t, std::uint64_t>> Structure::findMethod(std::uint64_t type, const std::string& name,
                                                                        const std::string& signature) {
    // Starts at the object's own class and goes up, so an override is found before the method it
    // replaces. Superclass 0 ends the chain. Interfaces are not searched.
    for (std::uint64_t c = type; c != 0;) {
        auto methods = target_.methods(c);
        if (!methods) return methods.status();
        for (const Member& m : *methods) {
            // The signature tells overloads apart. The class is returned with the method id
            // because an invocation needs both, and the class may be an ancestor of type.
            if (m.name == name && m.signature == signature && !m.isAbstract() && !m.isStatic()) return std::pair{c, m.id};
        }
        auto super = target_.superclass(c);
        if (!super) return super.status();
        c = *super;
    }
    return Status::refused("no method " + name + " in " + target_.className(type).valueOr("the class"));
}

Expected<Value> Structure::call(std::uint64_t thread, const Value& object, const std::string& name,
                                const std::string& signature) {
    // The search starts from the type the object really has, whatever type it was declared with.
    auto type = target_.objectType(object.bits);
    if (!type) return type.status();
    auto m = findMethod(*type, name, signature);
    if (!m) return m.status();
    auto r = target_.invokeInstance(object.bits, thread, m->first, m->second, {}, limit_);
    // The thread ran: frame identifiers handed out before are stale.
    inspector_.invalidate();
    // Tested only after the frames were dropped, since a call that failed by running out of time
    // has set the thread running too.
    if (!r) return r.status();
    // An exception thrown by the method becomes a refusal, so callers get a value only from a
    // normal return.
    if (r->exception.bits != 0) return Status::refused(name + "() threw " + thrownText(target_, r->exception));
    return r->value;
}

Expected<bool> Structure::implements(std::uint64_t type, const std::string& interfaceSignature) {
    std::set<std::uint64_t> seen;
    std::vector<std::uint64_t> todo;
    // The whole class chain is queued first, because an interface may be declared by a superclass
    // alone.
    for (std::uint64_t c = type; c != 0;) {
        todo.push_back(c);
        auto super = target_.superclass(c);
        if (!super) return super.status();
        c = *super;
    }
    while (!todo.empty()) {
        std::uint64_t t = todo.back();
        todo.pop_back();
        // The same interface can be reached by several ways; each type is asked about once.
        if (!seen.insert(t).second) continue;
        auto sig = target_.signature(t);
        if (!sig) return sig.status();
        if (*sig == interfaceSignature) return true;
        auto up = target_.client().interfaces(t);
        if (!up) return up.status();
        // Interfaces extend others, so they are followed too: ArrayList reaches Collection through
        // List.
        todo.insert(todo.end(), up->begin(), up->end());
    }
    return false;
}

Expected<Container> Structure::kindOf(const Value& value) {
    if (!isStructured(value) || value.tag == tag::array) return Container::none;
    auto type = target_.objectType(value.bits);
    if (!type) return type.status();
    // The answer depends on the type alone, so one look-up serves all its objects. Failures return
    // before the store below and are tried again next time.
    if (auto it = kinds_.find(*type); it != kinds_.end()) return it->second;
    Container kind = Container::none;
    auto map = implements(*type, "Ljava/util/Map;");
    if (!map) return map.status();
    // Map is asked first, so a type that is both counts as a map.
    if (*map) {
        kind = Container::map;
    } else {
        auto collection = implements(*type, "Ljava/util/Collection;");
        if (!collection) return collection.status();
        if (*collection) kind = Container::collection;
    }
    kinds_[*type] = kind;
    return kind;
}

Expected<Logical> Structure::logical(std::uint64_t thread, const Value& value) {
    auto kind = kindOf(value);
    if (!kind) return kind.status();
    Logical out;
    out.kind = *kind;
    // No container: elements and size keep their defaults, and no code is run in the debuggee.
    if (*kind == Container::none) return out;
    // A map has no toArray(), so its entry set stands in for it. The elements are then entries,
    // which entry() takes apart.
    Value all = value;
    if (*kind == Container::map) {
        auto entries = call(thread, value, "entrySet", "()Ljava/util/Set;");
        if (!entries) return entries.status();
        all = *entries;
    }
    auto array = call(thread, all, "toArray", "()[Ljava/lang/Object;");
    if (!array) return array.status();
    if (array->bits == 0) return Status::refused("toArray() answered null");
    // Nothing in the debuggee holds the array: it must outlive the calls
    // that may come before the user looks at it.
    if (Status s = target_.client().disableCollection(array->bits); !s) return s;
    // Noted before the length is asked for, so release() finds the array even if that request
    // fails.
    kept_.push_back(array->bits);
    auto length = target_.client().arrayLength(array->bits);
    if (!length) return length.status();
    out.elements = *array;
    out.size = *length;
    return out;
}

// An empty optional means the object has no such field; an error status means that looking failed.
Expected<std::optional<Value>> Structure::field(const Value& object, const std::string& name) {
    auto type = target_.objectType(object.bits);
    if (!type) return type.status();
    auto fields = target_.allFields(*type);
    if (!fields) return fields.status();
    for (const FieldOf& f : *fields) {
        // The list has a class's own fields before those it inherits, so the most derived field of
        // that name is taken.
        if (f.field.name != name || f.field.isStatic()) continue;
        auto values = target_.client().objectValues(object.bits, {f.field.id});
        if (!values) return values.status();
        // One field was asked for, so the value is at the front.
        return std::optional<Value>(values->front());
    }
    return std::optional<Value>();
}

Expected<std::pair<Value, Value>> Structure::entry(std::uint64_t thread, const Value& e) {
    if (!isStructured(e)) return Status::refused("not a map entry");
    // HashMap's, LinkedHashMap's and TreeMap's entries hold key and value;
    // ConcurrentHashMap's hold key and val.
    auto key = field(e, "key");
    if (!key) return key.status();
    // Reading fields runs nothing in the debuggee. The value is tried under both names, and the
    // pair is returned only if both halves were found.
    if (*key) {
        for (const char* name : {"value", "val"}) {
            auto v = field(e, name);
            if (!v) return v.status();
            if (*v) return std::pair{**key, **v};
        }
    }
    // For entries of other types the getters are run, which lets the thread run.
    auto k = call(thread, e, "getKey", "()Ljava/lang/Object;");
    if (!k) return k.status();
    auto v = call(thread, e, "getValue", "()Ljava/lang/Object;");
    if (!v) return v.status();
    return std::pair{*k, *v};
}

Expected<std::string> Structure::text(const Value& string) {
    // A null reference has no string to fetch and is shown as the word.
    if (string.bits == 0) return std::string("null");
    return target_.client().stringValue(string.bits);
}

// Tries the cheap ways first: a box's field, an enum constant's name, then size(), and toString()
// last. An empty optional means there is nothing to add to the type and id; an error status means
// a request failed.
Expected<std::optional<std::string>> Structure::preview(std::uint64_t thread, const Value& value, std::size_t limit) {
    using Shown = std::optional<std::string>;
    if (!isStructured(value) || value.tag == tag::array) return Shown();
    auto type = target_.objectType(value.bits);
    if (!type) return type.status();
    auto name = target_.className(*type);
    if (!name) return name.status();
    // A box's value is shown without a call.
    if (isBoxName(*name)) {
        auto v = field(value, "value");
        if (!v) return v.status();
        return *v ? Shown(formatPrimitive(**v)) : Shown();
    }
    // The whole chain is searched because a constant with a body of its own is an instance of a
    // subclass of its enum.
    for (std::uint64_t c = *type; c != 0;) {
        auto sig = target_.signature(c);
        if (!sig) return sig.status();
        if (*sig == "Ljava/lang/Enum;") {
            auto constant = field(value, "name");
            if (!constant) return constant.status();
            if (!*constant) return Shown();
            auto t = text(**constant);
            if (!t) return t.status();
            return Shown(*t);
        }
        auto up = target_.superclass(c);
        if (!up) return up.status();
        c = *up;
    }
    auto kind = kindOf(value);
    if (!kind) return kind.status();
    // The size is enough here: the usual toString() of a collection would run that of every
    // element.
    if (*kind != Container::none) {
        auto size = call(thread, value, "size", "()I");
        if (!size) return size.status();
        return Shown("size=" + std::to_string(size->asInt()));
    }
    auto m = findMethod(*type, "toString", "()Ljava/lang/String;");
    if (!m) return m.status();
    // The class where the search found toString() tells whether it was overridden.
    auto declaring = target_.signature(m->first);
    if (!declaring) return declaring.status();
    // Object's own toString tells no more than the type and id shown already.
    if (*declaring == "Ljava/lang/Object;") return Shown();
    // Invoked directly, as the method is known already, and because a toString() that throws
    // should leave the preview empty and not fail it.
    auto r = target_.invokeInstance(value.bits, thread, m->first, m->second, {}, limit_);
    inspector_.invalidate();
    if (!r) return r.status();
    if (r->exception.bits != 0) return Shown();
    auto t = text(r->value);
    if (!t) return t.status();
    if (t->size() > limit) {
        // Cut at a character's start, not inside one.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>((*t)[cut]) & 0xC0) == 0x80) --cut;
        *t = t->substr(0, cut) + "...";
    }
    return Shown(quote(*t));
}

Expected<ExceptionView> Structure::exception(std::uint64_t thread, const Value& thrown) {
    ExceptionView out;
    std::set<std::uint64_t> seen;
    // Points at the view being filled; it moves down the chain as causes are added.
    ExceptionView* at = &out;
    Value current = thrown;
    // The cause chain, each once: a cause may point back.
    while (current.bits != 0 && seen.insert(current.bits).second && seen.size() <= 8) {
        at->id = current.bits;
        at->typeName = typeOf(target_, current);
        auto message = field(current, "detailMessage");
        if (!message) return message.status();
        // The field is read so that no getMessage() has to run. A null message leaves the view's
        // message as it was.
        if (*message && (*message)->bits != 0) {
            auto t = text(**message);
            if (!t) return t.status();
            at->message = *t;
        }
        // The stack is filled in lazily by the VM: getStackTrace() reads it.
        // The elements' fields are then read, not asked for by more calls.
        if (auto elements = call(thread, current, "getStackTrace", "()[Ljava/lang/StackTraceElement;");
            elements && elements->bits != 0) {
            // If getStackTrace() fails or throws, this block is skipped and the view goes on with
            // the cause.
            auto length = target_.client().arrayLength(elements->bits);
            if (!length) return length.status();
            // A stack of 100 elements gives 64 shown and 36 omitted.
            std::int32_t shown = std::min<std::int32_t>(*length, static_cast<std::int32_t>(kStackShown));
            at->omitted = *length - shown;
            // An empty stack is answered here without a request.
            auto values = shown > 0 ? target_.client().arrayValues(elements->bits, 0, shown)
                                    : Expected<std::vector<Value>>(std::vector<Value>{});
            if (!values) return values.status();
            for (const Value& e : *values) {
                std::string parts[3];
                const char* names[3] = {"declaringClass", "methodName", "fileName"};
                for (int i = 0; i < 3; ++i) {
                    auto f = field(e, names[i]);
                    if (!f) return f.status();
                    // A null field leaves its part empty, which for the file name leads to
                    // "Unknown Source". The "?" marks a string that could not be read.
                    if (*f && (*f)->bits != 0) parts[i] = text(**f).valueOr("?");
                }
                auto number = field(e, "lineNumber");
                if (!number) return number.status();
                // Without the field the line counts as unknown, the same as a negative number.
                std::int32_t n = *number ? (*number)->asInt() : -1;
                // As Java's StackTraceElement.toString writes it.
                std::string where = n == -2               ? "Native Method"
                                    : parts[2].empty()    ? "Unknown Source"
                                    : n >= 0              ? parts[2] + ":" + std::to_string(n)
                                                          : parts[2];
                at->stack.push_back(parts[0] + "." + parts[1] + "(" + where + ")");
            }
        }
        auto cause = field(current, "cause");
        if (!cause) return cause.status();
        // A Throwable whose cause was never set holds itself as the cause, so that ends the chain
        // like null.
        if (!*cause || (*cause)->bits == 0 || (*cause)->bits == current.bits) break;
        current = **cause;
        // Checked before a view is added, so a chain that loops back does not end in an empty one.
        if (seen.count(current.bits) != 0) break;
        // Each view gets at most one cause. Nothing more is added to this container, so the
        // pointer taken next stays valid.
        at->cause.emplace_back();
        at = &at->cause.back();
    }
    return out;
}

void Structure::release() {
    // An object already collected or a VM gone has nothing left to release.
    for (std::uint64_t id : kept_) static_cast<void>(target_.client().enableCollection(id));
    // Emptied so that a second release() does not enable the same objects again.
    kept_.clear();
}

}  // namespace dremdebug
