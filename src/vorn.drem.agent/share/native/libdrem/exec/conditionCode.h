// The encoding of the conditions that the vorn extension defines (described
// beside VornExtension in dremProtocol.h): decoding and type checking into a
// tree of nodes, and the Java arithmetic the evaluation does on values.  No
// virtual machine is reached here, so every encoding a debugger can send is
// taken apart by code that a fuzzer runs on its own.
#pragma once

#include <jni.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <dremProtocol.h>

// The kinds of values a condition computes with.  Strings written in the
// condition are text: they are compared by contents and never become Java
// objects.
enum class ValueKind : std::uint8_t { boolean, int_, long_, float_, double_, reference, text };

struct ConditionNode {
    dremproto::condition::Op op;
    ValueKind kind;         // of its result
    ValueKind operandKind;  // of its first operand
    std::uint8_t tag;       // LOCAL, FIELD, STATIC: the value's; arrays: the element's; CONVERT: the target's
    std::uint16_t slot;     // LOCAL
    std::int32_t second;    // the index of the second operand; the first is the next node
    std::uint32_t offset;   // of the operation byte in the encoding
    std::int64_t bits;      // literals; FIELD, STATIC: the class id; STRING: the index of its text
    std::int64_t field;     // FIELD, STATIC: the field id
};

struct ConditionCode {
    std::vector<ConditionNode> nodes;  // prefix order: nodes[0] is the whole condition
    std::vector<std::u16string> texts;
    bool readsLocals = false;
    bool readsThis = false;
    int liveObjects = 0;  // the most references its evaluation holds at once
};

struct ConditionError {
    std::int32_t offset = -1;  // in the encoding; -1 for the whole
    std::string text;
};

// False, with the offending place and why, for anything but one well-typed
// boolean expression within the bounds.
bool conditionCode_decode(std::span<const std::uint8_t> bytes, ConditionCode* code, ConditionError* error);

// The value kind of a wire type tag (Z B C S I J F D, L or [); false for
// any other byte.
bool conditionCode_kindOfTag(std::uint8_t tag, ValueKind* kind);
const char* conditionCode_kindName(ValueKind kind);

// Java's arithmetic on two values of one kind: false when it cannot
// complete (an integer division by zero).
bool conditionCode_arithmetic(dremproto::condition::Op op, ValueKind kind, jvalue a, jvalue b, jvalue* result);
jvalue conditionCode_negate(ValueKind kind, jvalue a);
bool conditionCode_compare(dremproto::condition::Op op, ValueKind kind, jvalue a, jvalue b);
// A shift of an int or a long by an int distance.
jvalue conditionCode_shift(dremproto::condition::Op op, ValueKind kind, jvalue a, jint distance);
// Java's widening and narrowing conversions to the target tag (B C S I J F D).
jvalue conditionCode_convert(ValueKind from, std::uint8_t targetTag, jvalue a);
