/*
 * Turns a parsed condition into bytes that an agent can evaluate by itself, and makes the calls
 * that define and dispose of it there. The tree is compiled from the leaves up: each step returns
 * code together with its static type, and the operator above uses those types to pick an opcode
 * and the conversions it needs. No value is read here, so choices rest on declared types alone.
 * What has no agent form, or could give another answer than the debugger's own evaluation, is
 * refused with a reason. Only a boolean result within the agent's size limit leaves
 * compileCondition, and its bytes are what define sends.
 */
#include "dremdebug/conditions.h"

#include <algorithm>

#include "dremdebug/format.h"
#include "dremwire/condition.h"

namespace dremdebug {
namespace proto = dremproto;
namespace cw = dremwire::condition;
using Op = proto::condition::Op;

namespace {

constexpr char kString[] = "Ljava/lang/String;";

// A compiled part with its static type: a primitive's tag, 'L' for a
// reference (signature says of what), 'N' for null, 'T' for a string
// literal, 'K' for a class named to reach its statics.
struct Typed {
    // Empty for 'K', which is only a step on the way to a static field. The operators test the
    // kind before they use the code, so a bare class name is refused as an operand.
    cw::Bytes code;
    // The letters of type signatures serve here too, so 'Z' is a boolean. An array is an 'L', and
    // only the '[' that starts its signature tells it from other references.
    char kind = 0;
    std::string signature;  // 'L': the declared type's; 'K': the class's
    std::uint64_t type = 0;  // 'K': the class
};

// A boolean is left out because Java does no arithmetic on it, so the callers handle 'Z' on its
// own.
bool isNumeric(char k) {
    return k == 'B' || k == 'C' || k == 'S' || k == 'I' || k == 'J' || k == 'F' || k == 'D';
}

// The kind the agent computes a primitive in: bytes, chars and shorts are ints.
char computed(char k) { return k == 'B' || k == 'C' || k == 'S' ? 'I' : k; }

// Java's binary numeric promotion.
char promote(char a, char b) {
    // The widest kind is tested first, since one such side settles the result: long and float give
    // 'F', short and long give 'J', byte and char give 'I'.
    if (a == 'D' || b == 'D') return 'D';
    if (a == 'F' || b == 'F') return 'F';
    if (a == 'J' || b == 'J') return 'J';
    return 'I';
}

// Code is added only when the computed kind changes. A char taken to 'I' keeps its code and just
// gets the new kind, while an int taken to 'J' is wrapped in a conversion. It narrows as well: a
// long shift distance is brought to 'I' this way.
Typed widened(Typed x, char to) {
    if (computed(x.kind) != to) x.code = cw::convert(static_cast<std::uint8_t>(to), x.code);
    x.kind = to;
    return x;
}

Typed ofKind(cw::Bytes code, char kind, std::string signature = {}) {
    Typed t;
    t.code = std::move(code);
    t.kind = kind;
    t.signature = std::move(signature);
    return t;
}

// An empty signature gives 'V', which no operator accepts. An array becomes 'L' but keeps its full
// signature, which index and field need later.
Typed ofSignature(cw::Bytes code, const std::string& signature) {
    char k = signature.empty() ? 'V' : signature[0];
    if (k == '[') k = 'L';
    return ofKind(std::move(code), k, signature);
}

Status notHere(const std::string& why) { return Status::refused(why); }

// Mutually recursive methods, one for each form of expression, with compile as the way in. The
// target is asked about classes, fields and variables at one fixed place, and the first refusal
// below a node becomes the refusal of the whole condition.
class Compiler {
public:
    Compiler(Target& target, const Location& at) : t_(target), at_(at) {}

    Expected<Typed> compile(const Expr& e) {
        switch (e.kind) {
            case Expr::Kind::literal: return literal(e);
            case Expr::Kind::this_: {
                auto statik = isStatic();
                if (!statik) return statik.status();
                if (*statik) return notHere("there is no this in a static method");
                // The type is the class that holds the method, as the object itself is not known
                // yet. A field that only a subclass declares is therefore not found through this.
                auto sig = t_.signature(at_.classId);
                if (!sig) return sig.status();
                return ofKind(cw::this_(), 'L', *sig);
            }
            case Expr::Kind::name: return name(e);
            case Expr::Kind::field: return field(e);
            case Expr::Kind::index: return index(e);
            case Expr::Kind::call: return call(e);
            case Expr::Kind::unary: return unary(e);
            case Expr::Kind::binary: return binary(e);
            // The debugger evaluates these: the agent has no form of them.
            case Expr::Kind::conditional: return notHere("the conditional operator ?:");
            case Expr::Kind::cast: return notHere("a cast");
            case Expr::Kind::instanceof_: return notHere("instanceof");
            case Expr::Kind::newObject:
            case Expr::Kind::newArray: return notHere("new makes an object");
        }
        return notHere("an expression of an unknown kind");
    }

private:
    Expected<bool> isStatic() {
        auto m = t_.method(at_.classId, at_.methodId);
        if (!m) return m.status();
        return m->isStatic();
    }

    Expected<Typed> literal(const Expr& e) {
        const Value& v = e.value;
        switch (v.tag) {
            case tag::boolean: return ofKind(cw::boolean(v.asBoolean()), 'Z');
            case tag::char_: return ofKind(cw::char_(v.asChar()), 'C');
            case tag::byte: return ofKind(cw::byte_(static_cast<std::int8_t>(v.asInt())), 'B');
            case tag::short_: return ofKind(cw::short_(static_cast<std::int16_t>(v.asInt())), 'S');
            case tag::int_: return ofKind(cw::int_(v.asInt()), 'I');
            case tag::long_: return ofKind(cw::long_(v.asLong()), 'J');
            case tag::float_: return ofKind(cw::float_(v.asFloat()), 'F');
            case tag::double_: return ofKind(cw::double_(v.asDouble()), 'D');
            // The text goes into the code itself, and the kind 'T' records that this operand can
            // never be null.
            case tag::string: return ofKind(cw::string(e.text), 'T');
            default:
                // The null literal is an object tag with zero bits. It has a kind of its own
                // because it fits any reference type and has no signature to look up.
                if (tag::isObject(v.tag) && v.bits == 0) return ofKind(cw::null(), 'N');
                return notHere("a literal of no agent form");
        }
    }

    // The field of that name in the class or its superclasses.
    Expected<std::optional<FieldOf>> findField(std::uint64_t type, const std::string& name) {
        auto fields = t_.allFields(type);
        if (!fields) return fields.status();
        // The first match is taken, so which of two fields with the same name is meant rests on
        // the order that allFields gives.
        for (const FieldOf& f : *fields) {
            if (f.field.name == name) return std::optional<FieldOf>(f);
        }
        return std::optional<FieldOf>();
    }

    // A null object pointer asks for the static read, so the caller has to have checked that the
    // field is static.
    Typed read(const FieldOf& f, const cw::Bytes* object) {
        auto t = static_cast<std::uint8_t>(tagOfSignature(f.field.signature));
        // The code names a reference by the plain object tag, with arrays kept apart. The exact
        // type is not lost: a String field is read as an object, but its signature still lets
        // equality and call see a string.
        if (t == tag::string) t = tag::object;
        if (tag::isObject(t) && t != tag::array) t = tag::object;
        cw::Bytes code =
            object != nullptr ? cw::field(t, f.owner, f.field.id, *object) : cw::staticField(t, f.owner, f.field.id);
        return ofSignature(std::move(code), f.field.signature);
    }

    // A class by its name as the debugger finds one: as given, in the
    // place's package, in java.lang.
    Expected<std::optional<ClassInfo>> findType(const std::string& name) {
        std::vector<std::string> candidates = {name};
        // In a method of com.shop.Cart the name Item is tried as Item, com.shop.Item and
        // java.lang.Item, in that order. A name with a dot is tried only as written. The evaluator
        // goes on to search all loaded classes for a simple name; here that name is refused.
        if (name.find('.') == std::string::npos) {
            std::string current = t_.className(at_.classId).valueOr("");
            auto dot = current.rfind('.');
            if (dot != std::string::npos) candidates.push_back(current.substr(0, dot + 1) + name);
            candidates.push_back("java.lang." + name);
        }
        for (const std::string& c : candidates) {
            auto found = t_.classesNamed(c);
            if (!found) return found.status();
            if (!found->empty()) return std::optional<ClassInfo>(found->front());
        }
        return std::optional<ClassInfo>();
    }

    // Names resolve as in Java source: a live local hides a field, and a field hides a class. Only
    // the class case returns no code.
    Expected<Typed> name(const Expr& e) {
        auto table = t_.variableTable(at_.classId, at_.methodId);
        // An error reply means that there is no table to use, which does not rule out a field or
        // class of that name. Other failures end the compilation.
        if (!table && table.status().outcome != Outcome::errorReply) return table.status();
        if (table) {
            for (const VariableInfo& v : table->variables) {
                // A name can occur more than once in the table, for separate scopes, so only the
                // entry live at this index counts. The name this is skipped, as it is an
                // expression kind of its own.
                if (v.name != e.text || v.name == "this" || !v.liveAt(at_.index)) continue;
                auto t = static_cast<std::uint8_t>(tagOfSignature(v.signature));
                if (tag::isObject(t) && t != tag::array) t = tag::object;
                return ofSignature(cw::local(t, static_cast<std::uint16_t>(v.slot)), v.signature);
            }
        }
        auto statik = isStatic();
        if (!statik) return statik.status();
        auto f = findField(at_.classId, e.text);
        if (!f) return f.status();
        // In a static method an instance field has no object to be read from, so it is passed over
        // and the name may still turn out to be a class.
        if (*f && (!*statik || (*f)->field.isStatic())) {
            cw::Bytes self = cw::this_();
            return read(**f, (*f)->field.isStatic() ? nullptr : &self);
        }
        auto type = findType(e.text);
        if (!type) return type.status();
        if (*type) {
            Typed k = ofKind({}, 'K', (*type)->signature);
            k.type = (*type)->id;
            return k;
        }
        return notHere("no local variable or field named '" + e.text + "' here");
    }

    // A dotted path read as a class name: "java.lang.Integer".
    static bool dotted(const Expr& e, std::string* out) {
        if (e.kind == Expr::Kind::name) {
            *out = e.text;
            return true;
        }
        // Anything but names joined by dots, such as a call or an index in the middle, cannot be a
        // class name.
        if (e.kind != Expr::Kind::field) return false;
        std::string base;
        if (!dotted(*e.operands[0], &base)) return false;
        *out = base + "." + e.text;
        return true;
    }

    // The left side is compiled first, as a value or a class. For java.lang.Integer.MAX_VALUE the
    // part java.lang does not compile, so the node above it tries the whole path java.lang.Integer
    // as a class and returns a 'K', through which the outermost node then reads the static field.
    Expected<Typed> field(const Expr& e) {
        auto base = compile(*e.operands[0]);
        if (!base) {
            std::string path;
            if (!dotted(e, &path)) return base.status();
            auto type = findType(path);
            if (!type) return type.status();
            // The refusal of the left side is kept here, since it names the part that could not be
            // resolved.
            if (!*type) return base.status();
            Typed k = ofKind({}, 'K', (*type)->signature);
            k.type = (*type)->id;
            return k;
        }
        if (base->kind == 'K') {
            auto f = findField(base->type, e.text);
            if (!f) return f.status();
            if (!*f || !(*f)->field.isStatic()) return notHere("no static field " + e.text + " in " + typeName(base->signature));
            return read(**f, nullptr);
        }
        if (base->kind != 'L') return notHere(toString(*e.operands[0]) + " is not an object with fields");
        // Only an 'L' comes this far, and its signature is not empty, so the first letter can be
        // read.
        if (base->signature[0] == '[') {
            if (e.text != "length") return notHere("an array has no field " + e.text);
            // The second letter is the element type: "[I" gives 'I'. For "[[I" it is another '[',
            // and the elements are then treated as plain objects.
            auto elementTag = static_cast<std::uint8_t>(base->signature[1]);
            if (elementTag == tag::array) elementTag = tag::object;
            return ofKind(cw::arrayLength(elementTag, base->code), 'I');
        }
        // Field identifiers come from a loaded class, so the declared type of the object has to be
        // loaded before its fields can be named.
        auto classes = t_.client().classesBySignature(base->signature);
        if (!classes) return classes.status();
        if (classes->empty()) return notHere(typeName(base->signature) + " is not loaded");
        auto f = findField(classes->front().id, e.text);
        if (!f) return f.status();
        if (!*f) return notHere("no field " + e.text + " in " + typeName(base->signature));
        // The debugger reads a static field through an object only when the
        // object is there; the agent has no such read.
        if ((*f)->field.isStatic()) return notHere("a static field read through an object");
        return read(**f, &base->code);
    }

    Expected<Typed> index(const Expr& e) {
        auto array = compile(*e.operands[0]);
        if (!array) return array.status();
        auto at = compile(*e.operands[1]);
        if (!at) return at.status();
        if (array->kind != 'L' || array->signature[0] != '[') return notHere(toString(*e.operands[0]) + " is not an array");
        // Bytes, chars and shorts pass, as they are computed as ints. A long index is refused, as
        // in Java.
        if (computed(at->kind) != 'I') return notHere("an array index must be an int");
        // Dropping one '[' gives the element type. For an int[][] the result has the signature
        // "[I", so a second index can be compiled on top of this one.
        std::string element = array->signature.substr(1);
        auto elementTag = static_cast<std::uint8_t>(element[0]);
        if (elementTag == tag::array) elementTag = tag::object;
        return ofSignature(cw::arrayElement(elementTag, array->code, at->code), element);
    }

    Expected<Typed> call(const Expr& e) {
        // String.equals has an agent form; every other call runs Java code.
        if (e.text != "equals" || !e.hasReceiver || e.operands.size() != 2)
            return notHere("a call of " + e.text + "() runs in the debuggee");
        auto receiver = compile(*e.operands[0]);
        if (!receiver) return receiver.status();
        // The declared type has to be String itself. An Object that happens to hold a string is
        // refused, because which equals() would run is not known until the object is.
        if (receiver->kind != 'T' && !(receiver->kind == 'L' && receiver->signature == kString))
            return notHere("a call of equals() on what is not a string runs in the debuggee");
        auto other = compile(*e.operands[1]);
        if (!other) return other.status();
        // Any reference may be the argument. Primitives would need boxing, and a class name has no
        // code to compare.
        if (other->kind != 'L' && other->kind != 'N' && other->kind != 'T')
            return notHere("equals() of a primitive value");
        return ofKind(cw::binary(Op::STRING_EQUALS, receiver->code, other->code), 'Z');
    }

    Expected<Typed> unary(const Expr& e) {
        auto a = compile(*e.operands[0]);
        if (!a) return a.status();
        if (e.text == "!") {
            if (a->kind != 'Z') return notHere("operator ! of what is not a boolean");
            return ofKind(cw::unary(Op::NOT, a->code), 'Z');
        }
        if (!isNumeric(a->kind)) return notHere("operator " + e.text + " of what is not a number");
        // Unary promotion is the binary one against an int: a byte becomes 'I', a long stays 'J'
        // and a double stays 'D'.
        Typed p = widened(*a, promote(a->kind, 'I'));
        if (e.text == "+") return p;
        if (e.text == "-") {
            p.code = cw::unary(Op::NEG, p.code);
            return p;
        }
        if (e.text == "~" && (p.kind == 'I' || p.kind == 'J')) {
            // ~x is x ^ -1 in its promoted type.
            p.code = cw::binary(Op::XOR, p.code, p.kind == 'I' ? cw::int_(-1) : cw::long_(-1));
            return p;
        }
        return notHere("operator " + e.text);
    }

    // Whether a reference of that declared type may be a string at run
    // time, which the debugger's == compares by contents.
    Expected<bool> mayBeString(const std::string& signature) {
        if (signature[0] == '[') return false;
        if (signature == kString || signature == "Ljava/lang/Object;") return true;
        auto classes = t_.client().classesBySignature(signature);
        if (!classes) return classes.status();
        // String is final and extends Object directly, so no class but those two can hold a
        // string. An interface such as CharSequence can, and a type that is not loaded cannot be
        // ruled out.
        return classes->empty() || classes->front().typeTag == static_cast<std::uint8_t>(proto::TypeTag::INTERFACE);
    }

    // The cases go from the most certain to the least: numbers, booleans, null, a string literal,
    // then two references. Each test relies on the ones before it, so their order matters. For !=
    // most reference cases build the equal form and negate it.
    Expected<Typed> equality(const std::string& op, const Typed& a, const Typed& b) {
        auto result = [&](cw::Bytes equal) {
            return ofKind(op == "==" ? std::move(equal) : cw::unary(Op::NOT, equal), 'Z');
        };
        auto isRef = [](char k) { return k == 'L' || k == 'N' || k == 'T'; };
        if (isNumeric(a.kind) && isNumeric(b.kind)) {
            char p = promote(a.kind, b.kind);
            return ofKind(cw::binary(op == "==" ? Op::EQ : Op::NE, widened(a, p).code, widened(b, p).code), 'Z');
        }
        if (a.kind == 'Z' && b.kind == 'Z') return ofKind(cw::binary(op == "==" ? Op::EQ : Op::NE, a.code, b.code), 'Z');
        if (!isRef(a.kind) || !isRef(b.kind)) return notHere("operator " + op + " between these kinds of values");
        // Both this and null against a literal are settled at compile time. A literal is never
        // null, so "x" == null becomes the constant false and "x" != null the constant true.
        if (a.kind == 'N' && b.kind == 'N') return ofKind(cw::boolean(op == "=="), 'Z');
        if (a.kind == 'N' || b.kind == 'N') {
            if (a.kind == 'T' || b.kind == 'T') return ofKind(cw::boolean(op != "=="), 'Z');
            return result(cw::unary(Op::IS_NULL, a.kind == 'N' ? b.code : a.code));
        }
        // A string literal: the debugger compares contents, and null is no
        // string.
        if (a.kind == 'T' || b.kind == 'T') {
            const Typed& text = a.kind == 'T' ? a : b;
            const Typed& other = a.kind == 'T' ? b : a;
            return result(cw::binary(Op::STRING_EQUALS, text.code, other.code));
        }
        // Both sides are of kind 'L' by now, so both signatures are filled in, which mayBeString
        // needs for its look at the first letter.
        auto aString = mayBeString(a.signature);
        if (!aString) return aString.status();
        auto bString = mayBeString(b.signature);
        if (!bString) return bString.status();
        if (a.signature == kString && b.signature == kString) {
            // Both null, or both there with the same contents.
            cw::Bytes bothNull =
                cw::binary(Op::AND_THEN, cw::unary(Op::IS_NULL, a.code), cw::unary(Op::IS_NULL, b.code));
            // The null test stands before the comparison so that a null left side stops there.
            // With a null and b "x", bothNull is false and this part is false at its first half,
            // so the strings are unequal. The code of a appears three times in the result and that
            // of b twice, which counts towards the size limit.
            cw::Bytes sameText = cw::binary(Op::AND_THEN, cw::unary(Op::NOT, cw::unary(Op::IS_NULL, a.code)),
                                            cw::binary(Op::STRING_EQUALS, a.code, b.code));
            return result(cw::binary(Op::OR_ELSE, bothNull, sameText));
        }
        // The debugger compares two strings by contents and other objects by identity. When both
        // sides may be strings the choice is open until run time, so Object == CharSequence is
        // refused. When at least one cannot be, as in Object == Thread, identity is the answer in
        // every case.
        if (*aString && *bString) return notHere("operator " + op + " between objects that may be strings");
        return result(cw::binary(Op::SAME, a.code, b.code));
    }

    // The bitwise and shift operators, which Java allows on integral
    // values (and &, |, ^ on booleans); nullopt for other operators.
    Expected<std::optional<Typed>> bitwise(const std::string& op, const Typed& a, const Typed& b) {
        using Found = std::optional<Typed>;
        struct Row {
            std::string_view text;
            Op op;
        };
        static constexpr Row kBits[] = {{"&", Op::AND}, {"|", Op::OR}, {"^", Op::XOR}};
        static constexpr Row kShifts[] = {{"<<", Op::SHL}, {">>", Op::SHR}, {">>>", Op::USHR}};
        auto integral = [](char k) { return isNumeric(k) && k != 'F' && k != 'D'; };
        for (const Row& r : kBits) {
            // A matched operator always returns from the loop body, with code or a refusal. Only
            // an operator in neither table reaches the empty result, which tells binary to go on
            // with its own table.
            if (r.text != op) continue;
            if (a.kind == 'Z' && b.kind == 'Z') return Found(ofKind(cw::binary(r.op, a.code, b.code), 'Z'));
            if (!integral(a.kind) || !integral(b.kind)) return notHere("operator " + op + " between these kinds of values");
            char p = promote(a.kind, b.kind);
            return Found(ofKind(cw::binary(r.op, widened(a, p).code, widened(b, p).code), p));
        }
        for (const Row& r : kShifts) {
            if (r.text != op) continue;
            if (!integral(a.kind) || !integral(b.kind)) return notHere("operator " + op + " of what is not an integer");
            // Each side promoted alone; the distance, masked by the shift, loses nothing as an int.
            char p = promote(a.kind, 'I');
            // The result has the type of the left side alone. For 1 << 33L the distance becomes
            // the int 33, is masked to 1, and the result is the int 2.
            return Found(ofKind(cw::binary(r.op, widened(a, p).code, widened(b, 'I').code), p));
        }
        return Found();
    }

    // Both sides are compiled before the operator is looked at. One side without an agent form
    // therefore refuses the whole condition, even behind && or ||; whether the right side runs is
    // decided by the agent through AND_THEN and OR_ELSE.
    Expected<Typed> binary(const Expr& e) {
        const std::string& op = e.text;
        auto a = compile(*e.operands[0]);
        if (!a) return a.status();
        auto b = compile(*e.operands[1]);
        if (!b) return b.status();
        if (op == "&&" || op == "||") {
            if (a->kind != 'Z' || b->kind != 'Z') return notHere("operator " + op + " of what is not a boolean");
            return ofKind(cw::binary(op == "&&" ? Op::AND_THEN : Op::OR_ELSE, a->code, b->code), 'Z');
        }
        if (op == "==" || op == "!=") return equality(op, *a, *b);
        // A failure and a match both end here. Only the empty result, meaning not a bitwise
        // operator, falls through to the arithmetic below.
        if (Expected<std::optional<Typed>> bits = bitwise(op, *a, *b); !bits || *bits) {
            if (!bits) return bits.status();
            return std::move(**bits);
        }
        // Tested before the number check so that the refusal says why: + on a string would have to
        // make an object.
        if (op == "+" && (a->kind == 'T' || b->kind == 'T' || a->signature == kString || b->signature == kString))
            return notHere("string concatenation makes a new string");
        if (!isNumeric(a->kind) || !isNumeric(b->kind)) return notHere("operator " + op + " of what is not a number");
        char p = promote(a->kind, b->kind);
        struct Row {
            std::string_view text;
            Op op;
            bool compares;
        };
        static constexpr Row kOps[] = {
            {"<", Op::LT, true},   {"<=", Op::LE, true},  {">", Op::GT, true},  {">=", Op::GE, true},
            {"+", Op::ADD, false}, {"-", Op::SUB, false}, {"*", Op::MUL, false}, {"/", Op::DIV, false},
            {"%", Op::REM, false},
        };
        for (const Row& r : kOps) {
            if (r.text != op) continue;
            cw::Bytes code = cw::binary(r.op, widened(*a, p).code, widened(*b, p).code);
            // A comparison promotes its sides like arithmetic does but gives a boolean: int < long
            // compares longs and yields 'Z', while int + long yields 'J'.
            return ofKind(std::move(code), r.compares ? 'Z' : p);
        }
        return notHere("operator " + op);
    }

    // Held by reference, so the target has to outlive the compiler. The place is copied.
    Target& t_;
    Location at_;
};

}  // namespace

Expected<std::vector<std::uint8_t>> compileCondition(Target& target, const Expr& condition, const Location& at) {
    Compiler c(target, at);
    auto compiled = c.compile(condition);
    if (!compiled) return compiled.status();
    // A Boolean object has the kind 'L' and is refused too, as nothing here unboxes it.
    if (compiled->kind != 'Z') return Status::refused("the condition is not a boolean");
    std::vector<std::uint8_t> code = cw::encode(compiled->code);
    // The limit is on the encoded form, so it can only be checked once the whole condition has
    // been compiled.
    if (code.size() > static_cast<std::size_t>(proto::condition::maxBytes))
        return Status::refused("the condition is too long for the agent");
    return code;
}

// The answer is kept once the agent has given one. An error reply counts as an answer, no; any
// other failure is returned and not kept, so the next call asks again.
Expected<bool> AgentConditions::available() {
    if (available_) return *available_;
    auto reply = target_.client().call(proto::VornExtension::Version);
    if (!reply) {
        if (reply.status().outcome != Outcome::errorReply) return reply.status();
        available_ = false;
        return false;
    }
    dremwire::Reader r(reply->data);
    r.readInt();
    // The second int of the reply has to equal the encoding version exactly. A reply too short to
    // read counts as not available.
    available_ = r.ok() && r.readInt() == proto::condition::encodingVersion;
    return *available_;
}

// Sends the length and then the bytes, and returns the identifier that dispose takes later.
Expected<std::int32_t> AgentConditions::define(const std::vector<std::uint8_t>& code) {
    dremwire::Writer w;
    w.writeInt(static_cast<std::int32_t>(code.size()));
    for (std::uint8_t b : code) w.writeByte(b);
    auto reply = target_.client().call(proto::VornExtension::DefineCondition, w.data());
    if (!reply) {
        if (reply.status().outcome != Outcome::errorReply) return reply.status();
        // The agent says which part it refused.
        auto why = target_.client().call(proto::VornExtension::DefinitionError);
        std::string text = reply.status().message;
        if (why) {
            dremwire::Reader r(why->data);
            r.readInt();
            std::string reason = r.readString();
            if (r.ok() && !reason.empty()) text = "the agent refused it: " + reason;
        }
        return Status::refused(text);
    }
    dremwire::Reader r(reply->data);
    std::int32_t id = r.readInt();
    if (!r.ok()) return Status{Outcome::malformed, "DefineCondition: " + r.error()};
    return id;
}

void AgentConditions::dispose(std::int32_t id) {
    // The reply is dropped, so a failure to dispose does not reach the caller.
    static_cast<void>(target_.client().call(proto::VornExtension::DisposeCondition, dremwire::Writer().writeInt(id).data()));
}

}  // namespace dremdebug
