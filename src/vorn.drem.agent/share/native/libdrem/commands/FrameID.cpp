#include "FrameID.h"

#include <cstdint>

#include "threadControl.h"

namespace {

constexpr int kDepthBits = 32;
constexpr uint64_t kDepthMask = 0xFFFFFFFFu;
// What of an epoch fits above the depth with the identifier staying
// positive: 1 to 2^31 - 1.  Epochs 0 and below name no frames.
constexpr jlong kEpochValues = 0x7FFFFFFF;

jlong epochField(jlong epoch) { return epoch <= 0 ? 0 : (epoch - 1) % kEpochValues + 1; }

}  // namespace

jlong frameID_epoch(jthread thread) { return threadControl_frameEpoch(thread); }

jlong frameID_create(jthread thread, jint depth) { return frameID_fromEpoch(frameID_epoch(thread), depth); }

jlong frameID_fromEpoch(jlong epoch, jint depth) {
    // A negative depth names no frame: it gets the epoch field 0, which
    // never validates.
    jlong field = depth < 0 ? 0 : epochField(epoch);
    return static_cast<jlong>(static_cast<uint64_t>(field) << kDepthBits | (static_cast<uint32_t>(depth) & kDepthMask));
}

jint frameID_depth(jlong frame) { return static_cast<jint>(static_cast<uint32_t>(frame & kDepthMask)); }

// An epoch field repeats only after 2^31 - 1 epochs of the whole process:
// a thread would have to be resumed that many times, with its own
// identifier's epoch coming round exactly, for a stale identifier to pass.
ErrorCode frameID_validate(jthread thread, jlong frame) {
    jlong field = frame >> kDepthBits;
    if (field <= 0 || frameID_depth(frame) < 0 || field != epochField(threadControl_frameEpoch(thread))) {
        return AGENT_ERROR_INVALID_FRAMEID;
    }
    return JVMTI_ERROR_NONE;
}
