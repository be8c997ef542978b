/*
 * Turns values and type names of a debugged Java virtual machine into the text a user reads. The
 * first half is plain string work: it converts between signatures and source-style type names,
 * escapes text and matches name patterns without asking the debuggee. The second half takes a
 * Target, because an object value carries just an id and a tag, so its class, length or text has
 * to be fetched. format() picks the route by tag and hands the pieces to the plain helpers;
 * thrownText() builds on its result and adds the exception's message.
 */
#include "dremdebug/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace dremdebug {
namespace {

struct PrimitiveName {
    char code;
    std::string_view name;
};

// typeName() searches this table by code and signatureOf() by name, so one row serves both
// directions. void is listed because return types go through typeName() too.
constexpr PrimitiveName kPrimitives[] = {
    {'Z', "boolean"}, {'B', "byte"},  {'C', "char"},   {'S', "short"}, {'I', "int"},
    {'J', "long"},    {'F', "float"}, {'D', "double"}, {'V', "void"},
};

// digits is a minimum width, filled with zeros: 0x1f with 4 digits gives 001f. The buffer has room
// for seven digits, enough for the 8-bit and 16-bit values passed here.
void appendHex(std::string& out, unsigned value, int digits) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
    out += buffer;
}

// Raises the precision until the text parses back to v. 0.1f passes at once with 6 digits and
// prints 0.1; 17 digits are enough for any finite double.
std::string formatFloating(double v, bool isFloat) {
    // NaN compares unequal to itself, so the read-back test below could not succeed for it.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char buffer[40];
    // The shortest text that reads back as the same value.
    for (int precision = isFloat ? 6 : 15; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, v);
        // A float is compared as a float: read back as a double, 0.1 would differ from the widened
        // v and cost needless digits.
        if (isFloat ? std::strtof(buffer, nullptr) == static_cast<float>(v) : std::strtod(buffer, nullptr) == v) break;
    }
    std::string text = buffer;
    // %g prints 1.0 as 1, and the suffix keeps that apart from an integer. Text such as 1e+20
    // already shows that it is floating.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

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
    // An unknown letter or a malformed signature is shown as it came, not as an empty name.
    if (name.empty()) name = std::string(element);
    for (std::size_t i = 0; i < dims; ++i) name += "[]";
    return name;
}

// The inverse of typeName(): a [] stripped from the end adds a [ in front, so int[][] gives [[I. A
// name not in the primitive table is taken for a class, with no check that such a class exists.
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

// A nested class keeps its outer name: java.util.Map$Entry gives Map$Entry.
std::string simpleName(std::string_view typeName) {
    auto dot = typeName.rfind('.');
    return std::string(dot == std::string_view::npos ? typeName : typeName.substr(dot + 1));
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned, bytes from 0x80 up do not count as below 0x20, so UTF-8 sequences pass
    // through unchanged.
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

// Covers the values that need no lookup. An object tag ends in the default and gives an empty
// string, so format() sorts objects out beforehand.
std::string formatPrimitive(const dremwire::Value& v) {
    switch (v.tag) {
        case tag::boolean: return v.asBoolean() ? "true" : "false";
        case tag::byte: return std::to_string(v.asByte());
        case tag::short_: return std::to_string(v.asShort());
        case tag::int_: return std::to_string(v.asInt());
        case tag::long_: return std::to_string(v.asLong());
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

// The masks cut the bits to the width of the type, so a byte of -1 reads 0xff even if it is held
// sign-extended. Values that are not integers keep their normal text.
std::string formatHex(const dremwire::Value& v) {
    std::uint64_t bits = v.bits;
    switch (v.tag) {
        case tag::byte: bits &= 0xff; break;
        case tag::short_: bits &= 0xffff; break;
        case tag::int_: bits &= 0xffffffff; break;
        case tag::long_: break;
        default: return formatPrimitive(v);
    }
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(bits));
    return buffer;
}

std::string formatObjectRef(std::string_view typeName, std::uint64_t id) {
    return std::string(typeName) + " (id=" + std::to_string(id) + ")";
}

// A star is a wildcard at one end: *.Main matches by suffix, java.util.* by prefix. The leading
// star is tested first, and after it a star at the end is compared as a plain character. An empty
// pattern matches nothing.
bool matchesPattern(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return false;
    if (pattern == "*") return true;
    if (pattern.front() == '*') {
        std::string_view rest = pattern.substr(1);
        return name.size() >= rest.size() && name.substr(name.size() - rest.size()) == rest;
    }
    if (pattern.back() == '*') {
        std::string_view rest = pattern.substr(0, pattern.size() - 1);
        return name.substr(0, rest.size()) == rest;
    }
    return pattern == name;
}

// ---- Values of the debuggee ----

bool isStructured(const Value& v) { return tag::isObject(v.tag) && v.bits != 0 && v.tag != tag::string; }

bool isBoxName(std::string_view name) {
    static constexpr std::string_view kBoxes[] = {"java.lang.Integer", "java.lang.Long",      "java.lang.Short",
                                                  "java.lang.Byte",    "java.lang.Character", "java.lang.Boolean",
                                                  "java.lang.Float",   "java.lang.Double"};
    return std::find(std::begin(kBoxes), std::end(kBoxes), name) != std::end(kBoxes);
}

// Primitive tags double as signature letters, so typeName() can take the tag as a signature. For
// an object a failed lookup is not reported; the tag then decides between String and Object.
std::string typeOf(Target& target, const Value& v) {
    if (!tag::isObject(v.tag)) return typeName(std::string(1, static_cast<char>(v.tag)));
    if (v.bits == 0) return "null";
    auto type = target.objectType(v.bits);
    auto name = type ? target.className(*type) : Expected<std::string>(type.status());
    if (!name) return v.tag == tag::string ? "java.lang.String" : "java.lang.Object";
    return *name;
}

// The order of the tests matters: text already at hand needs no request, null is settled before
// requests that need a real id, and strings are shown by content instead of by type.
Expected<std::string> format(Target& target, const Evaluated& ev) {
    const Value& v = ev.value;
    if (ev.text) return quote(*ev.text);
    if (!tag::isObject(v.tag)) return formatPrimitive(v);
    if (v.bits == 0) return std::string("null");
    if (v.tag == tag::string) {
        auto text = target.client().stringValue(v.bits);
        if (!text) return text.status();
        return quote(*text);
    }
    auto type = target.objectType(v.bits);
    if (!type) {
        // Without the object's type it is still shown by what its tag tells.
        if (type.status().outcome != Outcome::errorReply) return type.status();
        return formatObjectRef(v.tag == tag::array    ? "array"
                               : v.tag == tag::thread ? "java.lang.Thread"
                                                      : "object",
                               v.bits);
    }
    auto name = target.className(*type);
    if (!name) return name.status();
    if (v.tag != tag::array) return formatObjectRef(*name, v.bits);
    auto length = target.client().arrayLength(v.bits);
    if (!length) return length.status();
    // Cuts the array's own [], then splits at the next bracket so that the length lands in the
    // outermost dimension. For java.lang.String[] of 5 no bracket is left, rest is empty and the
    // type reads java.lang.String[5].
    std::string element = name->substr(0, name->size() - 2);
    // int[][] of 3 reads as int[3][]
    std::size_t bracket = element.find('[');
    std::string base = bracket == std::string::npos ? element : element.substr(0, bracket);
    std::string rest = bracket == std::string::npos ? "" : element.substr(bracket);
    return formatObjectRef(base + "[" + std::to_string(*length) + "]" + rest, v.bits);
}

// A lookup that fails falls back to what is known so far: first the fixed phrase, later the
// object's text without a message.
std::string thrownText(Target& target, const Value& exception) {
    auto shown = format(target, exception);
    if (!shown) return "an exception";
    // The message is read from its field, not asked for by a call: showing
    // an exception runs no code of the debuggee.
    auto type = target.objectType(exception.bits);
    if (!type) return *shown;
    auto fields = target.allFields(*type);
    if (!fields) return *shown;
    for (const FieldOf& f : *fields) {
        // Name, type and being an instance field must all fit, so a subclass's field of the same
        // name but another type is passed over.
        if (f.field.name != "detailMessage" || f.field.signature != "Ljava/lang/String;" || f.field.isStatic())
            continue;
        auto values = target.client().objectValues(exception.bits, {f.field.id});
        // A null message is normal, as after new Exception(), and leaves the text without a colon.
        if (values && values->at(0).bits != 0) {
            if (auto message = target.client().stringValue(values->at(0).bits)) return *shown + ": " + *message;
        }
        break;
    }
    return *shown;
}

}  // namespace dremdebug
