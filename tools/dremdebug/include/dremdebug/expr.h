// The expressions the debugger evaluates: names of locals and fields,
// `this`, Java's literals, dotted paths, array elements, method calls,
// `new`, casts, `instanceof`, the conditional operator, and Java's
// arithmetic, bitwise, shift, comparison and logical operators with its
// precedence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dremwire/codec.h"
#include "dremwire/status.h"

namespace dremdebug {

using dremwire::Expected;

struct Expr {
    // conditional: operands are the condition and the two choices; cast and
    // instanceof: text is the type and operands[0] the value; newObject:
    // text is the class and the operands the arguments; newArray: text is
    // the element type and operands[0] the length.
    enum class Kind { literal, name, this_, field, index, call, unary, binary, conditional, cast, instanceof_,
                      newObject, newArray };
    Kind kind = Kind::literal;
    std::string text;          // name, field or method name, operator, type, string literal's text (UTF-8)
    dremwire::Value value;     // a literal's value; tag 's' for a string literal, 'L' with id 0 for null
    bool hasReceiver = false;  // call: operands[0] is the receiver
    std::vector<std::unique_ptr<Expr>> operands;
    std::size_t position = 0;  // of the expression's first character
};

struct ParseError {
    std::size_t position = 0;
    std::string message;
};

Expected<std::unique_ptr<Expr>, ParseError> parseExpression(std::string_view text);

struct Assignment {
    std::unique_ptr<Expr> target;  // a name, field or array element
    std::unique_ptr<Expr> value;
    std::string op;  // of a compound assignment ("+" for "+="), "" for "="
};

// "target = value", or a compound assignment "target += value" (any of
// Java's: += -= *= /= %= &= |= ^= <<= >>= >>>=).
Expected<Assignment, ParseError> parseAssignment(std::string_view text);

// The UTF-8 form of a code point added to out.
void appendUtf8(std::string& out, std::uint32_t codePoint);

// A fully parenthesised form of the tree, for messages and tests.
std::string toString(const Expr& expr);

// "col 5: expected ')'" with a caret line under the text.
std::string explain(std::string_view text, const ParseError& error);

}  // namespace dremdebug
