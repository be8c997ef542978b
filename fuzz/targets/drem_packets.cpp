// Command packet arguments, read the way command handlers read them.  The
// first byte of the input says how many of the next bytes are the reading
// program (one operation each); the rest is the packet's data.
// Properties: no read goes past the data; after the first error every
// read yields zero (strings: null) and the error stays; a string comes back
// NUL-terminated, in modified UTF-8 (no zero byte inside); the stream gives
// back every block once destroyed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_jvmti.h"
#include "fuzz_input.h"
#include "inStream.h"
#include "signature.h"

namespace {

bool isPrimitiveTag(jbyte tag) {
    switch (tag) {
        case TAG_BYTE:
        case TAG_CHAR:
        case TAG_DOUBLE:
        case TAG_FLOAT:
        case TAG_INT:
        case TAG_LONG:
        case TAG_SHORT:
        case TAG_BOOLEAN: return true;
        default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useFakeJvmti();
    if (size == 0) return 0;
    std::size_t programSize = std::min<std::size_t>(data[0], size - 1);
    const std::uint8_t* program = data + 1;
    const std::uint8_t* args = program + programSize;
    std::size_t argsSize = size - 1 - programSize;

    long before = fuzz::liveBlocks();
    {
        dremPacket packet{};
        packet.type.cmd.len = static_cast<jint>(11 + argsSize);
        packet.type.cmd.id = 1;
        packet.type.cmd.cmdSet = 1;
        packet.type.cmd.cmd = 1;
        if (argsSize > 0) {
            packet.type.cmd.data = static_cast<jbyte*>(jvmtiAllocate(static_cast<jint>(argsSize)));
            std::memcpy(packet.type.cmd.data, args, argsSize);
        }
        PacketInputStream in(packet);
        const jbyte* end = packet.type.cmd.data + argsSize;
        bool failed = false;
        for (std::size_t i = 0; i < programSize; ++i) {
            jint leftBefore = in.left;
            bool zero = true;
            switch (program[i] % 10) {
                case 0: zero = inStream_readByte(&in) == 0; break;
                case 1: zero = inStream_readBoolean(&in) == JNI_FALSE; break;
                case 2: zero = inStream_readChar(&in) == 0; break;
                case 3: zero = inStream_readShort(&in) == 0; break;
                case 4: zero = inStream_readInt(&in) == 0; break;
                case 5: zero = inStream_readLong(&in) == 0; break;
                case 6: zero = inStream_readFloat(&in) == 0.0f; break;
                case 7: zero = inStream_readDouble(&in) == 0.0; break;
                case 8: {
                    char* text = inStream_readString(&in);
                    zero = text == nullptr;
                    if (text != nullptr) {
                        std::size_t n = std::strlen(text);
                        // A zero byte becomes two bytes, nothing grows more.
                        fuzz::check(n <= 2 * static_cast<std::size_t>(leftBefore),
                                    "a string grows at most as modified UTF-8 does");
                        jvmtiDeallocate(text);
                    }
                    break;
                }
                case 9: {
                    // Object values need the virtual machine; only primitive tags are read.
                    if (in.left > 0 && !isPrimitiveTag(*in.current)) continue;
                    jbyte tag = 0;
                    jvalue v = inStream_readValue(&in, &tag);
                    zero = v.j == 0;
                    break;
                }
            }
            fuzz::check(in.left >= 0 && in.left <= leftBefore, "what is left only shrinks");
            fuzz::check(in.current + in.left == end || in.error != DremError::NONE, "the cursor stays in the data");
            if (failed) {
                fuzz::check(in.error != DremError::NONE, "an error stays");
                fuzz::check(zero, "a read after an error yields zero");
            }
            failed = in.error != DremError::NONE;
        }
    }
    fuzz::check(fuzz::liveBlocks() == before, "the stream gives back every block");
    return 0;
}
