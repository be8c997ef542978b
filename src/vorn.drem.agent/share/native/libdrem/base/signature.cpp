/*
 * Reads type and method signatures character by character, taking the first character of a type as
 * its tag. The cursor goes through the arguments up to the closing parenthesis, and the return tag
 * is looked up separately. Signatures have to be non-null and terminated; the conversion to a
 * class name overwrites its input.
 */
#include "signature.h"

#include <cstring>

#include "util.h"

bool isArrayTag(jbyte tag) { return tag == TAG_ARRAY; }

bool isReferenceTag(jbyte tag) { return dremproto::tag::isObject(static_cast<uint8_t>(tag)); }

bool isIntSized(jbyte tag) {
    return tag == TAG_BYTE || tag == TAG_CHAR || tag == TAG_SHORT || tag == TAG_BOOLEAN || tag == TAG_INT;
}

int primitiveTagWidth(jbyte tag) {
    int width = dremproto::tag::primitiveWidth(static_cast<uint8_t>(tag));
    return width < 0 ? 0 : width;
}

// The tags a field or argument signature can start with.
static bool isJvmBasicTypeTag(jbyte tag) {
    return tag == TAG_OBJECT || tag == TAG_ARRAY || (primitiveTagWidth(tag) != 0);
}

const char* componentTypeSignature(const char* signature) {
    jbyte typeKey = static_cast<jbyte>(signature[0]);
    DREM_ASSERT(isArrayTag(typeKey));
    // Takes off one dimension: "[[I" gives "[I". Text without a '[' comes back unchanged.
    const char* p = std::strchr(signature, '[');
    return p == nullptr ? signature : p + 1;
}

void convertSignatureToClassname(char* signature) {
    char* out = signature;
    // Reading stays ahead of writing, so the buffer can be rewritten in place: "Ljava/util/Map;"
    // becomes "java.util.Map".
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
    // For "([ILjava/lang/String;J)V" successive calls yield '[', 'L' and 'J', then false. The
    // element type of an array is skipped together with it.
    if (tagPtr == nullptr || *cursor_ == '\0' || *cursor_ == SIGNATURE_END_ARGS) return false;
    *tagPtr = static_cast<jbyte>(*cursor_);
    DREM_ASSERT_MSG(isJvmBasicTypeTag(*tagPtr), "Tag is not a JVM basic type");
    while (*cursor_ == TAG_ARRAY) ++cursor_;
    if (*cursor_ == TAG_OBJECT) {
        while (*cursor_ != '\0' && *cursor_ != SIGNATURE_END_CLASS) ++cursor_;
    }
    // Steps over the ';' or the primitive letter, but not past the end of a signature that is cut
    // short.
    if (*cursor_ != '\0') ++cursor_;
    return true;
}

jbyte methodSignatureReturnTag(const char* signature) {
    const char* p = std::strchr(signature, SIGNATURE_END_ARGS);
    return p == nullptr ? 0 : static_cast<jbyte>(p[1]);
}
