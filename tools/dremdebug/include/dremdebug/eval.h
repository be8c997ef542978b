// Expressions evaluated in a frame of a suspended thread: locals, this,
// fields, array elements, method calls run in the debuggee, and Java's
// operators with its numeric promotion; and assignments to what can hold a
// value.
#pragma once

#include <cstdint>
#include <functional>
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
    // The value in the form a variable of that signature takes: "I", "Ljava/lang/String;".
    Expected<Value> evaluateAs(std::uint64_t thread, int frame, std::string_view text, const std::string& signature);
    // "target = value" or a compound "target op= value"; the stored value comes back.
    Expected<Evaluated> assign(std::uint64_t thread, int frame, std::string_view text);
    // Sets a child of a structured value (a field of an object or an array element).
    Expected<Evaluated> setChild(std::uint64_t thread, int frame, const Value& parent, const std::string& childName,
                                 std::string_view valueText);
    // A value as string concatenation writes it: a string's text without
    // quotes, a char as itself.
    Expected<std::string> text(const Evaluated& value);
    // The same, with an object's toString() run in the thread when its frame allows.
    Expected<std::string> text(std::uint64_t thread, int frame, const Evaluated& value);
    // Calls a method without parameters that returns a String (toString,
    // getMessage) on the object in the thread: its text, "null" for null.
    Expected<std::string> callForText(std::uint64_t thread, const Value& object, const std::string& method);

    // What may complete the text at its end: after "a.b." the members of
    // what a.b is (read, never called), else the frame's locals, this's
    // fields and methods, and loaded classes; each starting with what
    // follows the last dot.  Nothing is run in the debuggee.
    Expected<std::vector<Completion>> completions(std::uint64_t thread, int frame, std::string_view text);

    // Where $exception comes from: the exception a thread is stopped at.
    void onException(std::function<Value(std::uint64_t thread)> source) { exceptionOf_ = std::move(source); }

private:
    struct Context;

    Target& target_;
    Inspector& inspector_;
    std::function<Value(std::uint64_t)> exceptionOf_;
};

// "bad expression: col 3: ..." for a text that does not parse.
Status parseFailure(std::string_view what, std::string_view text, const ParseError& error);

}  // namespace dremdebug
