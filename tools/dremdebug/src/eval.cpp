#include "dremdebug/eval.h"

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

// Binary numeric promotion.
std::uint8_t promote(std::uint8_t a, std::uint8_t b) {
    if (a == tag::double_ || b == tag::double_) return tag::double_;
    if (a == tag::float_ || b == tag::float_) return tag::float_;
    if (a == tag::long_ || b == tag::long_) return tag::long_;
    return tag::int_;
}

Value make(std::uint8_t t, std::int64_t i, double d) {
    switch (t) {
        case tag::double_: return Value::ofDouble(d);
        case tag::float_: return Value::ofFloat(static_cast<float>(d));
        case tag::long_: return Value::ofLong(i);
        default: return Value::ofInt(static_cast<std::int32_t>(static_cast<std::uint32_t>(i)));
    }
}

bool isString(const Evaluated& v) { return v.text || (v.value.tag == tag::string && v.value.bits != 0); }

}  // namespace

Status parseFailure(std::string_view what, std::string_view text, const ParseError& error) {
    return Status::refused(std::string(what) + ": " + explain(text, error));
}

// One evaluation in a frame of a thread.
struct Evaluator::Context {
    Evaluator& ev;
    std::uint64_t thread;
    int frame;

    Target& target() { return ev.target_; }
    dremclient::Session& client() { return ev.target_.client(); }

    // What an expression names: a value (perhaps one that can be stored
    // to), a class, or the start of a package name.
    struct Denoted {
        enum class Kind { value, type, package } kind = Kind::value;
        Evaluated v;
        std::uint64_t type = 0;  // a class, for type
        std::string name;        // a type's or package's name
        enum class Store { none, local, field, staticField, element } store = Store::none;
        std::int32_t slot = 0;
        std::uint64_t object = 0, field = 0, owner = 0;
        std::int32_t index = 0;
        std::string signature;  // of the variable, field or element
    };

    static Denoted ofValue(Value v) {
        Denoted d;
        d.v.value = v;
        return d;
    }

    Expected<Evaluated> value(const Expr& e) {
        auto n = eval(e);
        if (!n) return n.status();
        return asValue(*n);
    }

    static Expected<Evaluated> asValue(const Denoted& n) {
        if (n.kind == Denoted::Kind::type) return Status::refused(n.name + " is a class, not a value");
        if (n.kind == Denoted::Kind::package)
            return Status::refused("no local variable, field or class named '" + n.name + "'");
        return n.v;
    }

    Expected<Value> thisValue() { return ev.inspector_.thisOf(thread, frame); }

    // The field of that name in the class or its superclasses; nullopt when none.
    Expected<std::optional<FieldOf>> findField(std::uint64_t type, const std::string& name, bool wantStatic) {
        auto fields = target().allFields(type);
        if (!fields) return fields.status();
        for (const FieldOf& f : *fields) {
            if (f.field.name == name && (!wantStatic || f.field.isStatic())) return std::optional<FieldOf>(f);
        }
        return std::optional<FieldOf>();
    }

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
        if (classes->empty() && name.find('.') == std::string::npos) {
            std::string current;
            if (auto f = ev.inspector_.frame(thread, frame))
                current = target().className(f->location.classId).valueOr("");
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

    Expected<Denoted> name(const Expr& e) {
        auto f = ev.inspector_.frame(thread, frame);
        if (!f) return f.status();
        const Location& at = f->location;
        auto table = target().variableTable(at.classId, at.methodId);
        if (!table && table.status().outcome != Outcome::errorReply) return table.status();
        if (table) {
            for (const VariableInfo& v : table->variables) {
                if (v.name != e.text || v.name == "this" || !v.liveAt(at.index)) continue;
                auto values = client().frameValues(thread, f->id, {{v.slot, tagOfSignature(v.signature)}});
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
            type = *t;
        }
        auto field = findField(type, e.text, self->bits == 0);
        if (!field) return field.status();
        if (!*field && type != at.classId) {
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
            auto nested = findType(base->name + "$" + e.text);
            if (!nested) return nested.status();
            if (*nested) return **nested;
            return Status::refused("no static field " + e.text + " in " + base->name);
        }
        const Value& v = base->v.value;
        if (base->v.text && e.text == "length") return Status::refused("use length() for the length of a string");
        if (!tag::isObject(v.tag))
            return Status::refused(toString(*e.operands[0]) + " is " + typeOf(target(), v) + ", not an object");
        if (v.bits == 0) return Status::refused("null pointer: " + toString(*e.operands[0]) + " is null");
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
        return sig->substr(1);
    }

    Expected<Denoted> index(const Expr& e) {
        auto array = value(*e.operands[0]);
        if (!array) return array.status();
        auto at = value(*e.operands[1]);
        if (!at) return at.status();
        if (array->value.tag != tag::array || array->value.bits == 0)
            return Status::refused(toString(*e.operands[0]) + (array->value.bits == 0 && tag::isObject(array->value.tag)
                                                                   ? " is null"
                                                                   : " is not an array"));
        if (!isIntegral(at->value.tag) || at->value.tag == tag::long_)
            return Status::refused("an array index must be an int");
        std::int64_t i = integral(at->value);
        auto length = client().arrayLength(array->value.bits);
        if (!length) return length.status();
        if (i < 0 || i >= *length)
            return Status::refused("index " + std::to_string(i) + " is outside the array (length " +
                                   std::to_string(*length) + ")");
        auto values = client().arrayValues(array->value.bits, static_cast<std::int32_t>(i), 1);
        if (!values) return values.status();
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
                auto id = client().createString(*v.text);
                if (!id) return id.status();
                return Value::ofObject(tag::string, *id);
            }
            if (!tag::isObject(x.tag)) return misfit(typeOf(target(), x));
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
        auto rank = [](std::uint8_t t) {
            if (t == tag::char_) return 2;  // char widens like int from here on
            for (int i = 0; i < 6; ++i) {
                if (order[i] == t) return i;
            }
            return -1;
        };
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

    Expected<Denoted> call(const Expr& e) {
        std::uint64_t object = 0, type = 0;
        bool onType = false;
        std::string receiverText = "this";
        if (e.hasReceiver) {
            auto base = eval(*e.operands[0]);
            if (!base) return base.status();
            receiverText = toString(*e.operands[0]);
            if (base->kind == Denoted::Kind::package)
                return Status::refused("no local variable, field or class named '" + base->name + "'");
            if (base->kind == Denoted::Kind::type) {
                onType = true;
                type = base->type;
            } else {
                Value v = base->v.value;
                if (base->v.text) {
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
            auto self = thisValue();
            if (!self) return self.status();
            object = self->bits;
            auto f = ev.inspector_.frame(thread, frame);
            if (!f) return f.status();
            type = f->location.classId;
            if (object != 0) {
                auto t = target().objectType(object);
                if (!t) return t.status();
                type = *t;
            } else {
                onType = true;
            }
        }
        std::size_t first = e.hasReceiver ? 1 : 0;
        std::vector<Evaluated> args;
        for (std::size_t i = first; i < e.operands.size(); ++i) {
            auto a = value(*e.operands[i]);
            if (!a) return a.status();
            args.push_back(std::move(*a));
        }
        // The first method of that name and arity up the class chain whose
        // parameters take the arguments.
        std::string lastProblem;
        for (std::uint64_t t = type; t != 0;) {
            auto methods = target().methods(t);
            if (!methods) return methods.status();
            for (const Member& m : *methods) {
                if (m.name != e.text) continue;
                std::vector<std::string> params = parameterTypes(m.signature);
                if (params.size() != args.size()) continue;
                if (onType && !m.isStatic()) {
                    lastProblem = e.text + " is an instance method; call it on an object";
                    continue;
                }
                std::vector<Value> converted;
                Status problem;
                for (std::size_t i = 0; i < args.size() && problem.ok(); ++i) {
                    auto c = convert(args[i], params[i]);
                    problem = c.status();
                    if (c) converted.push_back(*c);
                }
                if (problem.lost()) return problem;
                if (!problem.ok()) {
                    lastProblem = problem.message;
                    continue;
                }
                auto result = m.isStatic() ? target().invokeStatic(t, thread, m.id, converted)
                                           : target().invokeInstance(object, thread, t, m.id, converted);
                // The thread ran: frame identifiers handed out before are stale.
                ev.inspector_.invalidate();
                if (!result) {
                    const Status& s = result.status();
                    if (s.outcome == Outcome::timeout && client().isOpen()) return Status::refused(s.message);
                    if (target().ended())
                        return Status{Outcome::closed,
                                      "the debuggee ended while " + receiverText + "." + e.text + "() ran"};
                    if (s.isError(proto::Error::INVALID_THREAD))
                        return Status::refused(
                            receiverText + "." + e.text +
                            "() cannot run in this thread (INVALID_THREAD): a method runs only in a "
                            "thread stopped by a breakpoint, a step or a catch, not in one stopped by a "
                            "pause; stop it at one of those first");
                    return s;
                }
                if (result->exception.bits != 0)
                    return Status::refused(receiverText + "." + e.text + "() threw " +
                                           thrownText(target(), result->exception));
                return ofValue(result->value);
            }
            auto super = target().superclass(t);
            if (super.status().outcome == Outcome::errorReply) break;
            if (!super) return super.status();
            t = *super;
        }
        if (!lastProblem.empty()) return Status::refused(lastProblem);
        return Status::refused("no method " + e.text + " taking " + std::to_string(args.size()) + " argument" +
                               (args.size() == 1 ? "" : "s") + " in " +
                               typeOf(target(), Value::ofObject(tag::object, object)));
    }

    Expected<std::string> text(const Evaluated& v) {
        if (v.text) return *v.text;
        if (v.value.tag == tag::string && v.value.bits != 0) return client().stringValue(v.value.bits);
        if (v.value.tag == tag::char_) return std::string(1, static_cast<char>(v.value.asChar()));
        if (!tag::isObject(v.value.tag)) return formatPrimitive(v.value);
        return format(target(), v);
    }

    Expected<Denoted> binary(const Expr& e) {
        const std::string& op = e.text;
        auto a = value(*e.operands[0]);
        if (!a) return a.status();
        if (op == "&&" || op == "||") {
            if (a->value.tag != tag::boolean) return Status::refused("the left side of " + op + " is not a boolean");
            if (a->value.asBoolean() == (op == "||")) return ofValue(a->value);
            auto b = value(*e.operands[1]);
            if (!b) return b.status();
            if (b->value.tag != tag::boolean) return Status::refused("the right side of " + op + " is not a boolean");
            return ofValue(b->value);
        }
        auto b = value(*e.operands[1]);
        if (!b) return b.status();
        if (op == "+" && (isString(*a) || isString(*b))) {
            auto x = text(*a);
            if (!x) return x.status();
            auto y = text(*b);
            if (!y) return y.status();
            Denoted out = ofValue(Value{tag::string, 0});
            out.v.text = *x + *y;
            return out;
        }
        if (op == "==" || op == "!=") {
            bool equal = false;
            if (isString(*a) && isString(*b)) {
                auto x = text(*a);
                if (!x) return x.status();
                auto y = text(*b);
                if (!y) return y.status();
                equal = *x == *y;
            } else if (tag::isObject(a->value.tag) || tag::isObject(b->value.tag) || a->text || b->text) {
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
                std::uint8_t t = promote(a->value.tag, b->value.tag);
                equal = (t == tag::float_ || t == tag::double_) ? floating(a->value) == floating(b->value)
                                                                : integral(a->value) == integral(b->value);
            }
            return ofValue(Value::ofBoolean(equal == (op == "==")));
        }
        if (!isNumeric(a->value.tag) || !isNumeric(b->value.tag) || a->text || b->text)
            return Status::refused("operator " + op + " needs numbers, not " + typeOf(target(), a->value) + " and " +
                                   typeOf(target(), b->value));
        std::uint8_t t = promote(a->value.tag, b->value.tag);
        bool real = t == tag::float_ || t == tag::double_;
        double x = floating(a->value), y = floating(b->value);
        std::int64_t i = integral(a->value), j = integral(b->value);
        if (t == tag::float_) {
            x = static_cast<float>(x);
            y = static_cast<float>(y);
        }
        if (op == "<" || op == "<=" || op == ">" || op == ">=") {
            bool less = real ? x < y : i < j, equal = real ? x == y : i == j;
            bool r = op == "<" ? less : op == "<=" ? less || equal : op == ">" ? !less && !equal : !less;
            return ofValue(Value::ofBoolean(r));
        }
        if (!real && (op == "/" || op == "%") && j == 0) return Status::refused("division by zero");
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
            ri = j == -1 ? 0 : i % j;
            rd = std::fmod(x, y);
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
        std::uint8_t t = promote(a->value.tag, tag::int_);
        std::int64_t i = integral(a->value);
        double x = floating(a->value);
        return ofValue(e.text == "-" ? make(t, static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(i)), -x)
                                     : make(t, i, x));
    }

    Expected<Denoted> eval(const Expr& e) {
        switch (e.kind) {
            case Expr::Kind::literal: {
                Denoted out = ofValue(e.value);
                if (e.value.tag == tag::string) out.v.text = e.text;
                return out;
            }
            case Expr::Kind::this_: {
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
        }
        return Status::refused("unknown expression");
    }

    Expected<Evaluated> store(const Denoted& target, const Evaluated& v) {
        auto converted = convert(v, target.signature);
        if (!converted) return converted.status();
        Status s;
        Value typed = retag(*converted, tagOfSignature(target.signature));
        switch (target.store) {
            case Denoted::Store::none:
                return Status::refused("only a variable, a field or an array element can be set");
            case Denoted::Store::local: {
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
    if (target_.ended()) return Status::refused("the debuggee has ended");
    Context c{*this, thread, frame};
    return c.value(expr);
}

Expected<std::string> Evaluator::text(const Evaluated& value) {
    Context c{*this, 0, 0};
    return c.text(value);
}

Expected<Evaluated> Evaluator::assign(std::uint64_t thread, int frame, std::string_view text) {
    auto a = parseAssignment(text);
    if (!a) return parseFailure("bad assignment", text, a.error());
    Context c{*this, thread, frame};
    auto target = c.eval(*a->target);
    if (!target) return target.status();
    if (target->kind != Context::Denoted::Kind::value)
        return Status::refused("no local variable or field named '" + target->name + "'");
    auto v = c.value(*a->value);
    if (!v) return v.status();
    return c.store(*target, *v);
}

Expected<Evaluated> Evaluator::setChild(std::uint64_t thread, int frame, const Value& parent,
                                        const std::string& childName, std::string_view valueText) {
    Context c{*this, thread, frame};
    Context::Denoted target;
    if (!isStructured(parent)) return Status::refused("the value has no fields or elements");
    if (parent.tag == tag::array) {
        std::int32_t index = -1;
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
        target.store = (*f)->field.isStatic() ? Context::Denoted::Store::staticField : Context::Denoted::Store::field;
        target.object = parent.bits;
        target.owner = (*f)->owner;
        target.field = (*f)->field.id;
        target.signature = (*f)->field.signature;
    }
    auto v = evaluate(thread, frame, valueText);
    if (!v) return v.status();
    return c.store(target, *v);
}

namespace {

bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

}  // namespace

Expected<std::vector<Completion>> Evaluator::completions(std::uint64_t thread, int frame, std::string_view text) {
    // The word being written, and what stands before its dot: "v.tou" is v and tou.
    std::size_t w = text.size();
    while (w > 0 && identifierChar(text[w - 1])) --w;
    std::string word(text.substr(w));
    std::vector<Completion> out;
    auto add = [&](Completion::Kind kind, const std::string& label, const std::string& detail) {
        if (!label.starts_with(word) || label.find('$') != std::string::npos || label.starts_with("<")) return;
        if (std::none_of(out.begin(), out.end(), [&](const Completion& c) { return c.label == label && c.kind == kind; }))
            out.push_back({kind, label, detail});
    };
    auto members = [&](std::uint64_t type, bool staticOnly) -> Status {
        for (std::uint64_t c = type; c != 0;) {
            auto fields = target_.fields(c);
            if (!fields) return fields.status();
            for (const Member& f : *fields)
                if (!staticOnly || f.isStatic()) add(Completion::Kind::field, f.name, typeName(f.signature));
            auto methods = target_.methods(c);
            if (!methods) return methods.status();
            for (const Member& m : *methods) {
                if (staticOnly && !m.isStatic()) continue;
                std::string params;
                for (const std::string& p : parameterTypes(m.signature)) params += (params.empty() ? "" : ", ") + typeName(p);
                add(Completion::Kind::method, m.name, "(" + params + ")");
            }
            auto super = target_.superclass(c);
            if (!super) break;  // an interface or an array type: no superclass to read
            c = *super;
        }
        return {};
    };
    if (w > 0 && text[w - 1] == '.') {
        // The qualifier: the longest run of names, dots and brackets before the dot.
        std::size_t q = w - 1;
        while (q > 0 && (identifierChar(text[q - 1]) || text[q - 1] == '.' || text[q - 1] == '[' || text[q - 1] == ']')) --q;
        std::string qualifier(text.substr(q, w - 1 - q));
        if (qualifier.empty()) return out;
        if (auto v = evaluate(thread, frame, qualifier); v && tag::isObject(v->value.tag) && v->value.bits != 0) {
            auto type = target_.objectType(v->value.bits);
            if (!type) return type.status();
            if (Status s = members(*type, false); !s) return s;
            return out;
        }
        // A class by its name: its static members.
        auto classes = target_.classesNamed(qualifier);
        if (!classes) return classes.status();
        if (!classes->empty()) {
            if (Status s = members(classes->front().id, true); !s) return s;
        }
        return out;
    }
    auto locals = inspector_.locals(thread, frame);
    if (!locals) return locals.status();
    for (const Local& l : locals->variables) add(Completion::Kind::variable, l.name, typeName(l.signature));
    if (locals->thisObject.bits != 0) add(Completion::Kind::variable, "this", "");
    auto f = inspector_.frame(thread, frame);
    if (!f) return f.status();
    if (Status s = members(f->location.classId, locals->thisObject.bits == 0); !s) return s;
    return out;
}

}  // namespace dremdebug
