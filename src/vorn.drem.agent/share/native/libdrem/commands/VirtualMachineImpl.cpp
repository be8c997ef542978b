#include "VirtualMachineImpl.h"

#include <cstdio>
#include <cstring>

#include "SDE.h"
#include "classTrack.h"
#include "codeIndex.h"
#include "commonRef.h"
#include "lineTables.h"
#include "eventHandler.h"
#include "eventHelper.h"
#include "threadControl.h"
#include "util_heap.h"
#include "util_info.h"
#include "util_java.h"

namespace {

// Sent in place of a system property that is null, since the version text is built with %s, which
// must not get a null pointer.
constexpr const char* kUnknown = "<unknown>";

const char* orUnknown(const char* text) { return text == nullptr ? kUnknown : text; }

// Answers VM_DEAD after the virtual machine's death; true when it did.
bool answeredDead(PacketOutputStream* out) {
    if (!gdata->vmDead) return false;
    outStream_setError(out, DremError::VM_DEAD);
    return true;
}

// Shared by both class listings. Withholding the generic signature changes the query as well as
// the reply: a null pointer tells classSignature not to fetch it.
bool writeClasses(PacketOutputStream* out, bool withGeneric) {
    if (answeredDead(out)) return true;
    JNIEnv* env = getEnv();
    LocalFrame frame(env, 1);
    jint count = 0;
    jclass* list = nullptr;
    ErrorCode error = allLoadedClasses(&list, &count);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    JvmtiPtr<jclass> classes(list);
    jint kept = 0;
    for (jint i = 0; i < count; ++i) {
        jint status = classStatus(list[i]);
        // An array class has the ARRAY bit and no PREPARED bit, so both are tested. Primitive
        // types and classes that are loaded but not yet prepared have neither and are left out.
        if ((status & (JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_ARRAY)) != 0) list[kept++] = list[i];
    }
    // Must be the filtered number: the debugger reads exactly this many entries.
    outStream_writeInt(out, kept);
    for (jint i = 0; i < kept && outStream_error(out) == DremError::NONE; ++i) {
        char* signature = nullptr;
        char* generic = nullptr;
        error = classSignature(list[i], &signature, withGeneric ? &generic : nullptr);
        // Owned anew each turn, so both strings are freed before the next class and also on the
        // break below.
        JvmtiString ownedSignature(signature), ownedGeneric(generic);
        if (error != JVMTI_ERROR_NONE) {
            outStream_setMappedError(out, error);
            break;
        }
        outStream_writeByte(out, referenceTypeTag(list[i]));
        outStream_writeObjectRef(env, out, list[i]);
        outStream_writeString(out, signature);
        // A class without a generic signature gets an empty string, because the field is part of
        // each entry in this form.
        if (withGeneric) outStream_writeString(out, generic == nullptr ? "" : generic);
        outStream_writeInt(out, mapClassStatus(classStatus(list[i])));
    }
    return true;
}

// Turns a one-bit capability field into the two values that JNI defines for a boolean.
jboolean flag(unsigned int bit) { return bit != 0 ? JNI_TRUE : JNI_FALSE; }

void writeOldCapabilities(PacketOutputStream* out, const jvmtiCapabilities& caps) {
    // The order is the wire order, and the longer capability reply begins with the same seven, so
    // moving an entry changes what debuggers read in both commands.
    const unsigned int bits[] = {
        caps.can_generate_field_modification_events,
        caps.can_generate_field_access_events,
        caps.can_get_bytecodes,
        caps.can_get_synthetic_attribute,
        caps.can_get_owned_monitor_info,
        caps.can_get_current_contended_monitor,
        caps.can_get_monitor_info,
    };
    for (unsigned int b : bits) outStream_writeBoolean(out, flag(b));
}

// Writes a list JVM TI handed out (count, then identifiers) and frees it.
void writeObjects(JNIEnv* env, PacketOutputStream* out, jint count, jobject* objects) {
    // Takes over the array but not the references in it; those go with the caller's local frame.
    JvmtiPtr<jobject> owned(objects);
    outStream_writeInt(out, count);
    for (jint i = 0; i < count; ++i) outStream_writeObjectRef(env, out, objects[i]);
}

// Answers with a list that JVM TI hands out: the count, then identifiers.
template <typename T, typename Get>
bool answerList(PacketOutputStream* out, Get get) {
    if (answeredDead(out)) return true;
    JNIEnv* env = getEnv();
    LocalFrame frame(env, 1);
    jint count = 0;
    T* list = nullptr;
    // The frame is already open here, so the references that the query creates belong to it. On an
    // error the list is not looked at.
    jvmtiError error = get(&count, &list);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    // JNI reference types are all pointers to object handles, so an array of groups can be written
    // as an array of objects.
    writeObjects(env, out, count, reinterpret_cast<jobject*>(list));
    return true;
}

}  // namespace

bool VirtualMachine_version(PacketInputStream*, PacketOutputStream* out) {
    if (answeredDead(out)) return true;
    char description[500];
    // snprintf cuts a long text to 499 characters and a terminator, so long property values cannot
    // run past the buffer.
    std::snprintf(description, sizeof description,
                  "%s version %d.%d\nJVM Debug Interface version %d.%d\nJVM version %s (%s, %s)",
                  "Drem (Reference Implementation)", jvmtiMajorVersion(), 0, jvmtiMajorVersion(), jvmtiMinorVersion(),
                  orUnknown(javaRuntime().propJavaVersion), orUnknown(javaRuntime().propVmName),
                  orUnknown(javaRuntime().propVmInfo));
    outStream_writeString(out, description);
    // The numbers repeat what the text says, for debuggers that compare versions: the major
    // number, then a fixed minor number of 0.
    outStream_writeInt(out, jvmtiMajorVersion());
    outStream_writeInt(out, 0);
    outStream_writeString(out, orUnknown(javaRuntime().propJavaVersion));
    outStream_writeString(out, orUnknown(javaRuntime().propVmName));
    return true;
}

// Classes and interfaces come from the class tracker's index; array and
// primitive classes, which it cannot know of, from a scan of all classes.
bool VirtualMachine_classesForSignature(PacketInputStream* in, PacketOutputStream* out) {
    if (answeredDead(out)) return true;
    JvmtiString signature(inStream_readString(in));
    if (signature == nullptr) {
        if (inStream_error(in) == DremError::NONE) outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    JNIEnv* env = getEnv();
    LocalFrame frame(env, 1);
    jint count = 0;
    jclass* classes = nullptr;
    bool indexed = classTrack_indexes(signature.get());
    ErrorCode error = indexed ? classTrack_classesBySignature(env, signature.get(), &classes, &count)
                              : allLoadedClasses(&classes, &count);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    JvmtiPtr<jclass> ownedClasses(classes);
    jint matches = 0;
    for (jint i = 0; i < count && error == JVMTI_ERROR_NONE; ++i) {
        jint status = classStatus(classes[i]);
        if ((status & (JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE)) == 0) {
            continue;
        }
        if (indexed) {
            classes[matches++] = classes[i];
            continue;
        }
        char* candidate = nullptr;
        error = classSignature(classes[i], &candidate, nullptr);
        JvmtiString ownedCandidate(candidate);
        if (error == JVMTI_ERROR_INVALID_CLASS) {
            error = JVMTI_ERROR_NONE;
            continue;
        }
        if (error == JVMTI_ERROR_NONE && std::strcmp(candidate, signature.get()) == 0) classes[matches++] = classes[i];
    }
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
    } else {
        outStream_writeInt(out, matches);
        for (jint i = 0; i < matches && outStream_error(out) == DremError::NONE; ++i) {
            outStream_writeByte(out, referenceTypeTag(classes[i]));
            outStream_writeObjectRef(env, out, classes[i]);
            outStream_writeInt(out, mapClassStatus(classStatus(classes[i])));
        }
    }
    return true;
}

bool VirtualMachine_allClasses(PacketInputStream*, PacketOutputStream* out) { return writeClasses(out, false); }

bool VirtualMachine_allClassesWithGeneric(PacketInputStream*, PacketOutputStream* out) {
    return writeClasses(out, true);
}

// Lists tracked virtual threads, if the options ask for them, and then the platform threads
// without the agent's own. The count is the sum of both groups.
bool VirtualMachine_getAllThreads(PacketInputStream*, PacketOutputStream* out) {
    if (answeredDead(out)) return true;
    JNIEnv* env = getEnv();
    LocalFrame frame(env, 1);
    jint count = 0;
    jthread* threads = nullptr;
    if (allThreads(&threads, &count) != JVMTI_ERROR_NONE) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    JvmtiPtr<jthread> platform(threads);
    jint vthreadCount = 0;
    JvmtiPtr<jthread> vthreads;
    // When the option is off, vthreadCount stays 0 and the array stays null, and the loop below
    // never reads it.
    if (debugInit_options().includeVirtualThreads) {
        vthreads.reset(threadControl_trackedVThreads(&vthreadCount));
        // A null array fails the command only if threads were promised; null with a count of 0 is
        // an empty list.
        if (vthreadCount > 0 && vthreads == nullptr) {
            outStream_setError(out, DremError::OUT_OF_MEMORY);
            return true;
        }
    }
    jint kept = 0;
    for (jint i = 0; i < count; ++i) {
        // Only the platform list is filtered, in place; the virtual threads are sent as tracked.
        if (!threadControl_isAgentThread(threads[i])) threads[kept++] = threads[i];
    }
    outStream_writeInt(out, vthreadCount + kept);
    for (jint i = 0; i < vthreadCount; ++i) outStream_writeObjectRef(env, out, vthreads.get()[i]);
    for (jint i = 0; i < kept; ++i) outStream_writeObjectRef(env, out, threads[i]);
    return true;
}

bool VirtualMachine_topLevelThreadGroups(PacketInputStream*, PacketOutputStream* out) {
    return answerList<jthreadGroup>(out, [](jint* count, jthreadGroup** groups) {
        return JVMTI_FUNC_PTR(jvmti(), GetTopThreadGroups)(jvmti(), count, groups);
    });
}

// Writes nothing and sets no error, so the command always counts as a success here.
bool VirtualMachine_dispose(PacketInputStream*, PacketOutputStream*) { return true; }

bool VirtualMachine_idSizes(PacketInputStream*, PacketOutputStream* out) {
    // Five sizes are sent, one for each kind of identifier in the protocol, and all are equal.
    // Nothing is asked of the virtual machine, so this works after its death too.
    for (int i = 0; i < 5; ++i) outStream_writeInt(out, dremproto::idSize);
    return true;
}

bool VirtualMachine_suspend(PacketInputStream*, PacketOutputStream* out) {
    if (answeredDead(out)) return true;
    // Takes no arguments, and a success leaves the reply empty; an error is mapped like any other.
    ErrorCode error = threadControl_suspendAll();
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    return true;
}

// Answered here, as ThreadReference Resume is.
bool VirtualMachine_resume(PacketInputStream*, PacketOutputStream* out) {
    if (answeredDead(out)) return true;
    SparedGoLater later;
    ErrorCode error = threadControl_resumeAll();
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    outStream_sendReply(out);
    return false;
}

// A malformed exit is answered with its read error by the loop, which then
// goes on serving the session.
bool VirtualMachine_exit(PacketInputStream* in, PacketOutputStream* out) {
    jint exitCode = inStream_readInt(in);
    // With the machine dead there is nothing left to end. This is the only path in these commands
    // that returns false, and it writes neither data nor an error.
    if (gdata->vmDead) return false;
    if (inStream_error(in) != DremError::NONE) return true;
    // The reply has to go out before the next call, which does not return; afterwards nobody would
    // be left to send it.
    outStream_sendReply(out);
    errorMessages_closeAndExit(exitCode);
}

bool VirtualMachine_createString(PacketInputStream* in, PacketOutputStream* out) {
    if (answeredDead(out)) return true;
    JvmtiString text(inStream_readString(in));
    if (text == nullptr) {
        // As with the class lookup, a read error is already recorded, and only a failed allocation
        // needs a code here.
        if (inStream_error(in) == DremError::NONE) outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    JNIEnv* env = getEnv();
    LocalFrame frame(env, 1);
    jstring string = JNI_FUNC_PTR(env, NewStringUTF)(env, text.get());
    // The pending exception must be cleared before the thread goes on, as most JNI calls are not
    // allowed while one is pending.
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        outStream_setError(out, DremError::OUT_OF_MEMORY);
    } else {
        outStream_writeObjectRef(env, out, string);
    }
    return true;
}

bool VirtualMachine_capabilities(PacketInputStream*, PacketOutputStream* out) {
    if (answeredDead(out)) return true;
    jvmtiCapabilities caps{};
    ErrorCode error = jvmtiGetCapabilities(&caps);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    writeOldCapabilities(out, caps);
    return true;
}

bool VirtualMachine_capabilitiesNew(PacketInputStream*, PacketOutputStream* out) {
    if (answeredDead(out)) return true;
    jvmtiCapabilities caps{};
    ErrorCode error = jvmtiGetCapabilities(&caps);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    // The reply holds 32 booleans: these 7, the 14 below and 11 reserved ones.
    writeOldCapabilities(out, caps);
    // The position of an entry is its meaning. Fixed values stand for features that do not depend
    // on a JVM TI capability, so an entry may be changed but never removed.
    const jboolean rest[] = {
        flag(caps.can_redefine_classes),
        JNI_FALSE,
        JNI_FALSE,
        flag(caps.can_pop_frame),
        JNI_TRUE,
        flag(caps.can_get_source_debug_extension),
        JNI_TRUE,
        JNI_TRUE,
        flag(caps.can_tag_objects),
        flag(caps.can_generate_monitor_events),
        flag(caps.can_get_owned_monitor_stack_depth_info),
        JNI_FALSE,
        flag(caps.can_get_constant_pool),
        flag(caps.can_force_early_return),
    };
    for (jboolean b : rest) outStream_writeBoolean(out, b);
    // Fills the reserved places, without which a debugger would wait for more bytes than the reply
    // has.
    for (int i = 0; i < 11; ++i) outStream_writeBoolean(out, JNI_FALSE);
    return true;
}

// Sends the working directory, then the class path cut at the separator, then an empty second
// list. Only stored properties are read, so there is no test for a dead machine.
bool VirtualMachine_classPaths(PacketInputStream*, PacketOutputStream* out) {
    outStream_writeString(out, javaRuntime().propUserDir == nullptr ? "" : javaRuntime().propUserDir);
    const char* classPath = javaRuntime().propClassPath == nullptr ? "" : javaRuntime().propClassPath;
    // Only the first character of the property counts; a null or empty property falls back to a
    // semicolon.
    char separator = (javaRuntime().propPathSeparator != nullptr && javaRuntime().propPathSeparator[0] != '\0')
                         ? javaRuntime().propPathSeparator[0]
                         : ';';
    // The count precedes the pieces on the wire, so separators are counted in a pass of their own.
    // n separators make n + 1 pieces: a.jar;;b.jar gives 3, the middle one empty, and an empty
    // path gives 1 empty piece.
    jint count = 1;
    for (const char* p = classPath; *p != '\0'; ++p) {
        if (*p == separator) ++count;
    }
    outStream_writeInt(out, count);
    const char* start = classPath;
    while (true) {
        // Splits by the same rule as the counting pass; if the two differed, the count would not
        // match the strings that follow.
        const char* end = std::strchr(start, separator);
        size_t len = end == nullptr ? std::strlen(start) : static_cast<size_t>(end - start);
        // Each piece is copied because the property text must stay whole and the writer needs a
        // terminated string.
        JvmtiString piece(static_cast<char*>(jvmtiAllocate(static_cast<jint>(len + 1))));
        if (piece == nullptr) {
            outStream_setError(out, DremError::OUT_OF_MEMORY);
            return true;
        }
        std::memcpy(piece.get(), start, len);
        piece.get()[len] = '\0';
        outStream_writeString(out, piece.get());
        if (end == nullptr) break;
        // After a trailing separator this points at the terminator, which gives one last empty
        // piece, as counted.
        start = end + 1;
    }
    outStream_writeInt(out, 0);
    return true;
}

bool VirtualMachine_disposeObjects(PacketInputStream* in, PacketOutputStream*) {
    if (gdata->vmDead) return true;
    JNIEnv* env = getEnv();
    jint count = inStream_readInt(in);
    // A negative count makes no turn at all, and one that is too large ends at the first failed
    // read.
    for (jint i = 0; i < count && inStream_error(in) == DremError::NONE; ++i) {
        jlong id = inStream_readLong(in);
        jint uses = inStream_readInt(in);
        // A pair that was only half read must not release anything, since id or uses would not be
        // real.
        if (inStream_error(in) != DremError::NONE) break;
        // The debugger gives back several uses at once, as the same object may have been sent to
        // it many times.
        commonRef_releaseMultiple(env, id, uses);
    }
    return true;
}

bool VirtualMachine_holdEvents(PacketInputStream*, PacketOutputStream*) {
    // Holding and releasing only change state in the event helper; neither command reads or writes
    // a stream.
    eventHelper_hold();
    return true;
}

bool VirtualMachine_releaseEvents(PacketInputStream*, PacketOutputStream*) {
    eventHelper_release();
    return true;
}

bool VirtualMachine_redefineClasses(PacketInputStream* in, PacketOutputStream* out) {
    if (gdata->vmDead) return true;
    JNIEnv* env = getEnv();
    jint count = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE || count <= 0) return true;
    // Each class takes at least an identifier and a byte count: a
    // count beyond the data is refused before it sizes an allocation.
    constexpr jint kLeastPerClass = 8 + 4;
    if (count > in->left / kLeastPerClass) {
        outStream_setError(out, DremError::INTERNAL);
        return true;
    }
    JvmtiPtr<jvmtiClassDefinition> owned(
        static_cast<jvmtiClassDefinition*>(jvmtiAllocate(count * static_cast<jint>(sizeof(jvmtiClassDefinition)))));
    jvmtiClassDefinition* definitions = owned.get();
    if (definitions == nullptr) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    jint read = 0;
    DremError failure = DremError::NONE;
    for (; read < count; ++read) {
        jclass clazz = inStream_readClassRef(env, in);
        jint byteCount = inStream_readInt(in);
        if (inStream_error(in) != DremError::NONE) break;
        if (byteCount <= 0) {
            failure = DremError::INVALID_CLASS_FORMAT;
            break;
        }
        if (byteCount > in->left) {
            failure = DremError::INTERNAL;
            break;
        }
        auto* bytes = static_cast<unsigned char*>(jvmtiAllocate(byteCount));
        if (bytes == nullptr) {
            failure = DremError::OUT_OF_MEMORY;
            break;
        }
        inStream_readBytes(in, byteCount, reinterpret_cast<jbyte*>(bytes));
        definitions[read] = jvmtiClassDefinition{clazz, byteCount, bytes};
        if (inStream_error(in) != DremError::NONE) {
            ++read;
            break;
        }
    }
    if (failure != DremError::NONE) {
        outStream_setError(out, failure);
    } else if (inStream_error(in) == DremError::NONE && read == count) {
        jvmtiError error = JVMTI_FUNC_PTR(jvmti(), RedefineClasses)(jvmti(), count, definitions);
        if (error != JVMTI_ERROR_NONE) {
            outStream_setMappedError(out, error);
        } else {
            codeIndex_forgetAll();
            lineTables_forgetAll();
            for (jint i = 0; i < count; ++i) eventHandler_dropClassBreakpoints(env, definitions[i].klass);
        }
    }
    for (jint i = 0; i < read && i < count; ++i) {
        jvmtiDeallocate(const_cast<unsigned char*>(definitions[i].class_bytes));
    }
    return true;
}

bool VirtualMachine_setDefaultStratum(PacketInputStream* in, PacketOutputStream*) {
    JvmtiString stratum(inStream_readString(in));
    if (gdata->vmDead || stratum == nullptr) return true;
    // The source maps are read under the handler lock by the event threads.
    MonitorLock lock(eventHandler_handlerLock);
    SDE_setGlobalStratum(stratum.release());
    lineTables_forgetAll();
    return true;
}

bool VirtualMachine_instanceCounts(PacketInputStream* in, PacketOutputStream* out) {
    if (answeredDead(out)) return true;
    JNIEnv* env = getEnv();
    jint count = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;
    // Answered at once, before any array of zero length is allocated.
    if (count == 0) {
        outStream_writeInt(out, 0);
        return true;
    }
    if (count < 0) {
        outStream_setError(out, DremError::ILLEGAL_ARGUMENT);
        return true;
    }
    // Each identifier takes 8 bytes: a count beyond the data is refused
    // before anything is allocated for it.
    if (count > in->left / 8) {
        // With 20 bytes left, 20 / 8 allows 2 identifiers, so a count of 3 ends here.
        outStream_setError(out, DremError::INTERNAL);
        return true;
    }
    JvmtiPtr<jclass> classes(static_cast<jclass*>(jvmtiAllocate(count * static_cast<jint>(sizeof(jclass)))));
    JvmtiPtr<jlong> counts(static_cast<jlong*>(jvmtiAllocate(count * static_cast<jint>(sizeof(jlong)))));
    // One test covers both arrays; if just one was allocated, its owner frees it on return.
    if (classes == nullptr || counts == nullptr) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    for (jint i = 0; i < count; ++i) {
        classes.get()[i] = inStream_readClassRef(env, in);
        DremError error = inStream_error(in);
        // An identifier of a collected object or of something that is no class does not fail the
        // command. Its slot is set to null and kept, so the counts still line up with the
        // identifiers that were sent.
        if (error == DremError::INVALID_OBJECT || error == DremError::INVALID_CLASS) {
            // Without this the error would remain in the stream and spoil the reads that follow,
            // as well as the answer.
            inStream_clearError(in);
            classes.get()[i] = nullptr;
        } else if (error != DremError::NONE) {
            return true;
        }
    }
    LocalFrame frame(env, 1);
    // Takes all classes in one call and fills counts by index, the order in which they are then
    // written.
    ErrorCode error = classInstanceCounts(count, classes.get(), counts.get());
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    for (jint i = 0; i < count; ++i) outStream_writeLong(out, counts.get()[i]);
    return true;
}

bool VirtualMachine_allModules(PacketInputStream*, PacketOutputStream* out) {
    // Modules are already plain objects, so the shared list writer needs no real conversion for
    // them.
    return answerList<jobject>(out, [](jint* count, jobject** modules) {
        return JVMTI_FUNC_PTR(jvmti(), GetAllModules)(jvmti(), count, modules);
    });
}
