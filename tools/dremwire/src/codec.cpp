/*
 * Turns packets, tagged values, ids and strings into big-endian bytes and back. Writer appends to
 * a growing buffer, while Reader walks a span of bytes; both send their numbers through a single
 * routine, writeSized or readSized, and take the id widths from an IdSizes. Reader errors stick:
 * the first failed read records a message, and later reads yield zero or empty results, so a
 * caller can read a whole structure and test ok() once. encodePacket and decodePacket add the
 * packet header on top of this.
 */
#include "dremwire/codec.h"

#include <bit>
#include <cstring>

namespace dremwire {
namespace {

// Printable ASCII is shown in quotes and other tags as a number: 0x4c gives 'L', 0x07 gives 7.
std::string tagText(std::uint8_t t) {
    if (t >= 0x20 && t < 0x7f) return std::string("'") + static_cast<char>(t) + "'";
    return std::to_string(t);
}

}  // namespace

bool isObjectTag(std::uint8_t t) { return tag::isObject(t); }

// Callers take a negative width as an unknown tag and zero as a value without payload.
int untaggedSize(std::uint8_t t, const IdSizes& sizes) {
    if (tag::isObject(t)) return sizes.objectId;
    return tag::primitiveWidth(t);
}

// The signed factories cast through the unsigned type of the same width, so bits holds no sign
// extension: byte -1 is stored as 0xff, not as sixty-four one bits.
Value Value::ofByte(std::int8_t v) { return {tag::byte, static_cast<std::uint8_t>(v)}; }
Value Value::ofBoolean(bool v) { return {tag::boolean, v ? 1u : 0u}; }
Value Value::ofChar(std::uint16_t v) { return {tag::char_, v}; }
Value Value::ofShort(std::int16_t v) { return {tag::short_, static_cast<std::uint16_t>(v)}; }
Value Value::ofInt(std::int32_t v) { return {tag::int_, static_cast<std::uint32_t>(v)}; }
Value Value::ofLong(std::int64_t v) { return {tag::long_, static_cast<std::uint64_t>(v)}; }
Value Value::ofFloat(float v) { return {tag::float_, std::bit_cast<std::uint32_t>(v)}; }
Value Value::ofDouble(double v) { return {tag::double_, std::bit_cast<std::uint64_t>(v)}; }
Value Value::ofObject(std::uint8_t objectTag, std::uint64_t id) { return {objectTag, id}; }
float Value::asFloat() const { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }
double Value::asDouble() const { return std::bit_cast<double>(bits); }

// Emits the highest byte first: 0x1234 with size 2 shifts by 8 and pushes 0x12, then by 0 and
// pushes 0x34. Bytes of v above size are dropped. The size must not exceed 8, since a shift by 64
// is undefined.
Writer& Writer::writeSized(std::uint64_t v, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) data_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
}

Writer& Writer::writeByte(std::uint8_t v) { return writeSized(v, 1); }
Writer& Writer::writeBoolean(bool v) { return writeSized(v ? 1 : 0, 1); }
Writer& Writer::writeChar(std::uint16_t v) { return writeSized(v, 2); }
Writer& Writer::writeShort(std::int16_t v) { return writeSized(static_cast<std::uint16_t>(v), 2); }
Writer& Writer::writeInt(std::int32_t v) { return writeSized(static_cast<std::uint32_t>(v), 4); }
Writer& Writer::writeLong(std::int64_t v) { return writeSized(static_cast<std::uint64_t>(v), 8); }
Writer& Writer::writeFloat(float v) { return writeSized(std::bit_cast<std::uint32_t>(v), 4); }
Writer& Writer::writeDouble(double v) { return writeSized(std::bit_cast<std::uint64_t>(v), 8); }
Writer& Writer::writeObjectId(std::uint64_t id) { return writeSized(id, sizes_.objectId); }
Writer& Writer::writeReferenceTypeId(std::uint64_t id) { return writeSized(id, sizes_.referenceTypeId); }
Writer& Writer::writeMethodId(std::uint64_t id) { return writeSized(id, sizes_.methodId); }
Writer& Writer::writeFieldId(std::uint64_t id) { return writeSized(id, sizes_.fieldId); }
Writer& Writer::writeFrameId(std::uint64_t id) { return writeSized(id, sizes_.frameId); }

Writer& Writer::writeLocation(const Location& location) {
    writeByte(location.typeTag);
    writeReferenceTypeId(location.classId);
    writeMethodId(location.methodId);
    // The index is eight bytes wide whatever the id sizes are.
    return writeSized(location.index, 8);
}

Writer& Writer::writeString(std::string_view text) {
    // The prefix counts bytes, not characters, so a two-byte UTF-8 letter counts as 2.
    writeInt(static_cast<std::int32_t>(text.size()));
    data_.insert(data_.end(), text.begin(), text.end());
    return *this;
}

Writer& Writer::writeValue(const Value& value) {
    writeByte(value.tag);
    return writeUntaggedValue(value);
}

Writer& Writer::writeUntaggedValue(const Value& value) {
    int size = untaggedSize(value.tag, sizes_);
    if (size > 0) writeSized(value.bits, size);
    return *this;
}

Writer& Writer::writeBytes(std::span<const std::uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}

// Keeps the first message, because later failures only follow from it.
void Reader::setError(std::string text) {
    if (error_.empty()) error_ = std::move(text);
}

// Hands out a pointer to the next n bytes and steps past them. On failure neither pos_ nor p
// changes. Comparing n with remaining() avoids the overflow that pos_ + n could have with a huge
// n.
bool Reader::take(std::size_t n, const std::uint8_t*& p) {
    if (!ok()) return false;
    if (n > remaining()) {
        setError("need " + std::to_string(n) + " bytes at offset " + std::to_string(pos_) + ", " +
                 std::to_string(remaining()) + " left");
        return false;
    }
    p = data_.data() + pos_;
    pos_ += n;
    return true;
}

std::uint64_t Reader::readSized(int size) {
    const std::uint8_t* p = nullptr;
    // The id sizes may come from the peer through readIdSizes, which does not check them, so a bad
    // one is caught here at its first use. More than 8 bytes would not fit the result.
    if (size < 1 || size > 8) {
        setError("identifier size " + std::to_string(size) + " is not 1 to 8");
        return 0;
    }
    if (!take(static_cast<std::size_t>(size), p)) return 0;
    std::uint64_t v = 0;
    // The bytes 0x12 0x34 make v 0x12 and then 0x1200 | 0x34 = 0x1234.
    for (int i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

std::uint8_t Reader::readByte() { return static_cast<std::uint8_t>(readSized(1)); }
bool Reader::readBoolean() { return readSized(1) != 0; }
std::uint16_t Reader::readChar() { return static_cast<std::uint16_t>(readSized(2)); }
// Narrowing to the signed type brings the sign back: 0xffff becomes -1.
std::int16_t Reader::readShort() { return static_cast<std::int16_t>(readSized(2)); }
std::int32_t Reader::readInt() { return static_cast<std::int32_t>(readSized(4)); }
std::int64_t Reader::readLong() { return static_cast<std::int64_t>(readSized(8)); }
float Reader::readFloat() { return std::bit_cast<float>(static_cast<std::uint32_t>(readSized(4))); }
double Reader::readDouble() { return std::bit_cast<double>(readSized(8)); }
std::uint64_t Reader::readObjectId() { return readSized(sizes_.objectId); }
std::uint64_t Reader::readReferenceTypeId() { return readSized(sizes_.referenceTypeId); }
std::uint64_t Reader::readMethodId() { return readSized(sizes_.methodId); }
std::uint64_t Reader::readFieldId() { return readSized(sizes_.fieldId); }
std::uint64_t Reader::readFrameId() { return readSized(sizes_.frameId); }

Location Reader::readLocation() {
    Location l;
    l.typeTag = readByte();
    l.classId = readReferenceTypeId();
    l.methodId = readMethodId();
    l.index = readSized(8);
    // A location cut off half way is replaced by an empty one, so no partly read ids get out.
    return ok() ? l : Location{};
}

std::string Reader::readString() {
    // Kept for the error message, since readInt moves pos_ past the length field.
    std::size_t at = pos_;
    std::int32_t length = readInt();
    if (!ok()) return {};
    if (length < 0) {
        setError("negative string length " + std::to_string(length) + " at offset " + std::to_string(at));
        return {};
    }
    const std::uint8_t* p = nullptr;
    // The length is checked against the bytes left before the string is allocated, so a huge
    // length costs no memory.
    if (!take(static_cast<std::size_t>(length), p)) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
}

Value Reader::readValue() {
    std::uint8_t t = readByte();
    if (!ok()) return {};
    return readUntaggedValue(t);
}

Value Reader::readUntaggedValue(std::uint8_t t) {
    int size = untaggedSize(t, sizes_);
    if (size < 0) {
        setError("unknown value tag " + tagText(t) + " at offset " + std::to_string(pos_));
        return {};
    }
    // Size zero must not reach readSized, which would record it as an error.
    std::uint64_t bits = size > 0 ? readSized(size) : 0;
    if (!ok()) return {};
    return {t, bits};
}

std::vector<std::uint8_t> Reader::readBytes(std::size_t n) {
    const std::uint8_t* p = nullptr;
    if (!take(n, p)) return {};
    return std::vector<std::uint8_t>(p, p + n);
}

// The five sizes are read in wire order, so these lines must not be rearranged. If any read fails,
// the default sizes are returned instead of a mix.
IdSizes readIdSizes(Reader& reader) {
    IdSizes s;
    s.fieldId = reader.readInt();
    s.methodId = reader.readInt();
    s.objectId = reader.readInt();
    s.referenceTypeId = reader.readInt();
    s.frameId = reader.readInt();
    return reader.ok() ? s : IdSizes{};
}

std::vector<std::uint8_t> encodePacket(const Packet& packet) {
    Writer w;
    // The length field counts the header too: 3 bytes of data give 11 + 3 = 14.
    w.writeInt(static_cast<std::int32_t>(headerSize + packet.data.size()));
    w.writeInt(packet.id);
    w.writeByte(packet.flags);
    // A reply's error code takes the same two bytes that hold the command set and command
    // otherwise, so the header size is the same for both.
    if (packet.isReply()) {
        w.writeShort(static_cast<std::int16_t>(packet.errorCode));
    } else {
        w.writeByte(packet.commandSet);
        w.writeByte(packet.command);
    }
    w.writeBytes(packet.data);
    return w.take();
}

// Takes one packet off the front of bytes, which may hold less or more than that. Unless the
// result is Decode::packet, consumed is 0 and out is untouched, so the caller can retry with more
// bytes.
Decode decodePacket(std::span<const std::uint8_t> bytes, Packet& out, std::size_t& consumed) {
    consumed = 0;
    if (bytes.size() < 4) return Decode::needMore;
    Reader r(bytes);
    std::int32_t length = r.readInt();
    // This also catches negative lengths, such as -1 from four 0xff bytes, before the cast below
    // would turn them into huge sizes. It further ensures that the header reads stay inside the
    // packet.
    if (length < static_cast<std::int32_t>(headerSize)) return Decode::badLength;
    if (bytes.size() < static_cast<std::size_t>(length)) return Decode::needMore;
    Packet p;
    p.id = r.readInt();
    p.flags = r.readByte();
    if (p.isReply()) {
        p.errorCode = static_cast<std::uint16_t>(r.readShort());
    } else {
        p.commandSet = r.readByte();
        p.command = r.readByte();
    }
    // The data ends at length, not at the end of bytes, where the next packet may already have
    // begun.
    p.data.assign(bytes.begin() + headerSize, bytes.begin() + length);
    out = std::move(p);
    consumed = static_cast<std::size_t>(length);
    return Decode::packet;
}

}  // namespace dremwire
