#include "FrameID.h"

#include "threadControl.h"

namespace {

constexpr int kDepthBits = 16;
constexpr jint kMaxDepth = (1 << kDepthBits) - 1;

}  // namespace

jlong frameID_epoch(jthread thread) { return threadControl_frameEpoch(thread); }

jlong frameID_create(jthread thread, jint depth) { return frameID_fromEpoch(frameID_epoch(thread), depth); }

jlong frameID_fromEpoch(jlong epoch, jint depth) {
    if (depth < 0 || depth > kMaxDepth) {
        // Truncated, the depth would name a frame nearer the top.  Epochs
        // are positive, so a negative one never validates; it still
        // differs from frame to frame.
        jlong overflow = -1 - (static_cast<jlong>(depth) >> kDepthBits);
        return static_cast<jlong>(static_cast<uint64_t>(overflow) << kDepthBits) | (depth & kMaxDepth);
    }
    return static_cast<jlong>(static_cast<uint64_t>(epoch) << kDepthBits) | depth;
}

jint frameID_depth(jlong frame) { return static_cast<jint>(frame & kMaxDepth); }

ErrorCode frameID_validate(jthread thread, jlong frame) {
    jlong epoch = frame >> kDepthBits;
    if (epoch <= 0 || epoch != threadControl_frameEpoch(thread)) return AGENT_ERROR_INVALID_FRAMEID;
    return JVMTI_ERROR_NONE;
}
