#include "StringReferenceImpl.h"

#include <cstdint>
#include <cstring>

#include "util.h"

namespace {

// Room for a string's bytes in a reply: the packet's length is an int.
constexpr jlong kMaxStringBytes = INT32_MAX - 64;
// Strings of up to this many characters go into the reply itself; longer
// ones are streamed.
constexpr jsize kInReplyChars = 16 * 1024;
// Characters read from the string at a time.
constexpr jsize kCharsAtOnce = 8 * 1024;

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
    // The standard form of a text is never longer than its modified form.
    jlong modifiedLength = JNI_FUNC_PTR(env, GetStringUTFLengthAsLong)(env, string);
    if (modifiedLength > kMaxStringBytes) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    jsize length = JNI_FUNC_PTR(env, GetStringLength)(env, string);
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
