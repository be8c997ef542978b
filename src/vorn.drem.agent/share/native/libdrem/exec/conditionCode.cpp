/*
 * Decodes a condition, sent as bytes, into a flat tree of typed nodes, and supplies Java's
 * arithmetic, comparisons, shifts and conversions on the values of such a tree. Decoding is one
 * recursive pass: an operation byte is read, then its operands, then its child expressions, and
 * the node is typed once its children are. A condition of the wrong types, size or depth is
 * therefore refused before anything is evaluated, and the first refusal is the one reported. The
 * value functions keep no state; they take the kind the decoder worked out and read the matching
 * member of the jvalue.
 */
#include "conditionCode.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

namespace cond = dremproto::condition;
using cond::Op;
using cond::Operands;

// Four kinds cover all the numbers, because byte, char and short values are typed as int from the
// start.
bool isNumeric(ValueKind k) {
    return k == ValueKind::int_ || k == ValueKind::long_ || k == ValueKind::float_ || k == ValueKind::double_;
}
// The kinds whose bits may be combined or shifted; float and double are left out.
bool isIntegral(ValueKind k) { return k == ValueKind::int_ || k == ValueKind::long_; }

// The kinds each operation takes and gives, beyond what its operands say.
enum class Rule : std::uint8_t {
    literal,     // its kind is fixed (kinds below)
    read,        // its kind is its tag's
    // (array) -> int; the element tag is checked all the same.
    arrayLength,
    // (array, int) -> the kind of the element tag
    arrayElement,
    refTest,     // (ref) -> boolean
    refPair,     // (ref, ref) -> boolean
    strings,     // (ref or text, ref or text) -> boolean
    equality,    // two of one numeric kind or two booleans -> boolean
    ordering,    // two of one numeric kind -> boolean
    arithmetic,  // two of one numeric kind -> that kind
    // a number -> its own kind
    negate,
    bitwise,     // two ints, longs or booleans -> that kind
    shift,       // (int or long, int) -> the first's kind
    // a number -> the kind of the target tag, which must be a numeric one
    convert,
    logic,       // booleans -> boolean
};

// One row of the table below. Lookup goes by position, so op serves just the compile-time check of
// the order.
struct Typing {
    Op op;
    Rule rule;
    // Read under Rule::literal alone; the rows of the other rules carry a filler here, and type()
    // works their kind out.
    ValueKind kind;  // literals
};

// A new operation needs its row here at the same position as in cond::ops; the two static_asserts
// below stop the build otherwise.
constexpr Typing kTypings[] = {
    {Op::BOOLEAN, Rule::literal, ValueKind::boolean},
    {Op::BYTE, Rule::literal, ValueKind::int_},
    {Op::CHAR, Rule::literal, ValueKind::int_},
    {Op::SHORT, Rule::literal, ValueKind::int_},
    {Op::INT, Rule::literal, ValueKind::int_},
    {Op::LONG, Rule::literal, ValueKind::long_},
    {Op::FLOAT, Rule::literal, ValueKind::float_},
    {Op::DOUBLE, Rule::literal, ValueKind::double_},
    {Op::NULL_, Rule::literal, ValueKind::reference},
    {Op::STRING, Rule::literal, ValueKind::text},
    {Op::LOCAL, Rule::read, ValueKind::boolean},
    {Op::THIS_OBJECT, Rule::literal, ValueKind::reference},
    {Op::FIELD, Rule::read, ValueKind::boolean},
    {Op::STATIC, Rule::read, ValueKind::boolean},
    {Op::ARRAY_LENGTH, Rule::arrayLength, ValueKind::int_},
    {Op::ARRAY_ELEMENT, Rule::arrayElement, ValueKind::boolean},
    {Op::IS_NULL, Rule::refTest, ValueKind::boolean},
    {Op::SAME, Rule::refPair, ValueKind::boolean},
    {Op::STRING_EQUALS, Rule::strings, ValueKind::boolean},
    {Op::EQ, Rule::equality, ValueKind::boolean},
    {Op::NE, Rule::equality, ValueKind::boolean},
    {Op::LT, Rule::ordering, ValueKind::boolean},
    {Op::LE, Rule::ordering, ValueKind::boolean},
    {Op::GT, Rule::ordering, ValueKind::boolean},
    {Op::GE, Rule::ordering, ValueKind::boolean},
    {Op::ADD, Rule::arithmetic, ValueKind::boolean},
    {Op::SUB, Rule::arithmetic, ValueKind::boolean},
    {Op::MUL, Rule::arithmetic, ValueKind::boolean},
    {Op::DIV, Rule::arithmetic, ValueKind::boolean},
    {Op::REM, Rule::arithmetic, ValueKind::boolean},
    {Op::NEG, Rule::negate, ValueKind::boolean},
    {Op::AND, Rule::bitwise, ValueKind::boolean},
    {Op::OR, Rule::bitwise, ValueKind::boolean},
    {Op::XOR, Rule::bitwise, ValueKind::boolean},
    {Op::SHL, Rule::shift, ValueKind::boolean},
    {Op::SHR, Rule::shift, ValueKind::boolean},
    {Op::USHR, Rule::shift, ValueKind::boolean},
    {Op::CONVERT, Rule::convert, ValueKind::boolean},
    {Op::NOT, Rule::logic, ValueKind::boolean},
    {Op::AND_THEN, Rule::logic, ValueKind::boolean},
    {Op::OR_ELSE, Rule::logic, ValueKind::boolean},
};
// Equal sizes keep typingOf inside the table, and let the loop below index both tables with one
// counter.
static_assert(std::size(kTypings) == std::size(cond::ops), "every operation has its typing");

// Compares the operations pairwise; two swapped rows would otherwise give both operations the
// other's rule without any error.
constexpr bool typingsFollowOps() {
    for (std::size_t i = 0; i < std::size(kTypings); ++i) {
        if (kTypings[i].op != cond::ops[i].op) return false;
    }
    return true;
}
static_assert(typingsFollowOps(), "the typings are in the order of the operations");

// The row must point into cond::ops itself, not at a copy, since its distance from the start is
// the index: the third row gives 2, hence kTypings[2].
const Typing& typingOf(const cond::OpRow* row) { return kTypings[row - cond::ops]; }

// Maps a type tag of the wire to the kind a value has during evaluation. Several tags share a
// kind: byte, char and short become int, as on the JVM's operand stack, and object and array are
// both references.
struct TagKind {
    std::uint8_t tag;
    ValueKind kind;
};
constexpr TagKind kTagKinds[] = {
    {dremproto::tag::boolean, ValueKind::boolean}, {dremproto::tag::byte, ValueKind::int_},
    {dremproto::tag::char_, ValueKind::int_},      {dremproto::tag::short_, ValueKind::int_},
    {dremproto::tag::int_, ValueKind::int_},       {dremproto::tag::long_, ValueKind::long_},
    {dremproto::tag::float_, ValueKind::float_},   {dremproto::tag::double_, ValueKind::double_},
    {dremproto::tag::object, ValueKind::reference}, {dremproto::tag::array, ValueKind::reference},
};

// Indexed by the numeric value of ValueKind, so the names must stay in the order of that enum.
constexpr const char* kKindNames[] = {"boolean", "int", "long", "float", "double", "reference", "string literal"};

// A tag for an error message: printable characters are quoted, so 0x49 gives 'I', while a space, a
// control or a high byte is shown in hex, such as 0x00.
std::string tagText(std::uint8_t tag) {
    char buffer[16];
    if (tag >= 0x21 && tag < 0x7f) {
        std::snprintf(buffer, sizeof buffer, "'%c'", static_cast<char>(tag));
    } else {
        std::snprintf(buffer, sizeof buffer, "0x%02x", tag);
    }
    return buffer;
}

// Strict standard UTF-8, as the wire's strings are, into UTF-16.
bool utf8ToUtf16(std::span<const std::uint8_t> in, std::u16string* out) {
    // Each round takes one code point: the lead byte gives the count of continuation bytes and the
    // top bits, and each continuation byte adds six bits. E2 82 AC starts as 2, becomes 0x82, then
    // 0x20AC. On false, out may already hold the units before the bad byte, so the caller must
    // drop it.
    std::size_t i = 0;
    while (i < in.size()) {
        std::uint32_t c = in[i];
        int more = 0;
        // The smallest code point that needs this many bytes; anything below it was encoded longer
        // than necessary.
        std::uint32_t least = 0;
        if (c < 0x80) {
            more = 0;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, c &= 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, c &= 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, c &= 0x07, least = 0x10000;
        } else {
            return false;
        }
        // The subtraction cannot wrap, as i is below the size here; it makes sure that the
        // continuation bytes exist before they are read.
        if (in.size() - i - 1 < static_cast<std::size_t>(more)) return false;
        for (int k = 1; k <= more; ++k) {
            std::uint8_t b = in[i + k];
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        // Refuses overlong forms, values past the end of Unicode and lone surrogates. C0 80, the
        // zero of modified UTF-8, decodes to 0, which is below 0x80, and so is refused.
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            // Beyond 16 bits a code point becomes a surrogate pair: U+1F600 leaves 0xF600, whose
            // upper bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
            c -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(c));
        }
        i += 1 + more;
    }
    return true;
}

// A recursive descent over the bytes, good for one run, since the position is not reset. Its
// methods answer false, or -1 for an index, after refuse() has recorded why, and callers just pass
// the failure up.
class Decoder {
public:
    Decoder(std::span<const std::uint8_t> bytes, ConditionCode* code, ConditionError* error)
        : bytes_(bytes), code_(code), error_(error) {}

    bool run() {
        // The size as a whole belongs to no byte, so the offset is -1 and the message gets no
        // position.
        if (bytes_.size() > static_cast<std::size_t>(cond::maxBytes)) {
            return refuse(-1, "the condition is " + std::to_string(bytes_.size()) + " bytes long, over the " +
                                  std::to_string(cond::maxBytes) + " allowed");
        }
        if (!take(1, "the encoding version")) return false;
        const std::uint8_t version = bytes_[at_++];
        if (version != cond::encodingVersion) {
            return refuse(0, "encoding version " + std::to_string(version) + " is not known (this agent reads " +
                                 std::to_string(cond::encodingVersion) + ")");
        }
        // The root is decoded first and so becomes node 0, which the check of its kind relies on.
        int live = 0;
        std::int32_t root = expression(1, &live);
        if (root < 0) return false;
        if (code_->nodes[0].kind != ValueKind::boolean) {
            return refuse(static_cast<std::int32_t>(code_->nodes[0].offset),
                          std::string("the condition is of kind ") + conditionCode_kindName(code_->nodes[0].kind) +
                              ", not boolean");
        }
        // The encoding marks its own end, as each operation fixes how many operands and children
        // follow; leftover bytes mean that sender and decoder disagree about it.
        if (at_ != bytes_.size()) {
            return refuse(static_cast<std::int32_t>(at_),
                          std::to_string(bytes_.size() - at_) + " bytes follow the end of the condition");
        }
        // The peak for the whole tree, which expression() has already held to the allowed maximum.
        code_->liveObjects = live;
        return true;
    }

private:
    bool refuse(std::int32_t offset, std::string text) {
        // The first refusal stays: a later one must not overwrite the offset and text of the
        // actual cause. The result is false in either case, so a caller can refuse and return in
        // one statement.
        if (error_->text.empty()) {
            error_->offset = offset;
            error_->text = offset >= 0 ? "at byte " + std::to_string(offset) + ": " + text : text;
        }
        return false;
    }

    // Checks that n bytes are left but does not consume them. The position never passes the end,
    // so the difference cannot wrap.
    bool take(std::size_t n, const char* what) {
        if (bytes_.size() - at_ < n) {
            return refuse(static_cast<std::int32_t>(at_), std::string("the encoding ends inside ") + what);
        }
        return true;
    }

    // Consumes n bytes, at most 8, most significant first: 01 02 gives 258. The caller must have
    // checked with take() that they are there.
    std::uint64_t bigEndian(std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[at_ + i];
        at_ += n;
        return v;
    }

    // Reads the operands that follow the operation byte into the node. Fields that the layout does
    // not mention keep the zeros they were created with.
    bool operands(const cond::OpRow& row, ConditionNode* node) {
        std::string what = std::string("the operands of ") + std::string(row.name);
        // A group of operands is checked as a whole before its first byte is read, so a truncated
        // one is reported at its start.
        auto need = [&](std::size_t n) { return take(n, what.c_str()); };
        switch (row.operands) {
            case Operands::none: return true;
            case Operands::boolean: {
                if (!need(1)) return false;
                std::uint64_t v = bigEndian(1);
                // The byte has been consumed by now, so the offset steps back to it.
                if (v > 1) return refuse(static_cast<std::int32_t>(at_ - 1), "BOOLEAN literal " + std::to_string(v) + " is neither 0 nor 1");
                node->bits = static_cast<std::int64_t>(v);
                return true;
            }
            case Operands::s1:
                if (!need(1)) return false;
                // The cast to the signed type of the operand's width extends the sign: FF becomes
                // -1. The unsigned layouts below go through an unsigned type instead, so FF FF
                // read as u2 stays 65535.
                node->bits = static_cast<std::int8_t>(bigEndian(1));
                return true;
            case Operands::u2:
                if (!need(2)) return false;
                node->bits = static_cast<std::uint16_t>(bigEndian(2));
                return true;
            case Operands::s2:
                if (!need(2)) return false;
                node->bits = static_cast<std::int16_t>(bigEndian(2));
                return true;
            case Operands::s4:
                if (!need(4)) return false;
                node->bits = static_cast<std::int32_t>(bigEndian(4));
                return true;
            case Operands::u4:
                if (!need(4)) return false;
                node->bits = static_cast<std::int64_t>(bigEndian(4));
                return true;
            // Signed and unsigned share this case, because the 64 bits are stored unchanged; a u8
            // with its top bit set merely looks negative in bits.
            case Operands::s8:
            case Operands::u8:
                if (!need(8)) return false;
                node->bits = static_cast<std::int64_t>(bigEndian(8));
                return true;
            case Operands::string: {
                if (!need(4)) return false;
                std::size_t lengthAt = at_;
                auto length = static_cast<std::int32_t>(bigEndian(4));
                // The length is read as signed, so FF FF FF FF is -1 and is refused. The position
                // has moved past the length field, so what is left is counted from the text's
                // first byte.
                if (length < 0 || static_cast<std::size_t>(length) > bytes_.size() - at_) {
                    return refuse(static_cast<std::int32_t>(lengthAt),
                                  "STRING of " + std::to_string(length) + " bytes where " +
                                      std::to_string(bytes_.size() - at_) + " are left");
                }
                std::u16string text;
                if (!utf8ToUtf16(bytes_.subspan(at_, static_cast<std::size_t>(length)), &text)) {
                    return refuse(static_cast<std::int32_t>(at_), "STRING is not well-formed UTF-8");
                }
                // The limit counts UTF-16 units, as Java's String.length() does: a character
                // outside the basic plane counts as two.
                if (text.size() > static_cast<std::size_t>(cond::maxStringChars)) {
                    return refuse(static_cast<std::int32_t>(at_), "STRING of " + std::to_string(text.size()) +
                                                                      " characters, over the " +
                                                                      std::to_string(cond::maxStringChars) + " allowed");
                }
                at_ += static_cast<std::size_t>(length);
                // The node holds the index of the text in code_->texts, not the text itself; it
                // must be taken before the push, while the size still equals the coming index.
                node->bits = static_cast<std::int64_t>(code_->texts.size());
                code_->texts.push_back(std::move(text));
                return true;
            }
            case Operands::local:
                // One byte of tag and two of slot.
                if (!need(3)) return false;
                node->tag = static_cast<std::uint8_t>(bigEndian(1));
                node->slot = static_cast<std::uint16_t>(bigEndian(2));
                return true;
            case Operands::field:
                // One byte of tag and two values of eight bytes each, the first into bits and the
                // second into field.
                if (!need(17)) return false;
                node->tag = static_cast<std::uint8_t>(bigEndian(1));
                node->bits = static_cast<std::int64_t>(bigEndian(8));
                node->field = static_cast<std::int64_t>(bigEndian(8));
                return true;
            case Operands::tag:
                if (!need(1)) return false;
                node->tag = static_cast<std::uint8_t>(bigEndian(1));
                return true;
        }
        return refuse(static_cast<std::int32_t>(at_), "unknown operand layout");
    }

    // Decodes one expression at the current byte; its node's index, or -1.
    // live gets the most references its evaluation holds at once.
    std::int32_t expression(int depth, int* live) {
        // Kept before anything is consumed, so that errors about this expression, even those found
        // after its children, point at its operation byte.
        const auto offset = static_cast<std::int32_t>(at_);
        // Bounds the recursion, and with it the native stack that a deeply nested condition could
        // use.
        if (depth > cond::maxDepth) {
            return refuse(offset, "the condition nests deeper than " + std::to_string(cond::maxDepth) + " levels"), -1;
        }
        // Tested before the node is added, so the tree holds at most maxNodes nodes.
        if (code_->nodes.size() >= static_cast<std::size_t>(cond::maxNodes)) {
            return refuse(offset, "the condition has more than " + std::to_string(cond::maxNodes) + " operations"), -1;
        }
        if (!take(1, "an operation")) return -1;
        std::uint8_t opByte = bytes_[at_++];
        // An unknown operation cannot be skipped, as the length of its operands is not known
        // either.
        const cond::OpRow* row = cond::opRow(opByte);
        if (row == nullptr) {
            char text[48];
            std::snprintf(text, sizeof text, "0x%02x is no operation", opByte);
            return refuse(offset, text), -1;
        }
        ConditionNode node{};
        node.op = row->op;
        node.offset = static_cast<std::uint32_t>(offset);
        // Stays -1 for an operation with fewer than two children.
        node.second = -1;
        if (!operands(*row, &node)) return -1;
        // The node goes in before its children, so a first child sits at index + 1, and the
        // second, which follows the whole first subtree, needs its index stored. For an LT of an
        // ADD of two locals and an INT, the nodes are LT 0, ADD 1, the locals 2 and 3, INT 4, and
        // LT's second is 4.
        const auto index = static_cast<std::int32_t>(code_->nodes.size());
        code_->nodes.push_back(node);

        ValueKind kinds[2] = {ValueKind::boolean, ValueKind::boolean};
        int lives[2] = {0, 0};
        for (int i = 0; i < row->arity; ++i) {
            std::int32_t child = expression(depth + 1, &lives[i]);
            if (child < 0) return -1;
            // Goes through the index again, since decoding the child may have moved the vector's
            // storage.
            if (i == 1) code_->nodes[index].second = child;
            kinds[i] = code_->nodes[child].kind;
        }
        // A reference is taken only now, when no more nodes are added in this call; one taken
        // before the children could dangle after a reallocation.
        ConditionNode& n = code_->nodes[index];
        // Kept because the result's kind may not tell what was operated on: a comparison of two
        // longs is boolean, but has to be evaluated as long.
        if (row->arity > 0) n.operandKind = kinds[0];
        if (!type(*row, n, kinds)) return -1;
        // Each reference a child gives stays until its parent is done.
        auto holds = [](ValueKind k) { return k == ValueKind::reference ? 1 : 0; };
        // The peak is the largest of three moments: evaluating the first child, evaluating the
        // second while the first's result is held, and the end, when operands and result exist
        // together. For SAME of two object FIELDs of THIS_OBJECT, each FIELD peaks at 2, its
        // object and its result; SAME then holds the first result while the second peaks, 1 + 2 =
        // 3.
        int most = holds(n.kind);
        if (row->arity >= 1) most = std::max(most, lives[0]);
        if (row->arity >= 2) most = std::max(most, holds(kinds[0]) + lives[1]);
        int atEnd = holds(n.kind);
        for (int i = 0; i < row->arity; ++i) atEnd += holds(kinds[i]);
        most = std::max(most, atEnd);
        // Children are checked before their parent, so the message names the innermost operation
        // that goes over the limit.
        if (most > cond::maxLiveObjects) {
            return refuse(offset, std::string(row->name) + " holds " + std::to_string(most) +
                                      " object values at once, over the " + std::to_string(cond::maxLiveObjects) +
                                      " allowed"),
                   -1;
        }
        *live = most;
        return index;
    }

    // Words the refusal from the kinds found, for example "takes two values of one numeric kind,
    // not int and long". It reads kinds[0] in any case, so it suits operations with at least one
    // child.
    bool wrongOperands(const cond::OpRow& row, const ConditionNode& n, const ValueKind* kinds, const char* wanted) {
        std::string got = conditionCode_kindName(kinds[0]);
        if (row.arity == 2) got += std::string(" and ") + conditionCode_kindName(kinds[1]);
        return refuse(static_cast<std::int32_t>(n.offset),
                      std::string(row.name) + " takes " + wanted + ", not " + got);
    }

    // Checks the children's kinds against the operation's rule and sets the node's own kind.
    // Nothing is widened implicitly: adding an int to a long is refused unless a CONVERT brings
    // them to one kind. Entries of kinds without a child hold boolean as a filler.
    bool type(const cond::OpRow& row, ConditionNode& n, const ValueKind* kinds) {
        const Typing& typing = typingOf(&row);
        const auto offset = static_cast<std::int32_t>(n.offset);
        switch (typing.rule) {
            case Rule::literal:
                n.kind = typing.kind;
                // This flag and readsLocals below gather over the whole tree what the condition
                // reads; decoding starts with a cleared ConditionCode.
                if (n.op == Op::THIS_OBJECT) code_->readsThis = true;
                return true;
            case Rule::read:
                if (!conditionCode_kindOfTag(n.tag, &n.kind)) {
                    return refuse(offset, std::string(row.name) + ": type tag " + tagText(n.tag) + " is no value type");
                }
                if (n.op == Op::LOCAL) code_->readsLocals = true;
                // FIELD reads from the object its child gives; LOCAL and STATIC are accepted on
                // their tag alone.
                if (n.op == Op::FIELD && kinds[0] != ValueKind::reference) {
                    return wrongOperands(row, n, kinds, "an object");
                }
                return true;
            case Rule::arrayLength:
            // Both check the element tag first, so an array length with an unknown tag is refused
            // although its result is int whatever the tag says.
            case Rule::arrayElement: {
                ValueKind element;
                if (!conditionCode_kindOfTag(n.tag, &element)) {
                    return refuse(offset,
                                  std::string(row.name) + ": element tag " + tagText(n.tag) + " is no value type");
                }
                if (typing.rule == Rule::arrayLength) {
                    if (kinds[0] != ValueKind::reference) return wrongOperands(row, n, kinds, "an array");
                    n.kind = ValueKind::int_;
                    return true;
                }
                // A long index is refused, while a byte, short or char value will do, being of
                // kind int already.
                if (kinds[0] != ValueKind::reference || kinds[1] != ValueKind::int_) {
                    return wrongOperands(row, n, kinds, "an array and an int index");
                }
                n.kind = element;
                return true;
            }
            case Rule::refTest:
                n.kind = ValueKind::boolean;
                if (kinds[0] != ValueKind::reference) return wrongOperands(row, n, kinds, "a reference");
                return true;
            case Rule::refPair:
                n.kind = ValueKind::boolean;
                if (kinds[0] != ValueKind::reference || kinds[1] != ValueKind::reference) {
                    return wrongOperands(row, n, kinds, "two references");
                }
                return true;
            case Rule::strings: {
                n.kind = ValueKind::boolean;
                // No other rule takes the text kind, so a string literal can stand only as an
                // operand of STRING_EQUALS.
                auto stringy = [](ValueKind k) { return k == ValueKind::reference || k == ValueKind::text; };
                if (!stringy(kinds[0]) || !stringy(kinds[1])) {
                    return wrongOperands(row, n, kinds, "two strings (references or string literals)");
                }
                return true;
            }
            case Rule::equality:
                n.kind = ValueKind::boolean;
                // References are not compared here; SAME does that, under its own rule.
                if (kinds[0] != kinds[1] || !(isNumeric(kinds[0]) || kinds[0] == ValueKind::boolean)) {
                    return wrongOperands(row, n, kinds, "two values of one numeric kind or two booleans");
                }
                return true;
            case Rule::ordering:
                n.kind = ValueKind::boolean;
                if (kinds[0] != kinds[1] || !isNumeric(kinds[0])) {
                    return wrongOperands(row, n, kinds, "two values of one numeric kind");
                }
                return true;
            case Rule::arithmetic:
                // A zero divisor cannot be seen from the kinds; conditionCode_arithmetic answers
                // for it at evaluation.
                if (kinds[0] != kinds[1] || !isNumeric(kinds[0])) {
                    return wrongOperands(row, n, kinds, "two values of one numeric kind");
                }
                n.kind = kinds[0];
                return true;
            case Rule::negate:
                if (!isNumeric(kinds[0])) return wrongOperands(row, n, kinds, "a number");
                n.kind = kinds[0];
                return true;
            case Rule::bitwise:
                if (kinds[0] != kinds[1] || !(isIntegral(kinds[0]) || kinds[0] == ValueKind::boolean)) {
                    return wrongOperands(row, n, kinds, "two ints, two longs or two booleans");
                }
                n.kind = kinds[0];
                return true;
            case Rule::shift:
                // The distance is an int even when a long is shifted, so unlike the bitwise
                // operations the two kinds may differ.
                if (!isIntegral(kinds[0]) || kinds[1] != ValueKind::int_) {
                    return wrongOperands(row, n, kinds, "an int or a long and an int distance");
                }
                n.kind = kinds[0];
                return true;
            case Rule::convert: {
                ValueKind target;
                // Boolean, object and array tags do have a kind and would pass the lookup, so they
                // are turned away by name before it.
                if (n.tag == dremproto::tag::boolean || n.tag == dremproto::tag::object ||
                    n.tag == dremproto::tag::array || !conditionCode_kindOfTag(n.tag, &target)) {
                    return refuse(offset, "CONVERT: target tag " + tagText(n.tag) + " is no numeric type");
                }
                if (!isNumeric(kinds[0])) return wrongOperands(row, n, kinds, "a number");
                // For byte, char and short this is int; the node's tag keeps the exact target,
                // which conditionCode_convert needs in order to narrow the value.
                n.kind = target;
                return true;
            }
            case Rule::logic:
                n.kind = ValueKind::boolean;
                for (int i = 0; i < row.arity; ++i) {
                    if (kinds[i] != ValueKind::boolean) {
                        return wrongOperands(row, n, kinds, row.arity == 1 ? "a boolean" : "two booleans");
                    }
                }
                return true;
        }
        return refuse(offset, "no typing");
    }

    // A view of the caller's bytes, which must outlive the decoder.
    std::span<const std::uint8_t> bytes_;
    // The next byte to read; it moves on only after a check that the bytes are there.
    std::size_t at_ = 0;
    ConditionCode* code_;
    ConditionError* error_;
};

// Java's conversion of a floating value: NaN gives 0, values out of range stop at the nearest
// limit, and the rest drop their fraction, -3.7 giving -3. The limits are tested first because a
// C++ cast of a value that does not fit is undefined.
template <typename F, typename I>
I floatToIntegral(F f) {
    if (std::isnan(f)) return 0;
    // The largest int is not a float and rounds up to 2147483648, so >= is needed: it catches that
    // value too, and what goes on to the cast does fit. The minimum is a power of two and converts
    // exactly.
    if (f >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    if (f <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    return static_cast<I>(f);
}

// Java's integers wrap on overflow, which is undefined for signed types in C++. Callers compute
// unsigned and cast back: 2147483647 + 1 gives 0x80000000, read as -2147483648.
jint wrapInt(std::uint32_t v) { return static_cast<jint>(v); }
jlong wrapLong(std::uint64_t v) { return static_cast<jlong>(v); }

}  // namespace

// Clears both results first, so nothing of an earlier decode remains. On failure the code is
// emptied again, as nodes may have been added before the refusal, and error tells the cause.
bool conditionCode_decode(std::span<const std::uint8_t> bytes, ConditionCode* code, ConditionError* error) {
    *code = ConditionCode{};
    *error = ConditionError{};
    // Saves the first few reallocations; larger conditions still grow the vector.
    code->nodes.reserve(16);
    Decoder decoder(bytes, code, error);
    if (decoder.run()) return true;
    *code = ConditionCode{};
    return false;
}

// On false, for a tag that is no value type, *kind is left as it was.
bool conditionCode_kindOfTag(std::uint8_t tag, ValueKind* kind) {
    for (const TagKind& row : kTagKinds) {
        if (row.tag == tag) {
            *kind = row.kind;
            return true;
        }
    }
    return false;
}

// The kind indexes the names without a check, so it must be one of the enum's values.
const char* conditionCode_kindName(ValueKind kind) { return kKindNames[static_cast<int>(kind)]; }

// Both operands must be of the given kind. False means an integer division or remainder by zero,
// or an operation that the kind does not have, and *result is then untouched.
bool conditionCode_arithmetic(Op op, ValueKind kind, jvalue a, jvalue b, jvalue* result) {
    jvalue r{};
    switch (kind) {
        case ValueKind::int_: {
            auto x = static_cast<std::uint32_t>(a.i), y = static_cast<std::uint32_t>(b.i);
            switch (op) {
                case Op::ADD: r.i = wrapInt(x + y); break;
                case Op::SUB: r.i = wrapInt(x - y); break;
                case Op::MUL: r.i = wrapInt(x * y); break;
                case Op::DIV:
                    if (b.i == 0) return false;
                    // Dividing the smallest int by -1 overflows, which is undefined in C++ and
                    // traps on some processors. Negating unsigned gives Java's answer, -2147483648
                    // again, and the plain result otherwise: 7 becomes -7.
                    r.i = b.i == -1 ? wrapInt(0u - x) : a.i / b.i;
                    break;
                case Op::REM:
                    if (b.i == 0) return false;
                    // A remainder by -1 is 0 for any dividend; computing it for the smallest int
                    // would be undefined, as the division is.
                    r.i = b.i == -1 ? 0 : a.i % b.i;
                    break;
                case Op::AND: r.i = a.i & b.i; break;
                case Op::OR: r.i = a.i | b.i; break;
                case Op::XOR: r.i = a.i ^ b.i; break;
                default: return false;
            }
            break;
        }
        case ValueKind::long_: {
            auto x = static_cast<std::uint64_t>(a.j), y = static_cast<std::uint64_t>(b.j);
            switch (op) {
                case Op::ADD: r.j = wrapLong(x + y); break;
                case Op::SUB: r.j = wrapLong(x - y); break;
                case Op::MUL: r.j = wrapLong(x * y); break;
                case Op::DIV:
                    if (b.j == 0) return false;
                    // x has 64 bits, so the 0u is widened and the negation wraps at 64 bits.
                    r.j = b.j == -1 ? wrapLong(0u - x) : a.j / b.j;
                    break;
                case Op::REM:
                    if (b.j == 0) return false;
                    r.j = b.j == -1 ? 0 : a.j % b.j;
                    break;
                case Op::AND: r.j = a.j & b.j; break;
                case Op::OR: r.j = a.j | b.j; break;
                case Op::XOR: r.j = a.j ^ b.j; break;
                default: return false;
            }
            break;
        }
        case ValueKind::float_:
            switch (op) {
                case Op::ADD: r.f = a.f + b.f; break;
                case Op::SUB: r.f = a.f - b.f; break;
                case Op::MUL: r.f = a.f * b.f; break;
                // Division by zero is no failure for floating kinds: it gives an infinity or NaN,
                // as in Java.
                case Op::DIV: r.f = a.f / b.f; break;
                // fmod truncates the quotient and keeps the dividend's sign, like Java's %: -5.5
                // and 2 give -1.5.
                case Op::REM: r.f = std::fmod(a.f, b.f); break;
                default: return false;
            }
            break;
        case ValueKind::double_:
            switch (op) {
                case Op::ADD: r.d = a.d + b.d; break;
                case Op::SUB: r.d = a.d - b.d; break;
                case Op::MUL: r.d = a.d * b.d; break;
                case Op::DIV: r.d = a.d / b.d; break;
                case Op::REM: r.d = std::fmod(a.d, b.d); break;
                default: return false;
            }
            break;
        case ValueKind::boolean:
            switch (op) {
                // Operands count as true when nonzero, so 2 and 1 give true, where a bitwise & of
                // the bytes would give 0.
                case Op::AND: r.z = (a.z && b.z) ? JNI_TRUE : JNI_FALSE; break;
                case Op::OR: r.z = (a.z || b.z) ? JNI_TRUE : JNI_FALSE; break;
                case Op::XOR: r.z = ((a.z != 0) != (b.z != 0)) ? JNI_TRUE : JNI_FALSE; break;
                default: return false;
            }
            break;
        // References and texts have no arithmetic.
        default: return false;
    }
    *result = r;
    return true;
}

// The smallest int or long stays itself, as in Java, because the subtraction wraps. A kind that is
// no number gives a zeroed value.
jvalue conditionCode_negate(ValueKind kind, jvalue a) {
    jvalue r{};
    switch (kind) {
        case ValueKind::int_: r.i = wrapInt(0u - static_cast<std::uint32_t>(a.i)); break;
        case ValueKind::long_: r.j = wrapLong(0u - static_cast<std::uint64_t>(a.j)); break;
        // The sign is flipped, not subtracted from zero, so 0.0 becomes -0.0.
        case ValueKind::float_: r.f = -a.f; break;
        case ValueKind::double_: r.d = -a.d; break;
        default: break;
    }
    return r;
}

bool conditionCode_compare(Op op, ValueKind kind, jvalue a, jvalue b) {
    // Java's comparisons of floating values are IEEE's: NaN is unordered,
    // and only != holds for it; C++'s operators do the same.
    auto compare = [op](auto x, auto y) {
        switch (op) {
            case Op::EQ: return x == y;
            case Op::NE: return x != y;
            case Op::LT: return x < y;
            case Op::LE: return x <= y;
            case Op::GT: return x > y;
            case Op::GE: return x >= y;
            default: return false;
        }
    };
    switch (kind) {
        case ValueKind::int_: return compare(a.i, b.i);
        case ValueKind::long_: return compare(a.j, b.j);
        case ValueKind::float_: return compare(a.f, b.f);
        case ValueKind::double_: return compare(a.d, b.d);
        // Both sides are reduced to true or false first, so two different nonzero bytes compare as
        // equal.
        case ValueKind::boolean: return compare(a.z != 0, b.z != 0);
        default: return false;
    }
}

// Any kind other than int is shifted as a long, and any operation other than SHL and SHR as USHR.
jvalue conditionCode_shift(Op op, ValueKind kind, jvalue a, jint distance) {
    jvalue r{};
    if (kind == ValueKind::int_) {
        // Java uses just the low five bits of the distance for an int and six for a long: 33
        // shifts an int by 1, and -1 shifts it by 31. Without the mask such distances would be
        // undefined in C++.
        const int s = distance & 31;
        switch (op) {
            case Op::SHL: r.i = wrapInt(static_cast<std::uint32_t>(a.i) << s); break;
            // Shifting the signed value copies the sign bit in, so -8 by 1 gives -4. The unsigned
            // shift below brings in zeros, and -8 by 1 gives 2147483644.
            case Op::SHR: r.i = a.i >> s; break;
            default: r.i = wrapInt(static_cast<std::uint32_t>(a.i) >> s); break;
        }
    } else {
        const int s = distance & 63;
        switch (op) {
            case Op::SHL: r.j = wrapLong(static_cast<std::uint64_t>(a.j) << s); break;
            case Op::SHR: r.j = a.j >> s; break;
            default: r.j = wrapLong(static_cast<std::uint64_t>(a.j) >> s); break;
        }
    }
    return r;
}

// Takes the target as a tag because byte, char and short share the kind int yet narrow
// differently. Their results, like an int's, are in the i member.
jvalue conditionCode_convert(ValueKind from, std::uint8_t targetTag, jvalue a) {
    // Through the widest of the source kind first, as the JVM's conversion
    // instructions go: l2i before i2b, f2i before i2s.
    jlong integral = 0;
    const bool isFloating = from == ValueKind::float_ || from == ValueKind::double_;
    // An int is widened to 64 bits with its sign, so both integral kinds go on from one variable.
    if (from == ValueKind::int_) integral = a.i;
    if (from == ValueKind::long_) integral = a.j;
    // A long keeps its low 32 bits, so 4294967297 gives 1, whereas a floating value stops at the
    // int limits.
    auto asInt = [&]() -> jint {
        if (!isFloating) return wrapInt(static_cast<std::uint32_t>(static_cast<std::uint64_t>(integral)));
        return from == ValueKind::float_ ? floatToIntegral<float, jint>(a.f) : floatToIntegral<double, jint>(a.d);
    };
    jvalue r{};
    switch (targetTag) {
        // Narrowing the int keeps its low bits: 300 becomes 44 as a byte, and -1 becomes 65535 as
        // a char, which has no sign. A double of 1e10 first stops at 2147483647 and so gives the
        // byte -1.
        case dremproto::tag::byte: r.i = static_cast<std::int8_t>(asInt()); break;
        case dremproto::tag::char_: r.i = static_cast<std::uint16_t>(asInt()); break;
        case dremproto::tag::short_: r.i = static_cast<std::int16_t>(asInt()); break;
        case dremproto::tag::int_: r.i = asInt(); break;
        case dremproto::tag::long_:
            if (!isFloating) {
                r.j = integral;
            } else {
                // Straight to long and not through asInt, which would stop 3e9 at 2147483647.
                r.j = from == ValueKind::float_ ? floatToIntegral<float, jlong>(a.f) : floatToIntegral<double, jlong>(a.d);
            }
            break;
        case dremproto::tag::float_:
            if (from == ValueKind::double_) {
                r.f = static_cast<float>(a.d);
            } else if (isFloating) {
                r.f = a.f;
            } else {
                // Rounds to the nearest float when the integer has too many bits: 16777217 gives
                // 16777216.
                r.f = static_cast<float>(integral);
            }
            break;
        case dremproto::tag::double_:
            // Exact for float and int sources; a long beyond 53 significant bits is rounded.
            r.d = from == ValueKind::float_ ? static_cast<double>(a.f)
                  : isFloating              ? a.d
                                            : static_cast<double>(integral);
            break;
        // A tag that is no numeric type leaves the result zeroed; the decoder refuses a CONVERT to
        // such a tag.
        default: break;
    }
    return r;
}
