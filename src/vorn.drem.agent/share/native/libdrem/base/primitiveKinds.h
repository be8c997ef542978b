// The eight primitive value kinds, once: each kind's tag, its width on the
// wire, the jvalue member that holds it, and the JNI and JVM TI functions
// that read, store, return and call with it.  Every place that handles a
// value by its tag looks the kind up here instead of switching over tags,
// so that a kind cannot be read one way and written another.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <array>
#include <bit>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include <dremProtocol.h>

#include "log_messages.h"

struct PrimitiveKind {
    jbyte tag;
    int width;  // bytes on the wire
    // JVM TI reads, stores and returns the kind as an int (B, C, S, Z, I);
    // the ints that a value of the kind can be are least to most.
    bool intSized;
    jint least;
    jint most;

    // The jvalue member as the wire's bits (the low `width` bytes) and back.
    // A boolean is 1 or 0 on the way out and any non-zero byte is true on
    // the way in.
    std::uint64_t (*toBits)(jvalue value);
    jvalue (*fromBits)(std::uint64_t bits);
    // The member as JVM TI's int and back, for int-sized kinds.
    jint (*toInt)(jvalue value);
    jvalue (*fromInt)(jint value);

    // JNI
    jvalue (*getField)(JNIEnv* env, jobject object, jfieldID field);
    jvalue (*getStaticField)(JNIEnv* env, jclass clazz, jfieldID field);
    void (*setField)(JNIEnv* env, jobject object, jfieldID field, jvalue value);
    void (*setStaticField)(JNIEnv* env, jclass clazz, jfieldID field, jvalue value);
    jarray (*newArray)(JNIEnv* env, jsize length);
    // `elements` holds the kind's own C type, count of them.
    void (*getArrayRegion)(JNIEnv* env, jarray array, jsize first, jsize count, void* elements);
    void (*setArrayRegion)(JNIEnv* env, jarray array, jsize first, jsize count, const void* elements);
    jvalue (*callMethod)(JNIEnv* env, jobject object, jmethodID method, const jvalue* arguments);
    jvalue (*callNonvirtualMethod)(JNIEnv* env, jobject object, jclass clazz, jmethodID method,
                                   const jvalue* arguments);
    jvalue (*callStaticMethod)(JNIEnv* env, jclass clazz, jmethodID method, const jvalue* arguments);

    // JVM TI; the int-sized kinds through the int functions.
    jvmtiError (*getLocal)(jvmtiEnv* ti, jthread thread, jint depth, jint slot, jvalue* value);
    jvmtiError (*setLocal)(jvmtiEnv* ti, jthread thread, jint depth, jint slot, jvalue value);
    jvmtiError (*forceEarlyReturn)(jvmtiEnv* ti, jthread thread, jvalue value);
};

namespace primitiveKinds_detail {

template <typename T>
constexpr std::uint64_t toBits(T value) {
    if constexpr (std::is_same_v<T, jboolean>) {
        return value != 0 ? 1 : 0;
    } else if constexpr (std::is_floating_point_v<T>) {
        using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        return std::bit_cast<Bits>(value);
    } else {
        return static_cast<std::make_unsigned_t<T>>(value);
    }
}

template <typename T>
constexpr T fromBits(std::uint64_t bits) {
    if constexpr (std::is_same_v<T, jboolean>) {
        return static_cast<T>((bits & 0xFF) != 0 ? JNI_TRUE : JNI_FALSE);
    } else if constexpr (std::is_floating_point_v<T>) {
        using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        return std::bit_cast<T>(static_cast<Bits>(bits));
    } else {
        return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
    }
}

// JVM TI's representation of a kind: the int for the int-sized ones, where a
// boolean local is true when its low byte is.
template <typename Ti, typename T>
constexpr Ti toTi(T value) {
    if constexpr (std::is_same_v<T, jboolean>) {
        return value != 0 ? 1 : 0;
    } else {
        return static_cast<Ti>(value);
    }
}

template <typename T, typename Ti>
constexpr T fromTi(Ti value) {
    if constexpr (std::is_same_v<T, jboolean>) {
        return static_cast<T>((value & 0xFF) != 0 ? JNI_TRUE : JNI_FALSE);
    } else {
        return static_cast<T>(value);
    }
}

template <typename T>
constexpr jvalue of(T jvalue::*member, T value) {
    jvalue v{};
    v.*member = value;
    return v;
}

}  // namespace primitiveKinds_detail

// One row: tag, JNI's name of the kind (Byte in GetByteField), its C type,
// its jvalue member, JVM TI's name and type for it (Int for the int-sized
// kinds), and the range of an int-sized kind.  Every call goes through the
// logging wrappers, as the agent's calls do.
// clang-format off
#define DREM_PRIMITIVE_KIND(Tag, Name, Type, member, Ti, TiType, Least, Most)                                      \
    PrimitiveKind {                                                                                                \
        .tag = Tag, .width = sizeof(Type), .intSized = std::is_same_v<TiType, jint>, .least = Least, .most = Most, \
        .toBits = [](jvalue v) { return primitiveKinds_detail::toBits(v.member); },                                \
        .fromBits = [](std::uint64_t bits) {                                                                       \
            return primitiveKinds_detail::of(&jvalue::member, primitiveKinds_detail::fromBits<Type>(bits));        \
        },                                                                                                         \
        .toInt = [](jvalue v) { return primitiveKinds_detail::toTi<jint>(v.member); },                             \
        .fromInt = [](jint i) {                                                                                    \
            return primitiveKinds_detail::of(&jvalue::member, primitiveKinds_detail::fromTi<Type>(i));             \
        },                                                                                                         \
        .getField = [](JNIEnv* env, jobject o, jfieldID f) {                                                       \
            return primitiveKinds_detail::of(&jvalue::member, JNI_FUNC_PTR(env, Get##Name##Field)(env, o, f));     \
        },                                                                                                         \
        .getStaticField = [](JNIEnv* env, jclass c, jfieldID f) {                                                  \
            return primitiveKinds_detail::of(&jvalue::member,                                                      \
                                             JNI_FUNC_PTR(env, GetStatic##Name##Field)(env, c, f));                \
        },                                                                                                         \
        .setField = [](JNIEnv* env, jobject o, jfieldID f, jvalue v) {                                             \
            JNI_FUNC_PTR(env, Set##Name##Field)(env, o, f, v.member);                                              \
        },                                                                                                         \
        .setStaticField = [](JNIEnv* env, jclass c, jfieldID f, jvalue v) {                                        \
            JNI_FUNC_PTR(env, SetStatic##Name##Field)(env, c, f, v.member);                                        \
        },                                                                                                         \
        .newArray = [](JNIEnv* env, jsize length) -> jarray {                                                      \
            return JNI_FUNC_PTR(env, New##Name##Array)(env, length);                                               \
        },                                                                                                         \
        .getArrayRegion = [](JNIEnv* env, jarray a, jsize first, jsize count, void* elements) {                    \
            JNI_FUNC_PTR(env, Get##Name##ArrayRegion)(env, static_cast<Type##Array>(a), first, count,              \
                                                      static_cast<Type*>(elements));                               \
        },                                                                                                         \
        .setArrayRegion = [](JNIEnv* env, jarray a, jsize first, jsize count, const void* elements) {              \
            JNI_FUNC_PTR(env, Set##Name##ArrayRegion)(env, static_cast<Type##Array>(a), first, count,              \
                                                      static_cast<const Type*>(elements));                         \
        },                                                                                                         \
        .callMethod = [](JNIEnv* env, jobject o, jmethodID m, const jvalue* args) {                                \
            return primitiveKinds_detail::of(&jvalue::member,                                                      \
                                             JNI_FUNC_PTR(env, Call##Name##MethodA)(env, o, m, args));             \
        },                                                                                                         \
        .callNonvirtualMethod = [](JNIEnv* env, jobject o, jclass c, jmethodID m, const jvalue* args) {            \
            jvalue result{};                                                                                       \
            result.member = JNI_FUNC_PTR(env, CallNonvirtual##Name##MethodA)(env, o, c, m, args);                  \
            return result;                                                                                         \
        },                                                                                                         \
        .callStaticMethod = [](JNIEnv* env, jclass c, jmethodID m, const jvalue* args) {                           \
            return primitiveKinds_detail::of(&jvalue::member,                                                      \
                                             JNI_FUNC_PTR(env, CallStatic##Name##MethodA)(env, c, m, args));       \
        },                                                                                                         \
        .getLocal = [](jvmtiEnv* ti, jthread t, jint depth, jint slot, jvalue* v) {                                \
            TiType local{};                                                                                        \
            jvmtiError error = JVMTI_FUNC_PTR(ti, GetLocal##Ti)(ti, t, depth, slot, &local);                       \
            *v = primitiveKinds_detail::of(&jvalue::member, primitiveKinds_detail::fromTi<Type>(local));           \
            return error;                                                                                          \
        },                                                                                                         \
        .setLocal = [](jvmtiEnv* ti, jthread t, jint depth, jint slot, jvalue v) {                                 \
            return JVMTI_FUNC_PTR(ti, SetLocal##Ti)(ti, t, depth, slot,                                            \
                                                    primitiveKinds_detail::toTi<TiType>(v.member));                \
        },                                                                                                         \
        .forceEarlyReturn = [](jvmtiEnv* ti, jthread t, jvalue v) {                                                \
            return JVMTI_FUNC_PTR(ti, ForceEarlyReturn##Ti)(ti, t,                                                 \
                                                            primitiveKinds_detail::toTi<TiType>(v.member));        \
        },                                                                                                         \
    }

inline constexpr PrimitiveKind primitiveKinds[] = {
    DREM_PRIMITIVE_KIND(dremproto::tag::boolean, Boolean, jboolean, z, Int, jint, 0, 1),
    DREM_PRIMITIVE_KIND(dremproto::tag::byte, Byte, jbyte, b, Int, jint, -128, 127),
    DREM_PRIMITIVE_KIND(dremproto::tag::char_, Char, jchar, c, Int, jint, 0, 0xFFFF),
    DREM_PRIMITIVE_KIND(dremproto::tag::short_, Short, jshort, s, Int, jint, -32768, 32767),
    DREM_PRIMITIVE_KIND(dremproto::tag::int_, Int, jint, i, Int, jint, INT32_MIN, INT32_MAX),
    DREM_PRIMITIVE_KIND(dremproto::tag::long_, Long, jlong, j, Long, jlong, 0, 0),
    DREM_PRIMITIVE_KIND(dremproto::tag::float_, Float, jfloat, f, Float, jfloat, 0, 0),
    DREM_PRIMITIVE_KIND(dremproto::tag::double_, Double, jdouble, d, Double, jdouble, 0, 0),
};
#undef DREM_PRIMITIVE_KIND
// clang-format on

namespace primitiveKinds_detail {

// Row + 1 by tag byte; 0 for the tags of no primitive kind.
inline constexpr std::array<std::uint8_t, 256> rowOfTag = [] {
    std::array<std::uint8_t, 256> rows{};
    for (std::size_t i = 0; i < std::size(primitiveKinds); ++i) {
        rows[static_cast<std::uint8_t>(primitiveKinds[i].tag)] = static_cast<std::uint8_t>(i + 1);
    }
    return rows;
}();

constexpr bool agreesWithProtocol() {
    for (const PrimitiveKind& kind : primitiveKinds) {
        if (kind.width != dremproto::tag::primitiveWidth(static_cast<std::uint8_t>(kind.tag))) return false;
        if (kind.intSized != (kind.width <= 4 && kind.tag != dremproto::tag::float_)) return false;
    }
    return true;
}
static_assert(agreesWithProtocol(), "a primitive kind's width or int-sizedness differs from the protocol's");

}  // namespace primitiveKinds_detail

// The kind of a tag, or null for object tags, V and unknown tags.
constexpr const PrimitiveKind* primitiveKinds_find(jbyte tag) {
    std::uint8_t row = primitiveKinds_detail::rowOfTag[static_cast<std::uint8_t>(tag)];
    return row == 0 ? nullptr : &primitiveKinds[row - 1];
}

// Whether an int, such as a value of another int-sized kind, is one that
// `kind` can hold: what a boolean, byte, char or short return or variable
// may be given without changing the value.
constexpr bool primitiveKinds_holds(const PrimitiveKind& kind, jint value) {
    return kind.intSized && kind.least <= value && value <= kind.most;
}
