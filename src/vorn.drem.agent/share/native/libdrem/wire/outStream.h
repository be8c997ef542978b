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

// What a streamed tail's producer does: puts the next bytes of the tail
// into `room` (at most `size` of them; `size` is 8 or more unless fewer
// bytes are left) and returns how many, 1 or more; 0 or less when it
// cannot.  The room goes on for 8 bytes past `size`, which the producer
// may use as scratch (a terminator, say).
using OutStreamFill = jint (*)(void* context, jbyte* room, jint size);
// Gives back what a streamed tail's context holds, the context included.
using OutStreamRelease = void (*)(void* context);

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
    // Identifiers written: a run of consecutive ones, as new objects get,
    // is kept as its first identifier negated and its length.
    SmallBag<jlong, 8> ids;
    jlong runStart = 0;  // the run not yet in the bag
    jlong runLength = 0;
    // The streamed tail, after everything written.
    jlong tailLength = 0;
    OutStreamFill tailFill = nullptr;
    void* tailContext = nullptr;
    OutStreamRelease tailRelease = nullptr;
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
// declaring: the class that declares the field.
void outStream_writeFieldID(PacketOutputStream* stream, jclass declaring, jfieldID value);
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

// The last `length` bytes of the packet, made only as the packet goes out,
// by `fill` into pieces of bounded size: a large value goes out without a
// block of its size, with its bytes copied once, straight into the pieces.
// Nothing may be written after it.  Only for a reply that can no longer
// fail: a producer that fails leaves the connection broken.  The stream
// owns the context from then on, and gives it to `release` when it is
// destroyed (at once, when the tail is refused).
void outStream_writeStreamed(PacketOutputStream* stream, jlong length, OutStreamFill fill, void* context,
                             OutStreamRelease release);

// 0 when the transport took the packet.
jint outStream_sendReply(PacketOutputStream* stream);
jint outStream_sendCommand(PacketOutputStream* stream);
