#include "conditions.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <map>
#include <new>
#include <vector>

#include "commonRef.h"
#include "conditionCode.h"
#include "eventHandler.h"
#include "memberIds.h"
#include "primitiveKinds.h"
#include "util_info.h"
#include "util_java.h"

namespace {

namespace cond = dremproto::condition;
using cond::Op;

constexpr jint kStatic = 0x0008;

// What a FIELD or STATIC node reads, resolved at definition.
struct FieldRead {
    jclass clazz = nullptr;  // global
    jfieldID field = nullptr;
};

struct Condition {
    std::atomic<int> holders{1};
    ConditionCode code;
    std::vector<FieldRead> fields;  // by node
};

void destroy(Condition* c) {
    JNIEnv* env = getEnv();
    for (FieldRead& f : c->fields) dropGlobal(env, f.clazz);
    delete c;
}

void hold(Condition* c) { c->holders.fetch_add(1, std::memory_order_relaxed); }

void letGo(Condition* c) {
    if (c->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(c);
}

// The command thread's: the definitions of this session and the last
// refusal, never destroyed (agent threads may outlive static destructors),
// and the identifiers (never reused, so that a stale one names nothing in a
// later session).
struct Definitions {
    std::map<jint, Condition*> table;
    std::string lastErrorText;
};
Definitions& definitions() {
    static Definitions* d = new Definitions();
    return *d;
}
jint lastId = 0;
jint lastErrorOffset = -1;

// The array classes that an array read checks its operand against, by
// element tag; made on the command thread before the first condition that
// reads an array is bound, and kept for the life of the process.
struct ArrayClass {
    std::uint8_t tag;
    const char* name;
    jclass clazz;
};
ArrayClass arrayClasses[] = {
    {dremproto::tag::boolean, "[Z", nullptr}, {dremproto::tag::byte, "[B", nullptr},
    {dremproto::tag::char_, "[C", nullptr},   {dremproto::tag::short_, "[S", nullptr},
    {dremproto::tag::int_, "[I", nullptr},    {dremproto::tag::long_, "[J", nullptr},
    {dremproto::tag::float_, "[F", nullptr},  {dremproto::tag::double_, "[D", nullptr},
    {dremproto::tag::object, "[Ljava/lang/Object;", nullptr},
    {dremproto::tag::array, "[Ljava/lang/Object;", nullptr},
};

ArrayClass* arrayClassRow(std::uint8_t tag) {
    for (ArrayClass& row : arrayClasses) {
        if (row.tag == tag) return &row;
    }
    return nullptr;
}

jclass arrayClassOf(std::uint8_t tag) {
    ArrayClass* row = arrayClassRow(tag);
    return row != nullptr ? row->clazz : nullptr;
}

bool makeArrayClass(JNIEnv* env, std::uint8_t tag) {
    ArrayClass* row = arrayClassRow(tag);
    if (row == nullptr) return false;
    if (row->clazz != nullptr) return true;
    jclass local = JNI_FUNC_PTR(env, FindClass)(env, row->name);
    if (local == nullptr) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        return false;
    }
    row->clazz = globalOf(env, local);
    JNI_FUNC_PTR(env, DeleteLocalRef)(env, local);
    return row->clazz != nullptr;
}

bool sameTypeClass(char signatureFirst, std::uint8_t tag) {
    auto reference = [](int c) { return c == dremproto::tag::object || c == dremproto::tag::array; };
    if (reference(signatureFirst) || reference(tag)) return reference(signatureFirst) && reference(tag);
    return static_cast<std::uint8_t>(signatureFirst) == tag;
}

std::string at(const ConditionNode& n, const std::string& text) {
    const cond::OpRow* row = cond::opRow(static_cast<std::uint8_t>(n.op));
    return "at byte " + std::to_string(n.offset) + ": " + std::string(row->name) + ": " + text;
}

void record(jint offset, std::string text) {
    lastErrorOffset = offset;
    definitions().lastErrorText = std::move(text);
    LOG_MISC("condition refused: %s", definitions().lastErrorText.c_str());
}

std::string idText(std::int64_t id) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(id));
    return buffer;
}

// Binds a FIELD or STATIC node to its class and field; the refusal's error.
DremError resolveField(JNIEnv* env, const ConditionNode& n, FieldRead* read) {
    jobject ref = commonRef_idToRef(env, n.bits);
    if (ref == nullptr || !JNI_FUNC_PTR(env, IsInstanceOf)(env, ref, javaRuntime().classClassRef)) {
        if (ref != nullptr) commonRef_idToRef_delete(env, ref);
        record(static_cast<jint>(n.offset), at(n, "class id " + idText(n.bits) + " names no class"));
        return DremError::INVALID_CLASS;
    }
    auto clazz = static_cast<jclass>(ref);
    auto field = reinterpret_cast<jfieldID>(static_cast<intptr_t>(n.field));
    auto refuse = [&](DremError error, const std::string& text) {
        commonRef_idToRef_delete(env, clazz);
        record(static_cast<jint>(n.offset), at(n, text));
        return error;
    };
    if (!memberIds_isKnownField(field)) return refuse(DremError::INVALID_FIELDID, "field id " + idText(n.field) + " is unknown");
    char* name = nullptr;
    char* signature = nullptr;
    if (JVMTI_FUNC_PTR(jvmti(), GetFieldName)(jvmti(), clazz, field, &name, &signature, nullptr) != JVMTI_ERROR_NONE) {
        return refuse(DremError::INVALID_FIELDID, "field id " + idText(n.field) + " is no field of that class");
    }
    JvmtiString ownedName(name), ownedSignature(signature);
    jint modifiers = 0;
    if (JVMTI_FUNC_PTR(jvmti(), GetFieldModifiers)(jvmti(), clazz, field, &modifiers) != JVMTI_ERROR_NONE) {
        return refuse(DremError::INVALID_FIELDID, "field id " + idText(n.field) + " is no field of that class");
    }
    const bool isStatic = (modifiers & kStatic) != 0;
    if (isStatic != (n.op == Op::STATIC)) {
        return refuse(DremError::TYPE_MISMATCH,
                      std::string("field ") + name + (isStatic ? " is static" : " is an instance field"));
    }
    // JVM TI names a static field whatever class it is asked with; JNI reads
    // it through the class, which must be the field's or extend it.
    if (isStatic && util_checkField(env, clazz, field, true) != JVMTI_ERROR_NONE) {
        return refuse(DremError::INVALID_FIELDID,
                      std::string("field ") + name + " is a static field of another class");
    }
    if (!sameTypeClass(signature[0], n.tag)) {
        return refuse(DremError::TYPE_MISMATCH, std::string("field ") + name + " of type " + signature +
                                                    " read as '" + static_cast<char>(n.tag) + "'");
    }
    read->clazz = globalOf(env, clazz);
    read->field = field;
    commonRef_idToRef_delete(env, clazz);
    if (read->clazz == nullptr) return DremError::OUT_OF_MEMORY;
    return DremError::NONE;
}

// Whether a frame at that place can be read as the condition reads it;
// with refuse, a read that no frame there could do is an error, recorded.
ErrorCode checkReads(const ConditionCode& code, jmethodID method, jlocation location, bool* readable, bool refuse) {
    *readable = true;
    if (code.readsThis) {
        jint modifiers = 0;
        if (methodModifiers(method, &modifiers) != JVMTI_ERROR_NONE) {
            *readable = false;
        } else if ((modifiers & kStatic) != 0) {
            *readable = false;
            if (refuse) {
                for (const ConditionNode& n : code.nodes) {
                    if (n.op != Op::THIS_OBJECT) continue;
                    record(static_cast<jint>(n.offset), at(n, "the method is static: it has no this"));
                    return AGENT_ERROR_ILLEGAL_ARGUMENT;
                }
            }
        }
    }
    if (!code.readsLocals) return JVMTI_ERROR_NONE;
    jint maxLocals = 0;
    if (JVMTI_FUNC_PTR(jvmti(), GetMaxLocals)(jvmti(), method, &maxLocals) != JVMTI_ERROR_NONE) {
        *readable = false;
        return JVMTI_ERROR_NONE;
    }
    jint count = 0;
    jvmtiLocalVariableEntry* entries = nullptr;
    jvmtiError tableError = JVMTI_FUNC_PTR(jvmti(), GetLocalVariableTable)(jvmti(), method, &count, &entries);
    JvmtiPtr<jvmtiLocalVariableEntry> owned(entries);
    if (tableError != JVMTI_ERROR_NONE) count = 0;
    struct Strings {
        jvmtiLocalVariableEntry* entries;
        jint count;
        ~Strings() {
            for (jint i = 0; i < count; ++i) {
                jvmtiDeallocate(entries[i].name);
                jvmtiDeallocate(entries[i].signature);
                jvmtiDeallocate(entries[i].generic_signature);
            }
        }
    } strings{entries, count};
    if (tableError != JVMTI_ERROR_NONE) *readable = false;
    ErrorCode result = JVMTI_ERROR_NONE;
    for (const ConditionNode& n : code.nodes) {
        if (n.op != Op::LOCAL) continue;
        const int width = n.tag == dremproto::tag::long_ || n.tag == dremproto::tag::double_ ? 2 : 1;
        if (n.slot + width > maxLocals) {
            *readable = false;
            if (refuse && result == JVMTI_ERROR_NONE) {
                record(static_cast<jint>(n.offset), at(n, "slot " + std::to_string(n.slot) + " is beyond the method's " +
                                                              std::to_string(maxLocals) + " locals"));
                result = JVMTI_ERROR_INVALID_SLOT;
            }
            continue;
        }
        const jvmtiLocalVariableEntry* live = nullptr;
        for (jint i = 0; i < count; ++i) {
            const jvmtiLocalVariableEntry& e = entries[i];
            if (e.slot == n.slot && e.start_location <= location && location < e.start_location + e.length) {
                live = &e;
                break;
            }
        }
        if (live == nullptr) {
            *readable = false;
            continue;
        }
        if (!sameTypeClass(live->signature[0], n.tag)) {
            *readable = false;
            if (refuse && result == JVMTI_ERROR_NONE) {
                record(static_cast<jint>(n.offset),
                       at(n, "slot " + std::to_string(n.slot) + " holds " + live->name + " of type " +
                                 live->signature + " here, read as '" + static_cast<char>(n.tag) + "'"));
                result = JVMTI_ERROR_TYPE_MISMATCH;
            }
        }
    }
    return result;
}

// Frame 0 of the event thread is the event's own place for these; others
// ask the frame.
bool eventIsAtFrameZero(EventIndex ei) {
    return ei == EI_BREAKPOINT || ei == EI_SINGLE_STEP || ei == EI_FIELD_ACCESS || ei == EI_FIELD_MODIFICATION ||
           ei == EI_EXCEPTION;
}

// One evaluation on the event thread.  Every reference a node gives is a
// local reference that its parent deletes; an operation that cannot
// complete ends the evaluation.
class Evaluation {
public:
    Evaluation(JNIEnv* env, jthread thread, const Condition& c) : env_(env), thread_(thread), c_(c) {}

    bool incomplete() const { return incomplete_; }

    jvalue eval(std::int32_t i) {
        jvalue v{};
        if (incomplete_) return v;
        const ConditionNode& n = c_.code.nodes[static_cast<std::size_t>(i)];
        const std::int32_t first = i + 1;
        switch (n.op) {
            case Op::BOOLEAN: v.z = n.bits != 0 ? JNI_TRUE : JNI_FALSE; return v;
            case Op::BYTE:
            case Op::CHAR:
            case Op::SHORT:
            case Op::INT: v.i = static_cast<jint>(n.bits); return v;
            case Op::LONG: v.j = n.bits; return v;
            case Op::FLOAT: v.f = std::bit_cast<float>(static_cast<std::uint32_t>(n.bits)); return v;
            case Op::DOUBLE: v.d = std::bit_cast<double>(static_cast<std::uint64_t>(n.bits)); return v;
            case Op::NULL_: v.l = nullptr; return v;
            case Op::STRING: v.i = static_cast<jint>(n.bits); return v;
            case Op::LOCAL: return readLocal(n);
            case Op::THIS_OBJECT: {
                if (JVMTI_FUNC_PTR(jvmti(), GetLocalInstance)(jvmti(), thread_, 0, &v.l) != JVMTI_ERROR_NONE ||
                    v.l == nullptr) {
                    return fail();
                }
                return v;
            }
            case Op::FIELD: {
                LocalRef<> object(env_, eval(first).l);
                if (incomplete_) return v;
                const FieldRead& f = c_.fields[static_cast<std::size_t>(i)];
                if (!object || !JNI_FUNC_PTR(env_, IsInstanceOf)(env_, object.get(), f.clazz)) return fail();
                return readField(n, object.get(), nullptr, f.field);
            }
            case Op::STATIC: {
                const FieldRead& f = c_.fields[static_cast<std::size_t>(i)];
                return readField(n, nullptr, f.clazz, f.field);
            }
            case Op::ARRAY_LENGTH: {
                LocalRef<> array(env_, eval(first).l);
                if (incomplete_ || !isArray(array.get(), n.tag)) return fail();
                v.i = JNI_FUNC_PTR(env_, GetArrayLength)(env_, static_cast<jarray>(array.get()));
                return v;
            }
            case Op::ARRAY_ELEMENT: return readElement(n, first);
            case Op::IS_NULL: {
                LocalRef<> object(env_, eval(first).l);
                v.z = object ? JNI_FALSE : JNI_TRUE;
                return v;
            }
            case Op::SAME: {
                LocalRef<> a(env_, eval(first).l);
                LocalRef<> b(env_, eval(n.second).l);
                v.z = JNI_FUNC_PTR(env_, IsSameObject)(env_, a.get(), b.get());
                return v;
            }
            case Op::STRING_EQUALS: return stringEquals(n, first);
            case Op::EQ:
            case Op::NE:
            case Op::LT:
            case Op::LE:
            case Op::GT:
            case Op::GE: {
                jvalue a = eval(first);
                jvalue b = eval(n.second);
                v.z = conditionCode_compare(n.op, n.operandKind, a, b) ? JNI_TRUE : JNI_FALSE;
                return v;
            }
            case Op::ADD:
            case Op::SUB:
            case Op::MUL:
            case Op::DIV:
            case Op::REM:
            case Op::AND:
            case Op::OR:
            case Op::XOR: {
                jvalue a = eval(first);
                jvalue b = eval(n.second);
                if (incomplete_) return v;
                if (!conditionCode_arithmetic(n.op, n.kind, a, b, &v)) return fail();
                return v;
            }
            case Op::NEG: return conditionCode_negate(n.kind, eval(first));
            case Op::SHL:
            case Op::SHR:
            case Op::USHR: {
                jvalue a = eval(first);
                jvalue b = eval(n.second);
                return conditionCode_shift(n.op, n.kind, a, b.i);
            }
            case Op::CONVERT: return conditionCode_convert(n.operandKind, n.tag, eval(first));
            case Op::NOT: v.z = eval(first).z ? JNI_FALSE : JNI_TRUE; return v;
            case Op::AND_THEN:
                if (!eval(first).z) return v;
                return eval(n.second);
            case Op::OR_ELSE:
                if (eval(first).z) {
                    v.z = JNI_TRUE;
                    return v;
                }
                return eval(n.second);
        }
        return fail();
    }

private:
    jvalue fail() {
        incomplete_ = true;
        return jvalue{};
    }

    // A primitive as the condition computes with it: int-sized kinds as an
    // int, booleans as a boolean.
    static jvalue widened(const PrimitiveKind& kind, jvalue raw) {
        if (!kind.intSized) return raw;
        jvalue v{};
        jint i = kind.toInt(raw);
        if (kind.tag == static_cast<jbyte>(dremproto::tag::boolean)) {
            v.z = i != 0 ? JNI_TRUE : JNI_FALSE;
        } else {
            v.i = i;
        }
        return v;
    }

    jvalue readLocal(const ConditionNode& n) {
        jvalue v{};
        if (const PrimitiveKind* kind = primitiveKinds_find(static_cast<jbyte>(n.tag))) {
            if (kind->getLocal(jvmti(), thread_, 0, n.slot, &v) != JVMTI_ERROR_NONE) return fail();
            return widened(*kind, v);
        }
        if (JVMTI_FUNC_PTR(jvmti(), GetLocalObject)(jvmti(), thread_, 0, n.slot, &v.l) != JVMTI_ERROR_NONE) {
            return fail();
        }
        return v;
    }

    jvalue readField(const ConditionNode& n, jobject object, jclass clazz, jfieldID field) {
        jvalue v{};
        if (const PrimitiveKind* kind = primitiveKinds_find(static_cast<jbyte>(n.tag))) {
            return widened(*kind, object != nullptr ? kind->getField(env_, object, field)
                                                    : kind->getStaticField(env_, clazz, field));
        }
        v.l = object != nullptr ? JNI_FUNC_PTR(env_, GetObjectField)(env_, object, field)
                                : JNI_FUNC_PTR(env_, GetStaticObjectField)(env_, clazz, field);
        return v;
    }

    bool isArray(jobject object, std::uint8_t elementTag) {
        return object != nullptr && JNI_FUNC_PTR(env_, IsInstanceOf)(env_, object, arrayClassOf(elementTag));
    }

    jvalue readElement(const ConditionNode& n, std::int32_t first) {
        jvalue v{};
        LocalRef<> array(env_, eval(first).l);
        jint index = eval(n.second).i;
        if (incomplete_ || !isArray(array.get(), n.tag)) return fail();
        auto a = static_cast<jarray>(array.get());
        if (index < 0 || index >= JNI_FUNC_PTR(env_, GetArrayLength)(env_, a)) return fail();
        if (const PrimitiveKind* kind = primitiveKinds_find(static_cast<jbyte>(n.tag))) {
            jvalue raw{};
            kind->getArrayRegion(env_, a, index, 1, &raw);
            return widened(*kind, raw);
        }
        v.l = JNI_FUNC_PTR(env_, GetObjectArrayElement)(env_, static_cast<jobjectArray>(a), index);
        return v;
    }

    // One side of a string comparison: a literal's text or a Java string.
    struct Side {
        const std::u16string* text = nullptr;
        jstring string = nullptr;
        jsize length = 0;
    };

    bool sideOf(ValueKind kind, jvalue v, Side* side) {
        if (kind == ValueKind::text) {
            side->text = &c_.code.texts[static_cast<std::size_t>(v.i)];
            side->length = static_cast<jsize>(side->text->size());
            return true;
        }
        if (v.l == nullptr || !JNI_FUNC_PTR(env_, IsInstanceOf)(env_, v.l, javaRuntime().stringClassRef)) return false;
        side->string = static_cast<jstring>(v.l);
        side->length = JNI_FUNC_PTR(env_, GetStringLength)(env_, side->string);
        return true;
    }

    void chars(const Side& s, jsize from, jsize count, jchar* into) {
        if (s.text != nullptr) {
            for (jsize k = 0; k < count; ++k) into[k] = (*s.text)[static_cast<std::size_t>(from + k)];
        } else {
            JNI_FUNC_PTR(env_, GetStringRegion)(env_, s.string, from, count, into);
        }
    }

    // The first's equals(the second): a null or no string first cannot be
    // asked; a null or no string second is not equal.
    jvalue stringEquals(const ConditionNode& n, std::int32_t first) {
        jvalue v{};
        const ValueKind secondKind = c_.code.nodes[static_cast<std::size_t>(n.second)].kind;
        jvalue a = eval(first);
        LocalRef<> aRef(env_, n.operandKind == ValueKind::reference ? a.l : nullptr);
        jvalue b = eval(n.second);
        LocalRef<> bRef(env_, secondKind == ValueKind::reference ? b.l : nullptr);
        if (incomplete_) return v;
        Side x, y;
        if (!sideOf(n.operandKind, a, &x)) return fail();
        if (!sideOf(secondKind, b, &y) || x.length != y.length) return v;
        constexpr jsize kChunk = 64;
        jchar left[kChunk], right[kChunk];
        for (jsize from = 0; from < x.length; from += kChunk) {
            jsize count = std::min(kChunk, x.length - from);
            chars(x, from, count, left);
            chars(y, from, count, right);
            for (jsize k = 0; k < count; ++k) {
                if (left[k] != right[k]) return v;
            }
        }
        v.z = JNI_TRUE;
        return v;
    }

    JNIEnv* env_;
    jthread thread_;
    const Condition& c_;
    bool incomplete_ = false;
};

}  // namespace

struct ConditionUse {
    Condition* condition;
    // The place of frame 0 last checked against its method's variable
    // table, and what it found; guarded by the handler lock.
    jmethodID checkedMethod DREM_GUARDED_BY(eventHandler_handlerLock) = nullptr;
    jlocation checkedLocation DREM_GUARDED_BY(eventHandler_handlerLock) = -1;
    bool readable DREM_GUARDED_BY(eventHandler_handlerLock) = false;
};

DremError conditions_define(JNIEnv* env, std::span<const std::uint8_t> bytes, jint* id) {
    lastErrorOffset = -1;
    definitions().lastErrorText.clear();
    auto* c = new (std::nothrow) Condition;
    if (c == nullptr) return DremError::OUT_OF_MEMORY;
    ConditionError error;
    if (!conditionCode_decode(bytes, &c->code, &error)) {
        record(error.offset, error.text);
        destroy(c);
        return DremError::ILLEGAL_ARGUMENT;
    }
    c->fields.resize(c->code.nodes.size());
    for (std::size_t i = 0; i < c->code.nodes.size(); ++i) {
        const ConditionNode& n = c->code.nodes[i];
        DremError refused = DremError::NONE;
        if (n.op == Op::FIELD || n.op == Op::STATIC) {
            refused = resolveField(env, n, &c->fields[i]);
        } else if ((n.op == Op::ARRAY_LENGTH || n.op == Op::ARRAY_ELEMENT) && !makeArrayClass(env, n.tag)) {
            record(static_cast<jint>(n.offset), at(n, "no array class for the element tag"));
            refused = DremError::INTERNAL;
        }
        if (refused != DremError::NONE) {
            destroy(c);
            return refused;
        }
    }
    *id = ++lastId;
    definitions().table[*id] = c;
    LOG_MISC("condition %d defined: %d operations", static_cast<int>(*id), static_cast<int>(c->code.nodes.size()));
    return DremError::NONE;
}

void conditions_dispose(jint id) {
    auto found = definitions().table.find(id);
    if (found == definitions().table.end()) return;
    letGo(found->second);
    definitions().table.erase(found);
}

void conditions_lastError(jint* offset, std::string* text) {
    *offset = lastErrorOffset;
    *text = definitions().lastErrorText;
}

void conditions_refuse(jint offset, std::string text) { record(offset, std::move(text)); }

void conditions_reset() {
    for (auto& [id, c] : definitions().table) letGo(c);
    definitions().table.clear();
    lastErrorOffset = -1;
    definitions().lastErrorText.clear();
}

ConditionUse* conditions_bind(jint id) {
    auto found = definitions().table.find(id);
    if (found == definitions().table.end()) return nullptr;
    auto* use = new (std::nothrow) ConditionUse{found->second};
    if (use == nullptr) return nullptr;
    hold(found->second);
    return use;
}

void conditions_release(ConditionUse* use) {
    if (use == nullptr) return;
    letGo(use->condition);
    delete use;
}

ErrorCode conditions_checkPlace(ConditionUse* use, jmethodID method, jlocation location) {
    const ConditionCode& code = use->condition->code;
    if (!code.readsLocals && !code.readsThis) return JVMTI_ERROR_NONE;
    lastErrorOffset = -1;
    definitions().lastErrorText.clear();
    bool readable = false;
    ErrorCode error = checkReads(code, method, location, &readable, true);
    use->checkedMethod = method;
    use->checkedLocation = location;
    use->readable = readable;
    return error;
}

bool conditions_passes(JNIEnv* env, const EventContext* evinfo, ConditionUse* use) {
    const Condition& c = *use->condition;
    if (c.code.readsLocals || c.code.readsThis) {
        if (evinfo->thread == nullptr) return true;
        jmethodID method = evinfo->method;
        jlocation location = evinfo->location;
        if (!eventIsAtFrameZero(evinfo->ei) || method == nullptr) {
            if (JVMTI_FUNC_PTR(jvmti(), GetFrameLocation)(jvmti(), nullptr, 0, &method, &location) !=
                JVMTI_ERROR_NONE) {
                return true;
            }
        }
        if (method != use->checkedMethod || location != use->checkedLocation) {
            bool readable = false;
            (void)checkReads(c.code, method, location, &readable, false);
            use->checkedMethod = method;
            use->checkedLocation = location;
            use->readable = readable;
        }
        if (!use->readable) return true;
    }
    Evaluation evaluation(env, evinfo->thread, c);
    jvalue v = evaluation.eval(0);
    return evaluation.incomplete() || v.z != JNI_FALSE;
}
