// Expressions evaluated in a frame of a suspended thread: locals, this,
// fields, array elements, method calls run in the debuggee, and Java's
// operators with its numeric promotion; and assignments to what can hold a
// value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dremdebug/expr.h"
#include "dremdebug/inspect.h"
#include "dremdebug/records.h"
#include "dremdebug/target.h"

namespace dremdebug {

// A name that may follow what is typed: a local, a field, a method, a
// class, or the next part of a package name.
struct Completion {
    enum class Kind { variable, field, method, type, package };
    Kind kind = Kind::variable;
    std::string label;   // "owner", "touch", "ArrayList"
    std::string detail;  // its type, the method's parameters "(int)", a class's full name
};

class Evaluator {
public:
    Evaluator(Target& target, Inspector& inspector) : target_(target), inspector_(inspector) {}

    Expected<Evaluated> evaluate(std::uint64_t thread, int frame, std::string_view text);
    Expected<Evaluated> evaluate(std::uint64_t thread, int frame, const Expr& expr);
    // "target = value"; the stored value comes back.
    Expected<Evaluated> assign(std::uint64_t thread, int frame, std::string_view text);
    // Sets a child of a structured value (a field of an object or an array element).
    Expected<Evaluated> setChild(std::uint64_t thread, int frame, const Value& parent, const std::string& childName,
                                 std::string_view valueText);
    // A value as string concatenation writes it: a string's text without
    // quotes, a char as itself.
    Expected<std::string> text(const Evaluated& value);
    // Names that may complete the text at its end (locals, fields, methods, classes).
    Expected<std::vector<Completion>> completions(std::uint64_t thread, int frame, std::string_view text);

private:
    struct Context;

    Target& target_;
    Inspector& inspector_;
};

// "bad expression: col 3: ..." for a text that does not parse.
Status parseFailure(std::string_view what, std::string_view text, const ParseError& error);

}  // namespace dremdebug
