/*
 * Turns debugger data into text for the user and Java type names back into signatures. A signature
 * goes through typeName for display, and signatureOf makes the opposite trip for what the user
 * typed. Values go through formatPrimitive, which leans on the floating-point and hex helpers
 * above it, while describe joins a failure's message with its entry in the error table. The
 * functions keep no state: they read constant tables and return new strings, except that
 * errorMeaning hands out a view of fixed text.
 */
#include "dremdebug/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "dremclient/protocol.h"

namespace dremdebug {
namespace {

namespace tag = dremproto::tag;
using dremproto::Error;

struct PrimitiveName {
    char code;
    std::string_view name;
};

// Searched in both directions, by code in typeName and by name in signatureOf, so codes and names
// must both stay unique.
constexpr PrimitiveName kPrimitives[] = {
    {'Z', "boolean"}, {'B', "byte"},  {'C', "char"},   {'S', "short"}, {'I', "int"},
    {'J', "long"},    {'F', "float"}, {'D', "double"}, {'V', "void"},
};

struct ErrorMeaning {
    Error code;
    std::string_view meaning;
};

// What the user can make of each answer; the protocol's name stays beside it.
constexpr ErrorMeaning kMeanings[] = {
    {Error::INVALID_THREAD, "the thread has ended or cannot be used for this"},
    {Error::INVALID_THREAD_GROUP, "the thread group no longer exists"},
    {Error::THREAD_NOT_SUSPENDED, "the thread is running; suspend it or stop it at a breakpoint first"},
    {Error::THREAD_SUSPENDED, "the thread is already suspended"},
    {Error::INVALID_OBJECT, "the object has been garbage collected or never existed"},
    {Error::INVALID_CLASS, "the class is unknown to the debuggee or has been unloaded"},
    {Error::CLASS_NOT_PREPARED, "the class is loaded but not yet prepared; try again once it has run"},
    {Error::INVALID_METHODID, "the method does not belong to that class"},
    {Error::INVALID_LOCATION, "there is no code at that location"},
    {Error::INVALID_FIELDID, "the field does not belong to that object's class"},
    {Error::INVALID_FRAMEID, "the frame is gone: the thread has run since the stack was read"},
    {Error::NO_MORE_FRAMES, "there is no frame beyond the bottom of the stack"},
    {Error::OPAQUE_FRAME, "the frame belongs to native code and cannot be inspected or changed"},
    {Error::NOT_CURRENT_FRAME, "the operation works only on the thread's current frame"},
    {Error::TYPE_MISMATCH, "the value does not fit the variable's type"},
    {Error::INVALID_SLOT, "the variable is not live at this point of the method"},
    {Error::DUPLICATE, "that request is already set"},
    {Error::NOT_FOUND, "the debuggee has no such item"},
    {Error::INVALID_MONITOR, "the object's monitor cannot be used"},
    {Error::NOT_MONITOR_OWNER, "the thread does not own the monitor"},
    {Error::INTERRUPT, "the call was interrupted"},
    {Error::NOT_IMPLEMENTED, "the agent does not offer this command yet"},
    {Error::NULL_POINTER, "a null value was used where an object is needed"},
    {Error::ABSENT_INFORMATION, "the class was compiled without this debug information (compile with -g)"},
    {Error::INVALID_EVENT_TYPE, "the agent cannot report this kind of event"},
    {Error::ILLEGAL_ARGUMENT, "the agent refused an argument of the request"},
    {Error::OUT_OF_MEMORY, "the debuggee ran out of memory"},
    {Error::ACCESS_DENIED, "the debuggee does not allow this"},
    {Error::VM_DEAD, "the debuggee's virtual machine has ended"},
    {Error::INTERNAL, "the agent failed internally (a Java exception may have been thrown)"},
    {Error::UNATTACHED_THREAD, "the thread is not attached to the virtual machine"},
    {Error::INVALID_TAG, "the value's type tag is not a Java type"},
    {Error::ALREADY_INVOKING, "the thread is already running a method for the debugger"},
    {Error::INVALID_INDEX, "the index is outside the array or the stack"},
    {Error::INVALID_LENGTH, "the range reaches past the end of the array or the stack"},
    {Error::INVALID_STRING, "the object is not a string"},
    {Error::INVALID_CLASS_LOADER, "the object is not a class loader"},
    {Error::INVALID_ARRAY, "the object is not an array"},
    {Error::NATIVE_METHOD, "the method is native and has no line or variable information"},
    {Error::INVALID_COUNT, "the count must be positive"},
};

// Pads with zeros to at least the given width, so 0x7f with 4 digits gives 007f. The buffer holds
// seven digits and the terminator; the callers here pass at most 16 bits.
void appendHex(std::string& out, unsigned value, int digits) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
    out += buffer;
}

// Tries rising precision until the text parses back to the same number, judged in the value's own
// width. The float 0.1 widened to double is 0.10000000149011612, but "%.6g" gives 0.1, which
// strtof reads back as the same float, so the loop stops there. 17 digits are enough for a double.
// NaN must be handled first because it never compares equal to itself.
std::string formatFloating(double v, bool isFloat) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char buffer[40];
    // The shortest text that reads back as the same value.
    for (int precision = isFloat ? 6 : 15; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, v);
        if (isFloat ? std::strtof(buffer, nullptr) == static_cast<float>(v) : std::strtod(buffer, nullptr) == v) break;
    }
    std::string text = buffer;
    // Keeps a whole number recognisable as floating point: 100 becomes 100.0, while 1e+20 already
    // has its exponent and stays as it is.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// Counts the leading brackets, names the element, then puts the dimensions back as suffixes:
// "[[Ljava/lang/String;" has two and becomes "java.lang.String[][]".
std::string typeName(std::string_view signature) {
    std::size_t dims = 0;
    while (dims < signature.size() && signature[dims] == '[') ++dims;
    std::string_view element = signature.substr(dims);
    std::string name;
    if (element.size() >= 2 && element.front() == 'L' && element.back() == ';') {
        name = std::string(element.substr(1, element.size() - 2));
        for (char& c : name) {
            if (c == '/') c = '.';
        }
    } else if (element.size() == 1) {
        for (const PrimitiveName& p : kPrimitives) {
            if (p.code == element[0]) name = std::string(p.name);
        }
    }
    // A signature that fits neither form is shown unchanged rather than as nothing.
    if (name.empty()) name = std::string(element);
    for (std::size_t i = 0; i < dims; ++i) name += "[]";
    return name;
}

// Moves each trailing "[]" to a leading bracket, so "int[]" gives "[I" and "java.lang.String"
// gives "Ljava/lang/String;". Whatever is not a primitive is taken for a class name without a
// check, so the caller must pass it with its package.
std::string signatureOf(std::string_view typeName) {
    std::string prefix;
    while (typeName.size() >= 2 && typeName.substr(typeName.size() - 2) == "[]") {
        prefix += '[';
        typeName.remove_suffix(2);
    }
    for (const PrimitiveName& p : kPrimitives) {
        if (p.name == typeName) return prefix + p.code;
    }
    std::string s = prefix + "L";
    for (char c : typeName) s += c == '.' ? '/' : c;
    return s + ";";
}

// Cuts only at the last dot, so a nested class keeps its outer name: "java.util.Map$Entry" gives
// "Map$Entry".
std::string simpleName(std::string_view typeName) {
    auto dot = typeName.rfind('.');
    return std::string(dot == std::string_view::npos ? typeName : typeName.substr(dot + 1));
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    // The bytes are taken as unsigned because a negative char from a multi-byte character would
    // pass the c < 0x20 test below and be escaped. As it is, bytes from 0x80 up are copied through
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u";
                    appendHex(out, c, 4);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Gives an empty string for a tag that is not listed here, object tags among them.
std::string formatPrimitive(const dremwire::Value& v) {
    switch (v.tag) {
        case tag::boolean: return v.asBoolean() ? "true" : "false";
        case tag::byte: return std::to_string(v.asByte());
        case tag::short_: return std::to_string(v.asShort());
        case tag::int_: return std::to_string(v.asInt());
        case tag::long_: return std::to_string(v.asLong());
        // The flag makes the round-trip check happen in float; checked as a double, the value
        // would get needless digits.
        case tag::float_: return formatFloating(v.asFloat(), true);
        case tag::double_: return formatFloating(v.asDouble(), false);
        case tag::void_: return "<void>";
        case tag::char_: {
            std::uint16_t c = v.asChar();
            switch (c) {
                case '\'': return "'\\''";
                case '\\': return "'\\\\'";
                case '\n': return "'\\n'";
                case '\r': return "'\\r'";
                case '\t': return "'\\t'";
                case '\b': return "'\\b'";
                case '\f': return "'\\f'";
                default: break;
            }
            std::string out = "'";
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                out += "\\u";
                appendHex(out, c, 4);
            }
            return out + "'";
        }
        default: return "";
    }
}

std::string formatObjectRef(std::string_view typeName, std::uint64_t id) {
    return std::string(typeName) + " (id=" + std::to_string(id) + ")";
}

// Understands one star, at the start or at the end: "java.*" matches "java.lang.String" and
// "*.Foo" matches "com.example.Foo". A star in any other place is compared as an ordinary
// character, and an empty pattern matches nothing.
bool matchesPattern(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return false;
    if (pattern == "*") return true;
    if (pattern.front() == '*') {
        std::string_view rest = pattern.substr(1);
        // The length test has to come first: for a name shorter than the rest, the unsigned
        // subtraction would wrap and substr would throw.
        return name.size() >= rest.size() && name.substr(name.size() - rest.size()) == rest;
    }
    if (pattern.back() == '*') {
        std::string_view rest = pattern.substr(0, pattern.size() - 1);
        return name.substr(0, rest.size()) == rest;
    }
    return pattern == name;
}

// The view points at string literals, so it stays valid for the whole run. A code without an entry
// gets the general sentence at the end.
std::string_view errorMeaning(std::uint16_t code) {
    for (const ErrorMeaning& m : kMeanings) {
        if (dremproto::errorValue(m.code) == code) return m.meaning;
    }
    return "the agent refused the command";
}

std::string describe(const dremclient::Error& error) {
    // Only an error reply carries a code from the debuggee; for other failures the message already
    // says everything.
    if (error.kind != dremclient::Failure::errorReply) return error.message;
    return error.message + ": " + std::string(errorMeaning(error.code));
}

}  // namespace dremdebug
