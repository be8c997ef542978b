// Walking JVM type and method signatures.
#pragma once

#include <jni.h>

#include <dremProtocol.h>

constexpr char SIGNATURE_BEGIN_ARGS = '(';
constexpr char SIGNATURE_END_ARGS = ')';
constexpr char SIGNATURE_END_CLASS = ';';

// Signature tags; the object tags besides 'L' and '[' exist only on the wire.
constexpr jbyte TAG_ARRAY = dremproto::tag::array;
constexpr jbyte TAG_BYTE = dremproto::tag::byte;
constexpr jbyte TAG_CHAR = dremproto::tag::char_;
constexpr jbyte TAG_OBJECT = dremproto::tag::object;
constexpr jbyte TAG_FLOAT = dremproto::tag::float_;
constexpr jbyte TAG_DOUBLE = dremproto::tag::double_;
constexpr jbyte TAG_INT = dremproto::tag::int_;
constexpr jbyte TAG_LONG = dremproto::tag::long_;
constexpr jbyte TAG_SHORT = dremproto::tag::short_;
constexpr jbyte TAG_VOID = dremproto::tag::void_;
constexpr jbyte TAG_BOOLEAN = dremproto::tag::boolean;
constexpr jbyte TAG_STRING = dremproto::tag::string;
constexpr jbyte TAG_THREAD = dremproto::tag::thread;
constexpr jbyte TAG_THREAD_GROUP = dremproto::tag::threadGroup;
constexpr jbyte TAG_CLASS_LOADER = dremproto::tag::classLoader;
constexpr jbyte TAG_CLASS_OBJECT = dremproto::tag::classObject;

bool isArrayTag(jbyte tag);
bool isReferenceTag(jbyte tag);
// The tags whose values JVM TI reads and writes as an int.
bool isIntSized(jbyte tag);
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
