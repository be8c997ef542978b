#include "inStream.h"

#include <cstring>

#include "commonRef.h"
#include "memberIds.h"
#include "signature.h"
#include "utf_util.h"
#include "util_info.h"
#include "util_java.h"

namespace {

constexpr int kHeaderSize = static_cast<int>(dremproto::headerSize);
// Local references a command reads before the stream asks for more room.
constexpr jint kRefRoom = 16;

// Shifts the bytes in from the most significant end, so 00 00 01 02 read as a jint gives 258. The
// buffer starts zeroed because a failed read leaves it untouched, which makes the result 0. The
// final memcpy keeps the bit pattern, as a jfloat or jdouble needs.
template <typename T>
T readBigEndian(PacketInputStream* stream) {
    unsigned char bytes[sizeof(T)] = {};
    inStream_readBytes(stream, sizeof(T), reinterpret_cast<jbyte*>(bytes));
    uint64_t value = 0;
    for (unsigned char b : bytes) value = (value << 8) | b;
    T result;
    if constexpr (sizeof(T) == 8) {
        std::memcpy(&result, &value, 8);
    } else if constexpr (sizeof(T) == 4) {
        auto v = static_cast<uint32_t>(value);
        std::memcpy(&result, &v, 4);
    } else if constexpr (sizeof(T) == 2) {
        auto v = static_cast<uint16_t>(value);
        std::memcpy(&result, &v, 2);
    } else {
        auto v = static_cast<uint8_t>(value);
        std::memcpy(&result, &v, 1);
    }
    return result;
}

// Reads a reference and checks its kind; a mismatch latches `error`.
jobject readTypedRef(JNIEnv* env, PacketInputStream* stream, jclass kind, DremError error) {
    jobject object = inStream_readObjectRef(env, stream);
    // Null passes without a new error, so identifier 0 is accepted here. A rejected object stays
    // in refs and is released with the stream.
    if (object != nullptr && !JNI_FUNC_PTR(env, IsInstanceOf)(env, object, kind)) {
        if (stream->error == DremError::NONE) stream->error = error;
        return nullptr;
    }
    return object;
}

}  // namespace

PacketInputStream::PacketInputStream(const dremPacket& p) { inStream_init(this, p); }

PacketInputStream::~PacketInputStream() { inStream_destroy(this); }

void inStream_init(PacketInputStream* stream, dremPacket packet) {
    if (stream->frameEnv != nullptr) {
        JNI_FUNC_PTR(stream->frameEnv, PopLocalFrame)(stream->frameEnv, nullptr);
        stream->frameEnv = nullptr;
    }
    // The references read are local ones, dropped all at once with this
    // frame: a lookup makes no global reference.  Without a virtual
    // machine (the parsers' fuzzing) no reference is ever read, nor once it
    // has died, when only commands that read none are served and the
    // virtual machine may be on its way out.
    if (gdata != nullptr && gdata->javaVm != nullptr && !gdata->vmDead) {
        JNIEnv* env = getEnv();
        if (JNI_FUNC_PTR(env, PushLocalFrame)(env, kRefRoom) == 0) {
            stream->frameEnv = env;
        } else {
            JNI_FUNC_PTR(env, ExceptionClear)(env);
        }
    }
    stream->refsRead = 0;
    stream->packet = packet;
    stream->error = DremError::NONE;
    stream->left = packet.type.cmd.len - kHeaderSize;
    if (stream->left < 0) stream->left = 0;
    stream->current = packet.type.cmd.data;
}

jint inStream_id(const PacketInputStream* stream) { return stream->packet.type.cmd.id; }

jbyte inStream_command(const PacketInputStream* stream) { return stream->packet.type.cmd.cmd; }

DremError inStream_error(const PacketInputStream* stream) { return stream->error; }

void inStream_clearError(PacketInputStream* stream) { stream->error = DremError::NONE; }

void inStream_destroy(PacketInputStream* stream) {
    jvmtiDeallocate(stream->packet.type.cmd.data);
    stream->packet.type.cmd.data = nullptr;
    stream->current = nullptr;
    stream->left = 0;
    if (stream->frameEnv != nullptr) {
        JNI_FUNC_PTR(stream->frameEnv, PopLocalFrame)(stream->frameEnv, nullptr);
        stream->frameEnv = nullptr;
    }
}

// A request is met in full or not at all: when size exceeds the bytes left, neither the cursor nor
// the buffer changes. A null buffer skips size bytes.
DremError inStream_readBytes(PacketInputStream* stream, int size, jbyte* bytes) {
    if (stream->error != DremError::NONE) return stream->error;
    if (size < 0 || size > stream->left) {
        stream->error = DremError::INTERNAL;
        return stream->error;
    }
    if (bytes != nullptr) std::memcpy(bytes, stream->current, static_cast<size_t>(size));
    stream->current += size;
    stream->left -= size;
    return stream->error;
}

jbyte inStream_readByte(PacketInputStream* stream) { return readBigEndian<jbyte>(stream); }
jboolean inStream_readBoolean(PacketInputStream* stream) {
    return readBigEndian<jbyte>(stream) != 0 ? JNI_TRUE : JNI_FALSE;
}
jchar inStream_readChar(PacketInputStream* stream) { return readBigEndian<jchar>(stream); }
jshort inStream_readShort(PacketInputStream* stream) { return readBigEndian<jshort>(stream); }
jint inStream_readInt(PacketInputStream* stream) { return readBigEndian<jint>(stream); }
jlong inStream_readLong(PacketInputStream* stream) { return readBigEndian<jlong>(stream); }
jfloat inStream_readFloat(PacketInputStream* stream) { return readBigEndian<jfloat>(stream); }
jdouble inStream_readDouble(PacketInputStream* stream) { return readBigEndian<jdouble>(stream); }
jmethodID inStream_readMethodID(PacketInputStream* stream) {
    auto method = reinterpret_cast<jmethodID>(static_cast<intptr_t>(inStream_readLong(stream)));
    if (stream->error != DremError::NONE) return nullptr;
    jint modifiers = 0;
    // The lookup comes first so that an arbitrary value never reaches JVM TI. The modifiers are
    // not used; asking for them is a probe that the method still exists.
    if (!memberIds_isKnownMethod(method) || methodModifiers(method, &modifiers) != JVMTI_ERROR_NONE) {
        stream->error = DremError::INVALID_METHODID;
        return nullptr;
    }
    return method;
}
jfieldID inStream_readFieldID(PacketInputStream* stream) {
    auto field = reinterpret_cast<jfieldID>(static_cast<intptr_t>(inStream_readLong(stream)));
    if (stream->error != DremError::NONE) return nullptr;
    if (!memberIds_isKnownField(field)) {
        stream->error = DremError::INVALID_FIELDID;
        return nullptr;
    }
    return field;
}
jlong inStream_readFrameID(PacketInputStream* stream) { return inStream_readLong(stream); }
jlocation inStream_readLocation(PacketInputStream* stream) { return inStream_readLong(stream); }

jobject inStream_readObjectRef(JNIEnv* env, PacketInputStream* stream) {
    jlong id = inStream_readLong(stream);
    if (stream->error != DremError::NONE || id == 0) return nullptr;
    // Room, in whatever frame is current, for the references read so far
    // and as many again, asked for as their number doubles.
    if (stream->refsRead >= kRefRoom && (stream->refsRead & (stream->refsRead - 1)) == 0 &&
        JNI_FUNC_PTR(env, EnsureLocalCapacity)(env, 2 * stream->refsRead) != 0) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
    }
    stream->refsRead++;
    jobject ref = commonRef_idToRef(env, id);
    if (ref == nullptr) stream->error = DremError::INVALID_OBJECT;
    return ref;
}

jthread inStream_readThreadRef(JNIEnv* env, PacketInputStream* stream) {
    return readTypedRef(env, stream, javaRuntime().threadClassRef, DremError::INVALID_THREAD);
}

jthreadGroup inStream_readThreadGroupRef(JNIEnv* env, PacketInputStream* stream) {
    return readTypedRef(env, stream, javaRuntime().threadGroupClassRef, DremError::INVALID_THREAD_GROUP);
}

jclass inStream_readClassRef(JNIEnv* env, PacketInputStream* stream) {
    return static_cast<jclass>(readTypedRef(env, stream, javaRuntime().classClassRef, DremError::INVALID_CLASS));
}

jobject inStream_readClassLoaderRef(JNIEnv* env, PacketInputStream* stream) {
    return readTypedRef(env, stream, javaRuntime().classLoaderClassRef, DremError::INVALID_CLASS_LOADER);
}

jstring inStream_readStringRef(JNIEnv* env, PacketInputStream* stream) {
    return static_cast<jstring>(readTypedRef(env, stream, javaRuntime().stringClassRef, DremError::INVALID_STRING));
}

jarray inStream_readArrayRef(JNIEnv* env, PacketInputStream* stream) {
    jobject object = inStream_readObjectRef(env, stream);
    if (object == nullptr) return nullptr;
    // The object's own class is tested, as array types share no array superclass that readTypedRef
    // could check against. The local reference to that class is dropped here because refs does not
    // track it.
    jclass clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, object);
    bool array = isArrayClass(clazz);
    JNI_FUNC_PTR(env, DeleteLocalRef)(env, clazz);
    if (!array) {
        if (stream->error == DremError::NONE) stream->error = DremError::INVALID_ARRAY;
        return nullptr;
    }
    return static_cast<jarray>(object);
}

jobject inStream_readModuleRef(JNIEnv* env, PacketInputStream* stream) {
    jobject object = inStream_readObjectRef(env, stream);
    if (stream->error == DremError::INVALID_OBJECT) stream->error = DremError::INVALID_MODULE;
    return object;
}

char* inStream_readString(PacketInputStream* stream) {
    jint length = inStream_readInt(stream);
    if (stream->error != DremError::NONE) return nullptr;
    // A negative length is refused before anything is allocated.
    if (length < 0) {
        stream->error = DremError::ILLEGAL_ARGUMENT;
        return nullptr;
    }
    // Checking against the bytes left stops a false length from driving the allocation, and keeps
    // length + 1 within a jint.
    if (length > stream->left) {
        stream->error = DremError::INTERNAL;
        return nullptr;
    }
    auto* text = static_cast<char*>(jvmtiAllocate(length + 1));
    if (text == nullptr && length + 1 > 0) {
        stream->error = DremError::OUT_OF_MEMORY;
        return nullptr;
    }
    inStream_readBytes(stream, length, reinterpret_cast<jbyte*>(text));
    text[length] = '\0';
    // The text arrives as standard UTF-8 and leaves in the modified form, where a NUL grows from
    // one byte to two and a four-byte character to six. An equal length therefore means the text
    // can stay as it is.
    int newLength = utf8sToUtf8mLength(reinterpret_cast<jbyte*>(text), length);
    if (newLength != length) {
        auto* modified = static_cast<char*>(jvmtiAllocate(newLength + 1));
        utf8sToUtf8m(reinterpret_cast<jbyte*>(text), length, reinterpret_cast<jbyte*>(modified), newLength);
        jvmtiDeallocate(text);
        text = modified;
    }
    return text;
}

jvalue inStream_readPrimitive(PacketInputStream* stream, const PrimitiveKind& kind) {
    unsigned char bytes[8] = {};
    inStream_readBytes(stream, kind.width, reinterpret_cast<jbyte*>(bytes));
    std::uint64_t bits = 0;
    for (int i = 0; i < kind.width; ++i) bits = (bits << 8) | bytes[i];
    return kind.fromBits(bits);
}

jvalue inStream_readValue(PacketInputStream* stream, jbyte* typeKey) {
    jvalue value{};
    jbyte tag = inStream_readByte(stream);
    if (typeKey != nullptr) *typeKey = tag;
    if (stream->error != DremError::NONE) return value;
    if (isObjectTag(tag)) {
        value.l = inStream_readObjectRef(getEnv(), stream);
    } else if (const PrimitiveKind* kind = primitiveKinds_find(tag)) {
        value = inStream_readPrimitive(stream, *kind);
    } else {
        stream->error = DremError::INVALID_TAG;
    }
    return value;
}
