// Walking JVM type and method signatures.
#pragma once

#include <jni.h>

constexpr char SIGNATURE_BEGIN_ARGS = '(';
constexpr char SIGNATURE_END_ARGS = ')';
constexpr char SIGNATURE_END_CLASS = ';';

// Signature tags; the object tags besides 'L' and '[' exist only on the wire.
constexpr jbyte TAG_ARRAY = '[';
constexpr jbyte TAG_BYTE = 'B';
constexpr jbyte TAG_CHAR = 'C';
constexpr jbyte TAG_OBJECT = 'L';
constexpr jbyte TAG_FLOAT = 'F';
constexpr jbyte TAG_DOUBLE = 'D';
constexpr jbyte TAG_INT = 'I';
constexpr jbyte TAG_LONG = 'J';
constexpr jbyte TAG_SHORT = 'S';
constexpr jbyte TAG_VOID = 'V';
constexpr jbyte TAG_BOOLEAN = 'Z';
constexpr jbyte TAG_STRING = 's';
constexpr jbyte TAG_THREAD = 't';
constexpr jbyte TAG_THREAD_GROUP = 'g';
constexpr jbyte TAG_CLASS_LOADER = 'l';
constexpr jbyte TAG_CLASS_OBJECT = 'c';

bool isArrayTag(jbyte tag);
bool isReferenceTag(jbyte tag);
// Bytes of a value of a primitive tag on the wire; 0 for V and object tags.
int primitiveTagWidth(jbyte tag);

// The text after the first '[' of an array signature.
const char* componentTypeSignature(const char* signature);
// In place: drops the leading character, stops at ';', and exchanges '/' and '.'.
void convertSignatureToClassname(char* signature);

// Walks the arguments of a method signature, starting after '('.
class MethodSignatureCursor {
public:
    explicit MethodSignatureCursor(const char* signature);
    // Yields the next argument's tag; false at ')' or the end.
    bool next(jbyte* tagPtr);

private:
    const char* cursor_;
};

// The character after ')'; 0 when the signature has none.
jbyte methodSignatureReturnTag(const char* signature);
