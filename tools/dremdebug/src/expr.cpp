/*
 * Turns the text of a Java-like expression or assignment into a tree of Expr nodes, or into a
 * ParseError that carries a position in the text. The Lexer cuts tokens on demand, and the Parser
 * holds one token at a time while it descends from the conditional through binary, unary and
 * postfix levels to primary. A level that fails returns null or false, and the message waits in
 * the ParseError the Parser shares with its caller. The two entry points load the first token,
 * parse, require the end of the text and then check for oversized literals. No name is looked up
 * and nothing is computed except the sign of a literal; toString and explain turn trees and errors
 * back into text.
 */
#include "dremdebug/expr.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <cmath>

#include "dremdebug/format.h"

namespace dremdebug {
namespace {

namespace tag = dremproto::tag;

struct Token {
    enum class Kind { end, identifier, number, character, string, op };
    Kind kind = Kind::end;
    std::string text;  // identifier, operator, decoded character or string (UTF-8), number's spelling
    // Byte offset of the token's first character in the whole text; nodes and errors copy it, and
    // explain() turns it into a column.
    std::size_t position = 0;
};

// The code point of a text of one UTF-8 character; -1 when it is not one.
std::int32_t singleCodePoint(std::string_view s) {
    if (s.empty()) return -1;
    auto b = static_cast<unsigned char>(s[0]);
    // The lead byte's top bits give the length: 110 means two bytes, 1110 three, 11110 four. A
    // continuation byte (10) matches none of these and yields 0, which is refused below.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || s.size() != n) return -1;
    std::uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
        auto x = static_cast<unsigned char>(s[i]);
        if ((x >> 6) != 2) return -1;
        c = (c << 6) | (x & 0x3f);
    }
    return static_cast<std::int32_t>(c);
}

// Operators, longest first so that ">>>=" is not read as ">>" and ">=".
constexpr std::string_view kOperators[] = {
    ">>>=", "<<=", ">>=", ">>>", "==", "!=", "<=", ">=", "&&", "||", "<<", ">>", "+=", "-=", "*=", "/=", "%=",
    "&=",   "|=",  "^=",  "(",   ")",  "[",  "]",  ".",  ",",  "+",  "-",  "*",  "/",  "%",  "<",  ">",
    "!",    "=",   "&",   "|",   "^",  "~",  "?",  ":",
};

// Cuts the text into tokens without keeping any of them. The position is its only changing state,
// which is why mark() and reset() are enough to read a stretch again. The text is a view, so its
// owner must outlive the lexer.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // Where the next token starts from, to read a stretch again.
    std::size_t mark() const { return pos_; }
    // Moves only the lexer; whoever holds the current token has to put that back as well.
    void reset(std::size_t at) { pos_ = at; }

    // Returns false only for a lexical fault, with the error filled in. The end of the text is a
    // success that gives a token of kind end, and asking again gives it again.
    bool next(Token& out, ParseError& error) {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        out = Token{};
        out.position = pos_;
        if (pos_ >= text_.size()) return true;
        char c = text_[pos_];
        // Keywords such as new, this and instanceof come out as plain identifiers; the parser
        // tells them apart by their text.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
            std::size_t start = pos_;
            while (pos_ < text_.size() &&
                   (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' || text_[pos_] == '$'))
                ++pos_;
            out.kind = Token::Kind::identifier;
            out.text = std::string(text_.substr(start, pos_ - start));
            return true;
        }
        // A dot opens a number only when a digit follows, so ".5" is a number while the dot of
        // "a.b" falls through to the operators.
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '.' && pos_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
            std::size_t start = pos_;
            bool hex = text_.substr(start, 2) == "0x" || text_.substr(start, 2) == "0X";
            while (pos_ < text_.size()) {
                char d = text_[pos_];
                char before = pos_ > start ? static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos_ - 1])))
                                           : '\0';
                // The sign of an exponent: e of a decimal, p of a hexadecimal floating literal.
                bool exponentSign = (d == '+' || d == '-') && (hex ? before == 'p' : before == 'e');
                // Takes letters greedily and leaves the judgement to parseNumber, so "12abc" is
                // one malformed number and not a number followed by a name. "1e-5" is one token,
                // but "0x1e-5" ends before the minus, because e is a digit there.
                if (!(std::isalnum(static_cast<unsigned char>(d)) || d == '.' || d == '_' || exponentSign)) break;
                ++pos_;
            }
            out.kind = Token::Kind::number;
            out.text = std::string(text_.substr(start, pos_ - start));
            return true;
        }
        if (c == '\'' || c == '"') {
            // The start stays on the opening quote, so that errors about the literal point there
            // and not at the place where reading stopped.
            std::size_t start = pos_++;
            std::string decoded;
            while (pos_ < text_.size() && text_[pos_] != c) {
                // An escape is consumed whole, so an escaped quote does not end the literal.
                if (text_[pos_] == '\\') {
                    if (!escape(decoded, error)) return false;
                } else {
                    decoded += text_[pos_++];
                }
            }
            if (pos_ >= text_.size()) {
                error = {start, c == '"' ? "unterminated string" : "unterminated character"};
                return false;
            }
            ++pos_;
            if (c == '\'') {
                std::int32_t code = singleCodePoint(decoded);
                if (code < 0 || code > 0xffff) {
                    error = {start, "a character literal holds one character"};
                    return false;
                }
            }
            out.kind = c == '"' ? Token::Kind::string : Token::Kind::character;
            out.text = std::move(decoded);
            return true;
        }
        // The first match wins, so the order of the table decides. There is no "--" or "++" in it:
        // "--x" becomes two minus tokens.
        for (std::string_view op : kOperators) {
            if (text_.substr(pos_, op.size()) == op) {
                out.kind = Token::Kind::op;
                out.text = std::string(op);
                pos_ += op.size();
                return true;
            }
        }
        error = {pos_, std::string("unexpected character '") + c + "'"};
        return false;
    }

private:
    // Called with the position on the backslash; on success it has appended the decoded character
    // and moved past the whole escape. Errors point at the backslash.
    bool escape(std::string& out, ParseError& error) {
        std::size_t at = pos_++;
        if (pos_ >= text_.size()) {
            error = {at, "unfinished escape"};
            return false;
        }
        char e = text_[pos_++];
        switch (e) {
            case 'n': out += '\n'; return true;
            case 't': out += '\t'; return true;
            case 'r': out += '\r'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 's': out += ' '; return true;
            case '\\': out += '\\'; return true;
            case '\'': out += '\''; return true;
            case '"': out += '"'; return true;
            case 'u': {
                // Java allows several u's: \uuu0041.
                while (pos_ < text_.size() && text_[pos_] == 'u') ++pos_;
                unsigned v = 0;
                auto digits = text_.substr(pos_, 4);
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
                // from_chars stops quietly at the first character that is no digit, so "00g1"
                // would pass as 0 without the test of the end. The size test catches text that
                // ends too early.
                if (digits.size() != 4 || ec != std::errc() || end != digits.data() + 4) {
                    error = {at, "\\u takes four hexadecimal digits"};
                    return false;
                }
                pos_ += 4;
                // Each escape is encoded by itself, so the two halves of a surrogate pair become
                // two sequences of three bytes.
                appendUtf8(out, v);
                return true;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // Octal: up to three digits when the first is 0 to 3, else two; at most \377.
                    unsigned v = static_cast<unsigned>(e - '0');
                    // "\377" reads two more digits after the 3: 3, 31, 255. In "\400" only one
                    // more is taken, which gives 32 and leaves the last 0 as an ordinary
                    // character.
                    std::size_t most = e <= '3' ? 2 : 1;
                    for (std::size_t i = 0; i < most && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7';
                         ++i)
                        v = v * 8 + static_cast<unsigned>(text_[pos_++] - '0');
                    appendUtf8(out, v);
                    return true;
                }
                error = {at, std::string("unknown escape '\\") + e + "'"};
                return false;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Operands are left for the caller to add, and their order matters: toString() finds them by
// index, with a receiver, condition or left side first.
std::unique_ptr<Expr> node(Expr::Kind kind, std::size_t position, std::string text = {}) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->position = position;
    e->text = std::move(text);
    return e;
}

// Underscores stand only between digits: "1_000", "0x_1" is refused.
bool underscoresBetweenDigits(std::string_view s, bool hex) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '_') continue;
        auto digit = [hex](char c) {
            return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
        };
        std::size_t a = i, b = i;
        while (a > 0 && s[a - 1] == '_') --a;
        while (b + 1 < s.size() && s[b + 1] == '_') ++b;
        // The whole run of underscores is judged at once by its two neighbours, so "1__000" passes
        // while "1_", "1_.5" and "1_e5" do not. The prefix is already cut off by the caller, so in
        // "0x_1" the run starts at 0 and is refused.
        if (a == 0 || b + 1 >= s.size() || !digit(s[a - 1]) || !digit(s[b + 1])) return false;
        // Goes on after the run, since its other underscores have the same neighbours.
        i = b;
    }
    return true;
}

// Works in stages: find the base and whether the number is floating, cut off prefix and suffix,
// check and drop the underscores, then convert and test the range. The text must not be empty; the
// lexer's number tokens hold at least one character.
bool parseNumber(const Token& t, dremwire::Value& out, ParseError& error) {
    auto malformed = [&] {
        error = {t.position, "malformed number '" + t.text + "'"};
        return false;
    };
    const std::string& raw = t.text;
    char last = static_cast<char>(std::tolower(static_cast<unsigned char>(raw.back())));
    bool hex = raw.size() > 1 && raw[0] == '0' && (raw[1] == 'x' || raw[1] == 'X');
    bool binary = raw.size() > 1 && raw[0] == '0' && (raw[1] == 'b' || raw[1] == 'B');
    std::string_view body = raw;
    if (hex || binary) body.remove_prefix(2);
    // In hexadecimal e, f and d are digits, so only a p exponent makes the number floating: 0x1f
    // is 31, while 1f is a float. A point without a p, as in "0x1.8", goes to the integer branch,
    // which refuses it there.
    bool floating = hex ? body.find_first_of("pP") != std::string_view::npos
                        : !binary && (body.find_first_of(".eE") != std::string_view::npos || last == 'f' || last == 'd');
    // A trailing d or f counts as a suffix only once the number is known to be floating; otherwise
    // 0xd would lose its digit.
    bool suffixed = floating ? (last == 'f' || last == 'd') : last == 'l';
    if (suffixed) body.remove_suffix(1);
    if (body.empty() || !underscoresBetweenDigits(body, hex)) return malformed();
    std::string s;
    for (char c : body) {
        if (c != '_') s += c;
    }
    if (floating) {
        // strtod needs the prefix back to read the digits as hexadecimal.
        if (hex) s = "0x" + s;
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        // strtod converts as much as it can, so a leftover such as the ".3" of "1.2.3" shows only
        // in where it stopped.
        if (end != s.c_str() + s.size()) return malformed();
        if (last == 'f') {
            // Converted again from the text instead of narrowing the double, which would round
            // twice. The range is then judged as a float, so 1e39f is refused although it fits a
            // double.
            float f = std::strtof(s.c_str(), &end);
            if (std::isinf(f)) {
                error = {t.position, "number too large for a float: " + t.text};
                return false;
            }
            out = dremwire::Value::ofFloat(f);
        } else {
            if (std::isinf(v)) {
                error = {t.position, "number too large for a double: " + t.text};
                return false;
            }
            out = dremwire::Value::ofDouble(v);
        }
        return true;
    }
    // A leading 0 makes an octal literal; 0 alone is zero.
    bool octal = !hex && !binary && s.size() > 1 && s[0] == '0';
    int base = hex ? 16 : binary ? 2 : octal ? 8 : 10;
    // Without its leading 0, "017" is converted from "17" in base 8 and gives 15. "08" leaves an
    // 8, which is no octal digit, and ends as malformed.
    std::string_view digits = octal ? std::string_view(s).substr(1) : std::string_view(s);
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // This covers values beyond 64 bits; those that fit 64 bits but not the literal's type are
    // caught by the checks further down.
    if (ec == std::errc::result_out_of_range) {
        error = {t.position, std::string("number too large for ") + (last == 'l' ? "a long" : "an int") + ": " + t.text};
        return false;
    }
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return malformed();
    // Decimal literals may reach the magnitude of the smallest value, which
    // a leading minus then makes; the other bases may use every bit.
    if (last == 'l') {
        if (base == 10 && v > 9223372036854775808ULL) {
            error = {t.position, "number too large for a long: " + t.text};
            return false;
        }
        // The cast keeps the bit pattern: 0xffffffffffffffffL becomes -1, and 9223372036854775808L
        // becomes the smallest long, which primary() then notes.
        out = dremwire::Value::ofLong(static_cast<std::int64_t>(v));
    } else {
        // 0xffffffff is allowed and becomes -1, while decimal 4294967295 is refused. Decimal
        // 2147483648 passes and turns into -2147483648, to be settled later by a minus or by
        // checkOverflow().
        if ((base != 10 && v > 0xffffffffULL) || (base == 10 && v > 2147483648ULL)) {
            error = {t.position, "number too large for an int: " + t.text + " (write " + t.text + "L for a long)"};
            return false;
        }
        out = dremwire::Value::ofInt(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    }
    return true;
}

constexpr std::string_view kPrimitiveTypes[] = {"boolean", "byte", "char", "short", "int", "long", "float", "double"};

// Compares the exact name, so "int[]" is not primitive; callers that accept arrays cut the
// brackets off first.
bool isPrimitiveType(std::string_view name) {
    for (std::string_view p : kPrimitiveTypes) {
        if (p == name) return true;
    }
    return false;
}

struct BinaryOperator {
    std::string_view text;
    int precedence;  // higher binds tighter
};

// Precedences start at 1 because 0 means "no binary operator" to Parser::precedence() and is also
// the lowest bound binary() is called with. Assignment operators are absent, so an expression
// stops in front of them.
constexpr BinaryOperator kBinaryOperators[] = {
    {"||", 1}, {"&&", 2}, {"|", 3},  {"^", 4},   {"&", 5},  {"==", 6}, {"!=", 6}, {"<", 7}, {"<=", 7}, {">", 7},
    {">=", 7}, {"<<", 8}, {">>", 8}, {">>>", 8}, {"+", 9},  {"-", 9},  {"*", 10}, {"/", 10}, {"%", 10},
};
constexpr int kRelational = 7;  // where instanceof stands

// Each entry is a binary operator followed by "=", which lets parseAssignment get the operator by
// dropping the last character.
constexpr std::string_view kCompoundAssignments[] = {"+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", ">>>="};

// Recursive descent with one current token. A parsing method starts with its first token current
// and leaves the token after its construct current. A null or false result means that the error is
// recorded, except from tryCast(), where it can also mean "no cast here". start() has to come
// first, since the token is of kind end until then.
class Parser {
public:
    Parser(std::string_view text, ParseError& error) : lexer_(text), error_(error) {}

    bool start() { return advance(); }

    // Java's conditional operator is the loosest, and groups to the right.
    std::unique_ptr<Expr> expression() {
        std::unique_ptr<Expr> condition = binary(0);
        // Returns a plain operand or binary expression as it is; a null from binary() passes
        // through the same way.
        if (!condition || !isOp("?")) return condition;
        auto e = node(Expr::Kind::conditional, token_.position);
        if (!advance()) return nullptr;
        std::unique_ptr<Expr> yes = expression();
        if (!yes) return nullptr;
        if (!isOp(":")) {
            fail("expected ':' of the conditional, found " + describeToken());
            return nullptr;
        }
        if (!advance()) return nullptr;
        // The recursion here does the grouping: "a ? b : c ? d : e" becomes (a ? b : (c ? d : e)).
        std::unique_ptr<Expr> no = expression();
        if (!no) return nullptr;
        e->operands.push_back(std::move(condition));
        e->operands.push_back(std::move(yes));
        e->operands.push_back(std::move(no));
        return e;
    }

    const Token& peek() const { return token_; }
    bool atEnd() const { return token_.kind == Token::Kind::end; }
    bool isOp(std::string_view op) const { return token_.kind == Token::Kind::op && token_.text == op; }
    bool isWord(std::string_view word) const { return token_.kind == Token::Kind::identifier && token_.text == word; }

    // Only the first failure is kept, so an outer level can't replace the more exact message of an
    // inner one. It returns false so that bool methods can return the call directly.
    bool fail(std::string message) {
        if (!failed_) error_ = {token_.position, std::move(message)};
        failed_ = true;
        return false;
    }

    bool advance() {
        // The lexer writes its message straight into the shared error, so the flag has to be set
        // here by hand to keep later fail() calls from replacing it.
        if (!lexer_.next(token_, error_)) {
            failed_ = true;
            return false;
        }
        return true;
    }

    std::string describeToken() const {
        switch (token_.kind) {
            case Token::Kind::end: return "the end";
            case Token::Kind::string: return "a string";
            case Token::Kind::character: return "a character";
            default: return "'" + token_.text + "'";
        }
    }

private:
    static int precedence(const Token& t) {
        if (t.kind != Token::Kind::op) return 0;
        for (const BinaryOperator& o : kBinaryOperators) {
            if (o.text == t.text) return o.precedence;
        }
        return 0;
    }

    // Precedence climbing: takes only operators that bind tighter than the bound. In "a - b - c"
    // the right side is read with bound 9 and stops at the second minus, which gives ((a - b) -
    // c). In "a + b * c" the right side goes on, since 10 > 9, and gives (a + (b * c)).
    std::unique_ptr<Expr> binary(int minPrecedence) {
        std::unique_ptr<Expr> left = unary();
        while (left) {
            // Handled apart from the table because it is a word to the lexer and has a type, not
            // an expression, on its right. The type goes into the node's text, so the node has one
            // operand.
            if (isWord("instanceof") && kRelational > minPrecedence) {
                auto e = node(Expr::Kind::instanceof_, token_.position);
                if (!advance()) return nullptr;
                auto type = typeName(true);
                if (!type) return nullptr;
                e->text = std::move(*type);
                e->operands.push_back(std::move(left));
                left = std::move(e);
                continue;
            }
            int p = precedence(token_);
            if (p == 0 || p <= minPrecedence) break;
            auto e = node(Expr::Kind::binary, token_.position, token_.text);
            if (!advance()) return nullptr;
            std::unique_ptr<Expr> right = binary(p);
            if (!right) return nullptr;
            e->operands.push_back(std::move(left));
            e->operands.push_back(std::move(right));
            left = std::move(e);
        }
        return left;
    }

    // A type as source writes it: "int", "java.util.List", "String[][]";
    // nullopt (with the failure noted when required) when none stands here.
    std::optional<std::string> typeName(bool required, bool dimensions = true) {
        if (token_.kind != Token::Kind::identifier) {
            if (required) fail("expected a type, found " + describeToken());
            return std::nullopt;
        }
        std::string name = token_.text;
        if (!advance()) return std::nullopt;
        // A primitive name ends the type, so no dot is taken after it. Any other name goes on over
        // dots, and whether the parts are packages or classes is not decided here.
        while (!isPrimitiveType(name) && isOp(".")) {
            if (!advance()) return std::nullopt;
            if (token_.kind != Token::Kind::identifier) {
                if (required) fail("expected a name after '.', found " + describeToken());
                return std::nullopt;
            }
            name += "." + token_.text;
            if (!advance()) return std::nullopt;
        }
        // creation() turns dimensions off, because the bracket after "new int" holds a length and
        // has to be left for it to read.
        while (dimensions && isOp("[")) {
            if (!advance()) return std::nullopt;
            if (!isOp("]")) {
                if (required) fail("expected ']' of an array type, found " + describeToken());
                return std::nullopt;
            }
            if (!advance()) return std::nullopt;
            name += "[]";
        }
        return name;
    }

    // After "(Type)": what may follow a cast to a class (not + or -, which
    // make "(a) - b" a subtraction).
    bool startsOperandOfReferenceCast() const {
        switch (token_.kind) {
            case Token::Kind::identifier:
            case Token::Kind::number:
            case Token::Kind::string:
            case Token::Kind::character: return true;
            case Token::Kind::op: return token_.text == "(" || token_.text == "!" || token_.text == "~";
            default: return false;
        }
    }

    // "(Type) operand" when the parenthesis opens a cast; the tokens are read
    // again as an expression otherwise.
    std::unique_ptr<Expr> tryCast(bool& isCast) {
        isCast = false;
        // The saved token is "(" and the mark is the position just behind it. The two belong
        // together: if only one were restored, the current token and the text still to be read
        // would no longer fit.
        const Token open = token_;
        const std::size_t mark = lexer_.mark();
        if (!advance()) return nullptr;
        if (token_.kind == Token::Kind::identifier) {
            std::optional<std::string> type = typeName(false);
            if (!failed_ && type && isOp(")")) {
                // For an array type the part before the first bracket is tested, so "int[]" counts
                // as primitive here.
                bool primitive = isPrimitiveType(*type) || (type->find('[') != std::string::npos &&
                                                           isPrimitiveType(type->substr(0, type->find('['))));
                if (!advance()) return nullptr;
                // A primitive name can't be a variable, so "(int) -1" is a cast whatever follows.
                // "(a) -1" could be either, and it is read as a subtraction.
                if (primitive || startsOperandOfReferenceCast()) {
                    isCast = true;
                    auto e = node(Expr::Kind::cast, open.position, *type);
                    // Reads just a unary operand, so a cast binds tighter than binary operators:
                    // "(int) a + b" gives (((int) a) + b).
                    std::unique_ptr<Expr> operand = unary();
                    if (!operand) return nullptr;
                    e->operands.push_back(std::move(operand));
                    return e;
                }
            }
        }
        // Not a cast: read again as a parenthesised expression (where a
        // lexical fault, if any, shows again).
        failed_ = false;
        token_ = open;
        lexer_.reset(mark);
        return nullptr;
    }

    std::unique_ptr<Expr> unary() {
        if (isOp("(")) {
            bool isCast = false;
            std::unique_ptr<Expr> cast = tryCast(isCast);
            // A null result alone is ambiguous. With neither flag set, the tokens have been put
            // back and the parenthesis is read again through postfix() and primary().
            if (isCast || failed_) return cast;
        }
        if (isOp("-") || isOp("!") || isOp("+") || isOp("~")) {
            auto e = node(Expr::Kind::unary, token_.position, token_.text);
            if (!advance()) return nullptr;
            // The recursion lets prefixes stack, so "!~x" and "- -x" work, with the innermost
            // applied first.
            std::unique_ptr<Expr> operand = unary();
            if (!operand) return nullptr;
            // A minus before a literal makes the literal, so that the
            // smallest int and long can be written.
            if (e->text == "-" && operand->kind == Expr::Kind::literal && !tag::isObject(operand->value.tag) &&
                operand->value.tag != tag::boolean && operand->value.tag != tag::char_) {
                dremwire::Value& v = operand->value;
                // Negated in unsigned arithmetic, which wraps: for the smallest int, 0 -
                // 0x80000000 is 0x80000000 again. Negating the signed value would be undefined
                // there. Boolean, char and object literals don't get here and keep their unary
                // node.
                if (v.tag == tag::int_)
                    v = dremwire::Value::ofInt(static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v.asInt())));
                else if (v.tag == tag::long_)
                    v = dremwire::Value::ofLong(
                        static_cast<std::int64_t>(0ull - static_cast<std::uint64_t>(v.asLong())));
                else if (v.tag == tag::float_)
                    v = dremwire::Value::ofFloat(-v.asFloat());
                else
                    v = dremwire::Value::ofDouble(-v.asDouble());
                // The literal now covers the minus too, so errors about it point at the sign.
                operand->position = e->position;
                // In "-2147483648" primary() has just noted this very node as too large; the minus
                // makes it valid, so the note is taken back. The comparison leaves a note about
                // another literal alone.
                if (overflow_ == operand.get()) overflow_ = nullptr;
                return operand;
            }
            e->operands.push_back(std::move(operand));
            return e;
        }
        return postfix();
    }

    // Expects "(" as the current token and ends behind the matching ")". Arguments are appended,
    // so a receiver already in the operands keeps its first place. After a comma an expression is
    // required, so "f(a,)" fails.
    bool arguments(Expr& call) {
        if (!advance()) return false;  // '('
        if (isOp(")")) return advance();
        for (;;) {
            std::unique_ptr<Expr> a = expression();
            if (!a) return false;
            call.operands.push_back(std::move(a));
            if (isOp(")")) return advance();
            if (!isOp(",")) return fail("expected ',' or ')' in the arguments, found " + describeToken());
            if (!advance()) return false;
        }
    }

    // Each turn wraps what has been read so far as the first operand of a new node, so
    // "a.b[0].c()" nests to the left, with the call outermost. Fields and calls after a dot take
    // the position of that dot, and indexing that of its bracket.
    std::unique_ptr<Expr> postfix() {
        std::unique_ptr<Expr> e = primary();
        while (e) {
            if (isOp(".")) {
                std::size_t at = token_.position;
                if (!advance()) return nullptr;
                if (token_.kind != Token::Kind::identifier) {
                    fail("expected a name after '.', found " + describeToken());
                    return nullptr;
                }
                std::string name = token_.text;
                if (!advance()) return nullptr;
                if (isOp("(")) {
                    auto call = node(Expr::Kind::call, at, name);
                    // Tells readers of the node that the first operand is the receiver and not an
                    // argument.
                    call->hasReceiver = true;
                    call->operands.push_back(std::move(e));
                    if (!arguments(*call)) return nullptr;
                    e = std::move(call);
                } else {
                    auto field = node(Expr::Kind::field, at, name);
                    field->operands.push_back(std::move(e));
                    e = std::move(field);
                }
            } else if (isOp("[")) {
                auto index = node(Expr::Kind::index, token_.position);
                if (!advance()) return nullptr;
                std::unique_ptr<Expr> i = expression();
                if (!i) return nullptr;
                if (!isOp("]")) {
                    fail("expected ']', found " + describeToken());
                    return nullptr;
                }
                if (!advance()) return nullptr;
                index->operands.push_back(std::move(e));
                index->operands.push_back(std::move(i));
                e = std::move(index);
            } else {
                break;
            }
        }
        return e;
    }

    // "new Type(arguments)" or "new Type[length]" (perhaps with more "[]").
    std::unique_ptr<Expr> creation(std::size_t position) {
        auto type = typeName(true, false);
        if (!type) return nullptr;
        if (isOp("(")) {
            if (isPrimitiveType(*type)) {
                fail("a " + *type + " is no class: write new " + *type + "[length]");
                return nullptr;
            }
            auto e = node(Expr::Kind::newObject, position, *type);
            if (!arguments(*e)) return nullptr;
            return e;
        }
        if (!isOp("[")) {
            fail("expected '(' or '[' after new " + *type + ", found " + describeToken());
            return nullptr;
        }
        if (!advance()) return nullptr;
        std::unique_ptr<Expr> length = expression();
        if (!length) return nullptr;
        if (!isOp("]")) {
            fail("expected ']', found " + describeToken());
            return nullptr;
        }
        if (!advance()) return nullptr;
        // The text holds the element type and the operand the length: "new int[3][]" gives text
        // "int[]" and length 3.
        auto e = node(Expr::Kind::newArray, position, *type);
        while (isOp("[")) {
            if (!advance()) return nullptr;
            if (!isOp("]")) {
                fail("only the first length of a new array can be given, found " + describeToken());
                return nullptr;
            }
            if (!advance()) return nullptr;
            e->text += "[]";
        }
        e->operands.push_back(std::move(length));
        return e;
    }

    std::unique_ptr<Expr> primary() {
        // A copy, because advance() overwrites the current token while its text and position are
        // still needed.
        const Token t = token_;
        switch (t.kind) {
            case Token::Kind::end: fail("expected an expression, found the end"); return nullptr;
            case Token::Kind::number: {
                auto e = node(Expr::Kind::literal, t.position, t.text);
                if (!parseNumber(t, e->value, error_)) {
                    failed_ = true;
                    return nullptr;
                }
                // 2147483648 and 9223372036854775808L exist only after a minus.
                bool decimal = !(t.text.size() > 1 && t.text[0] == '0' &&
                                 std::string_view("xXbB01234567_").find(t.text[1]) != std::string_view::npos);
                // Only decimal literals are noted: 0x80000000 gives the same value but uses all
                // its bits rightly. The node is remembered here and not refused at once, because
                // the minus is handled in unary(), after this returns.
                if (decimal &&
                    ((e->value.tag == tag::int_ && e->value.asInt() == std::numeric_limits<std::int32_t>::min()) ||
                     (e->value.tag == tag::long_ && e->value.asLong() == std::numeric_limits<std::int64_t>::min()))) {
                    overflow_ = e.get();
                    overflowText_ = t.text;
                }
                if (!advance()) return nullptr;
                return e;
            }
            case Token::Kind::character: {
                auto e = node(Expr::Kind::literal, t.position);
                // The lexer has already made sure that the text is one code point of at most
                // 0xffff, so the cast loses nothing.
                e->value = dremwire::Value::ofChar(static_cast<std::uint16_t>(singleCodePoint(t.text)));
                if (!advance()) return nullptr;
                return e;
            }
            case Token::Kind::string: {
                auto e = node(Expr::Kind::literal, t.position, t.text);
                // The characters stay in the node's text; the value carries only the string tag
                // and a zero id. toString() tells it from null by the tag.
                e->value = dremwire::Value{tag::string, 0};
                if (!advance()) return nullptr;
                return e;
            }
            case Token::Kind::op:
                if (t.text == "(") {
                    if (!advance()) return nullptr;
                    // Parentheses make no node of their own; the shape of the tree keeps the
                    // grouping.
                    std::unique_ptr<Expr> e = expression();
                    if (!e) return nullptr;
                    if (!isOp(")")) {
                        fail("expected ')', found " + describeToken());
                        return nullptr;
                    }
                    if (!advance()) return nullptr;
                    return e;
                }
                fail("expected an expression, found " + describeToken());
                return nullptr;
            case Token::Kind::identifier: break;
        }
        // Reads past the word first, because only the next token shows whether an ordinary name is
        // a call. The reserved words are tested before that, so they never become names or calls.
        if (!advance()) return nullptr;
        if (t.text == "new") return creation(t.position);
        if (t.text == "this") return node(Expr::Kind::this_, t.position, t.text);
        if (t.text == "true" || t.text == "false") {
            auto e = node(Expr::Kind::literal, t.position, t.text);
            e->value = dremwire::Value::ofBoolean(t.text == "true");
            return e;
        }
        if (t.text == "null") {
            auto e = node(Expr::Kind::literal, t.position, t.text);
            e->value = dremwire::Value::ofObject(tag::object, 0);
            return e;
        }
        if (isOp("(")) {
            auto call = node(Expr::Kind::call, t.position, t.text);
            if (!arguments(*call)) return nullptr;
            return call;
        }
        // In "java.util.List" only "java" becomes a name here; postfix() adds the rest as fields,
        // whatever they stand for.
        return node(Expr::Kind::name, t.position, t.text);
    }

public:
    // A literal too large for its type unless a minus made it the smallest value.
    bool checkOverflow() {
        // Must run after the whole parse, when a minus has had its chance to clear the note, and
        // while the tree is alive, since the note points into it. An earlier failure keeps its own
        // message.
        if (!overflow_ || failed_) return true;
        error_ = {overflow_->position, "number too large for " +
                                           std::string(overflow_->value.tag == tag::int_ ? "an int" : "a long") + ": " +
                                           overflowText_};
        failed_ = true;
        return false;
    }

private:
    // Points to a node owned by the tree being built, not by the parser.
    const Expr* overflow_ = nullptr;
    std::string overflowText_;
    Lexer lexer_;
    // Belongs to the caller and has to outlive the parser; it holds a meaningful message once
    // parsing has failed.
    ParseError& error_;
    Token token_;
    bool failed_ = false;
};

}  // namespace

// The lead byte carries the top bits and each following byte six more: 0xe9 becomes c3 a9, from
// 0xc0 | 3 and 0x80 | 0x29. Surrogates are encoded like other values of that range, so 0xd83d
// becomes ed a0 bd.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

Expected<std::unique_ptr<Expr>, ParseError> parseExpression(std::string_view text) {
    ParseError error;
    Parser p(text, error);
    if (!p.start()) return error;
    std::unique_ptr<Expr> e = p.expression();
    if (!e) return error;
    // expression() stops at the first token it can't use, so the rest has to be looked at here: "a
    // b" parses as a and is then refused at b.
    if (!p.atEnd()) {
        p.fail("unexpected " + p.describeToken() + " after the expression");
        return error;
    }
    if (!p.checkOverflow()) return error;
    return e;
}

Expected<Assignment, ParseError> parseAssignment(std::string_view text) {
    ParseError error;
    Parser p(text, error);
    if (!p.start()) return error;
    // Read as a full expression; it ends by itself at the assignment operator, which has no binary
    // precedence. Whether it can be assigned to is checked below.
    std::unique_ptr<Expr> target = p.expression();
    if (!target) return error;
    std::string op;
    for (std::string_view c : kCompoundAssignments) {
        // "+=" leaves "+" and ">>>=" leaves ">>>"; an empty string stands for plain "=". This has
        // to happen before advance() replaces the token.
        if (p.isOp(c)) op = std::string(c.substr(0, c.size() - 1));
    }
    if (!p.isOp("=") && op.empty()) {
        p.fail("expected '=' after the variable, found " + p.describeToken());
        return error;
    }
    // Judged only once an assignment operator is found: "a + b" is told that "=" is missing, while
    // "a + b = 1" gets this message, placed at the plus.
    if (target->kind != Expr::Kind::name && target->kind != Expr::Kind::field && target->kind != Expr::Kind::index)
        return ParseError{target->position, "only a variable, a field or an array element can be set"};
    if (!p.advance()) return error;
    std::unique_ptr<Expr> value = p.expression();
    if (!value) return error;
    // Assignments don't chain: in "a = b = c" the value ends at b, and the second "=" is refused
    // here.
    if (!p.atEnd()) {
        p.fail("unexpected " + p.describeToken() + " after the value");
        return error;
    }
    if (!p.checkOverflow()) return error;
    return Assignment{std::move(target), std::move(value), std::move(op)};
}

// Puts parentheses around each compound node, so the output shows how the text was grouped: "a + b
// * c" comes out as "(a + (b * c))". Names, this and literals stay bare.
std::string toString(const Expr& e) {
    switch (e.kind) {
        case Expr::Kind::literal:
            if (e.value.tag == tag::string) return quote(e.text);
            if (e.value.tag == tag::object) return "null";
            // The suffix keeps the type visible: 5L and 5 would otherwise look the same.
            return formatPrimitive(e.value) + (e.value.tag == tag::long_ ? "L" : e.value.tag == tag::float_ ? "f" : "");
        case Expr::Kind::name:
        case Expr::Kind::this_: return e.text;
        case Expr::Kind::field: return "(" + toString(*e.operands[0]) + "." + e.text + ")";
        case Expr::Kind::index: return "(" + toString(*e.operands[0]) + "[" + toString(*e.operands[1]) + "])";
        case Expr::Kind::call: {
            std::string s = "(";
            std::size_t first = 0;
            if (e.hasReceiver) {
                s += toString(*e.operands[0]) + ".";
                // The receiver is already written before the dot, so the argument list starts
                // behind it.
                first = 1;
            }
            s += e.text + "(";
            for (std::size_t i = first; i < e.operands.size(); ++i) {
                if (i > first) s += ", ";
                s += toString(*e.operands[i]);
            }
            return s + "))";
        }
        case Expr::Kind::unary: return "(" + e.text + toString(*e.operands[0]) + ")";
        case Expr::Kind::binary:
            return "(" + toString(*e.operands[0]) + " " + e.text + " " + toString(*e.operands[1]) + ")";
        case Expr::Kind::conditional:
            return "(" + toString(*e.operands[0]) + " ? " + toString(*e.operands[1]) + " : " +
                   toString(*e.operands[2]) + ")";
        case Expr::Kind::cast: return "((" + e.text + ") " + toString(*e.operands[0]) + ")";
        case Expr::Kind::instanceof_: return "(" + toString(*e.operands[0]) + " instanceof " + e.text + ")";
        case Expr::Kind::newObject: {
            std::string s = "(new " + e.text + "(";
            for (std::size_t i = 0; i < e.operands.size(); ++i) s += (i ? ", " : "") + toString(*e.operands[i]);
            return s + "))";
        }
        case Expr::Kind::newArray: {
            // Puts the length back between the element's base name and its brackets: "int[]" with
            // length 3 gives "new int[3][]". Without a bracket find() returns npos, and the min
            // turns that into the size, since substr() throws for a start beyond the end.
            std::string dims = e.text.substr(std::min(e.text.size(), e.text.find('[')));
            return "(new " + e.text.substr(0, e.text.find('[')) + "[" + toString(*e.operands[0]) + "]" + dims + ")";
        }
    }
    return "";
}

std::string explain(std::string_view text, const ParseError& error) {
    // Positions count from 0 and columns from 1. The caret line has the same indent of two as the
    // text, so the caret stands under the position: for "a +" the error is at 3, which gives "col
    // 4" and a caret just behind the plus.
    std::string out = "col " + std::to_string(error.position + 1) + ": " + error.message + "\n  " + std::string(text) +
                      "\n  " + std::string(error.position, ' ') + "^";
    return out;
}

}  // namespace dremdebug
