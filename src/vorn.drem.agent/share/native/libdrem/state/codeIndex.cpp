#include "codeIndex.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// The length of each opcode's instruction; 0 for the ones of variable
// length (the switches and wide, measured apart) and for bytes that are no
// opcode, where the walk stops.
constexpr std::uint8_t kLengths[256] = {
    // 0x00 nop .. 0x0f dconst_1
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0x10 bipush, sipush, ldc, ldc_w, ldc2_w, iload .. aload, iload_0 ..
    2, 3, 2, 3, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1,
    // 0x20 .. 0x2f loads and array loads
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0x30 .. 0x35 array loads, 0x36 .. 0x3a istore .. astore, istore_0 ..
    1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1,
    // 0x40 .. 0x4f stores
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0x50 .. 0x5f array stores, stack
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0x60 .. 0x7f arithmetic
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0x80 .. 0x83 logic, 0x84 iinc, 0x85 .. 0x8f conversions
    1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0x90 .. 0x98 conversions and compares, 0x99 .. 0x9f ifeq ..
    1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3,
    // 0xa0 .. 0xa6 if_icmp.., goto, jsr, ret, tableswitch, lookupswitch, returns
    3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 0, 0, 1, 1, 1, 1,
    // 0xb0 areturn, return, getstatic .. putfield, invoke*, new, newarray,
    // anewarray, arraylength, athrow
    1, 1, 3, 3, 3, 3, 3, 3, 3, 5, 5, 3, 2, 3, 1, 1,
    // 0xc0 checkcast, instanceof, monitorenter, monitorexit, wide,
    // multianewarray, ifnull, ifnonnull, goto_w, jsr_w; the rest is no opcode
    3, 3, 1, 1, 0, 4, 3, 3, 5, 5, 0, 0, 0, 0, 0, 0,
};

constexpr std::uint8_t kTableswitch = 0xaa;
constexpr std::uint8_t kLookupswitch = 0xab;
constexpr std::uint8_t kWide = 0xc4;
constexpr std::uint8_t kIinc = 0x84;

std::int32_t readInt(const unsigned char* code, std::int64_t at) {
    return static_cast<std::int32_t>((std::uint32_t{code[at]} << 24) | (std::uint32_t{code[at + 1]} << 16) |
                                     (std::uint32_t{code[at + 2]} << 8) | std::uint32_t{code[at + 3]});
}

// The length of the instruction at pc; 0 when the code is cut short or
// holds no opcode there.
std::int64_t instructionLength(const unsigned char* code, std::int64_t size, std::int64_t pc) {
    std::uint8_t op = code[pc];
    std::int64_t length = kLengths[op];
    if (op == kWide) {
        if (pc + 1 >= size) return 0;
        length = code[pc + 1] == kIinc ? 6 : 4;
    } else if (op == kTableswitch || op == kLookupswitch) {
        std::int64_t at = pc + 1 + (3 - pc % 4);  // the operands are 4-byte aligned
        if (op == kTableswitch) {
            if (at + 12 > size) return 0;
            std::int64_t low = readInt(code, at + 4);
            std::int64_t high = readInt(code, at + 8);
            if (high < low) return 0;
            length = at + 12 + (high - low + 1) * 4 - pc;
        } else {
            if (at + 8 > size) return 0;
            std::int64_t pairs = readInt(code, at + 4);
            if (pairs < 0) return 0;
            length = at + 8 + pairs * 8 - pc;
        }
    }
    return pc + length <= size ? length : 0;
}

using Starts = std::vector<bool>;

Starts instructionStarts(const unsigned char* code, std::int64_t size) {
    Starts starts(static_cast<size_t>(size), false);
    for (std::int64_t pc = 0; pc < size;) {
        std::int64_t length = instructionLength(code, size, pc);
        if (length == 0) break;
        starts[static_cast<size_t>(pc)] = true;
        pc += length;
    }
    return starts;
}

// Bounded: a debugger that sets breakpoints in every method of a large
// program keeps the last ones it used.
constexpr size_t kMaxMethods = 4096;

struct Cache {
    std::mutex lock;  // never held across a call into the virtual machine
    std::unordered_map<jmethodID, std::shared_ptr<const Starts>> starts;
};

Cache& cache() {
    static Cache* c = new Cache();  // never destroyed: agent threads may outlive static destructors
    return *c;
}

}  // namespace

ErrorCode codeIndex_checkInstructionStart(jmethodID method, jlocation location) {
    std::shared_ptr<const Starts> starts;
    {
        std::lock_guard guard(cache().lock);
        auto found = cache().starts.find(method);
        if (found != cache().starts.end()) starts = found->second;
    }
    if (!starts) {
        jint size = 0;
        unsigned char* code = nullptr;
        jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetBytecodes)(jvmti(), method, &size, &code);
        if (error != JVMTI_ERROR_NONE) return error;
        JvmtiPtr<unsigned char> owned(code);
        starts = std::make_shared<const Starts>(instructionStarts(code, size));
        std::lock_guard guard(cache().lock);
        if (cache().starts.size() >= kMaxMethods) cache().starts.clear();
        cache().starts[method] = starts;
    }
    if (location < 0 || location >= static_cast<jlocation>(starts->size()) || !(*starts)[static_cast<size_t>(location)]) {
        return JVMTI_ERROR_INVALID_LOCATION;
    }
    return JVMTI_ERROR_NONE;
}

void codeIndex_forgetAll() {
    std::lock_guard guard(cache().lock);
    cache().starts.clear();
}
