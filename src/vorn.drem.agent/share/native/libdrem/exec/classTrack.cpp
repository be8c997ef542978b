#include "classTrack.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "eventHandler.h"

namespace {

// Its own environment: the tag of each class it tracks is that class's
// record, and its ObjectFree events give the records back.
std::atomic<jvmtiEnv*> trackingEnv{nullptr};

// A tracked class: its signature, which goes to the unload report when the
// class is freed, and a weak reference through which the index answers.
struct TrackedClass {
    char* signature;
    jweak klass;
    size_t hash;
    TrackedClass* next;  // in its bucket, or among the freed
};

constexpr size_t kInitialBuckets = 1024;
// Freed records keep a weak reference that only a thread with JNI may
// delete; this many are let wait for a lookup before a prepare does it.
constexpr size_t kFreedBeforePurge = 256;

// The tracked classes by signature.  A standard mutex is enough: nothing
// done under it on an application thread calls into the virtual machine,
// so none is ever suspended while it holds it.  The command thread reads
// the weak references under it; it is an agent thread, never suspended,
// and the other holders are in native code, where they hold up no
// safepoint.
struct Index {
    std::mutex lock;
    TrackedClass** buckets = nullptr;
    size_t bucketCount = 0;
    size_t count = 0;
    TrackedClass* freed = nullptr;
    size_t freedCount = 0;
};

Index& index() {
    static Index* i = new Index();  // never destroyed: callbacks may outlive static destructors
    return *i;
}

size_t hashOf(std::string_view signature) { return std::hash<std::string_view>{}(signature); }

TrackedClass** newBuckets(size_t count) {
    auto** buckets = static_cast<TrackedClass**>(jvmtiAllocate(static_cast<jint>(count * sizeof(TrackedClass*))));
    for (size_t i = 0; i < count; ++i) buckets[i] = nullptr;
    return buckets;
}

// Under the lock.
void grow(Index& ix) {
    size_t newCount = ix.bucketCount == 0 ? kInitialBuckets : ix.bucketCount * 2;
    TrackedClass** buckets = newBuckets(newCount);
    for (size_t i = 0; i < ix.bucketCount; ++i) {
        // Each chain is moved in its order, so that classes of one signature
        // stay in the order they were prepared.
        for (TrackedClass* c = ix.buckets[i]; c != nullptr;) {
            TrackedClass* next = c->next;
            TrackedClass** link = &buckets[c->hash & (newCount - 1)];
            while (*link != nullptr) link = &(*link)->next;
            c->next = nullptr;
            *link = c;
            c = next;
        }
    }
    jvmtiDeallocate(ix.buckets);
    ix.buckets = buckets;
    ix.bucketCount = newCount;
}

// Under the lock; true when enough freed records wait to be purged.
bool insert(Index& ix, TrackedClass* record) {
    if (ix.count + 1 > ix.bucketCount) grow(ix);
    TrackedClass** link = &ix.buckets[record->hash & (ix.bucketCount - 1)];
    while (*link != nullptr) link = &(*link)->next;
    record->next = nullptr;
    *link = record;
    ix.count++;
    return ix.freedCount >= kFreedBeforePurge;
}

// Under the lock.
bool unlink(Index& ix, TrackedClass* record) {
    if (ix.bucketCount == 0) return false;
    for (TrackedClass** link = &ix.buckets[record->hash & (ix.bucketCount - 1)]; *link != nullptr;
         link = &(*link)->next) {
        if (*link == record) {
            *link = record->next;
            ix.count--;
            return true;
        }
    }
    return false;
}

// Deletes the weak references of the records of freed classes.
void purgeFreed(JNIEnv* env) {
    TrackedClass* freed = nullptr;
    {
        Index& ix = index();
        std::lock_guard guard(ix.lock);
        freed = std::exchange(ix.freed, nullptr);
        ix.freedCount = 0;
    }
    while (freed != nullptr) {
        TrackedClass* next = freed->next;
        JNI_FUNC_PTR(env, DeleteWeakGlobalRef)(env, freed->klass);
        jvmtiDeallocate(freed);
        freed = next;
    }
}

void tagClass(jvmtiEnv* env, JNIEnv* jni, jclass klass) {
    char* signature = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(env, GetClassSignature)(env, klass, &signature, nullptr);
    if (error == JVMTI_ERROR_WRONG_PHASE) {
        DREM_ASSERT_MSG(gdata->vmDead, "gdata->vmDead");
        return;
    }
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "signature");
    // A class prepared while tracking starts is seen twice, by its prepare
    // event and by the list of the loaded classes: it is tracked once.  (Two
    // threads that both find it untagged both record it; lookups tell the
    // two records of one class apart.)
    jlong tag = 0;
    error = JVMTI_FUNC_PTR(env, GetTag)(env, klass, &tag);
    if (error == JVMTI_ERROR_WRONG_PHASE) {
        JVMTI_FUNC_PTR(env, Deallocate)(env, reinterpret_cast<unsigned char*>(signature));
        return;
    }
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Unable to GetTag with class trackingEnv");
    if (tag != 0) {
        const char* old = reinterpret_cast<const TrackedClass*>(static_cast<intptr_t>(tag))->signature;
        DREM_ASSERT_MSG(std::strcmp(signature, old) == 0, "strcmp(signature, oldSignature) == 0");
        JVMTI_FUNC_PTR(env, Deallocate)(env, reinterpret_cast<unsigned char*>(signature));
        return;
    }
    jweak weak = JNI_FUNC_PTR(jni, NewWeakGlobalRef)(jni, klass);
    if (weak == nullptr) {
        // Only when the virtual machine has no memory left for it.
        JNI_FUNC_PTR(jni, ExceptionClear)(jni);
        JVMTI_FUNC_PTR(env, Deallocate)(env, reinterpret_cast<unsigned char*>(signature));
        EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "NewWeakGlobalRef");
    }
    auto* record = static_cast<TrackedClass*>(jvmtiAllocate(sizeof(TrackedClass)));
    *record = TrackedClass{signature, weak, hashOf(signature), nullptr};
    Index& ix = index();
    bool purge = false;
    {
        std::lock_guard guard(ix.lock);
        purge = insert(ix, record);
    }
    error = JVMTI_FUNC_PTR(env, SetTag)(env, klass, static_cast<jlong>(reinterpret_cast<intptr_t>(record)));
    if (error != JVMTI_ERROR_NONE) {
        // Untagged, the record would never come back through ObjectFree.
        {
            std::lock_guard guard(ix.lock);
            unlink(ix, record);
        }
        JNI_FUNC_PTR(jni, DeleteWeakGlobalRef)(jni, weak);
        JVMTI_FUNC_PTR(env, Deallocate)(env, reinterpret_cast<unsigned char*>(signature));
        jvmtiDeallocate(record);
        if (error != JVMTI_ERROR_WRONG_PHASE) EXIT_ERROR(error, "SetTag");
        return;
    }
    if (purge) purgeFreed(jni);
}

void JNICALL cbTrackingClassPrepare(jvmtiEnv* env, JNIEnv* jni, jthread, jclass klass) {
    DREM_ASSERT_MSG(env == trackingEnv.load(), "jvmti_env == trackingEnv");
    tagClass(env, jni, klass);
}

void JNICALL cbTrackingObjectFree(jvmtiEnv* env, jlong tag) {
    DREM_ASSERT_MSG(env == trackingEnv.load(), "jvmti_env == trackingEnv");
    auto* record = reinterpret_cast<TrackedClass*>(static_cast<intptr_t>(tag));
    char* signature = nullptr;
    {
        // No JNI here: the weak reference waits among the freed for a
        // thread that may delete it.
        Index& ix = index();
        std::lock_guard guard(ix.lock);
        bool found = unlink(ix, record);
        DREM_ASSERT_MSG(found, "tracked class in the index");
        signature = std::exchange(record->signature, nullptr);
        record->next = ix.freed;
        ix.freed = record;
        ix.freedCount++;
    }
    // ObjectFree may come on a thread without a JNI environment only during
    // the virtual machine's shutdown, when nothing is reported any more.
    JavaVM* vm = gdata->javaVm;
    JNIEnv* jni = nullptr;
    if (gdata->vmDead || vm == nullptr ||
        vm->GetEnv(reinterpret_cast<void**>(&jni), DREM_JNI_VERSION) != JNI_OK) {
        jvmtiDeallocate(signature);
        return;
    }
    eventHandler_reportUnloadedClass(signature, jni);
}

}  // namespace

void classTrack_initialize(JNIEnv*) {
    jvmtiEnv* env = getSpecialJvmti();
    if (env == nullptr) EXIT_ERROR(AGENT_ERROR_INTERNAL, "Failed to allocate tag-tracking jvmtiEnv");
    trackingEnv = env;
    jvmtiCapabilities caps{};
    caps.can_generate_object_free_events = 1;
    jvmtiEventCallbacks callbacks{};
    callbacks.ClassPrepare = cbTrackingClassPrepare;
    callbacks.ObjectFree = cbTrackingObjectFree;
    if (JVMTI_FUNC_PTR(env, AddCapabilities)(env, &caps) != JVMTI_ERROR_NONE ||
        JVMTI_FUNC_PTR(env, SetEventCallbacks)(env, &callbacks, sizeof callbacks) != JVMTI_ERROR_NONE ||
        JVMTI_FUNC_PTR(env, SetEventNotificationMode)(env, JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr) !=
            JVMTI_ERROR_NONE ||
        JVMTI_FUNC_PTR(env, SetEventNotificationMode)(env, JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr) !=
            JVMTI_ERROR_NONE) {
        EXIT_ERROR(AGENT_ERROR_INTERNAL, "Unable to setup ObjectFree tracking");
    }
    jint count = 0;
    jclass* classes = nullptr;
    ErrorCode error = allLoadedClasses(&classes, &count);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "loaded classes array");
    JvmtiPtr<jclass> owned(classes);
    JNIEnv* jni = getEnv();
    for (jint i = 0; i < count; ++i) {
        jint status = classStatus(classes[i]);
        if ((status & (JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_ARRAY)) != 0) tagClass(env, jni, classes[i]);
        JNI_FUNC_PTR(jni, DeleteLocalRef)(jni, classes[i]);
    }
}

void classTrack_prepared(JNIEnv* env, jclass klass) {
    // The virtual machine calls the environments in the order they were
    // made, the debugger's before the tracking one: a prepare reported to a
    // debugger would otherwise come before the class is in the index.
    jvmtiEnv* tracking = trackingEnv.load();
    if (tracking != nullptr) tagClass(tracking, env, klass);
}

bool classTrack_indexes(const char* signature) { return signature != nullptr && signature[0] == 'L'; }

ErrorCode classTrack_classesBySignature(JNIEnv* env, const char* signature, jclass** classes, jint* count) {
    *classes = nullptr;
    *count = 0;
    purgeFreed(env);
    std::string_view wanted(signature);
    size_t hash = hashOf(wanted);
    Index& ix = index();
    std::lock_guard guard(ix.lock);
    if (ix.bucketCount == 0) return JVMTI_ERROR_NONE;
    TrackedClass* chain = ix.buckets[hash & (ix.bucketCount - 1)];
    auto matches = [&](const TrackedClass* c) { return c->hash == hash && wanted == c->signature; };
    jint candidates = 0;
    for (const TrackedClass* c = chain; c != nullptr; c = c->next) candidates += matches(c) ? 1 : 0;
    if (candidates == 0) return JVMTI_ERROR_NONE;
    auto* found = static_cast<jclass*>(jvmtiTryAllocate(candidates * static_cast<jint>(sizeof(jclass))));
    if (found == nullptr || JNI_FUNC_PTR(env, EnsureLocalCapacity)(env, candidates) != JNI_OK) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        jvmtiDeallocate(found);
        return AGENT_ERROR_OUT_OF_MEMORY;
    }
    jint live = 0;
    for (const TrackedClass* c = chain; c != nullptr; c = c->next) {
        if (!matches(c)) continue;
        // A class already collected, its ObjectFree still to come, reads
        // as null.
        auto klass = static_cast<jclass>(JNI_FUNC_PTR(env, NewLocalRef)(env, c->klass));
        if (klass == nullptr) continue;
        bool again = false;
        for (jint k = 0; k < live && !again; ++k) again = JNI_FUNC_PTR(env, IsSameObject)(env, found[k], klass);
        if (again) {
            JNI_FUNC_PTR(env, DeleteLocalRef)(env, klass);
        } else {
            found[live++] = klass;
        }
    }
    *classes = found;
    *count = live;
    return JVMTI_ERROR_NONE;
}
