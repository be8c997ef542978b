#include "outStream.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "commonRef.h"
#include "memberIds.h"
#include "signature.h"
#include "transport.h"
#include "utf_util.h"
#include "util_info.h"

namespace {

constexpr int kHeaderSize = static_cast<int>(dremproto::headerSize);
std::atomic<jint> commandId{0};

// Takes the value's raw bits, so a float keeps its exact pattern, and emits them from the highest
// byte down: for a four-byte type the shifts are 24, 16, 8 and 0.
template <typename T>
void writeBigEndian(PacketOutputStream* stream, T value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    jbyte bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<jbyte>(bits >> (8 * (sizeof(T) - 1 - i)));
    outStream_writeBytes(stream, sizeof(T), bytes);
}

void releaseWholeBlock(PacketOutputStream* stream) {
    jvmtiDeallocate(stream->wholeBlock);
    stream->wholeBlock = nullptr;
}

void releaseTail(PacketOutputStream* stream) {
    if (stream->tailRelease != nullptr) stream->tailRelease(stream->tailContext);
    stream->tailLength = 0;
    stream->tailFill = nullptr;
    stream->tailContext = nullptr;
    stream->tailRelease = nullptr;
}

void initCommon(PacketOutputStream* stream) {
    releaseWholeBlock(stream);
    releaseTail(stream);
    stream->current = stream->initialSegment;
    stream->left = kInitialSegmentSize;
    stream->firstSegment = PacketData{0, stream->initialSegment, nullptr};
    stream->segment = &stream->firstSegment;
    stream->error = DremError::NONE;
    stream->sent = false;
    stream->ids.clear();
    stream->runStart = 0;
    stream->runLength = 0;
}

// The run of identifiers in progress into the bag; false when memory is
// short.
bool flushRun(PacketOutputStream* stream) {
    jlong start = stream->runStart;
    jlong length = std::exchange(stream->runLength, 0);
    if (length == 0) return true;
    if (length == 1) return stream->ids.add(start);
    return stream->ids.add(-start) && stream->ids.add(length);
}

bool noteId(PacketOutputStream* stream, jlong id) {
    if (stream->runLength > 0 && id == stream->runStart + stream->runLength) {
        stream->runLength++;
        return true;
    }
    if (!flushRun(stream)) return false;
    stream->runStart = id;
    stream->runLength = 1;
    return true;
}

template <typename Visit>
void forEachId(const PacketOutputStream* stream, Visit visit) {
    for (int i = 0; i < stream->ids.size(); ++i) {
        jlong entry = stream->ids.at(i);
        if (entry > 0) {
            visit(entry);
            continue;
        }
        jlong length = stream->ids.at(++i);
        for (jlong k = 0; k < length; ++k) visit(-entry + k);
    }
    for (jlong k = 0; k < stream->runLength; ++k) visit(stream->runStart + k);
}

jlong segmentsLength(const PacketOutputStream* stream) {
    jlong length = 0;
    for (const PacketData* s = &stream->firstSegment; s != nullptr; s = s->next) length += s->length;
    return length;
}

// The tail is made in pieces of at most this size, sent as they are made,
// each into room that goes on for kTailSlack bytes more.
constexpr jint kTailPiece = 256 * 1024;
constexpr jint kTailSlack = 8;

// The data of a reply as the transport asks for it: the segments as they
// are, then the tail made piece by piece into one buffer.
struct ReplyPieces {
    dremPacketPieces pieces;  // first: the transport hands this back
    const PacketData* segment;
    const PacketOutputStream* stream;
    jlong tailLeft;
    jbyte* buffer;
    jint bufferSize;
};

jint JNICALL nextReplyPiece(dremPacketPieces* pieces, const jbyte** piece) {
    auto* r = reinterpret_cast<ReplyPieces*>(pieces);
    while (r->segment != nullptr) {
        const PacketData* s = r->segment;
        r->segment = s->next;
        if (s->length > 0) {
            *piece = s->data;
            return s->length;
        }
    }
    if (r->tailLeft <= 0) return 0;
    auto room = static_cast<jint>(r->tailLeft < r->bufferSize ? r->tailLeft : r->bufferSize);
    jint made = r->stream->tailFill(r->stream->tailContext, r->buffer, room);
    if (made <= 0 || made > room) return -1;
    r->tailLeft -= made;
    *piece = r->buffer;
    return made;
}

// Fills a block of the whole data, for a transport that takes packets only
// whole; false when the tail's producer failed.
bool gather(const PacketOutputStream* stream, jbyte* block) {
    for (const PacketData* s = &stream->firstSegment; s != nullptr; s = s->next) {
        std::memcpy(block, s->data, static_cast<size_t>(s->length));
        block += s->length;
    }
    for (jlong left = stream->tailLength; left > 0;) {
        auto room = static_cast<jint>(left < INT32_MAX ? left : INT32_MAX);
        jint made = stream->tailFill(stream->tailContext, block, room);
        if (made <= 0 || made > room) return false;
        block += made;
        left -= made;
    }
    return true;
}

jint send(PacketOutputStream* stream, bool withData) {
    jlong length = withData ? segmentsLength(stream) + stream->tailLength : 0;
    stream->packet.type.cmd.len = static_cast<jint>(kHeaderSize + length);
    bool whole = length == 0 || (stream->firstSegment.next == nullptr && stream->tailLength == 0);
    jint rc = -1;
    if (whole) {
        stream->packet.type.cmd.data = length == 0 ? nullptr : stream->firstSegment.data;
        rc = transport_sendPacket(&stream->packet);
    } else if (transport_takesPieces()) {
        // Several segments go out one after the other, with no block to
        // join them in.
        JvmtiPtr<jbyte> buffer;
        jint bufferSize = 0;
        if (stream->tailLength > 0) {
            bufferSize = static_cast<jint>(stream->tailLength < kTailPiece ? stream->tailLength : kTailPiece);
            if (bufferSize < 8) bufferSize = 8;
            buffer.reset(static_cast<jbyte*>(jvmtiTryAllocate(bufferSize + kTailSlack)));
            if (buffer == nullptr) {
                stream->error = DremError::OUT_OF_MEMORY;
                return -1;
            }
        }
        ReplyPieces pieces{{nextReplyPiece}, &stream->firstSegment, stream, stream->tailLength, buffer.get(), bufferSize};
        rc = transport_sendPacketInPieces(&stream->packet, &pieces.pieces);
    } else {
        JvmtiPtr<jbyte> block(
            length > INT32_MAX - kTailSlack ? nullptr
                                            : static_cast<jbyte*>(jvmtiTryAllocate(static_cast<jint>(length) + kTailSlack)));
        if (block == nullptr) {
            stream->error = DremError::OUT_OF_MEMORY;
            return -1;
        }
        if (!gather(stream, block.get())) {
            stream->error = DremError::INTERNAL;
            return -1;
        }
        stream->packet.type.cmd.data = block.get();
        rc = transport_sendPacket(&stream->packet);
    }
    stream->packet.type.cmd.data = nullptr;
    return rc;
}

}  // namespace

void outStream_initReply(PacketOutputStream* stream, jint id) {
    initCommon(stream);
    stream->packet.type.reply.id = id;
    stream->packet.type.reply.flags = static_cast<jbyte>(DREMTRANSPORT_FLAGS_REPLY);
    stream->packet.type.reply.errorCode = 0;
    stream->packet.type.reply.data = nullptr;
}

void outStream_initCommand(PacketOutputStream* stream, jint id, jbyte flags, jbyte commandSet, jbyte command) {
    initCommon(stream);
    stream->packet.type.cmd.id = id;
    stream->packet.type.cmd.flags = flags;
    stream->packet.type.cmd.cmdSet = commandSet;
    stream->packet.type.cmd.cmd = command;
    stream->packet.type.cmd.data = nullptr;
}

// The atomic increment gives concurrent callers different numbers; the first one is 1.
jint outStream_nextCommandId() { return commandId.fetch_add(1) + 1; }

PacketOutputStream::~PacketOutputStream() { outStream_destroy(this); }

void outStream_destroy(PacketOutputStream* stream) {
    if (stream->ids.size() > 0 || stream->runLength > 0) {
        if (stream->error != DremError::NONE || !stream->sent) {
            JNIEnv* env = getEnv();
            forEachId(stream, [env](jlong id) { commonRef_release(env, id); });
        }
        stream->ids.clear();
        stream->runLength = 0;
    }
    releaseTail(stream);
    PacketData* s = stream->firstSegment.next;
    while (s != nullptr) {
        PacketData* next = s->next;
        jvmtiDeallocate(s->data);
        jvmtiDeallocate(s);
        s = next;
    }
    stream->firstSegment.next = nullptr;
    releaseWholeBlock(stream);
    stream->firstSegment.data = stream->initialSegment;
    stream->firstSegment.length = 0;
}

jint outStream_id(const PacketOutputStream* stream) { return stream->packet.type.cmd.id; }

DremError outStream_error(const PacketOutputStream* stream) { return stream->error; }

void outStream_setError(PacketOutputStream* stream, DremError error) {
    if (stream->error == DremError::NONE) {
        stream->error = error;
        LOG_MISC("outStream_setError error=%s(%d)", errorMessages_protocolErrorName(error), static_cast<int>(error));
    }
}

void outStream_setMappedError(PacketOutputStream* stream, ErrorCode error) {
    outStream_setError(stream, errorMessages_mapToProtocol(error));
}

void outStream_writeBytes(PacketOutputStream* stream, int size, const jbyte* bytes) {
    if (stream->tailFill != nullptr && size > 0) outStream_setError(stream, DremError::INTERNAL);
    while (size > 0 && stream->error == DremError::NONE) {
        if (stream->left == 0) {
            int newSize = 2 * stream->segment->length;
            if (newSize > kMaxSegmentSize) newSize = kMaxSegmentSize;
            auto* segment = static_cast<PacketData*>(jvmtiAllocate(sizeof(PacketData)));
            jbyte* data = segment == nullptr ? nullptr : static_cast<jbyte*>(jvmtiAllocate(newSize));
            if (data == nullptr) {
                jvmtiDeallocate(segment);
                stream->error = DremError::OUT_OF_MEMORY;
                return;
            }
            *segment = PacketData{0, data, nullptr};
            stream->segment->next = segment;
            stream->segment = segment;
            stream->current = data;
            stream->left = newSize;
        }
        int count = size < stream->left ? size : stream->left;
        std::memcpy(stream->current, bytes, static_cast<size_t>(count));
        stream->current += count;
        stream->left -= count;
        stream->segment->length += count;
        bytes += count;
        size -= count;
    }
}

jbyte* outStream_reserve(PacketOutputStream* stream, int size) {
    if (stream->tailFill != nullptr) outStream_setError(stream, DremError::INTERNAL);
    if (stream->error != DremError::NONE) return nullptr;
    if (size < 0) {
        stream->error = DremError::INTERNAL;
        return nullptr;
    }
    jbyte* room = nullptr;
    if (size <= stream->left) {
        room = stream->current;
    } else if (stream->segment == &stream->firstSegment && stream->wholeBlock == nullptr) {
        int used = stream->firstSegment.length;
        int pad = (8 - used % 8) % 8;
        jlong total = static_cast<jlong>(pad) + used + size;
        auto* block = total > INT32_MAX ? nullptr : static_cast<jbyte*>(jvmtiTryAllocate(static_cast<jint>(total)));
        if (block == nullptr) {
            stream->error = DremError::OUT_OF_MEMORY;
            return nullptr;
        }
        jbyte* data = block + pad;
        std::memcpy(data, stream->firstSegment.data, static_cast<size_t>(used));
        stream->wholeBlock = block;
        stream->firstSegment.data = data;
        room = data + used;
    } else {
        auto* segment = static_cast<PacketData*>(jvmtiTryAllocate(sizeof(PacketData)));
        jbyte* data = segment == nullptr ? nullptr : static_cast<jbyte*>(jvmtiTryAllocate(size));
        if (data == nullptr) {
            jvmtiDeallocate(segment);
            stream->error = DremError::OUT_OF_MEMORY;
            return nullptr;
        }
        *segment = PacketData{0, data, nullptr};
        stream->segment->next = segment;
        stream->segment = segment;
        room = data;
    }
    stream->current = room + size;
    stream->left = size <= stream->left ? stream->left - size : 0;
    stream->segment->length += size;
    return room;
}

void outStream_writeByte(PacketOutputStream* stream, jbyte value) { outStream_writeBytes(stream, 1, &value); }
void outStream_writeBoolean(PacketOutputStream* stream, jboolean value) { outStream_writeByte(stream, value ? 1 : 0); }
void outStream_writeChar(PacketOutputStream* stream, jchar value) { writeBigEndian(stream, value); }
void outStream_writeShort(PacketOutputStream* stream, jshort value) { writeBigEndian(stream, value); }
void outStream_writeInt(PacketOutputStream* stream, jint value) { writeBigEndian(stream, value); }
void outStream_writeLong(PacketOutputStream* stream, jlong value) { writeBigEndian(stream, value); }
void outStream_writeFloat(PacketOutputStream* stream, jfloat value) { writeBigEndian(stream, value); }
void outStream_writeDouble(PacketOutputStream* stream, jdouble value) { writeBigEndian(stream, value); }
void outStream_writeMethodID(PacketOutputStream* stream, jmethodID value) {
    memberIds_noteMethod(value);
    outStream_writeLong(stream, static_cast<jlong>(reinterpret_cast<intptr_t>(value)));
}
void outStream_writeFieldID(PacketOutputStream* stream, jclass declaring, jfieldID value) {
    memberIds_noteField(value, declaring);
    outStream_writeLong(stream, static_cast<jlong>(reinterpret_cast<intptr_t>(value)));
}
void outStream_writeFrameID(PacketOutputStream* stream, jlong value) { outStream_writeLong(stream, value); }
void outStream_writeLocation(PacketOutputStream* stream, jlocation value) { outStream_writeLong(stream, value); }

void outStream_writeObjectRef(JNIEnv* env, PacketOutputStream* stream, jobject object) {
    if (object == nullptr) {
        outStream_writeLong(stream, 0);
        return;
    }
    if (stream->error != DremError::NONE) return;
    jlong id = commonRef_refToID(env, object);
    if (id == 0) {
        stream->error = DremError::OUT_OF_MEMORY;
        return;
    }
    if (!noteId(stream, id)) {
        commonRef_release(env, id);
        stream->error = DremError::OUT_OF_MEMORY;
        return;
    }
    outStream_writeLong(stream, id);
}

void outStream_writeObjectTag(JNIEnv* env, PacketOutputStream* stream, jobject object) {
    outStream_writeByte(stream, specificTypeKey(env, object));
}

void outStream_writeTaggedObject(JNIEnv* env, PacketOutputStream* stream, jobject object) {
    outStream_writeObjectTag(env, stream, object);
    outStream_writeObjectRef(env, stream, object);
}

void outStream_writeByteArray(PacketOutputStream* stream, jint length, const jbyte* bytes) {
    outStream_writeInt(stream, length);
    outStream_writeBytes(stream, length, bytes);
}

// Null is written like an empty string, as length 0. strlen finds the true end because modified
// UTF-8 stores a NUL character as two non-zero bytes.
void outStream_writeString(PacketOutputStream* stream, const char* string) {
    if (string == nullptr) {
        outStream_writeInt(stream, 0);
        return;
    }
    int length = static_cast<int>(std::strlen(string));
    if (!debugInit_options().modifiedUtf8Output) {
        int newLength = utf8mToUtf8sLength(reinterpret_cast<const jbyte*>(string), length);
        // Standard UTF-8 is shorter where the two forms differ: a NUL takes one byte instead of
        // two, a supplementary character four instead of six. Equal lengths mean the text can go
        // out unchanged.
        if (newLength != length) {
            auto* standard = static_cast<jbyte*>(jvmtiAllocate(newLength + 1));
            utf8mToUtf8s(reinterpret_cast<const jbyte*>(string), length, standard, newLength);
            outStream_writeByteArray(stream, newLength, standard);
            jvmtiDeallocate(standard);
            return;
        }
    }
    outStream_writeByteArray(stream, length, reinterpret_cast<const jbyte*>(string));
}

void outStream_writePrimitive(PacketOutputStream* stream, const PrimitiveKind& kind, jvalue value) {
    std::uint64_t bits = kind.toBits(value);
    jbyte bytes[8];
    for (int i = 0; i < kind.width; ++i) bytes[i] = static_cast<jbyte>(bits >> (8 * (kind.width - 1 - i)));
    outStream_writeBytes(stream, kind.width, bytes);
}

void outStream_writeValue(JNIEnv* env, PacketOutputStream* stream, jbyte typeKey, jvalue value) {
    if (typeKey == TAG_OBJECT) typeKey = specificTypeKey(env, value.l);
    outStream_writeByte(stream, typeKey);
    if (isObjectTag(typeKey)) {
        outStream_writeObjectRef(env, stream, value.l);
    } else if (const PrimitiveKind* kind = primitiveKinds_find(typeKey)) {
        outStream_writePrimitive(stream, *kind, value);
    } else if (typeKey != TAG_VOID) {
        EXIT_ERROR(AGENT_ERROR_INVALID_OBJECT, "Invalid type key");
    }
}

void outStream_writeStreamed(PacketOutputStream* stream, jlong length, OutStreamFill fill, void* context,
                             OutStreamRelease release) {
    if (stream->error == DremError::NONE && length > 0 && stream->tailFill != nullptr) {
        outStream_setError(stream, DremError::INTERNAL);
    }
    if (stream->error == DremError::NONE && length > INT32_MAX - kHeaderSize - segmentsLength(stream)) {
        outStream_setError(stream, DremError::OUT_OF_MEMORY);
    }
    if (stream->error != DremError::NONE || length <= 0) {
        release(context);
        return;
    }
    stream->tailLength = length;
    stream->tailFill = fill;
    stream->tailContext = context;
    stream->tailRelease = release;
}

// A latched error still produces a reply, but one with only the header and the error code;
// whatever was written is left out.
jint outStream_sendReply(PacketOutputStream* stream) {
    bool failed = stream->error != DremError::NONE;
    stream->packet.type.reply.errorCode = static_cast<jshort>(dremproto::errorValue(stream->error));
    jint rc = send(stream, !failed);
    if (rc == 0) stream->sent = true;
    return rc;
}

jint outStream_sendCommand(PacketOutputStream* stream) {
    // Unlike a reply, a command with a latched error is not sent at all, and its identifiers are
    // released when the stream is destroyed.
    if (stream->error != DremError::NONE) return -1;
    jint rc = send(stream, true);
    if (rc == 0) stream->sent = true;
    return rc;
}
