#include "signature.h"

#include <cstring>

#include "util.h"

bool isArrayTag(jbyte tag) { return tag == TAG_ARRAY; }

bool isReferenceTag(jbyte tag) {
    constexpr jbyte kObjectTags[] = {TAG_OBJECT, TAG_ARRAY, TAG_STRING, TAG_THREAD,
                                     TAG_THREAD_GROUP, TAG_CLASS_LOADER, TAG_CLASS_OBJECT};
    for (jbyte t : kObjectTags) {
        if (t == tag) return true;
    }
    return false;
}

int primitiveTagWidth(jbyte tag) {
    struct Width {
        jbyte tag;
        int width;
    };
    constexpr Width kWidths[] = {
        {TAG_BYTE, 1}, {TAG_CHAR, 2}, {TAG_SHORT, 2}, {TAG_INT, 4},     {TAG_LONG, 8},
        {TAG_FLOAT, 4}, {TAG_DOUBLE, 8}, {TAG_BOOLEAN, 1}, {TAG_VOID, 0},
    };
    for (const Width& w : kWidths) {
        if (w.tag == tag) return w.width;
    }
    return 0;
}

// The tags a field or argument signature can start with.
static bool isJvmBasicTypeTag(jbyte tag) {
    return tag == TAG_OBJECT || tag == TAG_ARRAY || (primitiveTagWidth(tag) != 0);
}

const char* componentTypeSignature(const char* signature) {
    jbyte typeKey = static_cast<jbyte>(signature[0]);
    DREM_ASSERT(isArrayTag(typeKey));
    const char* p = std::strchr(signature, '[');
    return p == nullptr ? signature : p + 1;
}

void convertSignatureToClassname(char* signature) {
    char* out = signature;
    for (const char* in = signature + 1; *in != '\0' && *in != SIGNATURE_END_CLASS; ++in) {
        char c = *in;
        if (c == '/') {
            c = '.';
        } else if (c == '.') {
            c = '/';  // hidden classes carry a '.' before their suffix
        }
        *out++ = c;
    }
    *out = '\0';
}

MethodSignatureCursor::MethodSignatureCursor(const char* signature) : cursor_(signature) {
    DREM_ASSERT(signature[0] == SIGNATURE_BEGIN_ARGS);
    if (*cursor_ == SIGNATURE_BEGIN_ARGS) ++cursor_;
}

bool MethodSignatureCursor::next(jbyte* tagPtr) {
    DREM_ASSERT(tagPtr);
    if (tagPtr == nullptr || *cursor_ == '\0' || *cursor_ == SIGNATURE_END_ARGS) return false;
    *tagPtr = static_cast<jbyte>(*cursor_);
    DREM_ASSERT_MSG(isJvmBasicTypeTag(*tagPtr), "Tag is not a JVM basic type");
    while (*cursor_ == TAG_ARRAY) ++cursor_;
    if (*cursor_ == TAG_OBJECT) {
        while (*cursor_ != '\0' && *cursor_ != SIGNATURE_END_CLASS) ++cursor_;
    }
    if (*cursor_ != '\0') ++cursor_;
    return true;
}

jbyte methodSignatureReturnTag(const char* signature) {
    const char* p = std::strchr(signature, SIGNATURE_END_ARGS);
    return p == nullptr ? 0 : static_cast<jbyte>(p[1]);
}
