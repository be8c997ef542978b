// The expressions the debugger evaluates: names of locals and fields,
// `this`, literals, dotted paths, array elements, method calls, and the
// comparisons, logic and arithmetic that breakpoint conditions need.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dremwire/codec.h"
#include "dremwire/status.h"

namespace dremdebug {

using dremwire::Expected;

struct Expr {
    enum class Kind { literal, name, this_, field, index, call, unary, binary };
    Kind kind = Kind::literal;
    std::string text;          // name, field or method name, operator, string literal's text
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
};

// "target = value".
Expected<Assignment, ParseError> parseAssignment(std::string_view text);

// A fully parenthesised form of the tree, for messages and tests.
std::string toString(const Expr& expr);

// "col 5: expected ')'" with a caret line under the text.
std::string explain(std::string_view text, const ParseError& error);

}  // namespace dremdebug
