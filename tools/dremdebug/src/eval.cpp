/*
 * Evaluates Java-like expressions by walking their tree and reading or changing a running debuggee
 * through its target. Each public call makes a Context for one thread and frame, whose eval turns
 * a node into a Denoted: a value with the place it came from, a class, or the start of a package
 * name. Operands go through value, which accepts only the first of these. Assignments evaluate the
 * left side to a place, convert the new value to its declared type and store it there. Operators
 * on numbers are computed here with Java's rules, while method calls run in the debuggee and make
 * frame identifiers stale, so frames are fetched again afterwards.
 */
#include "dremdebug/eval.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "dremdebug/format.h"

namespace dremdebug {
namespace proto = dremproto;

namespace {

// ---- Numeric promotion, as Java's ----

bool isIntegral(std::uint8_t t) {
    return t == tag::byte || t == tag::short_ || t == tag::char_ || t == tag::int_ || t == tag::long_;
}
bool isNumeric(std::uint8_t t) { return isIntegral(t) || t == tag::float_ || t == tag::double_; }

// Integral values widened to 64 bits, as Java reads them.
std::int64_t integral(const Value& v) {
    switch (v.tag) {
        case tag::byte: return v.asByte();
        case tag::short_: return v.asShort();
        case tag::char_: return v.asChar();
        case tag::int_: return v.asInt();
        default: return v.asLong();
    }
}

double floating(const Value& v) {
    if (v.tag == tag::float_) return v.asFloat();
    if (v.tag == tag::double_) return v.asDouble();
    return static_cast<double>(integral(v));
}

// A value as an operand of type t: a whole number becomes a float in one
// rounding, as Java converts it, not through a double.
double floatingAs(std::uint8_t t, const Value& v) {
    // One rounding matters for large longs. 2^60 + 2^36 + 1 lies just above the middle between two
    // floats and becomes 2^60 + 2^37. Through a double the final 1 would be lost first, leaving an
    // exact tie that rounds down to 2^60.
    if (t != tag::float_) return floating(v);
    if (v.tag == tag::float_ || v.tag == tag::double_) return static_cast<float>(floating(v));
    return static_cast<float>(integral(v));
}

// Binary numeric promotion.
std::uint8_t promote(std::uint8_t a, std::uint8_t b) {
    if (a == tag::double_ || b == tag::double_) return tag::double_;
    if (a == tag::float_ || b == tag::float_) return tag::float_;
    if (a == tag::long_ || b == tag::long_) return tag::long_;
    return tag::int_;
}

// Takes a result in both forms and keeps the one that the type needs, so callers may compute both.
// An int keeps the low 32 bits, which is how Java wraps: 4294967297 becomes 1.
Value make(std::uint8_t t, std::int64_t i, double d) {
    switch (t) {
        case tag::double_: return Value::ofDouble(d);
        case tag::float_: return Value::ofFloat(static_cast<float>(d));
        case tag::long_: return Value::ofLong(i);
        default: return Value::ofInt(static_cast<std::int32_t>(static_cast<std::uint32_t>(i)));
    }
}

// A literal counts even when its text is empty, since what is tested is whether there is a text. A
// null reference is not a string here, which sends it to the identity comparison in operate.
bool isString(const Evaluated& v) { return v.text || (v.value.tag == tag::string && v.value.bits != 0); }

}  // namespace

Status parseFailure(std::string_view what, std::string_view text, const ParseError& error) {
    return Status::refused(std::string(what) + ": " + explain(text, error));
}

// One evaluation in a frame of a thread.
struct Evaluator::Context {
    // Borrowed, so a context must not outlive its evaluator. It is made on the stack for one call.
    Evaluator& ev;
    // Zero when no thread is chosen. Then only what needs no frame can be evaluated, and text does
    // not run toString().
    std::uint64_t thread;
    int frame;
    std::string noFrame = "it has no frame";  // why, when currentFrame found none

    Target& target() { return ev.target_; }
    dremclient::Session& client() { return ev.target_.client(); }

    // What an expression names: a value (perhaps one that can be stored
    // to), a class, or the start of a package name.
    struct Denoted {
        enum class Kind { value, type, package } kind = Kind::value;
        // Meaningful only when kind is value. A string literal has its text here and no object in
        // the debuggee.
        Evaluated v;
        std::uint64_t type = 0;  // a class, for type
        std::string name;        // a type's or package's name
        // Says which of the fields below hold something: local uses slot, field uses object and
        // field, staticField uses owner and field, element uses object and index. With none the
        // value came from a computation and cannot be assigned to.
        enum class Store { none, local, field, staticField, element } store = Store::none;
        std::int32_t slot = 0;
        std::uint64_t object = 0, field = 0, owner = 0;
        std::int32_t index = 0;
        // The declared type, not that of the value now held. store converts to it, so it has to be
        // set with every kind of place.
        std::string signature;  // of the variable, field or element
        std::string unknown;    // for a package: what to say when it is taken as a value
    };

    static Denoted ofValue(Value v) {
        Denoted d;
        d.v.value = v;
        return d;
    }

    // For operands that have to be values. The left side of a dot goes through eval instead,
    // because a class or a package is allowed there.
    Expected<Evaluated> value(const Expr& e) {
        auto n = eval(e);
        if (!n) return n.status();
        return asValue(*n);
    }

    // A package is a name that nothing has matched so far, so taken as a value it is simply an
    // unknown name. When there was no frame to search, the prepared text in unknown tells the user
    // that instead.
    static Expected<Evaluated> asValue(const Denoted& n) {
        if (n.kind == Denoted::Kind::type) return Status::refused(n.name + " is a class, not a value");
        if (n.kind == Denoted::Kind::package) {
            if (!n.unknown.empty()) return Status::refused(n.unknown);
            return Status::refused("no local variable, field or class named '" + n.name + "'");
        }
        return n.v;
    }

    Expected<Value> thisValue() { return ev.inspector_.thisOf(thread, frame); }

    // The field of that name in the class or its superclasses; nullopt when none.
    Expected<std::optional<FieldOf>> findField(std::uint64_t type, const std::string& name, bool wantStatic) {
        auto fields = target().allFields(type);
        if (!fields) return fields.status();
        // With wantStatic an instance field of that name is passed over and the search goes on, so
        // a static one further along can still be found.
        for (const FieldOf& f : *fields) {
            if (f.field.name == name && (!wantStatic || f.field.isStatic())) return std::optional<FieldOf>(f);
        }
        return std::optional<FieldOf>();
    }

    // Reads the field and notes where it lives, so that the result can be assigned to. A static
    // field ignores the object, and callers that start from a class pass 0. Both the read and a
    // later store use the owner, the class that declares the field.
    Expected<Denoted> readField(std::uint64_t object, const FieldOf& f) {
        auto values = f.field.isStatic() ? client().staticValues(f.owner, {f.field.id})
                                         : client().objectValues(object, {f.field.id});
        if (!values) return values.status();
        Denoted out = ofValue(values->at(0));
        out.store = f.field.isStatic() ? Denoted::Store::staticField : Denoted::Store::field;
        out.object = object;
        out.owner = f.owner;
        out.field = f.field.id;
        out.signature = f.field.signature;
        return out;
    }

    // The class of that name: as given, then, for a simple name, in the
    // current class's package, java.lang, and any loaded class.
    Expected<std::optional<Denoted>> findType(const std::string& name) {
        auto classes = target().classesNamed(name);
        if (!classes) return classes.status();
        // The wider search is for simple names only. A name with a dot has to match as written,
        // which lets field grow a package path one step at a time.
        if (classes->empty() && name.find('.') == std::string::npos) {
            std::string current;
            // Without a thread, or when the frame cannot be had, the package stays empty and the
            // first candidate is the bare name again.
            if (thread != 0) {
                if (auto f = ev.inspector_.frame(thread, frame))
                    current = target().className(f->location.classId).valueOr("");
            }
            std::string package =
                current.substr(0, current.rfind('.') == std::string::npos ? 0 : current.rfind('.') + 1);
            for (const std::string& candidate : {package + name, std::string("java.lang.") + name}) {
                classes = target().classesNamed(candidate);
                if (!classes) return classes.status();
                if (!classes->empty()) break;
            }
            if (classes->empty()) {
                auto all = target().allClasses();
                if (!all) return all.status();
                for (ClassInfo& c : *all) {
                    std::string n = typeName(c.signature);
                    // The last resort: Entry matches java.util.Map$Entry. The first match in the
                    // order of the loaded classes wins.
                    if (n.ends_with("." + name) || n.ends_with("$" + name)) {
                        classes->push_back(c);
                        break;
                    }
                }
            }
        }
        if (classes->empty()) return std::optional<Denoted>();
        Denoted out;
        out.kind = Denoted::Kind::type;
        out.type = classes->front().id;
        out.name = typeName(classes->front().signature);
        return std::optional<Denoted>(std::move(out));
    }

    // The frame the expression is read in; nullopt when the thread has
    // none to give (none chosen, or it runs): then only classes and their
    // static fields can be named.
    Expected<std::optional<FrameInfo>> currentFrame() {
        if (thread == 0) {
            noFrame = "no thread is stopped";
            return std::optional<FrameInfo>();
        }
        auto f = ev.inspector_.frame(thread, frame);
        if (f) return std::optional<FrameInfo>(*f);
        const Status& s = f.status();
        if (s.isError(proto::Error::THREAD_NOT_SUSPENDED) || s.isError(proto::Error::INVALID_THREAD) ||
            s.isError(proto::Error::INVALID_INDEX)) {
            noFrame = s.isError(proto::Error::INVALID_INDEX) ? "the thread has no Java frames"
                                                              : "the thread is running";
            return std::optional<FrameInfo>();
        }
        return s;
    }

    // What to do when the expression needs a frame that the thread does not have.
    Status needsFrame(const std::string& what) const {
        return Status::refused(what + " needs a stopped thread, and " + noFrame +
                               ": suspend the program (suspend) or stop it at a breakpoint first");
    }

    // Resolves a simple name in Java's order: a live local, a field of this or of the current
    // class, then a class. A name that matches nothing is not an error yet, because it may be the
    // start of java.lang.Integer; it comes back as a package and is refused only if used as a
    // value.
    Expected<Denoted> name(const Expr& e) {
        if (e.text == "$exception") {
            // The callback is set from outside. Without one, or when it has no exception to give,
            // the bits are zero and the name is refused.
            Value thrown = ev.exceptionOf_ ? ev.exceptionOf_(thread) : Value{};
            if (thrown.bits == 0) return Status::refused("$exception: the thread is not stopped at an exception");
            return ofValue(thrown);
        }
        auto current = currentFrame();
        if (!current) return current.status();
        if (!*current) {
            auto found = findType(e.text);
            if (!found) return found.status();
            if (*found) return **found;
            Denoted out;
            out.kind = Denoted::Kind::package;
            out.name = e.text;
            out.unknown = "no class named '" + e.text + "'; its locals and fields need a stopped thread, and " +
                          noFrame + ": suspend the program (suspend) or stop it at a breakpoint first";
            return out;
        }
        const FrameInfo& f = **current;
        const Location& at = f.location;
        auto table = target().variableTable(at.classId, at.methodId);
        // An error reply only means no table of locals, and fields and classes can still be tried.
        if (!table && table.status().outcome != Outcome::errorReply) return table.status();
        if (table) {
            for (const VariableInfo& v : table->variables) {
                // Variables in separate scopes can share a name, so the entry has to be live at
                // the current index. The name this is an expression of its own.
                if (v.name != e.text || v.name == "this" || !v.liveAt(at.index)) continue;
                auto values = client().frameValues(thread, f.id, {{v.slot, tagOfSignature(v.signature)}});
                if (!values) return values.status();
                Denoted out = ofValue(values->at(0));
                out.store = Denoted::Store::local;
                out.slot = v.slot;
                out.signature = v.signature;
                return out;
            }
        }
        auto self = thisValue();
        if (!self) return self.status();
        std::uint64_t type = at.classId;
        if (self->bits != 0) {
            auto t = target().objectType(self->bits);
            if (!t) return t.status();
            // The object's own class is searched rather than the one that declares the method, so
            // fields of a subclass can be named too. In a static method there is no object, and
            // only static fields of the method's class are considered.
            type = *t;
        }
        auto field = findField(type, e.text, self->bits == 0);
        if (!field) return field.status();
        if (!*field && type != at.classId) {
            // Only static fields are taken from the method's class at this point, and only if the
            // object's class gave nothing.
            field = findField(at.classId, e.text, true);
            if (!field) return field.status();
        }
        if (*field) return readField(self->bits, **field);
        auto found = findType(e.text);
        if (!found) return found.status();
        if (*found) return **found;
        Denoted out;
        out.kind = Denoted::Kind::package;
        out.name = e.text;
        if (table.status().isError(proto::Error::ABSENT_INFORMATION))
            out.name += "' (the method has no local variable information: compile with -g)";
        return out;
    }

    // What stands left of the dot decides the meaning. A package grows by one part until a class
    // matches: java, java.lang, java.lang.Integer. A class gives a static field or a nested class.
    // An object gives a field found from its own class upwards.
    Expected<Denoted> field(const Expr& e) {
        auto base = eval(*e.operands[0]);
        if (!base) return base.status();
        if (base->kind == Denoted::Kind::package) {
            std::string full = base->name + "." + e.text;
            auto found = findType(full);
            if (!found) return found.status();
            if (*found) return **found;
            Denoted out;
            out.kind = Denoted::Kind::package;
            out.name = full;
            return out;
        }
        if (base->kind == Denoted::Kind::type) {
            auto f = findField(base->type, e.text, true);
            if (!f) return f.status();
            if (*f) return readField(0, **f);
            // Nested classes are named with a $ in the debuggee, so Map.Entry is looked up as
            // java.util.Map$Entry. A static field of the same name comes first.
            auto nested = findType(base->name + "$" + e.text);
            if (!nested) return nested.status();
            if (*nested) return **nested;
            return Status::refused("no static field " + e.text + " in " + base->name);
        }
        const Value& v = base->v.value;
        if (base->v.text && e.text == "length") return Status::refused("use length() for the length of a string");
        if (!tag::isObject(v.tag))
            return Status::refused(toString(*e.operands[0]) + " is " + typeOf(target(), v) + ", not an object");
        // Checked before the class of the object is asked for, since a null has none. The message
        // names the expression, so in a.b.c it is clear which part was null.
        if (v.bits == 0) return Status::refused("null pointer: " + toString(*e.operands[0]) + " is null");
        // The length of an array is no real field, so it is asked for separately, and with no
        // store set it cannot be assigned to.
        if (v.tag == tag::array && e.text == "length") {
            auto length = client().arrayLength(v.bits);
            if (!length) return length.status();
            return ofValue(Value::ofInt(*length));
        }
        auto type = target().objectType(v.bits);
        if (!type) return type.status();
        auto f = findField(*type, e.text, false);
        if (!f) return f.status();
        if (!*f) return Status::refused("no field " + e.text + " in " + typeOf(target(), v));
        return readField(v.bits, **f);
    }

    // The signature of an array's elements.
    Expected<std::string> elementSignature(std::uint64_t array) {
        auto type = target().objectType(array);
        if (!type) return type.status();
        auto sig = target().signature(*type);
        if (!sig) return sig;
        // Removing one '[' leaves the element type: "[[I" gives "[I". The caller must pass an
        // array.
        return sig->substr(1);
    }

    // Both parts are evaluated before either is checked, as in Java, so an error in the index
    // expression shows even when the array is null.
    Expected<Denoted> index(const Expr& e) {
        auto array = value(*e.operands[0]);
        if (!array) return array.status();
        auto at = value(*e.operands[1]);
        if (!at) return at.status();
        if (array->value.tag != tag::array || array->value.bits == 0)
            return Status::refused(toString(*e.operands[0]) + (array->value.bits == 0 && tag::isObject(array->value.tag)
                                                                   ? " is null"
                                                                   : " is not an array"));
        // Bytes, shorts and chars are accepted, being promoted to int. A long is refused, as in
        // Java.
        if (!isIntegral(at->value.tag) || at->value.tag == tag::long_)
            return Status::refused("an array index must be an int");
        std::int64_t i = integral(at->value);
        auto length = client().arrayLength(array->value.bits);
        if (!length) return length.status();
        // Checked here so that the message can give the index and the length. The comparison is in
        // 64 bits, and after it the index is known to fit an int.
        if (i < 0 || i >= *length)
            return Status::refused("index " + std::to_string(i) + " is outside the array (length " +
                                   std::to_string(*length) + ")");
        auto values = client().arrayValues(array->value.bits, static_cast<std::int32_t>(i), 1);
        if (!values) return values.status();
        // The declared element type is kept with the place, because a store into an Object[] has
        // to be checked against Object and not against the element now there.
        auto sig = elementSignature(array->value.bits);
        if (!sig) return sig.status();
        Denoted out = ofValue(values->at(0));
        out.store = Denoted::Store::element;
        out.object = array->value.bits;
        out.index = static_cast<std::int32_t>(i);
        out.signature = *sig;
        return out;
    }

    // Whether an object may be stored where that signature is declared.
    Expected<bool> assignable(const Value& x, const std::string& signature) {
        if (signature == "Ljava/lang/Object;") return true;
        auto type = target().objectType(x.bits);
        if (!type) return type.status();
        auto sig = target().signature(*type);
        if (!sig) return sig.status();
        if (*sig == signature) return true;
        // Array covariance is left to the debuggee's checks.
        if (signature[0] == '[' || (*sig)[0] == '[') return signature[0] == (*sig)[0];
        auto wanted = client().classesBySignature(signature);
        if (!wanted) return wanted.status();
        // The walk below sees only superclasses and could never find an interface, so an interface
        // is let through, and so is a type that is not loaded.
        if (wanted->empty() || wanted->front().typeTag == static_cast<std::uint8_t>(proto::TypeTag::INTERFACE))
            return true;
        for (std::uint64_t t = *type; t != 0;) {
            auto s = target().signature(t);
            if (!s) return s.status();
            if (*s == signature) return true;
            auto super = target().superclass(t);
            if (!super) return super.status();
            t = *super;
        }
        return false;
    }

    // A value in the form a parameter, field or variable of that signature takes.
    Expected<Value> convert(const Evaluated& v, const std::string& signature) {
        std::uint8_t want = tagOfSignature(signature);
        const Value& x = v.value;
        auto misfit = [&](const std::string& what) {
            return Status::refused("a " + what + " does not fit " + typeName(signature));
        };
        if (tag::isObject(want)) {
            if (v.text) {
                if (signature != "Ljava/lang/String;" && signature != "Ljava/lang/Object;" &&
                    signature != "Ljava/lang/CharSequence;")
                    return misfit("string");
                // This is where a literal or a concatenation becomes an object in the debuggee.
                // Each conversion makes a new string, also for an overload that is not chosen in
                // the end.
                auto id = client().createString(*v.text);
                if (!id) return id.status();
                return Value::ofObject(tag::string, *id);
            }
            if (!tag::isObject(x.tag)) return misfit(typeOf(target(), x));
            // Null fits every reference type, and assignable could not ask for its class.
            if (x.bits == 0) return x;
            auto fits = assignable(x, signature);
            if (!fits) return fits.status();
            if (!*fits) return misfit(typeOf(target(), x));
            return x;
        }
        if (v.text || tag::isObject(x.tag)) return misfit(v.text ? std::string("string") : typeOf(target(), x));
        if (want == tag::boolean || x.tag == tag::boolean) {
            if (want != x.tag) return misfit(typeOf(target(), x));
            return x;
        }
        static constexpr std::uint8_t order[] = {tag::byte,  tag::short_, tag::int_,
                                                 tag::long_, tag::float_, tag::double_};
        // Gives byte 0, short and char 1, int 2, long 3, float 4, double 5, and -1 for the rest. A
        // number widens when its rank rises.
        auto rank = [](std::uint8_t t) {
            if (t == tag::char_) return 1;  // below int, beside short, to which it does not widen
            for (int i = 0; i < 6; ++i) {
                if (order[i] == t) return i;
            }
            return -1;
        };
        // Nothing widens to a char, since it has no sign: byte has the lower rank but may be
        // negative. Such a value can still pass below if it fits.
        bool widening = x.tag == want || (rank(x.tag) < rank(want) && want != tag::char_ &&
                                          !(x.tag == tag::char_ && want == tag::short_));
        if (!widening) {
            // An int that fits is taken as a byte, short, char or long, as a
            // constant would be in source; other narrowing is refused.
            if (isIntegral(x.tag) && isIntegral(want) && x.tag != tag::long_) {
                std::int64_t i = integral(x);
                if (want == tag::byte && i >= -128 && i <= 127) return Value::ofByte(static_cast<std::int8_t>(i));
                if (want == tag::short_ && i >= -32768 && i <= 32767)
                    return Value::ofShort(static_cast<std::int16_t>(i));
                if (want == tag::char_ && i >= 0 && i <= 65535) return Value::ofChar(static_cast<std::uint16_t>(i));
            }
            return misfit(typeOf(target(), x) + " value " + formatPrimitive(x));
        }
        // The value is known to fit by now. An int given for a double parameter becomes a real
        // double here and does not just get another tag.
        switch (want) {
            case tag::double_: return Value::ofDouble(floating(x));
            case tag::float_: return Value::ofFloat(static_cast<float>(floating(x)));
            case tag::long_: return Value::ofLong(integral(x));
            case tag::int_: return Value::ofInt(static_cast<std::int32_t>(integral(x)));
            case tag::short_: return Value::ofShort(static_cast<std::int16_t>(integral(x)));
            case tag::char_: return Value::ofChar(static_cast<std::uint16_t>(integral(x)));
            default: return x;
        }
    }

    // How closely an argument fits a parameter: its own type best, then a
    // widening, then the rest (a constant narrowed, an object to a supertype).
    int fitScore(const Evaluated& a, const std::string& param) {
        std::uint8_t want = tagOfSignature(param);
        if (a.text) return param == "Ljava/lang/String;" ? 3 : 1;
        if (tag::isObject(a.value.tag)) {
            if (!tag::isObject(want)) return 0;
            // Null has no class of its own, so it fits every reference parameter equally.
            if (a.value.bits == 0) return 1;
            auto type = target().objectType(a.value.bits);
            auto sig = type ? target().signature(*type) : Expected<std::string>(type.status());
            // A failed lookup counts as a loose fit. The score only orders the candidates, so this
            // is no reason to stop.
            return sig && *sig == param ? 3 : 1;
        }
        if (a.value.tag == want) return 3;
        if (tag::isObject(want)) return 0;
        // Widening keeps the value whole; the nearer the wider type, the better.
        static constexpr std::uint8_t order[] = {tag::byte, tag::short_, tag::int_, tag::long_, tag::float_, tag::double_};
        auto rank = [](std::uint8_t t) {
            if (t == tag::char_) return 1;  // below int, beside short (to which it does not widen)
            for (int i = 0; i < 6; ++i) {
                if (order[i] == t) return i;
            }
            return -1;
        };
        int from = rank(a.value.tag), to = rank(want);
        // An int argument scores 3 for an int parameter, 2 for a long or a double, and 1 for a
        // byte that it happens to fit.
        return from >= 0 && to > from && want != tag::char_ ? 2 : 1;
    }

    // Runs in four steps: find the receiver, require a frame, evaluate the arguments from left to
    // right, then choose a method by score and invoke it. The receiver is looked at first, so that
    // a null or a wrong name is reported before an argument with side effects runs.
    Expected<Denoted> call(const Expr& e) {
        std::uint64_t object = 0, type = 0;
        bool onType = false;
        std::string receiverText = "this";
        if (e.hasReceiver) {
            auto base = eval(*e.operands[0]);
            if (!base) return base.status();
            receiverText = toString(*e.operands[0]);
            if (base->kind == Denoted::Kind::package) {
                if (!base->unknown.empty()) return Status::refused(base->unknown);
                return Status::refused("no local variable, field or class named '" + base->name + "'");
            }
            if (base->kind == Denoted::Kind::type) {
                onType = true;
                type = base->type;
            } else {
                Value v = base->v.value;
                if (base->v.text) {
                    // A literal has no object yet, and a method can only be called on one, so the
                    // string is made in the debuggee first.
                    auto id = client().createString(*base->v.text);
                    if (!id) return id.status();
                    v = Value::ofObject(tag::string, *id);
                } else if (!tag::isObject(v.tag)) {
                    return Status::refused(receiverText + " is " + typeOf(target(), v) + ", not an object");
                } else if (v.bits == 0) {
                    return Status::refused("null pointer: " + receiverText + " is null");
                }
                object = v.bits;
                auto t = target().objectType(object);
                if (!t) return t.status();
                type = *t;
            }
        } else {
            auto current = currentFrame();
            if (!current) return current.status();
            if (!*current) return needsFrame("calling " + e.text + "()");
            auto self = thisValue();
            if (!self) return self.status();
            object = self->bits;
            type = (*current)->location.classId;
            // The object's own class is the start of the search, so an overriding method is met
            // before the one it overrides. Without an object only static methods can be called,
            // which onType records.
            if (object != 0) {
                auto t = target().objectType(object);
                if (!t) return t.status();
                type = *t;
            } else {
                onType = true;
            }
        }
        if (e.hasReceiver) {
            auto current = currentFrame();
            if (!current) return current.status();
            // Even a static method needs a stopped thread to run in, so a receiver that could be
            // resolved without a frame is not enough.
            if (!*current) return needsFrame("calling " + receiverText + "." + e.text + "()");
        }
        std::size_t first = e.hasReceiver ? 1 : 0;
        std::vector<Evaluated> args;
        for (std::size_t i = first; i < e.operands.size(); ++i) {
            // Evaluated once, before the overloads are compared. An argument that is itself a call
            // therefore runs only once, however many candidates there are.
            auto a = value(*e.operands[i]);
            if (!a) return a.status();
            args.push_back(std::move(*a));
        }
        // Of the methods of that name and arity up the class chain whose
        // parameters take the arguments, the one that takes them most
        // closely (as Java chooses among overloads: exact types first).
        std::string lastProblem;
        // The converted arguments are kept with the candidate, as each overload may need them in
        // another form: 5 is an int for one and a long for another.
        struct Choice {
            std::uint64_t type = 0;
            const Member* method = nullptr;
            std::vector<Value> arguments;
            int score = -1;
        } best;
        for (std::uint64_t t = type; t != 0;) {
            auto methods = target().methods(t);
            if (!methods) return methods.status();
            for (const Member& m : *methods) {
                if (m.name != e.text) continue;
                std::vector<std::string> params = parameterTypes(m.signature);
                if (params.size() != args.size()) continue;
                if (onType && !m.isStatic()) {
                    // The reason is only remembered, because a static method of the same name may
                    // still follow. It is reported if nothing fits.
                    lastProblem = e.text + " is an instance method; call it on an object";
                    continue;
                }
                std::vector<Value> converted;
                Status problem;
                int score = 0;
                // Stops at the first argument that does not fit. The score is then incomplete, but
                // the candidate is dropped below without using it.
                for (std::size_t i = 0; i < args.size() && problem.ok(); ++i) {
                    auto c = convert(args[i], params[i]);
                    problem = c.status();
                    if (c) converted.push_back(*c);
                    score += fitScore(args[i], params[i]);
                }
                // A lost debuggee would make every further candidate fail as well, so that status
                // is returned at once. A misfit just rules out this candidate.
                if (problem.lost()) return problem;
                if (!problem.ok()) {
                    lastProblem = problem.message;
                    continue;
                }
                // Only a higher score replaces the choice, so on a tie the first one found stays.
                // As the walk starts at the object's class, an overriding method wins over the one
                // with the same parameters in a superclass.
                if (score > best.score) best = {t, &m, std::move(converted), score};
            }
            auto super = target().superclass(t);
            // An error reply is taken as the end of the chain, and the candidates found so far
            // still count.
            if (super.status().outcome == Outcome::errorReply) break;
            if (!super) return super.status();
            t = *super;
        }
        if (best.method) {
            const Member& m = *best.method;
            // The type passed is the class that declares the chosen method, which may be a
            // superclass of the object's own.
            auto result = m.isStatic() ? target().invokeStatic(best.type, thread, m.id, best.arguments)
                                       : target().invokeInstance(object, thread, best.type, m.id, best.arguments);
            return invoked(result, receiverText + "." + e.text + "()");
        }
        if (!lastProblem.empty()) return Status::refused(lastProblem);
        return Status::refused("no method " + e.text + " taking " + std::to_string(args.size()) + " argument" +
                               (args.size() == 1 ? "" : "s") + " in " +
                               typeOf(target(), Value::ofObject(tag::object, object)));
    }

    // What a call came to: its value, or why there is none.
    Expected<Denoted> invoked(const Expected<InvokeResult>& result, const std::string& what) {
        // The thread ran: frame identifiers handed out before are stale.
        ev.inspector_.invalidate();
        if (!result) {
            const Status& s = result.status();
            // A timeout while the session is still open fails only this expression. When the
            // session is gone, the checks below report that instead.
            if (s.outcome == Outcome::timeout && client().isOpen()) return Status::refused(what + ": " + s.message);
            if (target().ended()) return Status{Outcome::closed, "the debuggee ended while " + what + " ran"};
            if (s.isError(proto::Error::INVALID_THREAD))
                return Status::refused(what +
                                       " cannot run in this thread (INVALID_THREAD): a method runs only in a "
                                       "thread stopped by a breakpoint, a step or a catch, not in one stopped by a "
                                       "pause; stop it at one of those first");
            return s;
        }
        // When the method threw, the returned value means nothing, so the exception is looked at
        // first and becomes the refusal.
        if (result->exception.bits != 0)
            return Status::refused(what + " threw " + thrownText(target(), result->exception));
        return ofValue(result->value);
    }

    // The text a method without parameters that returns a String gives for
    // the object (toString, getMessage), found up its class chain.
    Expected<std::string> callForText(const Value& object, const std::string& method) {
        auto type = target().objectType(object.bits);
        if (!type) return type.status();
        for (std::uint64_t t = *type; t != 0;) {
            auto methods = target().methods(t);
            if (!methods) return methods.status();
            for (const Member& m : *methods) {
                if (m.name != method || m.signature != "()Ljava/lang/String;" || m.isStatic() || m.isAbstract())
                    continue;
                auto result = invoked(target().invokeInstance(object.bits, thread, t, m.id, {}),
                                      typeOf(target(), object) + "." + method + "()");
                if (!result) return result.status();
                // A method may return null where a string is expected, and Java's concatenation
                // would write that as null too.
                if (result->v.value.bits == 0) return std::string("null");
                return client().stringValue(result->v.value.bits);
            }
            auto super = target().superclass(t);
            if (super.status().outcome == Outcome::errorReply) break;
            if (!super) return super.status();
            t = *super;
        }
        return Status::refused("no " + method + "() in " + typeOf(target(), object));
    }

    // A value as string concatenation writes it: an object by its
    // toString() (run in the debuggee when the thread can run it).
    Expected<std::string> text(const Evaluated& v) {
        if (v.text) return *v.text;
        if (v.value.tag == tag::string && v.value.bits != 0) return client().stringValue(v.value.bits);
        if (v.value.tag == tag::char_) {
            std::string out;
            appendUtf8(out, v.value.asChar());
            return out;
        }
        if (!tag::isObject(v.value.tag)) return formatPrimitive(v.value);
        if (v.value.bits == 0) return std::string("null");
        if (thread != 0) {
            auto current = currentFrame();
            if (!current) return current.status();
            if (*current) return callForText(v.value, "toString");
        }
        return format(target(), v);
    }

    Expected<Denoted> binary(const Expr& e) {
        const std::string& op = e.text;
        auto a = value(*e.operands[0]);
        if (!a) return a.status();
        if (op == "&&" || op == "||") {
            if (a->value.tag != tag::boolean) return Status::refused("the left side of " + op + " is not a boolean");
            // One test covers both operators. For || a true left side settles the result, for && a
            // false one does: false && x compares false with false and returns. The right side is
            // then not evaluated, so x != null && x.ready() is no null pointer.
            if (a->value.asBoolean() == (op == "||")) return ofValue(a->value);
            auto b = value(*e.operands[1]);
            if (!b) return b.status();
            if (b->value.tag != tag::boolean) return Status::refused("the right side of " + op + " is not a boolean");
            return ofValue(b->value);
        }
        auto b = value(*e.operands[1]);
        if (!b) return b.status();
        return operate(op, *a, *b);
    }

    // A binary operator applied to two values, as Java applies it.
    Expected<Denoted> operate(const std::string& op, const Evaluated& a0, const Evaluated& b0) {
        const Evaluated* a = &a0;
        const Evaluated* b = &b0;
        if (op == "+" && (isString(*a) || isString(*b))) {
            auto x = text(*a);
            if (!x) return x.status();
            auto y = text(*b);
            if (!y) return y.status();
            // The result is only a text, with no object behind it. An object is made for it only
            // if it is stored or passed on, so a chain of + leaves no unused strings in the
            // debuggee.
            Denoted out = ofValue(Value{tag::string, 0});
            out.v.text = *x + *y;
            return out;
        }
        if (op == "==" || op == "!=") {
            bool equal = false;
            // Needs two real strings. A null on either side goes to the identity comparison, where
            // a string and null differ.
            if (isString(*a) && isString(*b)) {
                // By their text: what a condition such as name == "kiwi" means.
                auto x = text(*a);
                if (!x) return x.status();
                auto y = text(*b);
                if (!y) return y.status();
                equal = *x == *y;
            } else if (tag::isObject(a->value.tag) || tag::isObject(b->value.tag) || a->text || b->text) {
                // A reference against a primitive is refused, as nothing is unboxed.
                if (!(tag::isObject(a->value.tag) && tag::isObject(b->value.tag)))
                    return Status::refused("cannot compare " + typeOf(target(), a->value) + " with " +
                                           typeOf(target(), b->value));
                // A string literal is no object of the debuggee's: it equals
                // only a string of the same text, never null.
                equal = !a->text && !b->text && a->value.bits == b->value.bits;
            } else if (a->value.tag == tag::boolean || b->value.tag == tag::boolean) {
                if (a->value.tag != b->value.tag) return Status::refused("cannot compare a boolean with a number");
                equal = a->value.asBoolean() == b->value.asBoolean();
            } else {
                // Both sides are compared in the promoted type. The long 16777217 equals the float
                // 16777216, because the long is rounded to a float first, while two whole numbers
                // are compared exactly in 64 bits.
                std::uint8_t t = promote(a->value.tag, b->value.tag);
                equal = (t == tag::float_ || t == tag::double_) ? floatingAs(t, a->value) == floatingAs(t, b->value)
                                                                : integral(a->value) == integral(b->value);
            }
            // Turns the result round for !=: with equal false and the operator !=, false is
            // compared with false and gives true.
            return ofValue(Value::ofBoolean(equal == (op == "==")));
        }
        bool bitwise = op == "&" || op == "|" || op == "^";
        if (bitwise && a->value.tag == tag::boolean && b->value.tag == tag::boolean && !a->text && !b->text) {
            // Both sides have been evaluated by now, which is how & and | differ from && and || in
            // Java.
            bool x = a->value.asBoolean(), y = b->value.asBoolean();
            return ofValue(Value::ofBoolean(op == "&" ? (x && y) : op == "|" ? (x || y) : (x != y)));
        }
        if (!isNumeric(a->value.tag) || !isNumeric(b->value.tag) || a->text || b->text)
            return Status::refused("operator " + op + " needs numbers, not " + typeOf(target(), a->value) + " and " +
                                   typeOf(target(), b->value));
        bool shift = op == "<<" || op == ">>" || op == ">>>";
        if (bitwise || shift) {
            if (!isIntegral(a->value.tag) || !isIntegral(b->value.tag))
                return Status::refused("operator " + op + " needs whole numbers, not " + typeOf(target(), a->value) +
                                       " and " + typeOf(target(), b->value));
        }
        if (shift) {
            // Each side is promoted on its own; the distance is masked to the width.
            std::uint8_t t = promote(a->value.tag, tag::int_);
            std::int64_t x = integral(a->value);
            int width = t == tag::long_ ? 64 : 32;
            // For an int, 1 << 33 uses 33 & 31, which is 1, and gives 2. A distance of -1 becomes
            // 31. Without the mask a distance past the width would be undefined in C++.
            auto n = static_cast<unsigned>(integral(b->value) & (width - 1));
            // For an int only the low 32 bits are kept, with zeros above them. So -1 >>> 28 shifts
            // 0xFFFFFFFF and gives 15; with the sign extended to 64 bits, ones would move in from
            // above.
            std::uint64_t ux = t == tag::long_ ? static_cast<std::uint64_t>(x)
                                               : static_cast<std::uint64_t>(static_cast<std::uint32_t>(x));
            std::int64_t r = 0;
            if (op == "<<") {
                // Bits pushed past 32 stay in the 64-bit result for now, and make cuts them off
                // for an int.
                r = static_cast<std::int64_t>(ux << n);
            } else if (op == ">>") {
                // The signed type makes the sign move in from the left, so -8 >> 1 is -4.
                r = t == tag::long_ ? (x >> n) : static_cast<std::int64_t>(static_cast<std::int32_t>(x) >> n);
            } else {
                r = static_cast<std::int64_t>(ux >> n);
            }
            return ofValue(make(t, r, 0));
        }
        std::uint8_t t = promote(a->value.tag, b->value.tag);
        bool real = t == tag::float_ || t == tag::double_;
        // The operands are read both as floating and as whole numbers. real decides which pair is
        // used, and the other pair is never looked at in the result.
        double x = floatingAs(t, a->value), y = floatingAs(t, b->value);
        std::int64_t i = integral(a->value), j = integral(b->value);
        if (bitwise) {
            std::int64_t r = op == "&" ? (i & j) : op == "|" ? (i | j) : (i ^ j);
            return ofValue(make(t, r, 0));
        }
        if (op == "<" || op == "<=" || op == ">" || op == ">=") {
            // Written out for floating values: every comparison with NaN is false.
            bool r = real ? (op == "<" ? x < y : op == "<=" ? x <= y : op == ">" ? x > y : x >= y)
                          : (op == "<" ? i < j : op == "<=" ? i <= j : op == ">" ? i > j : i >= j);
            return ofValue(Value::ofBoolean(r));
        }
        // Only whole numbers are refused. A floating division by zero goes on and gives an
        // infinity or NaN, as in Java.
        if (!real && (op == "/" || op == "%") && j == 0) return Status::refused("division by zero");
        // Sums are made in unsigned 64-bit numbers, where overflow is defined, and then cut to the
        // type. For ints 2147483647 + 1 is 2147483648, whose low 32 bits read as -2147483648.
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
        } else if (real) {
            // A whole-number division is not made for floating operands: a zero divisor would trap.
            rd = op == "/" ? x / y : std::fmod(x, y);
        } else if (op == "/") {
            // The one overflow of division wraps, as Java's does.
            bool minOverMinusOne = j == -1 && (t == tag::int_ ? i == std::numeric_limits<std::int32_t>::min()
                                                              : i == std::numeric_limits<std::int64_t>::min());
            // The smallest int divided by -1 has no int result and stays itself. For a long the
            // division itself would overflow in C++, so it must not be carried out.
            ri = minOverMinusOne ? i : wrap(static_cast<std::uint64_t>(i / j));
        } else {
            // The remainder by -1 is zero for every number. Taking the short way avoids the same
            // overflow as in the division.
            ri = j == -1 ? 0 : i % j;
        }
        return ofValue(make(t, ri, rd));
    }

    Expected<Denoted> unary(const Expr& e) {
        auto a = value(*e.operands[0]);
        if (!a) return a.status();
        if (e.text == "!") {
            if (a->value.tag != tag::boolean) return Status::refused("operator ! needs a boolean");
            return ofValue(Value::ofBoolean(!a->value.asBoolean()));
        }
        if (!isNumeric(a->value.tag) || a->text) return Status::refused("operator " + e.text + " needs a number");
        // A byte, short or char becomes an int even under a plain +, so the result type can differ
        // from the operand's.
        std::uint8_t t = promote(a->value.tag, tag::int_);
        std::int64_t i = integral(a->value);
        double x = floating(a->value);
        if (e.text == "~") {
            if (!isIntegral(a->value.tag)) return Status::refused("operator ~ needs a whole number");
            return ofValue(make(t, ~i, 0));
        }
        // The whole number is negated as 0 - i in unsigned form, so the smallest long wraps to
        // itself and is not an overflow. The floating one is negated directly, which keeps the
        // sign of zero: -0.0 and not 0.0.
        return ofValue(e.text == "-" ? make(t, static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(i)), -x)
                                     : make(t, i, x));
    }

    Expected<Denoted> conditional(const Expr& e) {
        auto c = value(*e.operands[0]);
        if (!c) return c.status();
        if (c->value.tag != tag::boolean) return Status::refused("the condition of ?: is not a boolean");
        // Only the chosen side runs, as in Java.
        auto chosen = value(*e.operands[c->value.asBoolean() ? 1 : 2]);
        if (!chosen) return chosen.status();
        Denoted out;
        // Only the value is copied. The place it came from is dropped, so a ?: cannot be assigned
        // to.
        out.v = std::move(*chosen);
        return out;
    }

    // The class of a type name; a refusal when none of that name is loaded.
    Expected<std::uint64_t> classOf(const std::string& name) {
        auto found = findType(name);
        if (!found) return found.status();
        if (!*found) return Status::refused("no loaded class " + name);
        return (*found)->type;
    }

    // The signature of a type name as written, with a class name resolved
    // as the evaluator resolves names.
    Expected<std::string> signatureOfType(const std::string& name) {
        // For int[][] the element is int and dims is "[[", which gives "[[I". For String[] the
        // class is looked up first, and the result is "[Ljava/lang/String;".
        std::string element = name.substr(0, name.find('['));
        std::string dims(static_cast<std::size_t>(std::count(name.begin(), name.end(), '[')), '[');
        std::string sig = signatureOf(element);
        // One letter means a primitive, for which there is no class to find.
        if (sig.size() == 1) return dims + sig;
        auto type = classOf(element);
        if (!type) return type.status();
        auto s = target().signature(*type);
        if (!s) return s;
        return dims + *s;
    }

    // Whether a value of the class sig may be used as one of wanted:
    // superclasses, interfaces, and arrays by their elements.
    Expected<bool> isSubtype(std::uint64_t type, const std::string& wanted) {
        auto sig = target().signature(type);
        if (!sig) return sig.status();
        if (*sig == wanted || wanted == "Ljava/lang/Object;") return true;
        if ((*sig)[0] == '[') {
            if (wanted == "Ljava/lang/Cloneable;" || wanted == "Ljava/io/Serializable;") return true;
            if (wanted[0] != '[') return false;
            std::string have = sig->substr(1), want = wanted.substr(1);
            // Arrays of primitives match only the same type: an int[] is neither a long[] nor an
            // Object[]. An int[][] is an Object[], since its elements are int[] and those are
            // objects.
            if (have[0] != 'L' && have[0] != '[') return have == want;
            if (want[0] != 'L' && want[0] != '[') return false;
            auto element = client().classesBySignature(have);
            if (!element) return element.status();
            if (element->empty()) return false;
            return isSubtype(element->front().id, want);
        }
        auto interfaces = client().interfaces(type);
        if (!interfaces) return interfaces.status();
        for (std::uint64_t i : *interfaces) {
            auto r = isSubtype(i, wanted);
            // Ends on a failure as well as on a match, so an interface that could not be read is
            // not taken for a no.
            if (!r || *r) return r;
        }
        auto super = target().superclass(type);
        if (super.status().outcome == Outcome::errorReply) return false;  // an interface has none
        if (!super) return super.status();
        if (*super == 0) return false;
        return isSubtype(*super, wanted);
    }

    Expected<Denoted> instanceOf(const Expr& e) {
        auto v = value(*e.operands[0]);
        if (!v) return v.status();
        // The type is resolved even for a null value, so a misspelt class name is reported and not
        // answered with false.
        auto wanted = signatureOfType(e.text);
        if (!wanted) return wanted.status();
        if (wanted->size() == 1) return Status::refused("instanceof needs a class or an array type, not " + e.text);
        // A literal has no object whose class could be asked for, so the types that take a string
        // are listed.
        if (v->text) return ofValue(Value::ofBoolean(*wanted == "Ljava/lang/String;" || *wanted == "Ljava/lang/Object;" ||
                                                     *wanted == "Ljava/lang/CharSequence;"));
        if (!tag::isObject(v->value.tag))
            return Status::refused("instanceof needs an object, not " + typeOf(target(), v->value));
        if (v->value.bits == 0) return ofValue(Value::ofBoolean(false));
        auto type = target().objectType(v->value.bits);
        if (!type) return type.status();
        auto r = isSubtype(*type, *wanted);
        if (!r) return r.status();
        return ofValue(Value::ofBoolean(*r));
    }

    // A primitive converted as a cast to that primitive type converts it.
    static Value castPrimitive(const Value& x, std::uint8_t want) {
        std::int64_t i = 0;
        if (x.tag == tag::float_ || x.tag == tag::double_) {
            double d = floating(x);
            // To a whole number: NaN is 0, and the far ends stop at the type's range.
            bool toLong = want == tag::long_;
            double lo = toLong ? -9223372036854775808.0 : -2147483648.0;
            // The long limit is not exact in a double and becomes 2^63. With >= that value already
            // gives the largest long, so the conversion below only sees numbers that fit.
            double hi = toLong ? 9223372036854775807.0 : 2147483647.0;
            if (std::isnan(d)) i = 0;
            else if (d <= lo) i = toLong ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int32_t>::min();
            else if (d >= hi) i = toLong ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int32_t>::max();
            else i = static_cast<std::int64_t>(d);
            if (want == tag::float_) return Value::ofFloat(static_cast<float>(d));
            if (want == tag::double_) return Value::ofDouble(d);
        } else {
            i = integral(x);
            // Taken straight from the whole number, for one rounding and not two.
            if (want == tag::float_) return Value::ofFloat(static_cast<float>(i));
            if (want == tag::double_) return Value::ofDouble(static_cast<double>(i));
        }
        switch (want) {
            // The low bits are kept and read with the new type's sign: the int 200 cast to a byte
            // is -56.
            case tag::byte: return Value::ofByte(static_cast<std::int8_t>(static_cast<std::uint8_t>(i)));
            case tag::short_: return Value::ofShort(static_cast<std::int16_t>(static_cast<std::uint16_t>(i)));
            case tag::char_: return Value::ofChar(static_cast<std::uint16_t>(i));
            case tag::int_: return Value::ofInt(static_cast<std::int32_t>(static_cast<std::uint32_t>(i)));
            default: return Value::ofLong(i);
        }
    }

    // Primitives are converted, while references only pass a check and stay the same object. The
    // result has no place, so a cast cannot be assigned to.
    Expected<Denoted> cast(const Expr& e) {
        auto v = value(*e.operands[0]);
        if (!v) return v.status();
        auto wanted = signatureOfType(e.text);
        if (!wanted) return wanted.status();
        std::uint8_t want = tagOfSignature(*wanted);
        if (!tag::isObject(want)) {
            if (v->text || tag::isObject(v->value.tag))
                return Status::refused("cannot cast " + (v->text ? std::string("a string") : typeOf(target(), v->value)) +
                                       " to " + e.text);
            // One side boolean and the other not is refused in both directions, as Java has no
            // such cast.
            if ((want == tag::boolean) != (v->value.tag == tag::boolean))
                return Status::refused("cannot cast " + typeOf(target(), v->value) + " to " + e.text);
            if (want == tag::boolean) return ofValue(v->value);
            return ofValue(castPrimitive(v->value, want));
        }
        if (!v->text && !tag::isObject(v->value.tag))
            return Status::refused("cannot cast " + typeOf(target(), v->value) + " to " + e.text +
                                   " (boxing is not evaluated)");
        if (v->text) {
            if (*wanted != "Ljava/lang/String;" && *wanted != "Ljava/lang/Object;" &&
                *wanted != "Ljava/lang/CharSequence;")
                return Status::refused("cannot cast a string to " + e.text);
            Denoted out;
            out.v = std::move(*v);
            return out;
        }
        // Null can be cast to any reference type. It has no class to check, so it is let through
        // here.
        if (v->value.bits == 0) return ofValue(v->value);
        auto type = target().objectType(v->value.bits);
        if (!type) return type.status();
        auto fits = isSubtype(*type, *wanted);
        if (!fits) return fits.status();
        if (!*fits)
            return Status::refused("ClassCastException: " + typeOf(target(), v->value) + " cannot be cast to " +
                                   typeName(*wanted));
        return ofValue(v->value);
    }

    // Evaluates from left to right and stops at the first failure. first tells how many leading
    // operands to skip.
    Expected<std::vector<Evaluated>> argumentsOf(const Expr& e, std::size_t first) {
        std::vector<Evaluated> args;
        for (std::size_t i = first; i < e.operands.size(); ++i) {
            auto a = value(*e.operands[i]);
            if (!a) return a.status();
            args.push_back(std::move(*a));
        }
        return args;
    }

    Expected<Denoted> newObject(const Expr& e) {
        auto current = currentFrame();
        if (!current) return current.status();
        // A constructor runs Java code in the thread. The test comes before the arguments, so none
        // of them is evaluated in vain.
        if (!*current) return needsFrame("new " + e.text + "(...)");
        auto type = classOf(e.text);
        if (!type) return type.status();
        auto args = argumentsOf(e, 0);
        if (!args) return args.status();
        auto methods = target().methods(*type);
        if (!methods) return methods.status();
        std::string lastProblem;
        for (const Member& m : *methods) {
            if (m.name != "<init>") continue;
            std::vector<std::string> params = parameterTypes(m.signature);
            if (params.size() != args->size()) continue;
            std::vector<Value> converted;
            Status problem;
            for (std::size_t i = 0; i < args->size() && problem.ok(); ++i) {
                auto c = convert((*args)[i], params[i]);
                problem = c.status();
                if (c) converted.push_back(*c);
            }
            if (problem.lost()) return problem;
            if (!problem.ok()) {
                lastProblem = problem.message;
                continue;
            }
            // Constructors are not scored as methods are in call: the first one whose parameters
            // take all the arguments is run. Superclasses are not searched, as constructors are
            // not inherited.
            return invoked(target().newInstance(*type, thread, m.id, converted), "new " + e.text + "()");
        }
        if (!lastProblem.empty()) return Status::refused(lastProblem);
        return Status::refused("no constructor of " + e.text + " taking " + std::to_string(args->size()) +
                               " argument" + (args->size() == 1 ? "" : "s"));
    }

    // No constructor runs, so no stopped thread is asked for, unlike newObject. The length itself
    // may still need one.
    Expected<Denoted> newArray(const Expr& e) {
        auto length = value(*e.operands[0]);
        if (!length) return length.status();
        if (!isIntegral(length->value.tag) || length->value.tag == tag::long_)
            return Status::refused("an array length must be an int");
        std::int64_t n = integral(length->value);
        if (n < 0) return Status::refused("NegativeArraySizeException: " + std::to_string(n));
        auto element = signatureOfType(e.text);
        if (!element) return element.status();
        // An array is made from its own class, which has to be loaded already. A loaded String
        // does not mean that String[] is.
        auto arrayType = client().classesBySignature("[" + *element);
        if (!arrayType) return arrayType.status();
        if (arrayType->empty())
            return Status::refused("the class " + e.text + "[] is not loaded in the debuggee, so no such array can be made");
        auto made = client().newArray(arrayType->front().id, static_cast<std::int32_t>(n));
        if (!made) return made.status();
        return ofValue(Value::ofObject(made->tag, made->id));
    }

    // The centre of the recursion: every operand comes back here through value or directly. The
    // result is a Denoted and not a plain value, so that field and call can see classes and
    // packages, and assign can see places.
    Expected<Denoted> eval(const Expr& e) {
        switch (e.kind) {
            case Expr::Kind::literal: {
                Denoted out = ofValue(e.value);
                // A string literal stays a text on this side. It becomes an object in the debuggee
                // only when a call or a store needs one.
                if (e.value.tag == tag::string) out.v.text = e.text;
                return out;
            }
            case Expr::Kind::this_: {
                auto current = currentFrame();
                if (!current) return current.status();
                if (!*current) return needsFrame("this");
                auto self = thisValue();
                if (!self) return self.status();
                if (self->bits == 0) return Status::refused("there is no 'this' in a static method");
                return ofValue(*self);
            }
            case Expr::Kind::name: return name(e);
            case Expr::Kind::field: return field(e);
            case Expr::Kind::index: return index(e);
            case Expr::Kind::call: return call(e);
            case Expr::Kind::unary: return unary(e);
            case Expr::Kind::binary: return binary(e);
            case Expr::Kind::conditional: return conditional(e);
            case Expr::Kind::cast: return cast(e);
            case Expr::Kind::instanceof_: return instanceOf(e);
            case Expr::Kind::newObject: return newObject(e);
            case Expr::Kind::newArray: return newArray(e);
        }
        return Status::refused("unknown expression");
    }

    // Converts first, so a value that does not fit changes nothing in the debuggee. The value
    // returned is the converted one, which for a literal is the new string object and for a
    // narrowed int the byte or char stored.
    Expected<Evaluated> store(const Denoted& target, const Evaluated& v) {
        auto converted = convert(v, target.signature);
        if (!converted) return converted.status();
        Status s;
        // The tag comes from the declared type, so a String put in an Object field is sent under
        // the field's tag and not its own.
        Value typed = retag(*converted, tagOfSignature(target.signature));
        switch (target.store) {
            case Denoted::Store::none:
                return Status::refused("only a variable, a field or an array element can be set");
            case Denoted::Store::local: {
                // Fetched again and not taken from the time the name was resolved: the right side
                // may have called a method, and then the old frame identifier is stale.
                auto f = ev.inspector_.frame(thread, frame);
                if (!f) return f.status();
                Value tagged = tag::isObject(converted->tag)
                                   ? Value::ofObject(tagOfSignature(target.signature), converted->bits)
                                   : *converted;
                s = client().setFrameValue(thread, f->id, target.slot, tagged);
                break;
            }
            case Denoted::Store::field: s = client().setObjectValues(target.object, {{target.field, typed}}); break;
            case Denoted::Store::staticField:
                s = client().setStaticValues(target.owner, {{target.field, typed}});
                break;
            case Denoted::Store::element: s = client().setArrayValues(target.object, target.index, {typed}); break;
        }
        if (!s) return s;
        return Evaluated{*converted, {}};
    }
};

Expected<Evaluated> Evaluator::evaluate(std::uint64_t thread, int frame, std::string_view text) {
    auto e = parseExpression(text);
    if (!e) return parseFailure("bad expression", text, e.error());
    return evaluate(thread, frame, **e);
}

Expected<Evaluated> Evaluator::evaluate(std::uint64_t thread, int frame, const Expr& expr) {
    // Tested once here, so an ended debuggee gives one clear message and not the failure of
    // whichever read comes first.
    if (target_.ended()) return Status::refused("the debuggee has ended");
    Context c{*this, thread, frame};
    return c.value(expr);
}

Expected<std::string> Evaluator::text(const Evaluated& value) {
    // With thread zero no code runs in the debuggee: objects are given in the debugger's format
    // and not by their toString(). The overload that takes a thread does run it.
    Context c{*this, 0, 0};
    return c.text(value);
}

Expected<Evaluated> Evaluator::assign(std::uint64_t thread, int frame, std::string_view text) {
    auto a = parseAssignment(text);
    if (!a) return parseFailure("bad assignment", text, a.error());
    Context c{*this, thread, frame};
    // The left side comes first, as in Java. In a[i] = i + 1 the place is fixed before the right
    // side can change anything. A class or a package is no place and is refused before the right
    // side runs.
    auto target = c.eval(*a->target);
    if (!target) return target.status();
    if (target->kind != Context::Denoted::Kind::value)
        return Status::refused("no local variable or field named '" + target->name + "'");
    auto v = c.value(*a->value);
    if (!v) return v.status();
    if (!a->op.empty()) {
        // x op= v stores (T)(x op v), T being x's type.
        auto combined = c.operate(a->op, target->v, *v);
        if (!combined) return combined.status();
        Evaluated result = std::move(combined->v);
        std::uint8_t want = tagOfSignature(target->signature);
        if (!tag::isObject(want) && want != tag::boolean && !result.text && !tag::isObject(result.value.tag) &&
            result.value.tag != tag::boolean)
            result.value = Context::castPrimitive(result.value, want);
        return c.store(*target, result);
    }
    return c.store(*target, *v);
}

Expected<Value> Evaluator::evaluateAs(std::uint64_t thread, int frame, std::string_view text,
                                      const std::string& signature) {
    auto v = evaluate(thread, frame, text);
    if (!v) return v.status();
    Context c{*this, thread, frame};
    auto converted = c.convert(*v, signature);
    if (!converted) return converted.status();
    // A reference keeps the tag of the object that it is. A primitive gets the tag of the wanted
    // signature, which is what a receiver of that type expects.
    if (tag::isObject(converted->tag)) return *converted;
    return retag(*converted, tagOfSignature(signature));
}

Expected<std::string> Evaluator::text(std::uint64_t thread, int frame, const Evaluated& value) {
    Context c{*this, thread, frame};
    return c.text(value);
}

Expected<std::string> Evaluator::callForText(std::uint64_t thread, const Value& object, const std::string& method) {
    // A null has no class to search, so it is answered without a call.
    if (object.bits == 0) return std::string("null");
    // The method runs in the given thread, and the frame number plays no part in the search for
    // it.
    Context c{*this, thread, 0};
    return c.callForText(object, method);
}

namespace {

bool isNamePart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Methods that the compiler made, which no one types.
bool isGenerated(const Member& m) {
    return m.name.starts_with("lambda$") || m.name.starts_with("access$") || m.name == "<init>" ||
           m.name == "<clinit>" || (m.modifiers & 0x1000) != 0;
}

std::string parameterText(const Member& m) {
    std::string s = "(";
    std::vector<std::string> params = parameterTypes(m.signature);
    for (std::size_t i = 0; i < params.size(); ++i) s += (i ? ", " : "") + typeName(params[i]);
    return s + ")";
}

}  // namespace

// Splits the end of the text into a base and a prefix, works out what the base is, and offers what
// can follow it. Most problems give an empty or shorter list, since half-typed text is normal
// here; a lost debuggee is reported.
Expected<std::vector<Completion>> Evaluator::completions(std::uint64_t thread, int frame, std::string_view text) {
    // The dotted path at the end of the text: "v.name.le" -> "v.name" and "le".
    std::size_t start = text.size();
    while (start > 0 && (isNamePart(text[start - 1]) || text[start - 1] == '.')) --start;
    std::string_view path = text.substr(start);
    auto dot = path.rfind('.');
    std::string prefix(dot == std::string_view::npos ? path : path.substr(dot + 1));
    std::string base(dot == std::string_view::npos ? std::string_view() : path.substr(0, dot));
    if (!base.empty() && (base.front() == '.' || base.back() == '.' || base.find("..") != std::string::npos))
        return std::vector<Completion>();
    // In 1.5 the part before the dot is a number and not an object, so nothing is offered.
    if (!base.empty() && std::isdigit(static_cast<unsigned char>(base.front()))) return std::vector<Completion>();

    std::vector<Completion> out;
    auto add = [&](Completion::Kind kind, const std::string& label, const std::string& detail) {
        if (!label.starts_with(prefix)) return;
        // The same label can come up several times, for overloads and for overridden methods. The
        // first one stays, and as the walk goes upwards that is the one nearest to the object's
        // class. A field and a method of the same name are both kept.
        for (const Completion& c : out) {
            if (c.label == label && c.kind == kind) return;
        }
        out.push_back({kind, label, detail});
    };
    // Fields come first, then the methods of each class up to the top. An error reply from
    // superclass ends the walk without being an error, as in call.
    auto members = [&](std::uint64_t type, bool staticOnly) -> Status {
        auto fields = target_.allFields(type);
        if (!fields) return fields.status();
        for (const FieldOf& f : *fields) {
            if (!staticOnly || f.field.isStatic()) add(Completion::Kind::field, f.field.name, typeName(f.field.signature));
        }
        for (std::uint64_t t = type; t != 0;) {
            auto methods = target_.methods(t);
            if (!methods) return methods.status();
            for (const Member& m : *methods) {
                if (isGenerated(m) || (staticOnly && !m.isStatic())) continue;
                add(Completion::Kind::method, m.name, parameterText(m));
            }
            auto super = target_.superclass(t);
            if (super.status().outcome == Outcome::errorReply) break;
            if (!super) return super.status();
            t = *super;
        }
        return {};
    };
    auto classesUnder = [&](const std::string& package) -> Status {
        auto all = target_.allClasses();
        if (!all) return all.status();
        for (const ClassInfo& c : *all) {
            std::string name = typeName(c.signature);
            // Array classes are among the loaded ones but cannot be named in an expression in this
            // way.
            if (name.find('[') != std::string::npos) continue;
            if (package.empty()) {
                std::string simple = simpleName(name);
                if (simple.find('$') == std::string::npos) add(Completion::Kind::type, simple, name);
                continue;
            }
            if (!name.starts_with(package + ".")) continue;
            std::string rest = name.substr(package.size() + 1);
            auto next = rest.find('.');
            // For the package java the class java.lang.String leaves lang.String, which still has
            // a dot, so the package lang is offered. Under java.lang only String is left and the
            // class itself is offered. Many classes lead to the same package, and add keeps one.
            if (next == std::string::npos) {
                if (rest.find('$') == std::string::npos) add(Completion::Kind::type, rest, name);
            } else {
                add(Completion::Kind::package, rest.substr(0, next), package + "." + rest.substr(0, next));
            }
        }
        return {};
    };

    Context c{*this, thread, frame};
    // Nothing stands before the prefix, so all that a simple name can mean is offered: locals and
    // this, members of the current class, and all loaded classes. Without a frame only the classes
    // remain.
    if (base.empty()) {
        auto current = c.currentFrame();
        if (!current) return current.status();
        if (*current) {
            if (auto locals = inspector_.locals(thread, frame)) {
                for (const Local& l : locals->variables) add(Completion::Kind::variable, l.name, typeName(l.signature));
                if (locals->thisObject.bits != 0) add(Completion::Kind::variable, "this", typeOf(target_, locals->thisObject));
                std::uint64_t type = (*current)->location.classId;
                // The object's own class is used, as when a name is evaluated. If it cannot be
                // had, the class of the running method serves.
                if (locals->thisObject.bits != 0) {
                    if (auto t = target_.objectType(locals->thisObject.bits)) type = *t;
                }
                if (Status s = members(type, locals->thisObject.bits == 0); s.lost()) return s;
            }
        }
        if (Status s = classesUnder(""); s.lost()) return s;
        return out;
    }
    auto parsed = parseExpression(base);
    if (!parsed) return out;
    // The base holds only name characters and dots, so evaluating it reads fields but cannot call
    // a method. Asking for completions changes nothing in the debuggee.
    auto denoted = c.eval(**parsed);
    if (!denoted) {
        if (denoted.status().lost()) return denoted.status();
        return out;
    }
    using Kind = Context::Denoted::Kind;
    if (denoted->kind == Kind::package) {
        if (Status s = classesUnder(denoted->name); s.lost()) return s;
    } else if (denoted->kind == Kind::type) {
        if (Status s = members(denoted->type, true); s.lost()) return s;
    } else if (denoted->v.text) {
        auto strings = target_.classesNamed("java.lang.String");
        if (strings && !strings->empty()) static_cast<void>(members(strings->front().id, false));
    } else if (denoted->v.value.tag == tag::array && denoted->v.value.bits != 0) {
        // An array offers its length only, which is the one name that field accepts after it.
        add(Completion::Kind::field, "length", "int");
    } else if (tag::isObject(denoted->v.value.tag) && denoted->v.value.bits != 0) {
        auto type = target_.objectType(denoted->v.value.bits);
        if (!type) return type.status();
        if (Status s = members(*type, false); s.lost()) return s;
    }
    return out;
}

// Sets one field or element of a value that is already at hand, named as a view would list it. It
// builds by hand the same place that eval would give and leaves the conversion to store. The place
// is checked before the new value is evaluated, so a wrong child name has no side effects.
Expected<Evaluated> Evaluator::setChild(std::uint64_t thread, int frame, const Value& parent,
                                        const std::string& childName, std::string_view valueText) {
    Context c{*this, thread, frame};
    Context::Denoted target;
    if (!isStructured(parent)) return Status::refused("the value has no fields or elements");
    if (parent.tag == tag::array) {
        std::int32_t index = -1;
        // An element is named by its index in brackets: "[3]" gives 3. A name without brackets
        // keeps the index at -1 and is refused below.
        if (childName.size() > 2 && childName.front() == '[' && childName.back() == ']')
            index = std::atoi(childName.substr(1, childName.size() - 2).c_str());
        auto length = target_.client().arrayLength(parent.bits);
        if (!length) return length.status();
        if (index < 0 || index >= *length) return Status::refused("no element " + childName);
        auto sig = c.elementSignature(parent.bits);
        if (!sig) return sig.status();
        target.store = Context::Denoted::Store::element;
        target.object = parent.bits;
        target.index = index;
        target.signature = *sig;
    } else {
        auto type = target_.objectType(parent.bits);
        if (!type) return type.status();
        auto f = c.findField(*type, childName, false);
        if (!f) return f.status();
        if (!*f) return Status::refused("no field " + childName);
        // A static field can be listed among an object's children. It is stored through the class
        // that declares it, so the object is left unused in that case.
        target.store = (*f)->field.isStatic() ? Context::Denoted::Store::staticField : Context::Denoted::Store::field;
        target.object = parent.bits;
        target.owner = (*f)->owner;
        target.field = (*f)->field.id;
        target.signature = (*f)->field.signature;
    }
    // The expression is read in the given frame and not inside the parent, so names in it mean
    // locals and fields of the running method.
    auto v = evaluate(thread, frame, valueText);
    if (!v) return v.status();
    return c.store(target, *v);
}

}  // namespace dremdebug
