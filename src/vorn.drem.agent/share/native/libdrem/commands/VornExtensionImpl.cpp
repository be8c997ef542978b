#include "VornExtensionImpl.h"

#include <cstdint>
#include <string>
#include <vector>

#include "conditions.h"

bool VornExtension_version(PacketInputStream*, PacketOutputStream* out) {
    namespace cond = dremproto::condition;
    outStream_writeInt(out, dremproto::VornExtension::version);
    outStream_writeInt(out, cond::encodingVersion);
    outStream_writeInt(out, cond::maxBytes);
    outStream_writeInt(out, cond::maxNodes);
    outStream_writeInt(out, cond::maxDepth);
    return true;
}

bool VornExtension_defineCondition(PacketInputStream* in, PacketOutputStream* out) {
    jint length = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (length < 0 || length > in->left) {
        conditions_refuse(-1, "the condition's length " + std::to_string(length) + " is not that of the " +
                                  std::to_string(in->left) + " bytes that follow it");
        outStream_setError(out, DremError::ILLEGAL_ARGUMENT);
        return true;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (length > 0 && inStream_readBytes(in, length, reinterpret_cast<jbyte*>(bytes.data())) != DremError::NONE) {
        return true;
    }
    jint id = 0;
    DremError error = conditions_define(getEnv(), bytes, &id);
    if (error != DremError::NONE) {
        outStream_setError(out, error);
        return true;
    }
    outStream_writeInt(out, id);
    return true;
}

bool VornExtension_disposeCondition(PacketInputStream* in, PacketOutputStream*) {
    jint id = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;
    conditions_dispose(id);
    return true;
}

bool VornExtension_definitionError(PacketInputStream*, PacketOutputStream* out) {
    jint offset = -1;
    std::string text;
    conditions_lastError(&offset, &text);
    outStream_writeInt(out, offset);
    outStream_writeString(out, text.c_str());
    return true;
}
