// Reading a command packet's arguments, with an error latch.
#pragma once

#include <jni.h>

#include <dremTransport.h>

#include "error_messages.h"
#include "primitiveKinds.h"

// A command packet's arguments.  The stream owns the packet's data and a
// JNI local frame that the references its readers hand out are made in
// (or in a frame a handler pushed after it), and gives both back when it
// is destroyed.
struct PacketInputStream {
    PacketInputStream() = default;
    explicit PacketInputStream(const dremPacket& packet);
    ~PacketInputStream();
    PacketInputStream(const PacketInputStream&) = delete;
    PacketInputStream& operator=(const PacketInputStream&) = delete;

    jbyte* current = nullptr;
    jint left = 0;
    DremError error = DremError::NONE;
    dremPacket packet{};
    JNIEnv* frameEnv = nullptr;  // the thread whose frame the stream pushed
    jint refsRead = 0;
};

void inStream_init(PacketInputStream* stream, dremPacket packet);
// Idempotent; the destructor calls it.
jint inStream_id(const PacketInputStream* stream);
jbyte inStream_command(const PacketInputStream* stream);
[[nodiscard]] DremError inStream_error(const PacketInputStream* stream);
void inStream_clearError(PacketInputStream* stream);
void inStream_destroy(PacketInputStream* stream);

DremError inStream_readBytes(PacketInputStream* stream, int size, jbyte* bytes);
jbyte inStream_readByte(PacketInputStream* stream);
jboolean inStream_readBoolean(PacketInputStream* stream);
jchar inStream_readChar(PacketInputStream* stream);
jshort inStream_readShort(PacketInputStream* stream);
jint inStream_readInt(PacketInputStream* stream);
jlong inStream_readLong(PacketInputStream* stream);
jfloat inStream_readFloat(PacketInputStream* stream);
jdouble inStream_readDouble(PacketInputStream* stream);
// Only identifiers the agent handed out are taken (INVALID_METHODID and
// INVALID_FIELDID otherwise), and only methods that still exist: the
// virtual machine trusts these handles.
jmethodID inStream_readMethodID(PacketInputStream* stream);
jfieldID inStream_readFieldID(PacketInputStream* stream);
jlong inStream_readFrameID(PacketInputStream* stream);
jlocation inStream_readLocation(PacketInputStream* stream);

// Local references, valid until the stream is destroyed or, when read
// inside a frame a handler pushed, until that frame is popped.
jobject inStream_readObjectRef(JNIEnv* env, PacketInputStream* stream);
jthread inStream_readThreadRef(JNIEnv* env, PacketInputStream* stream);
jthreadGroup inStream_readThreadGroupRef(JNIEnv* env, PacketInputStream* stream);
jclass inStream_readClassRef(JNIEnv* env, PacketInputStream* stream);
jobject inStream_readClassLoaderRef(JNIEnv* env, PacketInputStream* stream);
jstring inStream_readStringRef(JNIEnv* env, PacketInputStream* stream);
jarray inStream_readArrayRef(JNIEnv* env, PacketInputStream* stream);
jobject inStream_readModuleRef(JNIEnv* env, PacketInputStream* stream);

// Modified UTF-8, owned by the caller; null after an error.
char* inStream_readString(PacketInputStream* stream);
// A value of the kind, untagged, in the kind's jvalue member.
jvalue inStream_readPrimitive(PacketInputStream* stream, const PrimitiveKind& kind);
// A tagged value; the tag is given back through typeKey.
jvalue inStream_readValue(PacketInputStream* stream, jbyte* typeKey);
