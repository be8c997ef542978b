#include "StringReferenceImpl.h"

#include <cstdint>
#include <cstring>

#include "util.h"
#include "util_java.h"

namespace {

// Room for a string's bytes in a reply: the packet's length is an int.
constexpr jlong kMaxStringBytes = INT32_MAX - 64;
// Strings of up to this many characters go into the reply itself; longer
// ones are streamed.
constexpr jsize kInReplyChars = 16 * 1024;
// Characters read from the string at a time.
constexpr jsize kCharsAtOnce = 8 * 1024;

// Latin-1 bytes read from a string's own array at a time.
constexpr jsize kLatinAtOnce = 64 * 1024;

bool isHighSurrogate(jchar c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(jchar c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A long string's text, encoded as it goes out: read a few thousand
// characters at a time, straight into the transport's pieces, in standard
// UTF-8 (or in modified UTF-8 with the mutf8 option).  The string is held
// by a global reference of its own: the reply may outlive the command's
// references.
struct StreamedText {
    jstring string;
    jsize length;  // characters
    jsize next;    // the first character not yet read
    bool modified;
    // Every character is one byte, or the text goes out as the virtual
    // machine has it: its own modified UTF-8 goes straight into the room.
    bool direct;
    bool ascii;
    jsize at;      // characters[at, end) are read and not yet encoded
    jsize end;
    jchar characters[kCharsAtOnce + 1];
};

// Reads the next characters, keeping those not yet encoded; false at the
// end of the string.
bool readMore(JNIEnv* env, StreamedText* t) {
    jsize kept = t->end - t->at;
    for (jsize i = 0; i < kept; ++i) t->characters[i] = t->characters[t->at + i];
    jsize room = kCharsAtOnce + 1 - kept;
    jsize count = t->length - t->next < room ? t->length - t->next : room;
    if (count > 0) JNI_FUNC_PTR(env, GetStringRegion)(env, t->string, t->next, count, t->characters + kept);
    t->next += count;
    t->at = 0;
    t->end = kept + count;
    return count > 0;
}

// The bytes of one character, or of a surrogate pair (pair set), in the
// stream's form.
int encodedSize(jchar c, bool pairFollows, bool modified, bool* pair) {
    *pair = false;
    if (c == 0) return modified ? 2 : 1;
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (!modified && isHighSurrogate(c) && pairFollows) {
        *pair = true;
        return 4;
    }
    return 3;
}

// Copies the run of characters of one byte each (1 to 0x7F) that `from`
// begins with, at most `most` of them; how many.  Blocks of 16 are tested
// and copied whole, which the compiler does many at a time.
jsize asciiRun(const jchar* from, jsize most, unsigned char* to) {
    constexpr jsize kBlock = 16;
    jsize run = 0;
    for (; run + kBlock <= most; run += kBlock) {
        jchar high = 0;
        bool nul = false;
        for (jsize k = 0; k < kBlock; ++k) {
            high |= from[run + k];
            nul |= from[run + k] == 0;
        }
        if (high >= 0x80 || nul) break;
        for (jsize k = 0; k < kBlock; ++k) to[run + k] = static_cast<unsigned char>(from[run + k]);
    }
    for (; run < most && from[run] != 0 && from[run] < 0x80; ++run) to[run] = static_cast<unsigned char>(from[run]);
    return run;
}

// A run of characters in modified UTF-8, as the virtual machine writes it:
// as many as surely fit (up to three bytes each, one when all are ASCII),
// then the terminator it adds, in the room's slack.
jint fillDirect(JNIEnv* env, StreamedText* t, jbyte* room, jint size) {
    jsize fit = t->ascii ? size : size / 3;
    if (fit == 0) fit = 1;
    jsize count = t->length - t->next < fit ? t->length - t->next : fit;
    if (count <= 0) return -1;
    auto* out = reinterpret_cast<char*>(room);
    JNI_FUNC_PTR(env, GetStringUTFRegion)(env, t->string, t->next, count, out);
    t->next += count;
    auto made = static_cast<jint>(t->ascii ? count : std::strlen(out));
    return made <= size ? made : -1;
}

jint fillText(void* context, jbyte* room, jint size) {
    auto* t = static_cast<StreamedText*>(context);
    JNIEnv* env = getEnv();
    if (t->direct) return fillDirect(env, t, room, size);
    auto* out = reinterpret_cast<unsigned char*>(room);
    jint made = 0;
    while (made < size) {
        // A high surrogate at the end of what is read waits for the
        // character after it.
        if (t->end - t->at < 2 && t->next < t->length) readMore(env, t);
        if (t->at == t->end) break;
        jsize run = asciiRun(t->characters + t->at, t->end - t->at < size - made ? t->end - t->at : size - made,
                             out + made);
        made += run;
        t->at += run;
        if (t->at == t->end || made == size) continue;
        jchar c = t->characters[t->at];
        if (isHighSurrogate(c) && t->at + 1 == t->end && t->next < t->length) continue;
        bool pair = false;
        bool pairFollows = t->at + 1 < t->end && isLowSurrogate(t->characters[t->at + 1]);
        int bytes = encodedSize(c, pairFollows, t->modified, &pair);
        if (made + bytes > size) break;
        unsigned char* p = out + made;
        if (pair) {
            uint32_t code = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) +
                            (static_cast<uint32_t>(t->characters[t->at + 1]) - 0xDC00);
            p[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
            p[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            p[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            p[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            t->at += 2;
        } else {
            if (bytes == 1) {
                p[0] = 0;
            } else if (bytes == 2) {
                p[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
                p[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            } else {
                p[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
                p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                p[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
            t->at += 1;
        }
        made += bytes;
    }
    return made;
}

// ---- Latin-1 strings ----
//
// The class library keeps a string whose characters all fit one byte as
// those bytes (its "value" array, with "coder" 0).  The virtual machine's
// own conversions of such a string to UTF-8 go a character at a time; its
// array is read at the speed of a copy.  So a long string of that form is
// measured and sent from its array, and any other string, or a class
// library without those fields, goes the way of the JNI string functions.

struct LatinFields {
    bool known = false;
    jfieldID value = nullptr;
    jfieldID coder = nullptr;
};

// Null when the string is not held as Latin-1 bytes, or this class library
// keeps no such fields.
jbyteArray latinBytes(JNIEnv* env, jstring string) {
    static LatinFields fields;
    if (!fields.known) {
        jclass stringClass = javaRuntime().stringClassRef;
        fields.value = JNI_FUNC_PTR(env, GetFieldID)(env, stringClass, "value", "[B");
        if (fields.value != nullptr) fields.coder = JNI_FUNC_PTR(env, GetFieldID)(env, stringClass, "coder", "B");
        if (fields.coder == nullptr) {
            JNI_FUNC_PTR(env, ExceptionClear)(env);
            fields.value = nullptr;
        }
        fields.known = true;
    }
    if (fields.value == nullptr || JNI_FUNC_PTR(env, GetByteField)(env, string, fields.coder) != 0) return nullptr;
    auto bytes = static_cast<jbyteArray>(JNI_FUNC_PTR(env, GetObjectField)(env, string, fields.value));
    if (bytes != nullptr && JNI_FUNC_PTR(env, GetArrayLength)(env, bytes) != JNI_FUNC_PTR(env, GetStringLength)(env, string)) {
        JNI_FUNC_PTR(env, DeleteLocalRef)(env, bytes);
        return nullptr;
    }
    return bytes;
}

struct StreamedLatin {
    jbyteArray bytes;
    jsize length;
    jsize next;
    bool modified;
    bool ascii;  // every byte 1 to 0x7F: the text is the bytes
    unsigned char scratch[kLatinAtOnce];
};

// Whether the block holds only bytes 1 to 0x7F, eight at a time: no high
// bit, and no byte that is 0 (a byte that is 0 keeps a high bit through
// the subtraction that its byte's own high bit cannot).
bool plainAscii(const unsigned char* block, jsize n) {
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    uint64_t seen = 0;
    jsize i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, block + i, 8);
        seen |= word | ((word - kOnes) & ~word);
    }
    bool plain = (seen & kHigh) == 0;
    for (; i < n; ++i) plain = plain && block[i] != 0 && block[i] < 0x80;
    return plain;
}

// How many bytes of the block are 0x80 or above, and how many are 0.
void countLatin(const unsigned char* block, jsize n, jlong* high, jlong* zero) {
    if (plainAscii(block, n)) return;
    for (jsize i = 0; i < n; ++i) {
        *high += block[i] >> 7;
        *zero += block[i] == 0 ? 1 : 0;
    }
}

// The text's length as it goes out, read once through; -1 when it does not
// fit a reply.
jlong latinLength(JNIEnv* env, StreamedLatin* t) {
    jlong high = 0;
    jlong zero = 0;
    for (jsize at = 0; at < t->length; at += kLatinAtOnce) {
        jsize n = t->length - at < kLatinAtOnce ? t->length - at : kLatinAtOnce;
        JNI_FUNC_PTR(env, GetByteArrayRegion)(env, t->bytes, at, n, reinterpret_cast<jbyte*>(t->scratch));
        countLatin(t->scratch, n, &high, &zero);
    }
    t->ascii = high == 0 && zero == 0;
    jlong bytes = t->length + high + (t->modified ? zero : 0);
    return bytes > kMaxStringBytes ? -1 : bytes;
}

jint fillLatin(void* context, jbyte* room, jint size) {
    auto* t = static_cast<StreamedLatin*>(context);
    JNIEnv* env = getEnv();
    if (t->ascii) {
        jsize n = t->length - t->next < size ? t->length - t->next : size;
        if (n <= 0) return -1;
        JNI_FUNC_PTR(env, GetByteArrayRegion)(env, t->bytes, t->next, n, room);
        t->next += n;
        return n;
    }
    // Two bytes at most a character: half the room's worth of them.
    jsize n = t->length - t->next;
    if (n > size / 2) n = size / 2;
    if (n > kLatinAtOnce) n = kLatinAtOnce;
    if (n <= 0) n = t->length - t->next > 0 ? 1 : 0;
    if (n == 0) return -1;
    JNI_FUNC_PTR(env, GetByteArrayRegion)(env, t->bytes, t->next, n, reinterpret_cast<jbyte*>(t->scratch));
    auto* out = reinterpret_cast<unsigned char*>(room);
    jint made = 0;
    for (jsize i = 0; i < n; ++i) {
        unsigned char c = t->scratch[i];
        if (c == 0 && t->modified) {
            out[made++] = 0xC0;
            out[made++] = 0x80;
        } else if (c < 0x80) {
            out[made++] = c;
        } else {
            out[made++] = static_cast<unsigned char>(0xC0 | (c >> 6));
            out[made++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    t->next += n;
    return made <= size ? made : -1;
}

void releaseLatin(void* context) {
    auto* t = static_cast<StreamedLatin*>(context);
    JNIEnv* env = getEnv();
    JNI_FUNC_PTR(env, DeleteGlobalRef)(env, t->bytes);
    jvmtiDeallocate(t);
}

// Streams a long Latin-1 string from its array, or sets the reply's error.
void writeStreamedLatin(JNIEnv* env, PacketOutputStream* out, jbyteArray bytes, jsize length) {
    auto* text = static_cast<StreamedLatin*>(jvmtiTryAllocate(sizeof(StreamedLatin)));
    jobject held = text == nullptr ? nullptr : JNI_FUNC_PTR(env, NewGlobalRef)(env, bytes);
    if (held == nullptr) {
        jvmtiDeallocate(text);
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return;
    }
    text->bytes = static_cast<jbyteArray>(held);
    text->length = length;
    text->next = 0;
    text->modified = debugInit_options().modifiedUtf8Output;
    jlong wire = latinLength(env, text);
    if (wire < 0) {
        releaseLatin(text);
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return;
    }
    outStream_writeInt(out, static_cast<jint>(wire));
    outStream_writeStreamed(out, wire, fillLatin, text, releaseLatin);
}

// ---- Other strings ----

void releaseText(void* context) {
    auto* t = static_cast<StreamedText*>(context);
    JNIEnv* env = getEnv();
    JNI_FUNC_PTR(env, DeleteGlobalRef)(env, t->string);
    jvmtiDeallocate(t);
}

// The length of the whole text as fillText encodes it, read once through.
jlong encodedLength(JNIEnv* env, StreamedText* t) {
    jlong bytes = 0;
    while (readMore(env, t) || t->at < t->end) {
        // The last character read waits for the next read when it may
        // begin a pair.
        jsize stop = t->next < t->length ? t->end - 1 : t->end;
        while (t->at < stop) {
            bool pair = false;
            bool pairFollows = t->at + 1 < t->end && isLowSurrogate(t->characters[t->at + 1]);
            bytes += encodedSize(t->characters[t->at], pairFollows, t->modified, &pair);
            t->at += pair ? 2 : 1;
        }
        if (t->next >= t->length && t->at >= t->end) break;
    }
    t->next = 0;
    t->at = 0;
    t->end = 0;
    return bytes;
}

// Streams the text of a long string, or sets the reply's error.
void writeStreamed(JNIEnv* env, PacketOutputStream* out, jstring string, jsize length, jlong modifiedLength) {
    auto* text = static_cast<StreamedText*>(jvmtiTryAllocate(sizeof(StreamedText)));
    jobject held = text == nullptr ? nullptr : JNI_FUNC_PTR(env, NewGlobalRef)(env, string);
    if (held == nullptr) {
        jvmtiDeallocate(text);
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return;
    }
    text->string = static_cast<jstring>(held);
    text->length = length;
    text->next = 0;
    text->modified = debugInit_options().modifiedUtf8Output;
    text->ascii = modifiedLength == length;
    text->direct = text->modified || text->ascii;
    text->at = 0;
    text->end = 0;
    // Modified UTF-8 is as long as the virtual machine counts it, and so is
    // standard UTF-8 when every character is one byte in both (and no NUL,
    // which modified UTF-8 writes in two); otherwise the text is measured.
    jlong bytes = text->modified || modifiedLength == length ? modifiedLength : encodedLength(env, text);
    outStream_writeInt(out, static_cast<jint>(bytes));
    outStream_writeStreamed(out, bytes, fillText, text, releaseText);
}

}  // namespace

bool StringReference_value(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jstring string = inStream_readStringRef(env, in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (string == nullptr) {
        outStream_setError(out, DremError::INVALID_STRING);
        return true;
    }
    jsize length = JNI_FUNC_PTR(env, GetStringLength)(env, string);
    if (length > kInReplyChars) {
        if (LocalRef<jbyteArray> bytes(env, latinBytes(env, string)); bytes) {
            writeStreamedLatin(env, out, bytes.get(), length);
            return true;
        }
    }
    // The standard form of a text is never longer than its modified form.
    jlong modifiedLength = JNI_FUNC_PTR(env, GetStringUTFLengthAsLong)(env, string);
    if (modifiedLength > kMaxStringBytes) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    if (length > kInReplyChars) {
        writeStreamed(env, out, string, length, modifiedLength);
        return true;
    }
    const char* utf = JNI_FUNC_PTR(env, GetStringUTFChars)(env, string, nullptr);
    if (utf == nullptr) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    outStream_writeString(out, utf);
    JNI_FUNC_PTR(env, ReleaseStringUTFChars)(env, string, utf);
    return true;
}
