// Building the conditions of the vorn extension (the encoding is described
// beside VornExtension in dremProtocol.h): each function gives one
// expression's bytes in prefix order, and encode() puts the version byte
// before a whole condition.  Types are the agent's to check.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <dremProtocol.h>

namespace dremwire::condition {

using Op = dremproto::condition::Op;
using Bytes = std::vector<std::uint8_t>;

namespace detail {
// Appends the low n bytes of v, most significant first: put(out, 0x0102, 2) shifts by 8, then by
// 0, and appends 01 02. Bytes of v above n are dropped without a sign, so n has to match the width
// of the value's type.
inline void put(Bytes& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The braces matter: they make a vector of one element, where parentheses would make one of that
// many zero bytes.
inline Bytes op(Op o) { return Bytes{static_cast<std::uint8_t>(o)}; }
// Operands follow the head in list order with no length or separator between them, so swapping two
// of them changes the meaning. They are only read, so a caller can use one subexpression in
// several places.
inline Bytes join(Bytes head, std::initializer_list<const Bytes*> operands) {
    for (const Bytes* b : operands) head.insert(head.end(), b->begin(), b->end());
    return head;
}
}  // namespace detail

inline Bytes boolean(bool v) {
    Bytes b = detail::op(Op::BOOLEAN);
    b.push_back(v ? 1 : 0);
    return b;
}
inline Bytes byte_(std::int8_t v) {
    Bytes b = detail::op(Op::BYTE);
    detail::put(b, static_cast<std::uint8_t>(v), 1);
    return b;
}
inline Bytes char_(std::uint16_t v) {
    Bytes b = detail::op(Op::CHAR);
    detail::put(b, v, 2);
    return b;
}
inline Bytes short_(std::int16_t v) {
    Bytes b = detail::op(Op::SHORT);
    // Negative values go out as two's complement: -2 becomes 0xFFFE, written FF FE.
    detail::put(b, static_cast<std::uint16_t>(v), 2);
    return b;
}
inline Bytes int_(std::int32_t v) {
    Bytes b = detail::op(Op::INT);
    detail::put(b, static_cast<std::uint32_t>(v), 4);
    return b;
}
inline Bytes long_(std::int64_t v) {
    Bytes b = detail::op(Op::LONG);
    detail::put(b, static_cast<std::uint64_t>(v), 8);
    return b;
}
inline Bytes float_(float v) {
    Bytes b = detail::op(Op::FLOAT);
    // Copies the bit pattern instead of converting the number: 1.0f is written 3F 80 00 00, and
    // -0.0f keeps its sign.
    detail::put(b, std::bit_cast<std::uint32_t>(v), 4);
    return b;
}
inline Bytes double_(double v) {
    Bytes b = detail::op(Op::DOUBLE);
    detail::put(b, std::bit_cast<std::uint64_t>(v), 8);
    return b;
}
inline Bytes null() { return detail::op(Op::NULL_); }
// UTF-8 text.
inline Bytes string(const std::string& utf8) {
    Bytes b = detail::op(Op::STRING);
    // The length counts UTF-8 bytes, not characters: "é" is written as 00 00 00 02 C3 A9, and
    // empty text as four zero bytes.
    detail::put(b, static_cast<std::uint32_t>(utf8.size()), 4);
    b.insert(b.end(), utf8.begin(), utf8.end());
    return b;
}
inline Bytes local(std::uint8_t tag, std::uint16_t slot) {
    Bytes b = detail::op(Op::LOCAL);
    b.push_back(tag);
    detail::put(b, slot, 2);
    return b;
}
inline Bytes this_() { return detail::op(Op::THIS_OBJECT); }
// Writes 18 bytes (opcode, tag, two ids of 8 bytes each) and then the object's expression. The ids
// have this fixed width here; no IdSizes is consulted.
inline Bytes field(std::uint8_t tag, std::uint64_t classId, std::uint64_t fieldId, const Bytes& object) {
    Bytes b = detail::op(Op::FIELD);
    b.push_back(tag);
    detail::put(b, classId, 8);
    detail::put(b, fieldId, 8);
    return detail::join(std::move(b), {&object});
}
// The same 18 bytes as field(), but complete in themselves, since no object expression follows.
inline Bytes staticField(std::uint8_t tag, std::uint64_t classId, std::uint64_t fieldId) {
    Bytes b = detail::op(Op::STATIC);
    b.push_back(tag);
    detail::put(b, classId, 8);
    detail::put(b, fieldId, 8);
    return b;
}
inline Bytes arrayLength(std::uint8_t elementTag, const Bytes& array) {
    Bytes b = detail::op(Op::ARRAY_LENGTH);
    b.push_back(elementTag);
    return detail::join(std::move(b), {&array});
}
// The array comes before the index, each a complete expression. With a local as the array (4
// bytes) and an int_ as the index (5 bytes), the result is 2 + 4 + 5 = 11 bytes.
inline Bytes arrayElement(std::uint8_t elementTag, const Bytes& array, const Bytes& index) {
    Bytes b = detail::op(Op::ARRAY_ELEMENT);
    b.push_back(elementTag);
    return detail::join(std::move(b), {&array, &index});
}
inline Bytes convert(std::uint8_t targetTag, const Bytes& operand) {
    Bytes b = detail::op(Op::CONVERT);
    b.push_back(targetTag);
    return detail::join(std::move(b), {&operand});
}
// Any operation without operands of its own: NOT, NEG, IS_NULL ...
inline Bytes unary(Op o, const Bytes& a) { return detail::join(detail::op(o), {&a}); }
// EQ, ADD, AND_THEN, STRING_EQUALS, SAME ...
inline Bytes binary(Op o, const Bytes& a, const Bytes& b) { return detail::join(detail::op(o), {&a, &b}); }

// The whole condition, as DefineCondition takes it after its length.
inline Bytes encode(const Bytes& expression) {
    // Only the outermost expression goes through here; a version byte inside an operand would be
    // read as an opcode.
    Bytes b{dremproto::condition::encodingVersion};
    b.insert(b.end(), expression.begin(), expression.end());
    return b;
}

}  // namespace dremwire::condition
