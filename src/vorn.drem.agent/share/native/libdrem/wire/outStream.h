// Building replies and command packets, with an error latch.
#pragma once

#include <jni.h>

#include <dremTransport.h>

#include "bag.h"
#include "error_messages.h"
#include "primitiveKinds.h"

constexpr int kInitialSegmentSize = 300;
constexpr int kMaxSegmentSize = 10000;

struct PacketData {
    int length;
    jbyte* data;
    PacketData* next;
};

// A reply or an agent-originated command being built.  Replies of up to
// 300 bytes need no allocation; the identifiers written are released again
// when the stream is destroyed without having been sent.
struct PacketOutputStream {
    PacketOutputStream() = default;
    ~PacketOutputStream();
    PacketOutputStream(const PacketOutputStream&) = delete;
    PacketOutputStream& operator=(const PacketOutputStream&) = delete;

    jbyte* current = nullptr;
    jint left = 0;
    PacketData* segment = nullptr;
    PacketData firstSegment{};
    DremError error = DremError::NONE;
    bool sent = false;
    dremPacket packet{};
    jbyte initialSegment[kInitialSegmentSize];
    jbyte* wholeBlock = nullptr;  // behind a first segment grown by outStream_reserve
    SmallBag<jlong, 8> ids;
};

void outStream_initReply(PacketOutputStream* stream, jint id);
void outStream_initCommand(PacketOutputStream* stream, jint id, jbyte flags, jbyte commandSet, jbyte command);
// Identifiers of agent-originated commands.
jint outStream_nextCommandId();
// Idempotent; the destructor calls it.
void outStream_destroy(PacketOutputStream* stream);

jint outStream_id(const PacketOutputStream* stream);
[[nodiscard]] DremError outStream_error(const PacketOutputStream* stream);
void outStream_setError(PacketOutputStream* stream, DremError error);
// The agent's error, in the protocol's terms.
void outStream_setMappedError(PacketOutputStream* stream, ErrorCode error);

void outStream_writeBytes(PacketOutputStream* stream, int size, const jbyte* bytes);
// Room for `size` bytes to be filled in place, such as a reply's values
// put into wire order where they lie; null, with the error set, when there
// is none.  A stream that holds only its first segment gets that segment
// grown into one block, with the room 8-byte aligned, so that the reply is
// sent without a copy to join segments.
jbyte* outStream_reserve(PacketOutputStream* stream, int size);
void outStream_writeByte(PacketOutputStream* stream, jbyte value);
void outStream_writeBoolean(PacketOutputStream* stream, jboolean value);
void outStream_writeChar(PacketOutputStream* stream, jchar value);
void outStream_writeShort(PacketOutputStream* stream, jshort value);
void outStream_writeInt(PacketOutputStream* stream, jint value);
void outStream_writeLong(PacketOutputStream* stream, jlong value);
void outStream_writeFloat(PacketOutputStream* stream, jfloat value);
void outStream_writeDouble(PacketOutputStream* stream, jdouble value);
// Each identifier written is noted as one the agent handed out.
void outStream_writeMethodID(PacketOutputStream* stream, jmethodID value);
void outStream_writeFieldID(PacketOutputStream* stream, jfieldID value);
void outStream_writeFrameID(PacketOutputStream* stream, jlong value);
void outStream_writeLocation(PacketOutputStream* stream, jlocation value);
void outStream_writeObjectRef(JNIEnv* env, PacketOutputStream* stream, jobject object);
void outStream_writeObjectTag(JNIEnv* env, PacketOutputStream* stream, jobject object);
// The object's tag, then the object.
void outStream_writeTaggedObject(JNIEnv* env, PacketOutputStream* stream, jobject object);
void outStream_writeByteArray(PacketOutputStream* stream, jint length, const jbyte* bytes);
// Modified UTF-8 in; standard UTF-8 on the wire unless mutf8 is set.
void outStream_writeString(PacketOutputStream* stream, const char* string);
// A value of the kind, untagged, from the kind's jvalue member.
void outStream_writePrimitive(PacketOutputStream* stream, const PrimitiveKind& kind, jvalue value);
// The tag, then the value; TAG_OBJECT is written as the object's own tag.
void outStream_writeValue(JNIEnv* env, PacketOutputStream* stream, jbyte typeKey, jvalue value);

// 0 when the transport took the packet.
jint outStream_sendReply(PacketOutputStream* stream);
jint outStream_sendCommand(PacketOutputStream* stream);
