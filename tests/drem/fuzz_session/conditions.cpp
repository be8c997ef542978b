// Conditions of the vorn extension, made up from what the fuzzer knows:
// the variables live where a breakpoint goes, fields, strings and the
// edges of every arithmetic operation, mutated now and then into bytes
// that do not decode, do not type or name identifiers that never were.
//
// Its choices come from a generator of their own, swapped in for the
// fuzzer's while it makes them, so that a seed kept before the conditions
// were fuzzed makes the rest of its choices as it did then.
#include <algorithm>
#include <limits>
#include <utility>

#include "dremwire/condition.h"
#include "fuzzer.h"

namespace sessionfuzz {

namespace cond = dremwire::condition;
using cond::Op;

namespace {

// The wire's tag of a field's or variable's type.
std::uint8_t tagOf(const std::string& signature) {
    return signature.empty() ? 'V' : static_cast<std::uint8_t>(signature[0]);
}

bool isIntKind(std::uint8_t tag) { return tag == 'I' || tag == 'B' || tag == 'C' || tag == 'S'; }
bool isReference(std::uint8_t tag) { return tag == 'L' || tag == '['; }

// The condition generator's choices for the life of the guard.
class OwnChoices {
public:
    OwnChoices(Rng& fuzzer, Rng& own) : fuzzer_(fuzzer), own_(own) { std::swap(fuzzer_, own_); }
    ~OwnChoices() { std::swap(fuzzer_, own_); }
    OwnChoices(const OwnChoices&) = delete;
    OwnChoices& operator=(const OwnChoices&) = delete;

private:
    Rng& fuzzer_;
    Rng& own_;
};

constexpr std::uint8_t kTags[] = {'Z', 'B', 'C', 'S', 'I', 'J', 'F', 'D', 'L', '[', 'V', 0, 'x'};

}  // namespace

// The variables of the method where a condition is to be checked: its
// variable table when the location's method has one the fuzzer asked for.
const std::vector<VariableInfo>* Fuzzer::conditionVariables(const Location* at) {
    if (at == nullptr) return nullptr;
    for (MethodInfo& m : methods_) {
        if (m.id != at->methodId) continue;
        if (!m.detailed) detail(m);
        return &m.variables;
    }
    return nullptr;
}

Bytes Fuzzer::conditionOf(std::uint8_t want, int depth, const std::vector<VariableInfo>* variables) {
    Rng& r = rng_;
    auto variable = [&](auto fits) -> const VariableInfo* {
        if (variables == nullptr) return nullptr;
        std::vector<const VariableInfo*> found;
        for (const VariableInfo& v : *variables) {
            if (fits(tagOf(v.signature))) found.push_back(&v);
        }
        return found.empty() ? nullptr : found[static_cast<std::size_t>(r.below(found.size()))];
    };
    auto field = [&](bool wantStatic, auto fits) -> const FieldInfo* {
        std::vector<const FieldInfo*> found;
        for (const FieldInfo& f : fields_) {
            if (f.isStatic() == wantStatic && fits(tagOf(f.signature))) found.push_back(&f);
        }
        return found.empty() ? nullptr : found[static_cast<std::size_t>(r.below(found.size()))];
    };
    // An identifier as it was handed out, or now and then one that was not.
    auto id = [&](std::uint64_t valid) { return r.chance(92) ? valid : (r.chance(50) ? badId() : staleId()); };
    auto local = [&](std::uint8_t tag, auto fits) {
        const VariableInfo* v = variable(fits);
        if (v != nullptr && r.chance(85)) return cond::local(tagOf(v->signature), static_cast<std::uint16_t>(v->slot));
        return cond::local(tag, static_cast<std::uint16_t>(r.chance(70) ? r.below(6) : r.bits()));
    };
    auto read = [&](std::uint8_t tag, auto fits) {
        if (r.chance(50)) return local(tag, fits);
        if (const FieldInfo* f = field(true, fits); f != nullptr && r.chance(80)) {
            return cond::staticField(tagOf(f->signature), id(f->classId), id(f->id));
        }
        if (const FieldInfo* f = field(false, fits)) {
            Bytes object = r.chance(60) ? cond::this_() : conditionOf('L', depth + 1, variables);
            return cond::field(tagOf(f->signature), id(f->classId), id(f->id), object);
        }
        return local(tag, fits);
    };
    bool leaf = depth >= 4 || r.chance(30);
    switch (want) {
        case 'Z': {
            if (leaf) return r.chance(50) ? cond::boolean(r.chance(50)) : read('Z', [](std::uint8_t t) { return t == 'Z'; });
            switch (r.below(9)) {
                case 0: {
                    Op op = r.pick<Op>({Op::EQ, Op::NE, Op::LT, Op::LE, Op::GT, Op::GE});
                    std::uint8_t kind = r.pick<std::uint8_t>({'I', 'I', 'J', 'F', 'D'});
                    return cond::binary(op, conditionOf(kind, depth + 1, variables), conditionOf(kind, depth + 1, variables));
                }
                case 1: return cond::unary(Op::IS_NULL, conditionOf('L', depth + 1, variables));
                case 2: return cond::binary(Op::SAME, conditionOf('L', depth + 1, variables), conditionOf('L', depth + 1, variables));
                case 3: return cond::binary(Op::STRING_EQUALS, conditionOf('L', depth + 1, variables), cond::string(text()));
                case 4: return cond::unary(Op::NOT, conditionOf('Z', depth + 1, variables));
                case 5:
                    return cond::binary(r.pick<Op>({Op::AND_THEN, Op::OR_ELSE, Op::AND, Op::OR, Op::XOR}),
                                        conditionOf('Z', depth + 1, variables), conditionOf('Z', depth + 1, variables));
                case 6: return cond::binary(Op::EQ, conditionOf('Z', depth + 1, variables), conditionOf('Z', depth + 1, variables));
                case 7:
                    return cond::binary(Op::GE, cond::arrayLength(r.pick<std::uint8_t>({'I', 'L', 'J'}), conditionOf('L', depth + 1, variables)),
                                        cond::int_(r.edgeInt()));
                default: return read('Z', [](std::uint8_t t) { return t == 'Z'; });
            }
        }
        case 'I': {
            if (leaf) return r.chance(50) ? cond::int_(r.edgeInt()) : read('I', isIntKind);
            switch (r.below(6)) {
                case 0:
                    return cond::binary(r.pick<Op>({Op::ADD, Op::SUB, Op::MUL, Op::DIV, Op::REM, Op::AND, Op::OR, Op::XOR}),
                                        conditionOf('I', depth + 1, variables), conditionOf('I', depth + 1, variables));
                case 1:
                    return cond::binary(r.pick<Op>({Op::SHL, Op::SHR, Op::USHR}), conditionOf('I', depth + 1, variables),
                                        conditionOf('I', depth + 1, variables));
                case 2: return cond::unary(Op::NEG, conditionOf('I', depth + 1, variables));
                case 3:
                    return cond::convert(r.pick<std::uint8_t>({'I', 'B', 'C', 'S'}),
                                         conditionOf(r.pick<std::uint8_t>({'J', 'F', 'D', 'I'}), depth + 1, variables));
                case 4:
                    return cond::arrayElement('I', conditionOf('L', depth + 1, variables), conditionOf('I', depth + 1, variables));
                default: return cond::arrayLength('I', conditionOf('L', depth + 1, variables));
            }
        }
        case 'J':
            if (leaf) return r.chance(50) ? cond::long_(r.edgeLong()) : read('J', [](std::uint8_t t) { return t == 'J'; });
            if (r.chance(50)) return cond::convert('J', conditionOf('I', depth + 1, variables));
            return cond::binary(r.pick<Op>({Op::ADD, Op::MUL, Op::DIV, Op::REM, Op::SHL}), conditionOf('J', depth + 1, variables),
                                conditionOf(r.chance(70) ? 'J' : 'I', depth + 1, variables));
        case 'F':
            if (leaf) return cond::float_(r.pick<float>({0.0f, -0.0f, 1.5f, 1e38f, -1e-38f, std::numeric_limits<float>::quiet_NaN()}));
            return cond::convert('F', conditionOf(r.pick<std::uint8_t>({'I', 'J', 'D'}), depth + 1, variables));
        case 'D':
            if (leaf) return r.chance(50) ? cond::double_(r.pick<double>({0.0, -1.0, 1e308, 5e-324})) : read('D', [](std::uint8_t t) { return t == 'D'; });
            return cond::binary(r.pick<Op>({Op::DIV, Op::REM, Op::ADD}), conditionOf('D', depth + 1, variables),
                                conditionOf('D', depth + 1, variables));
        default:  // a reference
            if (leaf || r.chance(40)) {
                switch (r.below(4)) {
                    case 0: return cond::null();
                    case 1: return cond::this_();
                    case 2: return cond::string(text());
                    default: return read('L', isReference);
                }
            }
            return cond::arrayElement('L', conditionOf('L', depth + 1, variables), conditionOf('I', depth + 1, variables));
    }
}

std::int32_t Fuzzer::defineCondition(const Location* at) {
    Rng& r = rng_;
    Bytes expression = conditionOf(r.chance(95) ? 'Z' : kTags[r.below(std::size(kTags))], 0, conditionVariables(at));
    Bytes encoded = cond::encode(expression);
    if (r.chance(12)) {
        switch (r.below(5)) {
            case 0: encoded[0] = static_cast<std::uint8_t>(r.pick<int>({0, 2, 255})); break;  // another version
            case 1: encoded.resize(static_cast<std::size_t>(r.below(encoded.size()))); break;  // cut short
            case 2: encoded.push_back(static_cast<std::uint8_t>(r.bits())); break;             // something after it
            case 3: {
                // A long chain: the bounds on bytes, operations and depth.
                Bytes chain;
                std::size_t n = static_cast<std::size_t>(r.pick<int>({200, 5000, 70000}));
                for (std::size_t i = 0; i < n; ++i) chain.push_back(static_cast<std::uint8_t>(Op::NOT));
                chain.insert(chain.end(), expression.begin(), expression.end());
                encoded = cond::encode(chain);
                break;
            }
            default:
                for (int i = 0; i < 3 && encoded.size() > 1; ++i) {
                    encoded[1 + static_cast<std::size_t>(r.below(encoded.size() - 1))] = static_cast<std::uint8_t>(r.bits());
                }
                break;
        }
    }
    Writer w;
    std::int32_t length = static_cast<std::int32_t>(encoded.size());
    if (r.chance(4)) length = r.pick<std::int32_t>({-1, INT32_MIN, length + 1, INT32_MAX});
    w.writeInt(length);
    Bytes body = w.take();
    body.insert(body.end(), encoded.begin(), encoded.end());
    std::optional<Packet> reply =
        fire(proto::VornExtension::DefineCondition, body, std::to_string(encoded.size()) + " bytes");
    if (!reply) return 0;
    if (reply->errorCode != 0) {
        if (r.chance(50)) fire(proto::VornExtension::DefinitionError, {}, "");
        return 0;
    }
    Reader answer(reply->data);
    std::int32_t id = answer.readInt();
    if (id == 0) throw Found{"DefineCondition answered the expression identifier 0"};
    conditions_.push_back(id);
    return id;
}

std::int32_t Fuzzer::conditionFor(std::int32_t edge, const Location* at) {
    OwnChoices own(rng_, condRng_);
    Rng& r = rng_;
    if (r.chance(15)) conditionCommand();
    switch (r.below(10)) {
        case 0: return edge;
        case 1:
            if (!staleConditions_.empty()) return r.pick(staleConditions_);
            return edge;
        case 2:
        case 3:
            if (!conditions_.empty()) return r.pick(conditions_);
            [[fallthrough]];
        default: {
            std::int32_t id = defineCondition(at);
            return id != 0 ? id : edge;
        }
    }
}

void Fuzzer::addCondition(proto::EventKind kind, std::vector<dremwire::Modifier>& modifiers) {
    const Location* at = nullptr;
    for (const dremwire::Modifier& m : modifiers) {
        if (m.kind == proto::ModifierKind::LocationOnly) at = &m.location;
    }
    std::int32_t id = 0;
    {
        OwnChoices own(rng_, condRng_);
        // Mostly where a breakpoint is, whose variables a condition reads.
        unsigned percent = kind == proto::EventKind::BREAKPOINT ? 75 : 10;
        if (!rng_.chance(percent)) return;
        id = rng_.chance(80) ? defineCondition(at) : rng_.edgeInt();
        if (id == 0) return;
    }
    modifiers.push_back(dremwire::Modifier::conditional(id));
}

// With the condition generator's choices.
void Fuzzer::conditionCommand() {
    Rng& r = rng_;
    switch (r.below(4)) {
        case 0: fire(proto::VornExtension::Version, {}, ""); break;
        case 1: fire(proto::VornExtension::DefinitionError, {}, ""); break;
        case 2: {
            std::int32_t id = !conditions_.empty() && r.chance(70) ? r.pick(conditions_) : r.edgeInt();
            fire(proto::VornExtension::DisposeCondition, Writer().writeInt(id).take(), std::to_string(id));
            // A request that names it keeps what it bound; the identifier is gone.
            auto at = std::find(conditions_.begin(), conditions_.end(), id);
            if (at != conditions_.end()) {
                staleConditions_.push_back(id);
                conditions_.erase(at);
            }
            break;
        }
        default: defineCondition(nullptr); break;
    }
}

}  // namespace sessionfuzz
