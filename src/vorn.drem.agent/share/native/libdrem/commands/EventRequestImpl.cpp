/*
 * Turns the debugger's event requests into handler entries and removes them again. Setting a
 * request checks the event kind, suspend policy and modifier count, creates an entry with a slot
 * for each modifier, fills the slots in packet order through readModifier, and installs the entry
 * only when all of them succeeded. If anything fails after the entry exists, it is freed and the
 * error goes into the reply. Clearing works on installed requests, either one by kind and
 * identifier or all breakpoints together.
 */
#include "EventRequestImpl.h"

#include "eventHandler.h"

namespace {

using Kind = dremproto::ModifierKind;

// Reads one modifier into slot i of the entry; its error, mapped, or the
// stream's.
DremError readModifier(JNIEnv* env, PacketInputStream* in, HandlerEntry* node, jint i) {
    // The kind byte decides how many bytes follow, so modifiers can only be read one after
    // another, and nothing after a failed one can be located.
    jbyte kind = inStream_readByte(in);
    if (inStream_error(in) != DremError::NONE) return inStream_error(in);
    ErrorCode error = JVMTI_ERROR_NONE;
    switch (static_cast<Kind>(kind)) {
        case Kind::Count: {
            jint count = inStream_readInt(in);
            // As in the other cases, the stream is checked after the modifier's last read and
            // before its values reach the filter, so a short packet never fills a slot with
            // made-up values.
            if (inStream_error(in) != DremError::NONE) return inStream_error(in);
            error = eventFilter_addCount(node, i, count);
            break;
        }
        case Kind::Conditional: {
            jint exprID = inStream_readInt(in);
            if (inStream_error(in) != DremError::NONE) return inStream_error(in);
            error = eventFilter_addConditional(node, i, exprID);
            break;
        }
        case Kind::ThreadOnly: {
            jthread thread = inStream_readThreadRef(env, in);
            if (inStream_error(in) != DremError::NONE) return inStream_error(in);
            error = eventFilter_addThreadOnly(node, i, thread);
            break;
        }
        case Kind::ClassOnly: {
            jclass clazz = inStream_readClassRef(env, in);
            if (inStream_error(in) != DremError::NONE) return inStream_error(in);
            error = eventFilter_addClassOnly(node, i, clazz);
            break;
        }
        // These three carry the same data, a single string, and differ only in the filter it is
        // given to.
        case Kind::ClassMatch:
        case Kind::ClassExclude:
        case Kind::SourceNameMatch: {
            char* pattern = inStream_readString(in);
            if (inStream_error(in) != DremError::NONE) return inStream_error(in);
            // No stream error and yet no string: this is answered as a failed allocation.
            if (pattern == nullptr) return DremError::OUT_OF_MEMORY;
            error = static_cast<Kind>(kind) == Kind::ClassMatch     ? eventFilter_addClassMatch(node, i, pattern)
                    : static_cast<Kind>(kind) == Kind::ClassExclude ? eventFilter_addClassExclude(node, i, pattern)
                                                                     : eventFilter_addSourceNameMatch(node, i, pattern);
            // The pattern is released here only when the filter refused it. After success it must
            // not be freed here, because the entry's filter uses it.
            if (error != JVMTI_ERROR_NONE) jvmtiDeallocate(pattern);
            break;
        }
        case Kind::LocationOnly: {
            // The byte is read only to move past it; without this the class identifier would be
            // read one byte too early.
            inStream_readByte(in);  // the type tag
            jclass clazz = inStream_readClassRef(env, in);
            jmethodID method = inStream_readMethodID(in);
            jlocation location = inStream_readLocation(in);
            if (inStream_error(in) != DremError::NONE) return inStream_error(in);
            error = eventFilter_addLocationOnly(node, i, clazz, method, location);
            break;
        }
        case Kind::ExceptionOnly: {
            jclass exception = inStream_readClassRef(env, in);
            jboolean caught = inStream_readBoolean(in);
            jboolean uncaught = inStream_readBoolean(in);
            if (inStream_error(in) != DremError::NONE) return inStream_error(in);
            error = eventFilter_addExceptionOnly(node, i, exception, caught, uncaught);
            break;
        }
        case Kind::FieldOnly: {
            jclass clazz = inStream_readClassRef(env, in);
            jfieldID field = inStream_readFieldID(in);
            if (inStream_error(in) != DremError::NONE) return inStream_error(in);
            error = eventFilter_addFieldOnly(node, i, clazz, field);
            break;
        }
        case Kind::Step: {
            jthread thread = inStream_readThreadRef(env, in);
            jint size = inStream_readInt(in);
            jint depth = inStream_readInt(in);
            if (inStream_error(in) != DremError::NONE) return inStream_error(in);
            error = eventFilter_addStep(node, i, thread, size, depth);
            break;
        }
        case Kind::InstanceOnly: {
            jobject instance = inStream_readObjectRef(env, in);
            if (inStream_error(in) != DremError::NONE) return inStream_error(in);
            error = eventFilter_addInstanceOnly(node, i, instance);
            break;
        }
        // This kind has no data after its kind byte, so there is no read to check.
        case Kind::PlatformThreadsOnly: error = eventFilter_addPlatformThreadsOnly(node, i); break;
        // The length of an unknown modifier is unknown too, so it cannot be skipped and the whole
        // request is refused.
        default: return DremError::ILLEGAL_ARGUMENT;
    }
    // Success has to come out as DremError::NONE, since the loop in EventRequest_set goes on only
    // for that value.
    return errorMessages_mapToProtocol(error);
}

}  // namespace

bool EventRequest_set(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jbyte eventKind = inStream_readByte(in);
    jbyte suspendPolicy = inStream_readByte(in);
    jint modifierCount = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;

    EventIndex ei = wireKind2EventIndex(eventKind);
    // Index 0 means that the kind byte has no event to match it.
    if (ei == 0) {
        outStream_setError(out, DremError::INVALID_EVENT_TYPE);
        return true;
    }
    // The policy decides what the event helper suspends and is sent back in
    // every event set: a value outside the three has no meaning to either.
    if (suspendPolicy < DREM_SUSPEND_POLICY_NONE || suspendPolicy > DREM_SUSPEND_POLICY_ALL) {
        outStream_setError(out, DremError::ILLEGAL_ARGUMENT);
        return true;
    }
    // This path ends before the entry is made: the modifiers stay unread, and the debugger still
    // gets a request identifier.
    if (ei == EI_VM_INIT) {
        // VM start is reported to every debugger: nothing to install.
        outStream_writeInt(out, eventHandler_nextRequestId());
        return true;
    }
    // Each modifier takes at least its kind byte: a count beyond the data is
    // refused before it sizes the entry.
    if (modifierCount < 0 || modifierCount > in->left) {
        outStream_setError(out, modifierCount < 0 ? DremError::ILLEGAL_ARGUMENT : DremError::INTERNAL);
        return true;
    }
    // Until it is installed the entry belongs to this function, so every failure from here on has
    // to reach the eventHandler_free below.
    HandlerEntry* node = eventHandler_newEntry(modifierCount, ei, suspendPolicy);
    if (node == nullptr) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    // The entry was created from the event index, not the wire kind, so the wish for the return
    // value is recorded separately, and before the entry is installed.
    if (eventKind == static_cast<jbyte>(dremproto::EventKind::METHOD_EXIT_WITH_RETURN_VALUE)) {
        node->wantsReturnValue = 1;
    }
    DremError error = DremError::NONE;
    // Stops at the first error, which may leave later slots unfilled; such an entry is never
    // installed.
    for (jint i = 0; i < modifierCount && error == DremError::NONE; ++i) error = readModifier(env, in, node, i);
    jint requestId = 0;
    if (error == DremError::NONE) {
        // The identifier is known only after installation, so the reply is written last.
        ErrorCode installed = eventHandler_installRequest(node, &requestId);
        if (installed != JVMTI_ERROR_NONE) error = errorMessages_mapToProtocol(installed);
    }
    if (error != DremError::NONE) {
        // The reply carries the refusal; a request that never got in has
        // nothing of the VM's to undo that could fail.
        static_cast<void>(eventHandler_free(node));
        // An error from the stream is already held in `error`. Clearing it there leaves the one
        // set on the reply as the only answer.
        inStream_clearError(in);
        outStream_setError(out, error);
        return true;
    }
    outStream_writeInt(out, requestId);
    return true;
}

// Success leaves the reply without data; an error from the event handler is mapped into it.
bool EventRequest_clear(PacketInputStream* in, PacketOutputStream* out) {
    jbyte eventKind = inStream_readByte(in);
    jint handlerID = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;
    EventIndex ei = wireKind2EventIndex(eventKind);
    if (ei == 0) {
        outStream_setError(out, DremError::INVALID_EVENT_TYPE);
        return true;
    }
    // The request is looked up by event index and identifier together, so the debugger has to send
    // the kind along with the identifier.
    ErrorCode error = eventHandler_freeRequest(ei, handlerID);
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    return true;
}

// The command takes no arguments, so the input stream is not read. Requests for other events stay
// installed.
bool EventRequest_clearAllBreakpoints(PacketInputStream*, PacketOutputStream* out) {
    ErrorCode error = eventHandler_freeRequests(EI_BREAKPOINT);
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    return true;
}
