/*
 * Decodes the data of one command packet field by field, keeping a cursor and the count of bytes
 * left. The fixed-width readers pass through readBigEndian to inStream_readBytes, which alone
 * advances the cursor. A failed read latches an error, after which further reads give zero or null
 * without moving, so a caller can read several fields and check once. Object ids become references
 * collected in a bag, which inStream_destroy releases together with the packet data. Reading is
 * therefore possible only between inStream_init and inStream_destroy.
 */
#include "inStream.h"

#include <cstring>

#include "commonRef.h"
#include "signature.h"
#include "utf_util.h"
#include "util.h"

namespace {

constexpr int kHeaderSize = 11;

template <typename T>
T readBigEndian(PacketInputStream* stream) {
    // Zeroed so that a failed read yields 0 and not stray stack contents.
    unsigned char bytes[sizeof(T)] = {};
    inStream_readBytes(stream, sizeof(T), reinterpret_cast<jbyte*>(bytes));
    uint64_t value = 0;
    // The first byte ends up highest: 00 00 01 02 gives 258. The result is then copied as bits
    // through an unsigned type of the same width, which serves floating-point types too and keeps
    // the sign: FF FE read as jshort is -2.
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
    // A null object passes without a check, so id 0 gives null and no error. An object of the
    // wrong kind stays in the bag and is released with the others.
    if (object != nullptr && !JNI_FUNC_PTR(env, IsInstanceOf)(env, object, kind)) {
        if (stream->error == DREM_ERROR_NONE) stream->error = error;
        return nullptr;
    }
    return object;
}

}  // namespace

// The packet struct is copied but its data is not: the stream takes over the buffer, and
// inStream_destroy frees it.
void inStream_init(PacketInputStream* stream, dremPacket packet) {
    stream->packet = packet;
    stream->error = DREM_ERROR_NONE;
    // The packet length counts the header, so a length of 19 leaves 8 bytes, room for one long. A
    // length below 11 is treated as no data, and the first read of a field then fails.
    stream->left = packet.type.cmd.len - kHeaderSize;
    if (stream->left < 0) stream->left = 0;
    stream->current = packet.type.cmd.data;
    stream->refs = bagCreateBag(sizeof(jobject), 50);
    // Latched at once, so that object reads fail before they reach the missing bag.
    if (stream->refs == nullptr) stream->error = DREM_ERROR_OUT_OF_MEMORY;
}

jint inStream_id(const PacketInputStream* stream) { return stream->packet.type.cmd.id; }

jbyte inStream_command(const PacketInputStream* stream) { return stream->packet.type.cmd.cmd; }

DremError inStream_error(const PacketInputStream* stream) { return stream->error; }

// Reading resumes wherever the cursor stands. A refused inStream_readBytes has not moved it, but
// an unknown object id has already used up its eight bytes.
void inStream_clearError(PacketInputStream* stream) { stream->error = DREM_ERROR_NONE; }

// The cursor still points into the freed buffer afterwards, so nothing may be read from the stream
// any more, and references obtained from it must not be used.
void inStream_destroy(PacketInputStream* stream) {
    jvmtiDeallocate(stream->packet.type.cmd.data);
    stream->packet.type.cmd.data = nullptr;
    if (stream->refs != nullptr) {
        JNIEnv* env = getEnv();
        bagEnumerateOver(
            stream->refs,
            [](void* item, void* arg) {
                commonRef_idToRef_delete(static_cast<JNIEnv*>(arg), *static_cast<jobject*>(item));
                return true;
            },
            env);
        bagDestroyBag(stream->refs);
        stream->refs = nullptr;
    }
}

DremError inStream_readBytes(PacketInputStream* stream, int size, jbyte* bytes) {
    if (stream->error != DREM_ERROR_NONE) return stream->error;
    // A read is done whole or not at all: with 3 bytes left, asking for 4 latches an error and
    // leaves the cursor in place.
    if (size < 0 || size > stream->left) {
        stream->error = DREM_ERROR_INTERNAL;
        return stream->error;
    }
    // A null target skips the bytes without copying them.
    if (bytes != nullptr) std::memcpy(bytes, stream->current, static_cast<size_t>(size));
    stream->current += size;
    stream->left -= size;
    return stream->error;
}

jbyte inStream_readByte(PacketInputStream* stream) { return readBigEndian<jbyte>(stream); }
jboolean inStream_readBoolean(PacketInputStream* stream) {
    // Any non-zero byte counts as true, so 2 becomes JNI_TRUE and not a jboolean of 2.
    return readBigEndian<jbyte>(stream) != 0 ? JNI_TRUE : JNI_FALSE;
}
jchar inStream_readChar(PacketInputStream* stream) { return readBigEndian<jchar>(stream); }
jshort inStream_readShort(PacketInputStream* stream) { return readBigEndian<jshort>(stream); }
jint inStream_readInt(PacketInputStream* stream) { return readBigEndian<jint>(stream); }
jlong inStream_readLong(PacketInputStream* stream) { return readBigEndian<jlong>(stream); }
jfloat inStream_readFloat(PacketInputStream* stream) { return readBigEndian<jfloat>(stream); }
jdouble inStream_readDouble(PacketInputStream* stream) { return readBigEndian<jdouble>(stream); }
// Takes eight bytes from the packet whatever the pointer size; where pointers are 32 bits wide,
// the cast keeps the low half.
jmethodID inStream_readMethodID(PacketInputStream* stream) {
    return reinterpret_cast<jmethodID>(static_cast<intptr_t>(inStream_readLong(stream)));
}
jfieldID inStream_readFieldID(PacketInputStream* stream) {
    return reinterpret_cast<jfieldID>(static_cast<intptr_t>(inStream_readLong(stream)));
}
jlong inStream_readFrameID(PacketInputStream* stream) { return inStream_readLong(stream); }
jlocation inStream_readLocation(PacketInputStream* stream) { return inStream_readLong(stream); }

// Null has two meanings: id 0 is a valid null reference and leaves the error untouched, while an
// unknown id latches one. Callers tell them apart by inStream_error.
jobject inStream_readObjectRef(JNIEnv* env, PacketInputStream* stream) {
    jlong id = inStream_readLong(stream);
    if (stream->error != DREM_ERROR_NONE || id == 0) return nullptr;
    jobject ref = commonRef_idToRef(env, id);
    if (ref == nullptr) {
        stream->error = DREM_ERROR_INVALID_OBJECT;
        return nullptr;
    }
    auto* slot = static_cast<jobject*>(bagAdd(stream->refs));
    if (slot == nullptr) {
        // Without a slot in the bag inStream_destroy would never see this reference, so it is
        // released here.
        commonRef_idToRef_delete(env, ref);
        stream->error = DREM_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    *slot = ref;
    return ref;
}

jthread inStream_readThreadRef(JNIEnv* env, PacketInputStream* stream) {
    return readTypedRef(env, stream, gdata->threadClassRef, DREM_ERROR_INVALID_THREAD);
}

jthreadGroup inStream_readThreadGroupRef(JNIEnv* env, PacketInputStream* stream) {
    return readTypedRef(env, stream, gdata->threadGroupClassRef, DREM_ERROR_INVALID_THREAD_GROUP);
}

jclass inStream_readClassRef(JNIEnv* env, PacketInputStream* stream) {
    return static_cast<jclass>(readTypedRef(env, stream, gdata->classClassRef, DREM_ERROR_INVALID_CLASS));
}

jobject inStream_readClassLoaderRef(JNIEnv* env, PacketInputStream* stream) {
    return readTypedRef(env, stream, gdata->classLoaderClassRef, DREM_ERROR_INVALID_CLASS_LOADER);
}

jstring inStream_readStringRef(JNIEnv* env, PacketInputStream* stream) {
    return static_cast<jstring>(readTypedRef(env, stream, gdata->stringClassRef, DREM_ERROR_INVALID_STRING));
}

// Array classes are tested by isArrayClass, as there is no single class object to compare against
// as in readTypedRef.
jarray inStream_readArrayRef(JNIEnv* env, PacketInputStream* stream) {
    jobject object = inStream_readObjectRef(env, stream);
    if (object == nullptr) return nullptr;
    jclass clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, object);
    bool array = isArrayClass(clazz);
    JNI_FUNC_PTR(env, DeleteLocalRef)(env, clazz);
    if (!array) {
        if (stream->error == DREM_ERROR_NONE) stream->error = DREM_ERROR_INVALID_ARRAY;
        return nullptr;
    }
    return static_cast<jarray>(object);
}

jobject inStream_readModuleRef(JNIEnv* env, PacketInputStream* stream) {
    jobject object = inStream_readObjectRef(env, stream);
    // Only the error for an unknown id is renamed; others, such as a short packet, are kept.
    if (stream->error == DREM_ERROR_INVALID_OBJECT) stream->error = DREM_ERROR_INVALID_MODULE;
    return object;
}

// Reads a four-byte length and that many bytes, and returns a terminated copy that the caller owns
// and must free with jvmtiDeallocate. An empty string gives an allocated "", while null means an
// error.
char* inStream_readString(PacketInputStream* stream) {
    jint length = inStream_readInt(stream);
    if (stream->error != DREM_ERROR_NONE) return nullptr;
    // A negative length is refused before anything is allocated.
    if (length < 0) {
        stream->error = DREM_ERROR_ILLEGAL_ARGUMENT;
        return nullptr;
    }
    // Checked before the allocation, so a false length cannot ask for more memory than the packet
    // has bytes.
    if (length > stream->left) {
        stream->error = DREM_ERROR_INTERNAL;
        return nullptr;
    }
    auto* text = static_cast<char*>(jvmtiAllocate(length + 1));
    if (text == nullptr && length + 1 > 0) {
        stream->error = DREM_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    inStream_readBytes(stream, length, reinterpret_cast<jbyte*>(text));
    text[length] = '\0';
    // Standard and modified UTF-8 differ in length for a zero byte (1 becomes 2) and for
    // characters beyond the basic plane (4 become 6). Two letters and one such character go from 6
    // bytes to 8 and are converted; equal lengths mean the text can be kept as it is.
    int newLength = utf8sToUtf8mLength(reinterpret_cast<jbyte*>(text), length);
    if (newLength != length) {
        auto* modified = static_cast<char*>(jvmtiAllocate(newLength + 1));
        utf8sToUtf8m(reinterpret_cast<jbyte*>(text), length, reinterpret_cast<jbyte*>(modified), newLength);
        jvmtiDeallocate(text);
        text = modified;
    }
    return text;
}

jvalue inStream_readValue(PacketInputStream* stream, jbyte* typeKey) {
    jvalue value{};
    jbyte tag = inStream_readByte(stream);
    // Stored before the error check, so after a failed read the caller sees tag 0.
    if (typeKey != nullptr) *typeKey = tag;
    if (stream->error != DREM_ERROR_NONE) return value;
    if (isObjectTag(tag)) {
        value.l = inStream_readObjectRef(getEnv(), stream);
        return value;
    }
    switch (tag) {
        case TAG_BYTE: value.b = inStream_readByte(stream); break;
        case TAG_CHAR: value.c = inStream_readChar(stream); break;
        case TAG_DOUBLE: value.d = inStream_readDouble(stream); break;
        case TAG_FLOAT: value.f = inStream_readFloat(stream); break;
        case TAG_INT: value.i = inStream_readInt(stream); break;
        case TAG_LONG: value.j = inStream_readLong(stream); break;
        case TAG_SHORT: value.s = inStream_readShort(stream); break;
        case TAG_BOOLEAN: value.z = inStream_readBoolean(stream); break;
        // The width of the value is unknown without a known tag, so the rest of the packet cannot
        // be decoded; the zeroed value is returned.
        default: stream->error = DREM_ERROR_INVALID_TAG; break;
    }
    return value;
}
