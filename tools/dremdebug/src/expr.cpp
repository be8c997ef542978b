#include "dremdebug/expr.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "dremdebug/format.h"

namespace dremdebug {
namespace {

namespace tag = dremproto::tag;

struct Token {
    enum class Kind { end, identifier, number, character, string, op };
    Kind kind = Kind::end;
    std::string text;  // identifier, operator, decoded character or string, number's spelling
    std::size_t position = 0;
};

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    bool next(Token& out, ParseError& error) {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        out = Token{};
        out.position = pos_;
        if (pos_ >= text_.size()) return true;
        char c = text_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
            std::size_t start = pos_;
            while (pos_ < text_.size() &&
                   (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' || text_[pos_] == '$'))
                ++pos_;
            out.kind = Token::Kind::identifier;
            out.text = std::string(text_.substr(start, pos_ - start));
            return true;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '.' && pos_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
            std::size_t start = pos_;
            while (pos_ < text_.size()) {
                char d = text_[pos_];
                bool exponentSign = (d == '+' || d == '-') && pos_ > start &&
                                    (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E') &&
                                    !(text_.substr(start, 2) == "0x" || text_.substr(start, 2) == "0X");
                if (!(std::isalnum(static_cast<unsigned char>(d)) || d == '.' || d == '_' || exponentSign)) break;
                ++pos_;
            }
            out.kind = Token::Kind::number;
            out.text = std::string(text_.substr(start, pos_ - start));
            return true;
        }
        if (c == '\'' || c == '"') {
            std::size_t start = pos_++;
            std::string decoded;
            while (pos_ < text_.size() && text_[pos_] != c) {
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
            if (c == '\'' && decoded.size() != 1) {
                // Multi-byte UTF-8 characters beyond ASCII are not taken as char literals.
                error = {start, "a character literal holds one character"};
                return false;
            }
            out.kind = c == '"' ? Token::Kind::string : Token::Kind::character;
            out.text = std::move(decoded);
            return true;
        }
        static constexpr std::string_view twoChar[] = {"==", "!=", "<=", ">=", "&&", "||"};
        for (std::string_view op : twoChar) {
            if (text_.substr(pos_, 2) == op) {
                out.kind = Token::Kind::op;
                out.text = std::string(op);
                pos_ += 2;
                return true;
            }
        }
        if (std::string_view("()[].,+-*/%<>!=").find(c) != std::string_view::npos) {
            out.kind = Token::Kind::op;
            out.text = std::string(1, c);
            ++pos_;
            return true;
        }
        error = {pos_, std::string("unexpected character '") + c + "'"};
        return false;
    }

private:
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
            case '0': out += '\0'; return true;
            case '\\': out += '\\'; return true;
            case '\'': out += '\''; return true;
            case '"': out += '"'; return true;
            default: error = {at, std::string("unknown escape '\\") + e + "'"}; return false;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::unique_ptr<Expr> node(Expr::Kind kind, std::size_t position, std::string text = {}) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->position = position;
    e->text = std::move(text);
    return e;
}

bool parseNumber(const Token& t, dremwire::Value& out, ParseError& error) {
    std::string s;
    for (char c : t.text) {
        if (c != '_') s += c;
    }
    char last = s.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(s.back())));
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    bool floating = !hex && (s.find_first_of(".eE") != std::string::npos || last == 'f' || last == 'd');
    if (floating) {
        bool isFloat = last == 'f';
        if (last == 'f' || last == 'd') s.pop_back();
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size()) {
            error = {t.position, "malformed number '" + t.text + "'"};
            return false;
        }
        out = isFloat ? dremwire::Value::ofFloat(static_cast<float>(v)) : dremwire::Value::ofDouble(v);
        return true;
    }
    bool isLong = last == 'l';
    if (isLong) s.pop_back();
    std::string_view digits = hex ? std::string_view(s).substr(2) : std::string_view(s);
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        error = {t.position, "malformed number '" + t.text + "'"};
        return false;
    }
    // Decimal literals may reach the magnitude of the smallest value, which
    // a leading minus then makes; hexadecimal ones may use every bit.
    if (isLong) {
        if (!hex && v > 9223372036854775808ULL) {
            error = {t.position, "number too large for a long: " + t.text};
            return false;
        }
        out = dremwire::Value::ofLong(static_cast<std::int64_t>(v));
    } else {
        if ((hex && v > 0xffffffffULL) || (!hex && v > 2147483648ULL)) {
            error = {t.position, "number too large for an int: " + t.text + " (write " + t.text + "L for a long)"};
            return false;
        }
        out = dremwire::Value::ofInt(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    }
    return true;
}

class Parser {
public:
    Parser(std::string_view text, ParseError& error) : lexer_(text), error_(error) {}

    bool start() { return advance(); }

    std::unique_ptr<Expr> expression() { return binary(0); }

    const Token& peek() const { return token_; }
    bool atEnd() const { return token_.kind == Token::Kind::end; }
    bool isOp(std::string_view op) const { return token_.kind == Token::Kind::op && token_.text == op; }

    bool fail(std::string message) {
        if (!failed_) error_ = {token_.position, std::move(message)};
        failed_ = true;
        return false;
    }

    bool advance() {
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
    static int precedence(std::string_view op) {
        if (op == "||") return 1;
        if (op == "&&") return 2;
        if (op == "==" || op == "!=") return 3;
        if (op == "<" || op == "<=" || op == ">" || op == ">=") return 4;
        if (op == "+" || op == "-") return 5;
        if (op == "*" || op == "/" || op == "%") return 6;
        return 0;
    }

    std::unique_ptr<Expr> binary(int minPrecedence) {
        std::unique_ptr<Expr> left = unary();
        while (left && token_.kind == Token::Kind::op) {
            int p = precedence(token_.text);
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

    std::unique_ptr<Expr> unary() {
        if (isOp("-") || isOp("!") || isOp("+")) {
            auto e = node(Expr::Kind::unary, token_.position, token_.text);
            if (!advance()) return nullptr;
            std::unique_ptr<Expr> operand = unary();
            if (!operand) return nullptr;
            // A minus before a literal makes the literal, so that the
            // smallest int and long can be written.
            if (e->text == "-" && operand->kind == Expr::Kind::literal && !tag::isObject(operand->value.tag) &&
                operand->value.tag != tag::boolean && operand->value.tag != tag::char_) {
                dremwire::Value& v = operand->value;
                if (v.tag == tag::int_)
                    v = dremwire::Value::ofInt(static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v.asInt())));
                else if (v.tag == tag::long_)
                    v = dremwire::Value::ofLong(
                        static_cast<std::int64_t>(0ull - static_cast<std::uint64_t>(v.asLong())));
                else if (v.tag == tag::float_)
                    v = dremwire::Value::ofFloat(-v.asFloat());
                else
                    v = dremwire::Value::ofDouble(-v.asDouble());
                operand->position = e->position;
                if (overflow_ == operand.get()) overflow_ = nullptr;
                return operand;
            }
            e->operands.push_back(std::move(operand));
            return e;
        }
        return postfix();
    }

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

    std::unique_ptr<Expr> primary() {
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
                if ((e->value.tag == tag::int_ && e->value.asInt() == std::numeric_limits<std::int32_t>::min() &&
                     t.text.find_first_of("xX") == std::string::npos) ||
                    (e->value.tag == tag::long_ && e->value.asLong() == std::numeric_limits<std::int64_t>::min() &&
                     t.text.find_first_of("xX") == std::string::npos)) {
                    overflow_ = e.get();
                    overflowText_ = t.text;
                }
                if (!advance()) return nullptr;
                return e;
            }
            case Token::Kind::character: {
                auto e = node(Expr::Kind::literal, t.position);
                e->value = dremwire::Value::ofChar(static_cast<unsigned char>(t.text[0]));
                if (!advance()) return nullptr;
                return e;
            }
            case Token::Kind::string: {
                auto e = node(Expr::Kind::literal, t.position, t.text);
                e->value = dremwire::Value{tag::string, 0};
                if (!advance()) return nullptr;
                return e;
            }
            case Token::Kind::op:
                if (t.text == "(") {
                    if (!advance()) return nullptr;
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
        if (!advance()) return nullptr;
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
        return node(Expr::Kind::name, t.position, t.text);
    }

public:
    // A literal too large for its type unless a minus made it the smallest value.
    bool checkOverflow() {
        if (!overflow_ || failed_) return true;
        error_ = {overflow_->position, "number too large for " +
                                           std::string(overflow_->value.tag == tag::int_ ? "an int" : "a long") + ": " +
                                           overflowText_};
        failed_ = true;
        return false;
    }

private:
    const Expr* overflow_ = nullptr;
    std::string overflowText_;
    Lexer lexer_;
    ParseError& error_;
    Token token_;
    bool failed_ = false;
};

}  // namespace

Expected<std::unique_ptr<Expr>, ParseError> parseExpression(std::string_view text) {
    ParseError error;
    Parser p(text, error);
    if (!p.start()) return error;
    std::unique_ptr<Expr> e = p.expression();
    if (!e) return error;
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
    std::unique_ptr<Expr> target = p.expression();
    if (!target) return error;
    if (!p.isOp("=")) {
        p.fail("expected '=' after the variable, found " + p.describeToken());
        return error;
    }
    if (target->kind != Expr::Kind::name && target->kind != Expr::Kind::field && target->kind != Expr::Kind::index)
        return ParseError{target->position, "only a variable, a field or an array element can be set"};
    if (!p.advance()) return error;
    std::unique_ptr<Expr> value = p.expression();
    if (!value) return error;
    if (!p.atEnd()) {
        p.fail("unexpected " + p.describeToken() + " after the value");
        return error;
    }
    if (!p.checkOverflow()) return error;
    return Assignment{std::move(target), std::move(value)};
}

std::string toString(const Expr& e) {
    switch (e.kind) {
        case Expr::Kind::literal:
            if (e.value.tag == tag::string) return quote(e.text);
            if (e.value.tag == tag::object) return "null";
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
    }
    return "";
}

std::string explain(std::string_view text, const ParseError& error) {
    std::string out = "col " + std::to_string(error.position + 1) + ": " + error.message + "\n  " + std::string(text) +
                      "\n  " + std::string(error.position, ' ') + "^";
    return out;
}

}  // namespace dremdebug
