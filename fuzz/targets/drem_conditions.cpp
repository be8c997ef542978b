// Conditions as a debugger's DefineCondition hands them to the agent's
// decoder, and the Java arithmetic its evaluator does on their values.
// Properties: a refusal says why and names a byte of the input (or the
// whole); an accepted condition is one boolean tree within the bounds,
// whose every second operand lies after its parent and inside the tree, and
// whose string texts exist; decoding is deterministic; the arithmetic on
// any bits of any kind is defined (no sanitizer report).
#include <cstdint>
#include <cstring>

#include "conditionCode.h"
#include "fuzz_input.h"

namespace {

namespace cond = dremproto::condition;

jvalue valueOf(const std::uint8_t* data, std::size_t size, std::size_t at) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | (at + i < size ? data[at + i] : 0x5a);
    jvalue v;
    std::memcpy(&v, &bits, sizeof bits);
    return v;
}

// Every operation of the evaluator's arithmetic on two values taken from
// the input, as bits of each kind.
void arithmetic(const std::uint8_t* data, std::size_t size) {
    const jvalue a = valueOf(data, size, 0);
    const jvalue b = valueOf(data, size, 8);
    const ValueKind kinds[] = {ValueKind::boolean, ValueKind::int_, ValueKind::long_, ValueKind::float_,
                               ValueKind::double_};
    const std::uint8_t targets[] = {dremproto::tag::byte, dremproto::tag::char_, dremproto::tag::short_,
                                    dremproto::tag::int_, dremproto::tag::long_, dremproto::tag::float_,
                                    dremproto::tag::double_};
    for (ValueKind k : kinds) {
        for (cond::Op op : {cond::Op::ADD, cond::Op::SUB, cond::Op::MUL, cond::Op::DIV, cond::Op::REM, cond::Op::AND,
                            cond::Op::OR, cond::Op::XOR}) {
            jvalue r;
            (void)conditionCode_arithmetic(op, k, a, b, &r);
        }
        for (cond::Op op : {cond::Op::EQ, cond::Op::NE, cond::Op::LT, cond::Op::LE, cond::Op::GT, cond::Op::GE}) {
            (void)conditionCode_compare(op, k, a, b);
        }
        if (k == ValueKind::boolean) continue;
        (void)conditionCode_negate(k, a);
        if (k == ValueKind::int_ || k == ValueKind::long_) {
            for (cond::Op op : {cond::Op::SHL, cond::Op::SHR, cond::Op::USHR}) (void)conditionCode_shift(op, k, a, b.i);
        }
        for (std::uint8_t t : targets) (void)conditionCode_convert(k, t, a);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    ConditionCode code;
    ConditionError error;
    const bool ok = conditionCode_decode(bytes, &code, &error);
    if (!ok) {
        fuzz::check(!error.text.empty(), "a refusal says why");
        fuzz::check(error.offset >= -1 && error.offset <= static_cast<std::int32_t>(size),
                    "a refusal names a byte of the input or the whole");
        fuzz::check(code.nodes.empty(), "a refusal leaves no condition");
    } else {
        fuzz::check(error.text.empty(), "an accepted condition has no refusal");
        fuzz::check(size <= static_cast<std::size_t>(cond::maxBytes), "within the length");
        fuzz::check(!code.nodes.empty() && code.nodes.size() <= static_cast<std::size_t>(cond::maxNodes),
                    "within the operations");
        fuzz::check(code.nodes[0].kind == ValueKind::boolean, "the condition is boolean");
        fuzz::check(code.liveObjects <= cond::maxLiveObjects, "within the objects held at once");
        for (std::size_t i = 0; i < code.nodes.size(); ++i) {
            const ConditionNode& n = code.nodes[i];
            const cond::OpRow* row = cond::opRow(static_cast<std::uint8_t>(n.op));
            fuzz::check(row != nullptr, "every node is an operation");
            fuzz::check(n.offset < size, "every node starts inside the input");
            if (row->arity >= 1) fuzz::check(i + 1 < code.nodes.size(), "a first operand follows its parent");
            if (row->arity == 2) {
                fuzz::check(n.second > static_cast<std::int32_t>(i) + 1 &&
                                n.second < static_cast<std::int32_t>(code.nodes.size()),
                            "a second operand lies after the first, inside the tree");
            } else {
                fuzz::check(n.second == -1, "only binary operations have a second operand");
            }
            if (n.op == cond::Op::STRING) {
                fuzz::check(n.bits >= 0 && static_cast<std::size_t>(n.bits) < code.texts.size(), "a text exists");
                fuzz::check(code.texts[static_cast<std::size_t>(n.bits)].size() <=
                                static_cast<std::size_t>(cond::maxStringChars),
                            "a text within its bound");
            }
        }
    }
    ConditionCode again;
    ConditionError againError;
    fuzz::check(conditionCode_decode(bytes, &again, &againError) == ok && again.nodes.size() == code.nodes.size() &&
                    againError.text == error.text,
                "decoding is deterministic");
    arithmetic(data, size);
    return 0;
}
