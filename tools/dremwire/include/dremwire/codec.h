// The wire types of the debug protocol, big-endian, with identifier widths
// taken from the target's IDSizes answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <dremProtocol.h>

namespace dremwire {

inline constexpr std::size_t headerSize = dremproto::headerSize;
inline constexpr std::uint8_t replyFlag = dremproto::replyFlag;

struct IdSizes {
    int fieldId = 8;
    int methodId = 8;
    int objectId = 8;
    int referenceTypeId = 8;
    int frameId = 8;
    bool operator==(const IdSizes&) const = default;
};

// Signature tags of values.
namespace tag = dremproto::tag;

bool isObjectTag(std::uint8_t t);
// Bytes of an untagged value with this tag; -1 for an unknown tag.
int untaggedSize(std::uint8_t t, const IdSizes& sizes);

struct Location {
    std::uint8_t typeTag = 0;
    std::uint64_t classId = 0;
    std::uint64_t methodId = 0;
    std::uint64_t index = 0;
    bool operator==(const Location&) const = default;
};

// A value of any tag; bits holds the primitive's bit pattern or the object id.
struct Value {
    std::uint8_t tag = tag::void_;
    std::uint64_t bits = 0;

    static Value ofByte(std::int8_t v);
    static Value ofBoolean(bool v);
    static Value ofChar(std::uint16_t v);
    static Value ofShort(std::int16_t v);
    static Value ofInt(std::int32_t v);
    static Value ofLong(std::int64_t v);
    static Value ofFloat(float v);
    static Value ofDouble(double v);
    static Value ofObject(std::uint8_t objectTag, std::uint64_t id);
    static Value none() { return {}; }

    std::int8_t asByte() const { return static_cast<std::int8_t>(bits); }
    bool asBoolean() const { return bits != 0; }
    std::uint16_t asChar() const { return static_cast<std::uint16_t>(bits); }
    std::int16_t asShort() const { return static_cast<std::int16_t>(bits); }
    std::int32_t asInt() const { return static_cast<std::int32_t>(bits); }
    std::int64_t asLong() const { return static_cast<std::int64_t>(bits); }
    float asFloat() const;
    double asDouble() const;
    std::uint64_t asObject() const { return bits; }
    bool operator==(const Value&) const = default;
};

class Writer {
public:
    explicit Writer(IdSizes sizes = {}) : sizes_(sizes) {}

    Writer& writeByte(std::uint8_t v);
    Writer& writeBoolean(bool v);
    Writer& writeChar(std::uint16_t v);
    Writer& writeShort(std::int16_t v);
    Writer& writeInt(std::int32_t v);
    Writer& writeLong(std::int64_t v);
    Writer& writeFloat(float v);
    Writer& writeDouble(double v);
    Writer& writeObjectId(std::uint64_t id);
    Writer& writeReferenceTypeId(std::uint64_t id);
    Writer& writeMethodId(std::uint64_t id);
    Writer& writeFieldId(std::uint64_t id);
    Writer& writeFrameId(std::uint64_t id);
    Writer& writeLocation(const Location& location);
    // UTF-8 bytes after a 4-byte length.
    Writer& writeString(std::string_view text);
    Writer& writeValue(const Value& value);  // tag, then the untagged value
    Writer& writeUntaggedValue(const Value& value);
    Writer& writeBytes(std::span<const std::uint8_t> bytes);

    const std::vector<std::uint8_t>& data() const { return data_; }
    std::vector<std::uint8_t> take() { return std::move(data_); }
    const IdSizes& sizes() const { return sizes_; }

private:
    Writer& writeSized(std::uint64_t v, int size);
    IdSizes sizes_;
    std::vector<std::uint8_t> data_;
};

// Reads with a latch: after the first failure every read yields zero and
// the first error text stays.
class Reader {
public:
    Reader(std::span<const std::uint8_t> data, IdSizes sizes = {}) : data_(data), sizes_(sizes) {}

    std::uint8_t readByte();
    bool readBoolean();
    std::uint16_t readChar();
    std::int16_t readShort();
    std::int32_t readInt();
    std::int64_t readLong();
    float readFloat();
    double readDouble();
    std::uint64_t readObjectId();
    std::uint64_t readReferenceTypeId();
    std::uint64_t readMethodId();
    std::uint64_t readFieldId();
    std::uint64_t readFrameId();
    Location readLocation();
    std::string readString();
    Value readValue();
    Value readUntaggedValue(std::uint8_t t);
    std::vector<std::uint8_t> readBytes(std::size_t n);

    // Latches a failure found by the caller (a count that cannot be right).
    void fail(std::string text) { setError(std::move(text)); }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }
    bool atEnd() const { return pos_ == data_.size(); }
    const IdSizes& sizes() const { return sizes_; }

private:
    bool take(std::size_t n, const std::uint8_t*& p);
    std::uint64_t readSized(int size);
    void setError(std::string text);
    std::span<const std::uint8_t> data_;
    IdSizes sizes_;
    std::size_t pos_ = 0;
    std::string error_;
};

// The five widths in the order of the IDSizes reply.
IdSizes readIdSizes(Reader& reader);

struct Packet {
    std::int32_t id = 0;
    std::uint8_t flags = 0;
    std::uint8_t commandSet = 0;  // command packets
    std::uint8_t command = 0;
    std::uint16_t errorCode = 0;  // replies
    std::vector<std::uint8_t> data;

    bool isReply() const { return (flags & replyFlag) != 0; }
};

std::vector<std::uint8_t> encodePacket(const Packet& packet);

enum class Decode { packet, needMore, badLength };
// Decodes one packet from the front of bytes; consumed tells how many bytes it used.
Decode decodePacket(std::span<const std::uint8_t> bytes, Packet& out, std::size_t& consumed);

}  // namespace dremwire
