#include "ArrayReferenceImpl.h"

#include <cstdint>
#include <cstring>

#include "commonRef.h"
#include "primitiveKinds.h"
#include "signature.h"
#include "util_info.h"

namespace {

// Room for the values in a reply: the packet's length is an int.
constexpr jlong kMaxValueBytes = INT32_MAX - 64;

// The array argument; a null array would reach JNI as a null reference.
jarray readArray(JNIEnv* env, PacketInputStream* in, PacketOutputStream* out) {
    // Null comes back in two cases: a failed read, whose error stays in the input stream, and a
    // null reference, answered with INVALID_ARRAY. Callers therefore need just the null test
    // before they stop.
    jarray array = inStream_readArrayRef(env, in);
    if (inStream_error(in) != DremError::NONE) return nullptr;
    if (array == nullptr) outStream_setError(out, DremError::INVALID_ARRAY);
    return array;
}

// Where a region lies in an array of `length` elements; false when the
// answer is set.
bool regionInBounds(jint length, jint first, jlong count, PacketOutputStream* out) {
    // For an empty array length - 1 is -1, so even first 0 with count 0 gets INVALID_INDEX. In an
    // array of 10, first 9 with count 0 passes.
    if (first < 0 || first > length - 1) {
        outStream_setError(out, DremError::INVALID_INDEX);
        return false;
    }
    // The sum is done in 64 bits because count is a jlong, so first 5 with count INT32_MAX cannot
    // wrap to a negative number and slip through. With length 10, first 8 and count 3 give 11 and
    // are refused.
    if (count < 0 || first + count > length) {
        outStream_setError(out, DremError::INVALID_LENGTH);
        return false;
    }
    return true;
}

// The signature of the array's class; null when the answer is set.
JvmtiString arraySignature(JNIEnv* env, jarray array, PacketOutputStream* out) {
    LocalRef<jclass> clazz(env, JNI_FUNC_PTR(env, GetObjectClass)(env, array));
    char* signature = nullptr;
    ErrorCode error = classSignature(clazz.get(), &signature, nullptr);
    // Takes ownership before the error is looked at, so whatever the call stored is freed on both
    // paths.
    JvmtiString owned(signature);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        owned.reset();
    }
    return owned;
}

// For an int[] the signature is "[I" and the tag is 'I'; a String[] gives 'L', the tag of the
// object path.
jbyte componentTag(const char* signature) { return static_cast<jbyte>(componentTypeSignature(signature)[0]); }

// Wire order in place, for elements of T.
template <typename T, T (*swap)(T)>
void swapEach(unsigned char* bytes, jlong count) {
    for (jlong i = 0; i < count; ++i, bytes += sizeof(T)) {
        T v;
        std::memcpy(&v, bytes, sizeof(T));
        v = swap(v);
        std::memcpy(bytes, &v, sizeof(T));
    }
}

uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

// Wire order in place, for elements of 1, 2, 4 or 8 bytes.
void toBigEndian(unsigned char* bytes, jlong count, int width) {
    switch (width) {
        case 2: swapEach<uint16_t, swap16>(bytes, count); break;
        case 4: swapEach<uint32_t, swap32>(bytes, count); break;
        case 8: swapEach<uint64_t, swap64>(bytes, count); break;
        default: break;
    }
}

// Stops at the first stream error or Java exception. The exception stays pending for
// ArrayReference_getValues to clear. Each element's local reference is deleted before the next is
// fetched, so a long array does not fill the small local frame.
void writeObjectElements(JNIEnv* env, PacketOutputStream* out, jobjectArray array, jint first, jint count) {
    for (jint i = 0; i < count && outStream_error(out) == DremError::NONE; ++i) {
        LocalRef<jobject> element(env, JNI_FUNC_PTR(env, GetObjectArrayElement)(env, array, first + i));
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) break;
        outStream_writeTaggedObject(env, out, element.get());
    }
}

// Values read from the array into wire order where they lie.
void toWire(const PrimitiveKind& kind, unsigned char* values, jint count) {
    if (kind.tag == TAG_BOOLEAN) {
        for (jint i = 0; i < count; ++i) values[i] = values[i] != 0 ? 1 : 0;
    }
    toBigEndian(values, count, kind.width);
}

// Up to this many bytes of values go into the reply itself; more are
// streamed.
constexpr jlong kInReplyBytes = 64 * 1024;

// A region streamed as the reply goes out, read piece by piece straight
// into the transport's pieces.  The array is held by a global reference of
// its own: the reply may outlive the command's references.
struct StreamedRegion {
    jarray array;
    const PrimitiveKind* kind;
    jint next;
    jint left;
};

jint fillRegion(void* context, jbyte* room, jint size) {
    auto* r = static_cast<StreamedRegion*>(context);
    jint count = size / r->kind->width < r->left ? size / r->kind->width : r->left;
    if (count <= 0) return -1;
    JNIEnv* env = getEnv();
    r->kind->getArrayRegion(env, r->array, r->next, count, room);
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        return -1;
    }
    toWire(*r->kind, reinterpret_cast<unsigned char*>(room), count);
    r->next += count;
    r->left -= count;
    return count * r->kind->width;
}

void releaseRegion(void* context) {
    auto* r = static_cast<StreamedRegion*>(context);
    JNIEnv* env = getEnv();
    JNI_FUNC_PTR(env, DeleteGlobalRef)(env, r->array);
    jvmtiDeallocate(r);
}

// The values go into the reply in wire order, copied once: a few straight
// into the reply where they are put into wire order, many read into the
// transport's pieces as the reply goes out, with no block of their size.
void writePrimitiveElements(JNIEnv* env, PacketOutputStream* out, jarray array, const PrimitiveKind& kind, jint first,
                            jint count) {
    if (count == 0) return;
    int width = kind.width;
    jlong size = static_cast<jlong>(count) * width;
    if (size > kMaxValueBytes) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return;
    }
    if (size > kInReplyBytes) {
        auto* region = static_cast<StreamedRegion*>(jvmtiTryAllocate(sizeof(StreamedRegion)));
        jobject held = region == nullptr ? nullptr : JNI_FUNC_PTR(env, NewGlobalRef)(env, array);
        if (held == nullptr) {
            jvmtiDeallocate(region);
            outStream_setError(out, DremError::OUT_OF_MEMORY);
            return;
        }
        *region = StreamedRegion{static_cast<jarray>(held), &kind, first, count};
        outStream_writeStreamed(out, size, fillRegion, region, releaseRegion);
        return;
    }
    auto* values = reinterpret_cast<unsigned char*>(outStream_reserve(out, static_cast<int>(size)));
    if (values == nullptr) return;
    kind.getArrayRegion(env, array, first, count, values);
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) return;
    toWire(kind, values, count);
}

// The values that the packet holds in full, in one region; a packet that
// ends early then fails its next read, as reading one by one would.
void storePrimitiveElements(JNIEnv* env, PacketInputStream* in, jarray array, const PrimitiveKind& kind, jint first,
                            jint count) {
    int width = kind.width;
    jint complete = in->left / width < count ? in->left / width : count;
    if (complete > 0) {
        JvmtiPtr<unsigned char> buffer(static_cast<unsigned char*>(jvmtiTryAllocate(complete * width)));
        if (buffer == nullptr) {
            in->error = DremError::OUT_OF_MEMORY;
            return;
        }
        inStream_readBytes(in, complete * width, reinterpret_cast<jbyte*>(buffer.get()));
        toBigEndian(buffer.get(), complete, width);
        if (kind.tag == TAG_BOOLEAN) {
            for (jint i = 0; i < complete; ++i) buffer.get()[i] = buffer.get()[i] != 0 ? 1 : 0;
        }
        kind.setArrayRegion(env, array, first, complete, buffer.get());
    }
    if (complete < count) inStream_readBytes(in, width, nullptr);
}

// Identifiers looked up at a time.
constexpr jint kLookupBatch = 64;

// The identifiers are read and looked up a batch at a time, which lets the
// table fetch their slots side by side; each element's reference goes once
// it is stored.  As when reading one by one, the elements before an
// identifier that is not there, or before the packet's end, are stored.
void storeObjectElements(JNIEnv* env, PacketInputStream* in, jobjectArray array, jint first, jint count) {
    jlong ids[kLookupBatch];
    jobject refs[kLookupBatch];
    if (JNI_FUNC_PTR(env, EnsureLocalCapacity)(env, kLookupBatch) != 0) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        in->error = DremError::OUT_OF_MEMORY;
        return;
    }
    for (jint done = 0; done < count;) {
        jint read = 0;
        while (read < kLookupBatch && done + read < count) {
            jlong id = inStream_readLong(in);
            if (inStream_error(in) != DremError::NONE) break;
            ids[read++] = id;
        }
        commonRef_idsToRefs(env, ids, read, refs);
        bool stop = false;
        for (jint k = 0; k < read; ++k) {
            LocalRef<jobject> element(env, refs[k]);
            if (stop) continue;
            if (element.get() == nullptr && ids[k] != 0) {
                in->error = DremError::INVALID_OBJECT;
                stop = true;
                continue;
            }
            JNI_FUNC_PTR(env, SetObjectArrayElement)(env, array, first + done + k, element.get());
            stop = JNI_FUNC_PTR(env, ExceptionCheck)(env);
        }
        done += read;
        if (stop || (read < kLookupBatch && done < count)) return;
    }
}

}  // namespace

// Returns true on every path, as the other two commands do; the outcome is carried by the streams,
// not by the return value.
bool ArrayReference_length(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jarray array = readArray(env, in, out);
    if (array == nullptr) return true;
    outStream_writeInt(out, JNI_FUNC_PTR(env, GetArrayLength)(env, array));
    return true;
}

bool ArrayReference_getValues(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jarray array = readArray(env, in, out);
    jint first = inStream_readInt(in);
    jint length = inStream_readInt(in);
    if (array == nullptr || inStream_error(in) != DremError::NONE) return true;
    jint arrayLength = JNI_FUNC_PTR(env, GetArrayLength)(env, array);
    jlong count = length == -1 ? static_cast<jlong>(arrayLength) - first : length;
    if (!regionInBounds(arrayLength, first, count, out)) return true;
    {
        LocalFrame frame(env, 2);
        JvmtiString signature = arraySignature(env, array, out);
        if (signature == nullptr) return true;
        jbyte tag = componentTag(signature.get());
        if (tag == TAG_OBJECT || tag == TAG_ARRAY) {
            outStream_writeByte(out, tag);
            outStream_writeInt(out, static_cast<jint>(count));
            writeObjectElements(env, out, static_cast<jobjectArray>(array), first, static_cast<jint>(count));
        } else if (const PrimitiveKind* kind = primitiveKinds_find(tag)) {
            outStream_writeByte(out, tag);
            outStream_writeInt(out, static_cast<jint>(count));
            writePrimitiveElements(env, out, array, *kind, first, static_cast<jint>(count));
        } else {
            outStream_setError(out, DremError::INVALID_TAG);
        }
    }
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        outStream_setError(out, DremError::INTERNAL);
    }
    return true;
}

bool ArrayReference_setValues(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jarray array = readArray(env, in, out);
    jint first = inStream_readInt(in);
    jint count = inStream_readInt(in);
    if (array == nullptr || inStream_error(in) != DremError::NONE) return true;
    jint arrayLength = JNI_FUNC_PTR(env, GetArrayLength)(env, array);
    if (!regionInBounds(arrayLength, first, count, out)) return true;
    {
        LocalFrame frame(env, 2);
        JvmtiString signature = arraySignature(env, array, out);
        if (signature == nullptr) return true;
        jbyte tag = componentTag(signature.get());
        if (tag == TAG_OBJECT || tag == TAG_ARRAY) {
            storeObjectElements(env, in, static_cast<jobjectArray>(array), first, count);
        } else if (const PrimitiveKind* kind = primitiveKinds_find(tag)) {
            storePrimitiveElements(env, in, array, *kind, first, count);
        } else {
            ERROR_MESSAGE("Invalid array component signature: %s", componentTypeSignature(signature.get()));
            EXIT_ERROR(AGENT_ERROR_INVALID_OBJECT, nullptr);
        }
    }
    // An element of the wrong type, refused by the store.
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        outStream_setError(out, DremError::TYPE_MISMATCH);
    }
    return true;
}
