// Conditions that the agent evaluates for the Conditional modifier, through
// the vorn extension's command set: every operation and kind of value
// computed by the agent and by Java on the same frames (a table of cases and
// random conditions), the refusals of definitions and of requests, what
// cannot complete, the ids that name no condition (the standard debugger's
// case), the order of a count and a condition, and the session's end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "debuggee.h"
#include "debugger.h"
#include "dremwire/condition.h"

namespace {

using namespace drem_test;
using proto::EventKind;
using proto::SuspendPolicy;
namespace cw = dremwire::condition;
using cw::Bytes;
using Op = proto::condition::Op;
namespace tag = proto::tag;

constexpr char kServer[] = "transport=netwire,server=y,address=0,";

// What a definition was answered.
struct Defined {
    std::uint16_t error = 0;
    std::int32_t id = 0;
};

// The ids of Conds' members that conditions name, and probe's slots.
struct Ids {
    std::uint64_t classId = 0;
    std::map<std::string, std::uint64_t> fields;
    std::map<std::string, std::int32_t> slots;
};

class Conditions : public ::testing::Test {
protected:
    void SetUp() override {
        if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    }

    void launch(const std::string& mainClass, std::vector<std::string> args, const std::string& options = "suspend=y") {
        wire_ = dremwire::Connection();
        debuggee_.reset();
        DebuggeeSetup setup{DREM_LIBRARY, kServer + options, mainClass, std::move(args), {}, 0,
                            std::string(DREM_MADE_FIXTURES) + ":" + DREM_FIXTURES};
        debuggee_ = std::make_unique<Debuggee>(setup);
        port_ = debuggee_->waitForPort();
        ASSERT_NE(port_, 0) << debuggee_->err();
        ASSERT_TRUE(wire_.connect("", port_)) << debuggee_->err();
    }

    Defined define(const Bytes& condition) {
        Writer w;
        w.writeInt(static_cast<std::int32_t>(condition.size()));
        for (std::uint8_t b : condition) w.writeByte(b);
        Packet reply = d.call(proto::VornExtension::DefineCondition, w.take());
        Defined out{reply.errorCode, 0};
        if (reply.errorCode == 0) out.id = Reader(reply.data).readInt();
        return out;
    }
    std::int32_t defineOk(const Bytes& condition) {
        Defined got = define(condition);
        EXPECT_EQ(got.error, 0) << lastError().second;
        return got.id;
    }
    std::pair<std::int32_t, std::string> lastError() {
        Packet reply = d.ok(proto::VornExtension::DefinitionError);
        Reader r(reply.data);
        std::int32_t offset = r.readInt();
        return {offset, r.readString()};
    }
    void dispose(std::int32_t id) { d.ok(proto::VornExtension::DisposeCondition, Writer().writeInt(id).take()); }

    // The VM start, Conds prepared (its thread left suspended), and the ids
    // of its members and of probe's locals.
    Ids toConds(std::uint64_t* thread) {
        Ids ids;
        Event prepared = d.runToPrepared("Conds");
        *thread = prepared.thread;
        ids.classId = prepared.typeId;
        for (const FieldInfo& f : d.fields(ids.classId)) ids.fields[f.name] = f.id;
        std::uint64_t probe = d.methodId(ids.classId, "probe");
        for (const VariableInfo& v : d.variableTable(ids.classId, probe)) ids.slots[v.name] = v.slot;
        return ids;
    }
    Location probeAt(const Ids& ids, const std::string& marker = "probe") {
        return d.lineLocation(ids.classId, d.methodId(ids.classId, "probe"), fixtureLine("Conds.java", marker));
    }

    static bool has(const Composite& c, std::int32_t request) {
        for (const Event& e : c.events) {
            if (e.requestId == request) return true;
        }
        return false;
    }
    static bool hasDeath(const Composite& c) {
        for (const Event& e : c.events) {
            if (e.kind == EventKind::VM_DEATH) return true;
        }
        return false;
    }

    void expectEnd() {
        Packet packet;
        EXPECT_EQ(wire_.readPacket(packet, 20s).outcome, dremwire::Outcome::closed);
        EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
    }

    std::unique_ptr<Debuggee> debuggee_;
    std::uint16_t port_ = 0;
    dremwire::Connection wire_;
    Debugger d{wire_};
};

// ---- Conditions beside Java ----

// A condition in both forms: the agent's encoding and the Java expression
// (over Conds.probe's parameters, `self` and Conds' statics) that Java
// computes on the same frame, a throw counting as true as an evaluation
// that cannot complete does.
struct Case {
    Bytes code;
    std::string java;
};

// The kinds the generator and the table work with: Java's static types,
// finer than the agent's value kinds where Java needs it.
enum class K { Z, I, J, F, D, Str, Obj, Arr };

struct Expr {
    Bytes code;
    std::string java;
};

std::string hex(std::uint64_t v, int digits) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buffer;
}

// Java source text of UTF-8, every non-ASCII character escaped.
std::string javaString(const std::u16string& text) {
    std::string out = "\"";
    for (char16_t c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out + "\"";
}

struct Text {
    std::string utf8;
    std::u16string utf16;
};
const Text kTexts[] = {
    {"", u""}, {"abc", u"abc"}, {"abd", u"abd"}, {"ab", u"ab"}, {"h\xc3\xa9llo", u"h\u00e9llo"},
    {"\xf0\x9f\x98\x80", u"\U0001F600"},
};

class Builder {
public:
    explicit Builder(const Ids& ids) : ids_(ids) {}

    Expr lit(K k, std::uint64_t pick) {
        switch (k) {
            case K::Z: return {cw::boolean(pick % 2 == 1), pick % 2 == 1 ? "true" : "false"};
            case K::I: {
                static const std::int32_t ints[] = {0, 1, -1, 2, 7, -8, INT32_MAX, INT32_MIN, 31, 32, 33, 100};
                std::int32_t v = ints[pick % std::size(ints)];
                switch (pick / std::size(ints) % 4) {
                    case 0: return {cw::byte_(static_cast<std::int8_t>(v)), "((byte)" + hex(static_cast<std::uint8_t>(v), 2) + ")"};
                    case 1: return {cw::char_(static_cast<std::uint16_t>(v)), "((char)" + hex(static_cast<std::uint16_t>(v), 4) + ")"};
                    case 2: return {cw::short_(static_cast<std::int16_t>(v)), "((short)" + hex(static_cast<std::uint16_t>(v), 4) + ")"};
                    default: return {cw::int_(v), hex(static_cast<std::uint32_t>(v), 8)};
                }
            }
            case K::J: {
                static const std::int64_t longs[] = {0, 1, -1, 2, INT64_MAX, INT64_MIN, 63, 64, 1LL << 40, -100};
                std::int64_t v = longs[pick % std::size(longs)];
                return {cw::long_(v), hex(static_cast<std::uint64_t>(v), 16) + "L"};
            }
            case K::F: {
                static const float floats[] = {0.f, -0.f, 1.5f, -2.25f, __builtin_nanf(""), __builtin_inff(),
                                               -__builtin_inff(), 3.4028235e38f, 1.4e-45f, 3e9f, 7.f};
                float v = floats[pick % std::size(floats)];
                return {cw::float_(v), "Float.intBitsToFloat(" + hex(std::bit_cast<std::uint32_t>(v), 8) + ")"};
            }
            case K::D: {
                static const double doubles[] = {0., -0., 1.5, -2.25, __builtin_nan(""), __builtin_inf(),
                                                 -__builtin_inf(), 1.7976931348623157e308, 4.9e-324, 1e19, 7.};
                double v = doubles[pick % std::size(doubles)];
                return {cw::double_(v), "Double.longBitsToDouble(" + hex(std::bit_cast<std::uint64_t>(v), 16) + "L)"};
            }
            case K::Str: {
                const Text& t = kTexts[pick % std::size(kTexts)];
                return {cw::string(t.utf8), javaString(t.utf16)};
            }
            default: return {cw::null(), "null"};
        }
    }

    Expr local(const std::string& name, std::uint8_t t) {
        return {cw::local(t, static_cast<std::uint16_t>(ids_.slots.at(name))), name};
    }
    Expr self() { return {cw::this_(), "self"}; }
    Expr next() { return {cw::field(tag::object, ids_.classId, ids_.fields.at("next"), cw::this_()), "self.next"}; }
    Expr field(const Expr& of, const std::string& name, std::uint8_t t) {
        return {cw::field(t, ids_.classId, ids_.fields.at(name), of.code), of.java + "." + name};
    }
    Expr statik(const std::string& name, std::uint8_t t) {
        return {cw::staticField(t, ids_.classId, ids_.fields.at(name)), "Conds." + name};
    }

    static Expr bin(Op op, const Expr& a, const Expr& b, const char* javaOp) {
        return {cw::binary(op, a.code, b.code), "((" + a.java + ") " + javaOp + " (" + b.java + "))"};
    }
    static Expr neg(const Expr& a) { return {cw::unary(Op::NEG, a.code), "(-(" + a.java + "))"}; }
    static Expr no(const Expr& a) { return {cw::unary(Op::NOT, a.code), "(!(" + a.java + "))"}; }
    static Expr isNull(const Expr& a) { return {cw::unary(Op::IS_NULL, a.code), "((Object)(" + a.java + ") == null)"}; }
    static Expr same(const Expr& a, const Expr& b) {
        return {cw::binary(Op::SAME, a.code, b.code), "((Object)(" + a.java + ") == (Object)(" + b.java + "))"};
    }
    static Expr equals(const Expr& a, const Expr& b) {
        return {cw::binary(Op::STRING_EQUALS, a.code, b.code), "(" + a.java + ").equals(" + b.java + ")"};
    }
    static Expr length(const Expr& a) {
        return {cw::arrayLength(tag::int_, a.code), "(" + a.java + ").length"};
    }
    static Expr element(const Expr& a, const Expr& i) {
        return {cw::arrayElement(tag::int_, a.code, i.code), "(" + a.java + ")[" + i.java + "]"};
    }
    static Expr convert(std::uint8_t target, const Expr& a) {
        static const std::map<std::uint8_t, std::string> names = {
            {tag::byte, "byte"}, {tag::char_, "char"}, {tag::short_, "short"}, {tag::int_, "int"},
            {tag::long_, "long"}, {tag::float_, "float"}, {tag::double_, "double"}};
        return {cw::convert(target, a.code), "((" + names.at(target) + ")(" + a.java + "))"};
    }

    // A random expression of the kind, at most depth deep.
    Expr random(K k, int depth, std::mt19937_64& rng) {
        auto pick = [&](std::uint64_t n) { return rng() % n; };
        if (depth <= 0 || pick(3) == 0) return leaf(k, rng);
        switch (k) {
            case K::Z: {
                switch (pick(10)) {
                    case 0: {
                        static const K kinds[] = {K::I, K::J, K::F, K::D, K::Z};
                        K o = kinds[pick(5)];
                        bool eq = pick(2) == 0;
                        return bin(eq ? Op::EQ : Op::NE, random(o, depth - 1, rng), random(o, depth - 1, rng),
                                   eq ? "==" : "!=");
                    }
                    case 1:
                    case 2: {
                        static const K kinds[] = {K::I, K::J, K::F, K::D};
                        static const std::pair<Op, const char*> ops[] = {
                            {Op::LT, "<"}, {Op::LE, "<="}, {Op::GT, ">"}, {Op::GE, ">="}, {Op::EQ, "=="}, {Op::NE, "!="}};
                        K o = kinds[pick(4)];
                        auto [op, text] = ops[pick(6)];
                        return bin(op, random(o, depth - 1, rng), random(o, depth - 1, rng), text);
                    }
                    case 3: return no(random(K::Z, depth - 1, rng));
                    case 4: return bin(Op::AND_THEN, random(K::Z, depth - 1, rng), random(K::Z, depth - 1, rng), "&&");
                    case 5: return bin(Op::OR_ELSE, random(K::Z, depth - 1, rng), random(K::Z, depth - 1, rng), "||");
                    case 6: {
                        static const std::pair<Op, const char*> ops[] = {{Op::AND, "&"}, {Op::OR, "|"}, {Op::XOR, "^"}};
                        auto [op, text] = ops[pick(3)];
                        return bin(op, random(K::Z, depth - 1, rng), random(K::Z, depth - 1, rng), text);
                    }
                    case 7: return isNull(reference(depth - 1, rng));
                    case 8: return same(reference(depth - 1, rng), reference(depth - 1, rng));
                    default: {
                        Expr a = pick(3) == 0 ? lit(K::Str, rng()) : random(K::Str, depth - 1, rng);
                        Expr b = pick(4) == 0 ? reference(depth - 1, rng)
                                 : pick(2) == 0 ? lit(K::Str, rng())
                                                : random(K::Str, depth - 1, rng);
                        return equals(a, b);
                    }
                }
            }
            case K::I:
            case K::J: {
                switch (pick(k == K::I ? 8 : 6)) {
                    case 0:
                    case 1: return arithmetic(k, depth, rng);
                    case 2: return neg(random(k, depth - 1, rng));
                    case 3: {
                        static const std::pair<Op, const char*> ops[] = {{Op::AND, "&"}, {Op::OR, "|"}, {Op::XOR, "^"}};
                        auto [op, text] = ops[pick(3)];
                        return bin(op, random(k, depth - 1, rng), random(k, depth - 1, rng), text);
                    }
                    case 4: {
                        static const std::pair<Op, const char*> ops[] = {{Op::SHL, "<<"}, {Op::SHR, ">>"}, {Op::USHR, ">>>"}};
                        auto [op, text] = ops[pick(3)];
                        return bin(op, random(k, depth - 1, rng), random(K::I, depth - 1, rng), text);
                    }
                    case 5: {
                        static const K from[] = {K::I, K::J, K::F, K::D};
                        static const std::uint8_t narrow[] = {tag::byte, tag::char_, tag::short_, tag::int_};
                        return convert(k == K::J ? tag::long_ : narrow[pick(4)], random(from[pick(4)], depth - 1, rng));
                    }
                    case 6: return length(random(K::Arr, depth - 1, rng));
                    default: return element(random(K::Arr, depth - 1, rng), random(K::I, depth - 1, rng));
                }
            }
            case K::F:
            case K::D: {
                switch (pick(4)) {
                    case 0:
                    case 1: return arithmetic(k, depth, rng);
                    case 2: return neg(random(k, depth - 1, rng));
                    default: {
                        static const K from[] = {K::I, K::J, K::F, K::D};
                        return convert(k == K::F ? tag::float_ : tag::double_, random(from[pick(4)], depth - 1, rng));
                    }
                }
            }
            default: return leaf(k, rng);
        }
    }

private:
    Expr arithmetic(K k, int depth, std::mt19937_64& rng) {
        static const std::pair<Op, const char*> ops[] = {
            {Op::ADD, "+"}, {Op::SUB, "-"}, {Op::MUL, "*"}, {Op::DIV, "/"}, {Op::REM, "%"}};
        auto [op, text] = ops[rng() % 5];
        return bin(op, random(k, depth - 1, rng), random(k, depth - 1, rng), text);
    }

    // Any object: what SAME and IS_NULL take.
    Expr reference(int depth, std::mt19937_64& rng) {
        switch (rng() % 7) {
            case 0: return local("o", tag::object);
            case 1: return self();
            case 2: return next();
            case 3: return lit(K::Obj, 0);
            case 4: return random(K::Arr, depth, rng);
            default: return random(K::Str, depth, rng);
        }
    }

    Expr leaf(K k, std::mt19937_64& rng) {
        auto pick = [&](std::uint64_t n) { return rng() % n; };
        struct Named {
            const char* local;
            const char* field;
            const char* statik;
            std::uint8_t tag;
        };
        static const std::map<K, std::vector<Named>> names = {
            {K::Z, {{"z", "fz", "sz", tag::boolean}}},
            {K::I, {{"b", "fb", "sb", tag::byte}, {"c", "fc", "sc", tag::char_}, {"s", "fs", "ss", tag::short_},
                    {"i", "fi", "si", tag::int_}}},
            {K::J, {{"j", "fj", "sj", tag::long_}}},
            {K::F, {{"f", "ff", "sf", tag::float_}}},
            {K::D, {{"d", "fd", "sd", tag::double_}}},
            {K::Str, {{"str", "fstr", "sstr", tag::object}}},
            {K::Arr, {{"arr", "farr", nullptr, tag::array}}},
        };
        if (k == K::Obj) return reference(0, rng);
        const std::vector<Named>& all = names.at(k);
        const Named& n = all[pick(all.size())];
        switch (pick(6)) {
            case 0: return local(n.local, n.tag);
            case 1: return field(self(), n.field, n.tag);
            case 2: return field(next(), n.field, n.tag);
            case 3:
                if (n.statik != nullptr) return statik(n.statik, n.tag);
                return local(n.local, n.tag);
            default:
                if (k == K::Str) return pick(2) == 0 ? Expr{cw::null(), "((String)null)"} : local(n.local, n.tag);
                if (k == K::Arr) return local(n.local, n.tag);
                return pick(2) == 0 ? lit(k, rng()) : local(n.local, n.tag);
        }
    }

    const Ids& ids_;
};

// Every operation and every kind of value once or more, by hand.
std::vector<Case> tableCases(const Ids& ids) {
    Builder b(ids);
    std::vector<Case> out;
    auto add = [&](const Expr& e) { out.push_back({cw::encode(e.code), e.java}); };
    using B = Builder;
    Expr i = b.local("i", tag::int_), j = b.local("j", tag::long_), f = b.local("f", tag::float_),
         dd = b.local("d", tag::double_), z = b.local("z", tag::boolean), by = b.local("b", tag::byte),
         c = b.local("c", tag::char_), s = b.local("s", tag::short_), str = b.local("str", tag::object),
         arr = b.local("arr", tag::array), o = b.local("o", tag::object);
    Expr fi = b.field(b.self(), "fi", tag::int_), fj = b.field(b.self(), "fj", tag::long_),
         ff = b.field(b.self(), "ff", tag::float_), fd = b.field(b.self(), "fd", tag::double_),
         fz = b.field(b.self(), "fz", tag::boolean), fb = b.field(b.self(), "fb", tag::byte),
         fc = b.field(b.self(), "fc", tag::char_), fs = b.field(b.self(), "fs", tag::short_),
         fstr = b.field(b.self(), "fstr", tag::object), farr = b.field(b.self(), "farr", tag::array),
         round = b.field(b.self(), "round", tag::int_);
    Expr si = b.statik("si", tag::int_), sj = b.statik("sj", tag::long_), sf = b.statik("sf", tag::float_),
         sd = b.statik("sd", tag::double_), sz = b.statik("sz", tag::boolean), sb = b.statik("sb", tag::byte),
         sc = b.statik("sc", tag::char_), ss = b.statik("ss", tag::short_), sstr = b.statik("sstr", tag::object);
    Expr seven = b.lit(K::I, 4 + 36), zero = b.lit(K::I, 0 + 36), lseven = b.lit(K::J, 6), fseven = b.lit(K::F, 10),
         dseven = b.lit(K::D, 10);

    // Literals of every kind.
    add(b.lit(K::Z, 1));
    add(b.lit(K::Z, 0));
    for (std::uint64_t k = 0; k < 4; ++k) add(B::bin(Op::EQ, b.lit(K::I, 4 + 12 * k), seven, "=="));
    add(B::bin(Op::EQ, b.lit(K::J, 6), lseven, "=="));
    add(B::bin(Op::EQ, b.lit(K::F, 4), b.lit(K::F, 4), "=="));  // NaN
    add(B::bin(Op::NE, b.lit(K::D, 4), b.lit(K::D, 4), "!="));
    add(B::isNull(b.lit(K::Obj, 0)));
    // Locals, fields of this and statics of every kind.
    for (const Expr& v : {i, by, c, s, fi, fb, fc, fs, si, sb, sc, ss}) add(B::bin(Op::LT, v, seven, "<"));
    for (const Expr& v : {j, fj, sj}) add(B::bin(Op::GE, v, lseven, ">="));
    for (const Expr& v : {f, ff, sf}) add(B::bin(Op::LE, v, fseven, "<="));
    for (const Expr& v : {dd, fd, sd}) add(B::bin(Op::GT, v, dseven, ">"));
    for (const Expr& v : {z, fz, sz}) add(B::bin(Op::EQ, v, b.lit(K::Z, 1), "=="));
    add(B::bin(Op::EQ, round, b.lit(K::I, 3 + 36), "=="));
    // Every comparison over every numeric kind.
    const std::pair<Op, const char*> comparisons[] = {{Op::EQ, "=="}, {Op::NE, "!="}, {Op::LT, "<"},
                                                     {Op::LE, "<="}, {Op::GT, ">"},  {Op::GE, ">="}};
    for (auto [op, text] : comparisons) {
        add(B::bin(op, i, fi, text));
        add(B::bin(op, j, sj, text));
        add(B::bin(op, f, ff, text));
        add(B::bin(op, dd, sd, text));
    }
    add(B::bin(Op::NE, z, fz, "!="));
    // Arithmetic over every numeric kind, with Java's overflow, division by
    // zero and remainders.
    const std::pair<Op, const char*> arithmetic[] = {
        {Op::ADD, "+"}, {Op::SUB, "-"}, {Op::MUL, "*"}, {Op::DIV, "/"}, {Op::REM, "%"}};
    for (auto [op, text] : arithmetic) {
        add(B::bin(Op::LT, B::bin(op, i, fi, text), zero, "<"));
        add(B::bin(Op::LT, B::bin(op, j, fj, text), b.lit(K::J, 0), "<"));
        add(B::bin(Op::LT, B::bin(op, f, ff, text), b.lit(K::F, 0), "<"));
        add(B::bin(Op::LT, B::bin(op, dd, fd, text), b.lit(K::D, 0), "<"));
        add(B::bin(Op::EQ, B::bin(op, i, si, text), fi, "=="));
        add(B::bin(Op::GT, B::bin(op, j, sj, text), lseven, ">"));
        add(B::bin(Op::GT, B::bin(op, f, sf, text), fseven, ">"));
        add(B::bin(Op::GT, B::bin(op, dd, sd, text), dseven, ">"));
    }
    add(B::bin(Op::EQ, B::neg(i), fi, "=="));
    add(B::bin(Op::EQ, B::neg(j), fj, "=="));
    add(B::bin(Op::LT, B::neg(f), ff, "<"));
    add(B::bin(Op::LT, B::neg(dd), fd, "<"));
    // Bitwise operations and shifts.
    for (auto [op, text] : {std::pair{Op::AND, "&"}, std::pair{Op::OR, "|"}, std::pair{Op::XOR, "^"}}) {
        add(B::bin(Op::NE, B::bin(op, i, si, text), zero, "!="));
        add(B::bin(Op::NE, B::bin(op, j, sj, text), b.lit(K::J, 0), "!="));
        add(B::bin(op, z, sz, text));
    }
    for (auto [op, text] : {std::pair{Op::SHL, "<<"}, std::pair{Op::SHR, ">>"}, std::pair{Op::USHR, ">>>"}}) {
        // Below 7 and above -8: a distance taken from the wrong bits moves
        // the value across one of them.
        add(B::bin(Op::LT, B::bin(op, i, fi, text), seven, "<"));
        add(B::bin(Op::GT, B::bin(op, i, si, text), b.lit(K::I, 5 + 36), ">"));
        add(B::bin(Op::LT, B::bin(op, j, si, text), lseven, "<"));
        add(B::bin(Op::GT, B::bin(op, j, fi, text), b.lit(K::J, 9), ">"));
    }
    // Conversions between every numeric kind.
    const std::uint8_t targets[] = {tag::byte, tag::char_, tag::short_, tag::int_};
    for (const Expr& from : {fj, ff, fd, fi}) {
        for (std::uint8_t t : targets) add(B::bin(Op::EQ, B::convert(t, from), si, "=="));
        add(B::bin(Op::EQ, B::convert(tag::long_, from), sj, "=="));
        add(B::bin(Op::EQ, B::convert(tag::float_, from), sf, "=="));
        add(B::bin(Op::EQ, B::convert(tag::double_, from), sd, "=="));
    }
    // Booleans, short-circuits that keep a null from being dereferenced.
    add(B::no(z));
    add(B::bin(Op::AND_THEN, B::no(B::isNull(farr)), B::bin(Op::GT, B::length(farr), zero, ">"), "&&"));
    add(B::bin(Op::OR_ELSE, B::isNull(str), B::equals(str, b.lit(K::Str, 1)), "||"));
    add(B::bin(Op::AND, B::isNull(str), B::equals(str, b.lit(K::Str, 1)), "&"));
    // References, strings and arrays.
    add(B::same(o, b.self()));
    add(B::same(o, arr));
    add(B::same(str, fstr));
    add(B::same(b.next(), b.lit(K::Obj, 0)));
    for (std::uint64_t t = 0; t < std::size(kTexts); ++t) add(B::equals(str, b.lit(K::Str, t)));
    add(B::equals(b.lit(K::Str, 1), str));
    add(B::equals(str, fstr));
    add(B::equals(sstr, o));
    add(B::equals(b.field(b.next(), "fstr", tag::object), sstr));
    add(B::bin(Op::EQ, B::length(arr), b.lit(K::I, 2 + 36 * 3), "=="));
    add(B::bin(Op::EQ, B::element(arr, zero), b.lit(K::I, 1 + 36 * 3), "=="));
    add(B::bin(Op::EQ, B::element(farr, i), seven, "=="));
    add(B::bin(Op::EQ, b.field(b.next(), "fi", tag::int_), fi, "=="));
    return out;
}

// The cases, computed by Java and by the agent at probe's line each round:
// the same truths for each.
class ConditionsBesideJava : public Conditions {
public:
    void run(const std::function<std::vector<Case>(const Ids&)>& make, int rounds) {
        std::vector<Case> shape = make(Ids{0, fieldsForShape(), slotsForShape()});
        std::string file = ::testing::TempDir() + "conds_" + std::to_string(getpid()) + ".txt";
        {
            std::ofstream out(file);
            for (const Case& c : shape) out << c.java << "\n";
        }
        ASSERT_NO_FATAL_FAILURE(launch("Conds", {"random", file, std::to_string(rounds)}));
        std::uint64_t thread = 0;
        Ids ids = toConds(&thread);
        ASSERT_NE(ids.classId, 0u);
        std::vector<Case> cases = make(ids);
        ASSERT_EQ(cases.size(), shape.size());
        Location at = probeAt(ids);
        std::int32_t sentinel =
            d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
        std::vector<std::int32_t> requests;
        for (const Case& c : cases) {
            Defined got = define(c.code);
            ASSERT_EQ(got.error, 0) << c.java << ": " << lastError().second;
            requests.push_back(d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE,
                                         {Modifier::locationOnly(at), Modifier::conditional(got.id)}));
            ASSERT_NE(requests.back(), 0) << c.java;
        }
        d.resume(thread);
        int mismatches = 0;
        std::vector<int> truths(cases.size());
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::string> groups;
            ASSERT_TRUE(debuggee_->waitForLine("^round " + std::to_string(round) + " ([01]*)$", groups))
                << debuggee_->err();
            const std::string& java = groups.at(1);
            ASSERT_EQ(java.size(), cases.size());
            std::optional<Composite> hit = d.next();
            ASSERT_TRUE(hit);
            ASSERT_TRUE(has(*hit, sentinel));
            for (std::size_t k = 0; k < cases.size(); ++k) {
                bool agent = has(*hit, requests[k]);
                truths[k] += agent ? 1 : 0;
                if (agent != (java[k] == '1') && ++mismatches <= 20) {
                    ADD_FAILURE() << "round " << round << ": " << cases[k].java << " is " << (java[k] == '1')
                                  << " in Java, " << agent << " in the agent";
                }
            }
            d.resume(hit->events[0].thread);
        }
        EXPECT_EQ(mismatches, 0);
        std::size_t decided = 0;
        for (int n : truths) decided += n > 0 && n < rounds;
        lastDecided = decided;
        std::optional<Composite> end = d.next();
        ASSERT_TRUE(end);
        EXPECT_TRUE(hasDeath(*end));
        expectEnd();
        std::remove(file.c_str());
    }

    std::size_t lastDecided = 0;

private:
    // Any ids do for the Java side's text.
    static std::map<std::string, std::uint64_t> fieldsForShape() {
        std::map<std::string, std::uint64_t> m;
        for (const char* n : {"fz", "fb", "fc", "fs", "fi", "fj", "ff", "fd", "fstr", "farr", "next", "round", "sz",
                              "sb", "sc", "ss", "si", "sj", "sf", "sd", "sstr"}) {
            m[n] = 1;
        }
        return m;
    }
    static std::map<std::string, std::int32_t> slotsForShape() {
        std::map<std::string, std::int32_t> m;
        for (const char* n : {"z", "b", "c", "s", "i", "j", "f", "d", "str", "arr", "o", "twice"}) m[n] = 1;
        return m;
    }
};

TEST_F(ConditionsBesideJava, EveryOperationAndKindAsJavaComputesIt) {
    run(tableCases, 24);
    // The state differs from round to round: most cases are true in some
    // rounds and false in others.
    EXPECT_GT(lastDecided, 60u);
}

// Random conditions of every operation over every kind, up to four deep.
TEST_F(ConditionsBesideJava, RandomConditionsAsJavaComputesThem) {
    constexpr std::uint64_t kSeed = 20270103;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    run(
        [&](const Ids& ids) {
            std::mt19937_64 rng(kSeed);
            Builder b(ids);
            std::vector<Case> out;
            for (int k = 0; k < 300; ++k) {
                Expr e = b.random(K::Z, 1 + static_cast<int>(rng() % 4), rng);
                out.push_back({cw::encode(e.code), e.java});
            }
            return out;
        },
        16);
}

// ---- Version and definitions ----

TEST_F(Conditions, VersionNamesTheEncodingAndItsBounds) {
    ASSERT_NO_FATAL_FAILURE(launch("Conds", {"fixed", "1"}));
    Packet version = d.ok(proto::VornExtension::Version);
    Reader r(version.data);
    EXPECT_EQ(r.readInt(), proto::VornExtension::version);
    EXPECT_EQ(r.readInt(), proto::condition::encodingVersion);
    EXPECT_EQ(r.readInt(), proto::condition::maxBytes);
    EXPECT_EQ(r.readInt(), proto::condition::maxNodes);
    EXPECT_EQ(r.readInt(), proto::condition::maxDepth);
    EXPECT_TRUE(r.ok() && r.atEnd());
    // The set's other numbers answer as unknown commands do.
    EXPECT_EQ(d.call(proto::Command{128, 5, "VornExtension", "?"}).errorCode, errorValue(proto::Error::NOT_IMPLEMENTED));
    EXPECT_EQ(d.call(proto::Command{129, 1, "?", "?"}).errorCode, errorValue(proto::Error::NOT_IMPLEMENTED));
    d.dispose();
    debuggee_->closeInput();
}

// Every way a definition is refused: the error, the byte it names, words of
// the reason, and nothing defined (the next identifier follows the last
// one given).
TEST_F(Conditions, DefinitionsRefusedWithTheOffendingPart) {
    ASSERT_NO_FATAL_FAILURE(launch("Conds", {"fixed", "1"}));
    std::uint64_t thread = 0;
    Ids ids = toConds(&thread);
    ASSERT_NE(ids.classId, 0u);
    const std::uint64_t cls = ids.classId;
    const Bytes yes = cw::boolean(true);
    auto v1 = [](Bytes e) { return cw::encode(e); };
    auto nested = [](Op op, int n, Bytes leaf) {
        for (int i = 0; i < n; ++i) leaf = cw::unary(op, leaf);
        return leaf;
    };
    auto balanced = [&](auto&& self, int levels) -> Bytes {
        if (levels == 0) return yes;
        return cw::binary(Op::AND, self(self, levels - 1), self(self, levels - 1));
    };
    // Each level keeps the array it indexes while its index is computed.
    auto deepIndex = [&](int levels) {
        Bytes index = cw::int_(0);
        for (int k = 0; k < levels; ++k) {
            index = cw::arrayElement(tag::int_, cw::local(tag::array, static_cast<std::uint16_t>(ids.slots["arr"])), index);
        }
        return cw::binary(Op::EQ, index, cw::int_(0));
    };
    std::string longText(5000, 'x');
    std::string manyChars(1500, 'y');
    const auto ILLEGAL = errorValue(proto::Error::ILLEGAL_ARGUMENT);
    const auto CLASS = errorValue(proto::Error::INVALID_CLASS);
    const auto FIELD = errorValue(proto::Error::INVALID_FIELDID);
    const auto MISMATCH = errorValue(proto::Error::TYPE_MISMATCH);
    const std::uint64_t maxValue = d.fieldId(d.classBySignature("Ljava/lang/Integer;"), "MAX_VALUE");
    ASSERT_NE(maxValue, 0u);
    struct Refusal {
        const char* what;
        Bytes code;
        std::uint16_t error;
        std::int32_t offset;
        const char* words;
    };
    const Refusal refusals[] = {
        {"empty", {}, ILLEGAL, 0, "ends inside the encoding version"},
        {"version 2", {2, 0x01, 1}, ILLEGAL, 0, "encoding version 2"},
        {"no operation", {1, 0xEE}, ILLEGAL, 1, "0xee is no operation"},
        {"cut operand", {1, 0x30, 0x05, 0, 0}, ILLEGAL, 3, "ends inside the operands of INT"},
        {"cut expression", v1(cw::unary(Op::NOT, {})), ILLEGAL, 2, "ends inside an operation"},
        {"boolean 2", {1, 0x01, 2}, ILLEGAL, 2, "neither 0 nor 1"},
        {"not boolean", v1(cw::int_(1)), ILLEGAL, 1, "of kind int, not boolean"},
        {"mixed kinds", v1(cw::binary(Op::EQ, cw::int_(1), cw::long_(1))), ILLEGAL, 1, "EQ takes two values of one"},
        {"ordering booleans", v1(cw::binary(Op::LT, yes, yes)), ILLEGAL, 1, "LT takes"},
        {"arithmetic on refs", v1(cw::binary(Op::EQ, cw::binary(Op::ADD, cw::null(), cw::null()), cw::int_(0))),
         ILLEGAL, 2, "ADD takes"},
        {"shift by long", v1(cw::binary(Op::EQ, cw::binary(Op::SHL, cw::int_(1), cw::long_(1)), cw::int_(0))), ILLEGAL,
         2, "SHL takes"},
        {"not of int", v1(cw::unary(Op::NOT, cw::int_(0))), ILLEGAL, 1, "NOT takes a boolean"},
        {"null test of int", v1(cw::unary(Op::IS_NULL, cw::int_(0))), ILLEGAL, 1, "IS_NULL takes a reference"},
        {"same of literal text", v1(cw::binary(Op::SAME, cw::string("a"), cw::null())), ILLEGAL, 1, "SAME takes two references"},
        {"equals of int", v1(cw::binary(Op::STRING_EQUALS, cw::int_(0), cw::null())), ILLEGAL, 1, "STRING_EQUALS takes"},
        {"convert to boolean", v1(cw::convert(tag::boolean, cw::int_(0))), ILLEGAL, 1, "no numeric type"},
        {"local of void", v1(cw::local(tag::void_, 0)), ILLEGAL, 1, "is no value type"},
        {"element of int", v1(cw::binary(Op::EQ, cw::arrayElement(tag::int_, cw::int_(0), cw::int_(0)), cw::int_(0))),
         ILLEGAL, 2, "ARRAY_ELEMENT takes an array and an int index"},
        {"element tag", v1(cw::binary(Op::EQ, cw::arrayLength(tag::void_, cw::null()), cw::int_(0))), ILLEGAL, 2,
         "element tag"},
        {"trailing bytes", {1, 0x01, 1, 0x01}, ILLEGAL, 3, "1 bytes follow"},
        {"too deep", v1(nested(Op::NOT, 40, yes)), ILLEGAL, 33, "deeper than 32"},
        {"too many", v1(balanced(balanced, 9)), ILLEGAL, -2, "more than 256 operations"},
        {"too long", v1(cw::binary(Op::STRING_EQUALS, cw::string(longText), cw::null())), ILLEGAL, -1, "over the 4096"},
        {"bad UTF-8", {1, 0x22, 0x0A, 0, 0, 0, 2, 0xC0, 0x80, 0x09}, ILLEGAL, 7, "not well-formed UTF-8"},
        {"long literal text", v1(cw::binary(Op::STRING_EQUALS, cw::string(manyChars), cw::null())), ILLEGAL, 7,
         "over the 1024"},
        {"string past the end", {1, 0x22, 0x0A, 0, 0, 0, 9, 'a'}, ILLEGAL, 3, "bytes where"},
        {"too many objects", v1(deepIndex(9)), ILLEGAL, -2, "object values at once"},
        {"no class", v1(cw::binary(Op::EQ, cw::staticField(tag::int_, 0x7777777, ids.fields["si"]), cw::int_(0))),
         CLASS, 2, "names no class"},
        {"thread as class", v1(cw::binary(Op::EQ, cw::staticField(tag::int_, thread, ids.fields["si"]), cw::int_(0))),
         CLASS, 2, "names no class"},
        {"no field", v1(cw::binary(Op::EQ, cw::staticField(tag::int_, cls, 0x5555), cw::int_(0))), FIELD, 2, "unknown"},
        {"static as instance", v1(cw::binary(Op::EQ, cw::field(tag::int_, cls, ids.fields["si"], cw::this_()), cw::int_(0))),
         MISMATCH, 2, "si is static"},
        {"instance as static", v1(cw::binary(Op::EQ, cw::staticField(tag::int_, cls, ids.fields["fi"]), cw::int_(0))),
         MISMATCH, 2, "fi is an instance field"},
        // JNI would read Integer.MAX_VALUE through Conds (-Xcheck:jni: a fatal error).
        {"static of another class",
         v1(cw::binary(Op::EQ, cw::staticField(tag::int_, cls, maxValue), cw::int_(0))), FIELD, 2,
         "MAX_VALUE is a static field of another class"},
        {"field's type", v1(cw::binary(Op::EQ, cw::staticField(tag::long_, cls, ids.fields["si"]), cw::long_(0))),
         MISMATCH, 2, "of type I read as 'J'"},
        {"field of int", v1(cw::binary(Op::EQ, cw::field(tag::int_, cls, ids.fields["fi"], cw::int_(0)), cw::int_(0))),
         ILLEGAL, 2, "FIELD takes an object"},
    };
    std::int32_t before = defineOk(cw::encode(yes));
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        Defined got = define(r.code);
        EXPECT_EQ(got.error, r.error);
        auto [offset, text] = lastError();
        if (r.offset != -2) {
            EXPECT_EQ(offset, r.offset) << text;
        }
        EXPECT_NE(text.find(r.words), std::string::npos) << text;
    }
    // A length that is not that of the bytes behind it.
    Packet cut = d.call(proto::VornExtension::DefineCondition, Writer().writeInt(10).writeByte(1).take());
    EXPECT_EQ(cut.errorCode, ILLEGAL);
    EXPECT_EQ(defineOk(cw::encode(yes)), before + 1) << "a refused definition defined something";
    EXPECT_EQ(lastError().second, "");
    d.resume(thread);
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    expectEnd();
}

// ---- Requests with conditions ----

// A request is checked against the variable table at its place: a slot of
// another type, a slot beyond the method's locals and `this` of a static
// method are refused and leave nothing installed; a slot that is not live
// there is taken and stops every time, as a condition that cannot complete
// does, and so does an id that names no condition, or no more.
TEST_F(Conditions, RequestsCheckedAtTheirPlaceAndTheFallBacks) {
    ASSERT_NO_FATAL_FAILURE(launch("Conds", {"fixed", "4"}));
    std::uint64_t thread = 0;
    Ids ids = toConds(&thread);
    ASSERT_NE(ids.classId, 0u);
    Location at = probeAt(ids);
    auto slot = [&](const char* name) { return static_cast<std::uint16_t>(ids.slots.at(name)); };
    auto atProbe = [&](std::int32_t id) {
        return std::vector<Modifier>{Modifier::locationOnly(at), Modifier::conditional(id)};
    };
    const std::int32_t wrongType = defineOk(cw::encode(cw::binary(Op::EQ, cw::local(tag::long_, slot("i")), cw::long_(0))));
    const std::int32_t beyond = defineOk(cw::encode(cw::binary(Op::EQ, cw::local(tag::int_, 200), cw::int_(0))));
    EXPECT_EQ(d.requestError(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, atProbe(wrongType)),
              errorValue(proto::Error::TYPE_MISMATCH));
    EXPECT_NE(lastError().second.find("holds i of type I here"), std::string::npos) << lastError().second;
    EXPECT_EQ(d.requestError(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, atProbe(beyond)),
              errorValue(proto::Error::INVALID_SLOT));
    EXPECT_NE(lastError().second.find("beyond the method's"), std::string::npos) << lastError().second;

    // Never true where it can be evaluated: `late` is not live at probe's
    // line, the condition's slot there holds nothing of its.
    const std::int32_t notLive =
        defineOk(cw::encode(cw::binary(Op::EQ, cw::local(tag::long_, slot("late")), cw::long_(424242))));
    const std::int32_t never = defineOk(cw::encode(cw::boolean(false)));
    const std::int32_t disposed = defineOk(cw::encode(cw::boolean(false)));
    dispose(disposed);
    dispose(disposed);  // twice, and an unknown id: no error
    dispose(987654);
    std::int32_t sentinel = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
    std::int32_t deadLocal = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE, atProbe(notLive));
    std::int32_t falseOne = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE, atProbe(never));
    std::int32_t standard = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE, atProbe(31337));
    std::int32_t gone = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE, atProbe(disposed));
    // Disposing of a condition that a request holds leaves the request as it was.
    const std::int32_t heldFalse = defineOk(cw::encode(cw::boolean(false)));
    std::int32_t held = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE, atProbe(heldFalse));
    dispose(heldFalse);
    d.resume(thread);
    for (int round = 0; round < 4; ++round) {
        std::optional<Composite> hit = d.next();
        ASSERT_TRUE(hit);
        EXPECT_TRUE(has(*hit, sentinel));
        EXPECT_TRUE(has(*hit, deadLocal)) << "a slot not live counts as true";
        EXPECT_FALSE(has(*hit, falseOne));
        EXPECT_TRUE(has(*hit, standard)) << "an id that names no condition passes";
        EXPECT_TRUE(has(*hit, gone)) << "a disposed id names no condition";
        EXPECT_FALSE(has(*hit, held)) << "the request keeps the condition it was set with";
        d.resume(hit->events[0].thread);
    }
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    expectEnd();
}

// `this` in a static method is refused at its place; a method without a
// variable table (Stripped, rewritten without one) cannot tell a slot's
// type, and its condition counts as true.
TEST_F(Conditions, StaticMethodsAndFramesWithoutVariableTables) {
    ASSERT_NO_FATAL_FAILURE(launch("Stripped", {}));
    Event prepared = d.runToPrepared("Stripped");
    ASSERT_NE(prepared.typeId, 0u);
    std::uint64_t twice = d.methodId(prepared.typeId, "twice");
    Location at{static_cast<std::uint8_t>(proto::TypeTag::CLASS), prepared.typeId, twice, 0};
    const std::int32_t ofThis = defineOk(cw::encode(cw::unary(Op::IS_NULL, cw::this_())));
    EXPECT_EQ(d.requestError(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                             {Modifier::locationOnly(at), Modifier::conditional(ofThis)}),
              errorValue(proto::Error::ILLEGAL_ARGUMENT));
    EXPECT_NE(lastError().second.find("static"), std::string::npos);
    // x is 21 there: the condition is false wherever it can be read.
    const std::int32_t x999 = defineOk(cw::encode(cw::binary(Op::EQ, cw::local(tag::int_, 0), cw::int_(999))));
    std::int32_t id = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                                {Modifier::locationOnly(at), Modifier::conditional(x999)});
    ASSERT_NE(id, 0);
    d.resume(prepared.thread);
    std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->requestId, id);
    d.resume(hit->thread);
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    expectEnd();
}

// Filters go in the order sent: a count after a condition counts only the
// events the condition lets through; before it, every event, and the
// request expires when the count does even though the condition then
// refuses.
TEST_F(Conditions, CountAfterConditionCountsWhatItLetsThrough) {
    ASSERT_NO_FATAL_FAILURE(launch("Conds", {"fixed", "9"}));
    std::uint64_t thread = 0;
    Ids ids = toConds(&thread);
    ASSERT_NE(ids.classId, 0u);
    Location at = probeAt(ids);
    // this.round % 3 == 0: rounds 0, 3 and 6.
    const std::int32_t third = defineOk(cw::encode(cw::binary(
        Op::EQ,
        cw::binary(Op::REM, cw::field(tag::int_, ids.classId, ids.fields.at("round"), cw::this_()), cw::int_(3)),
        cw::int_(0))));
    std::int32_t sentinel = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
    std::int32_t after = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE,
                                   {Modifier::locationOnly(at), Modifier::conditional(third), Modifier::countOf(2)});
    std::int32_t before = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE,
                                    {Modifier::countOf(2), Modifier::locationOnly(at), Modifier::conditional(third)});
    std::int32_t plain = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE,
                                   {Modifier::locationOnly(at), Modifier::conditional(third)});
    d.resume(thread);
    std::vector<int> afterAt, beforeAt, plainAt;
    for (int round = 0; round < 9; ++round) {
        std::optional<Composite> hit = d.next();
        ASSERT_TRUE(hit);
        ASSERT_TRUE(has(*hit, sentinel));
        if (has(*hit, after)) afterAt.push_back(round);
        if (has(*hit, before)) beforeAt.push_back(round);
        if (has(*hit, plain)) plainAt.push_back(round);
        d.resume(hit->events[0].thread);
    }
    EXPECT_EQ(plainAt, (std::vector<int>{0, 3, 6}));
    EXPECT_EQ(afterAt, (std::vector<int>{3}));
    EXPECT_EQ(beforeAt, (std::vector<int>{})) << "the second event, round 1, fails the condition";
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    expectEnd();
}

// Conditions belong to the session: after a Dispose a new debugger's
// request with the old id finds no condition and stops at every hit.
TEST_F(Conditions, TheSessionsEndTakesItsConditions) {
    ASSERT_NO_FATAL_FAILURE(launch("Hits", {"--rounds"}));
    Event prepared = d.runToPrepared("Hits");
    ASSERT_NE(prepared.typeId, 0u);
    Location at = d.lineLocation(prepared.typeId, d.methodId(prepared.typeId, "hit"), fixtureLine("Hits.java", "hit"));
    const std::int32_t never = defineOk(cw::encode(cw::boolean(false)));
    std::int32_t id = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD,
                                {Modifier::locationOnly(at), Modifier::conditional(never)});
    ASSERT_NE(id, 0);
    d.resume(prepared.thread);
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^ready$", line)) << debuggee_->err();
    ASSERT_TRUE(debuggee_->send("50"));
    ASSERT_TRUE(debuggee_->waitForLine("^hits 50$", line)) << debuggee_->err();
    Packet none;
    EXPECT_EQ(wire_.nextEvent(none, 200ms).outcome, dremwire::Outcome::timeout) << "a false condition stopped";
    d.dispose();
    wire_ = dremwire::Connection();
    port_ = debuggee_->waitForPort();
    ASSERT_TRUE(wire_.connect("", port_)) << debuggee_->err();
    Packet error = d.ok(proto::VornExtension::DefinitionError);
    EXPECT_EQ(Reader(error.data).readInt(), -1);
    // The old session's object ids went with it.
    at.classId = d.classBySignature("LHits;");
    std::int32_t again = d.request(EventKind::BREAKPOINT, SuspendPolicy::NONE,
                                   {Modifier::locationOnly(at), Modifier::conditional(never)});
    ASSERT_TRUE(debuggee_->send("3"));
    for (int k = 0; k < 3; ++k) {
        std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->requestId, again);
    }
    ASSERT_TRUE(debuggee_->waitForLine("^hits 53$", line)) << debuggee_->err();
    // A new definition gets a fresh id: the old one stays unused.
    EXPECT_GT(defineOk(cw::encode(cw::boolean(true))), never);
    debuggee_->closeInput();
    EXPECT_TRUE(d.nextOf(EventKind::VM_DEATH));
    expectEnd();
}

}  // namespace
