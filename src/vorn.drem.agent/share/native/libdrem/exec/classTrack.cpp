/*
 * Tells the event handler which classes have been unloaded, by signature. A separate JVM TI
 * environment tags a class with a pointer to its own signature string, and when the class object
 * is freed the ObjectFree callback gets that pointer back as the tag and passes the string on.
 * Classes enter through the ClassPrepare callback or, if they were loaded earlier, through the
 * scan at the end of initialisation.
 */
#include "classTrack.h"

#include <atomic>
#include <cstring>

#include "eventHandler.h"

namespace {

// Its own environment: the tags of this one hold the signatures of the
// classes it tracks, and its ObjectFree events give them back.
std::atomic<jvmtiEnv*> trackingEnv{nullptr};

// On success the tag owns the signature until ObjectFree hands it back, so the string must not be
// freed here after SetTag. The non-zero tag is also what makes JVM TI send ObjectFree for the
// class.
void tagClass(jvmtiEnv* env, jclass klass) {
    char* signature = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(env, GetClassSignature)(env, klass, &signature, nullptr);
    if (error == JVMTI_ERROR_WRONG_PHASE) {
        DREM_ASSERT_MSG(gdata->vmDead, "gdata->vmDead");
        return;
    }
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "signature");
    // A class may arrive twice, from its prepare event and from the initial scan. Under the assert
    // option the first string stays as the tag and the new copy is freed.
    if (debugInit_options().assertionsOn) {
        jlong tag = 0;
        error = JVMTI_FUNC_PTR(env, GetTag)(env, klass, &tag);
        if (error == JVMTI_ERROR_WRONG_PHASE) {
            JVMTI_FUNC_PTR(env, Deallocate)(env, reinterpret_cast<unsigned char*>(signature));
            return;
        }
        if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Unable to GetTag with class trackingEnv");
        if (tag != 0) {
            const char* old = reinterpret_cast<const char*>(static_cast<intptr_t>(tag));
            DREM_ASSERT_MSG(std::strcmp(signature, old) == 0, "strcmp(signature, oldSignature) == 0");
            JVMTI_FUNC_PTR(env, Deallocate)(env, reinterpret_cast<unsigned char*>(signature));
            return;
        }
    }
    error = JVMTI_FUNC_PTR(env, SetTag)(env, klass, static_cast<jlong>(reinterpret_cast<intptr_t>(signature)));
    if (error == JVMTI_ERROR_NONE || error == JVMTI_ERROR_WRONG_PHASE) return;
    JVMTI_FUNC_PTR(env, Deallocate)(env, reinterpret_cast<unsigned char*>(signature));
    EXIT_ERROR(error, "SetTag");
}

void JNICALL cbTrackingClassPrepare(jvmtiEnv* env, JNIEnv*, jthread, jclass klass) {
    DREM_ASSERT_MSG(env == trackingEnv.load(), "jvmti_env == trackingEnv");
    tagClass(env, klass);
}

void JNICALL cbTrackingObjectFree(jvmtiEnv* env, jlong tag) {
    DREM_ASSERT_MSG(env == trackingEnv.load(), "jvmti_env == trackingEnv");
    auto* signature = reinterpret_cast<char*>(static_cast<intptr_t>(tag));
    // ObjectFree may come on a thread without a JNI environment only during
    // the virtual machine's shutdown, when nothing is reported any more.
    JavaVM* vm = gdata->javaVm;
    JNIEnv* jni = nullptr;
    if (gdata->vmDead || vm == nullptr ||
        vm->GetEnv(reinterpret_cast<void**>(&jni), DREM_JNI_VERSION) != JNI_OK) {
        jvmtiDeallocate(signature);
        return;
    }
    // The string is not freed on this path; it goes along with the report.
    eventHandler_reportUnloadedClass(signature, jni);
}

}  // namespace

void classTrack_initialize(JNIEnv*) {
    jvmtiEnv* env = getSpecialJvmti();
    if (env == nullptr) EXIT_ERROR(AGENT_ERROR_INTERNAL, "Failed to allocate tag-tracking jvmtiEnv");
    // Set before the events are enabled, since both callbacks compare their environment with it.
    trackingEnv = env;
    jvmtiCapabilities caps{};
    caps.can_generate_object_free_events = 1;
    jvmtiEventCallbacks callbacks{};
    callbacks.ClassPrepare = cbTrackingClassPrepare;
    callbacks.ObjectFree = cbTrackingObjectFree;
    // The capability comes first, because JVM TI refuses to enable ObjectFree without it. The
    // chain stops at the first failure.
    if (JVMTI_FUNC_PTR(env, AddCapabilities)(env, &caps) != JVMTI_ERROR_NONE ||
        JVMTI_FUNC_PTR(env, SetEventCallbacks)(env, &callbacks, sizeof callbacks) != JVMTI_ERROR_NONE ||
        JVMTI_FUNC_PTR(env, SetEventNotificationMode)(env, JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr) !=
            JVMTI_ERROR_NONE ||
        JVMTI_FUNC_PTR(env, SetEventNotificationMode)(env, JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr) !=
            JVMTI_ERROR_NONE) {
        EXIT_ERROR(AGENT_ERROR_INTERNAL, "Unable to setup ObjectFree tracking");
    }
    // The list is taken after ClassPrepare is enabled, so a class prepared in between is tagged by
    // one route or the other.
    jint count = 0;
    jclass* classes = nullptr;
    ErrorCode error = allLoadedClasses(&classes, &count);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "loaded classes array");
    JvmtiPtr<jclass> owned(classes);
    JNIEnv* jni = getEnv();
    for (jint i = 0; i < count; ++i) {
        jint status = classStatus(classes[i]);
        // Array classes get no ClassPrepare event and must be caught here. A class not yet
        // prepared is left to its own event.
        if ((status & (JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_ARRAY)) != 0) tagClass(env, classes[i]);
        // Dropped one by one, as the list can hold thousands of local references.
        JNI_FUNC_PTR(jni, DeleteLocalRef)(jni, classes[i]);
    }
}
