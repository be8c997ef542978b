/*
 * Counts the instances of given classes, collects the instances of one class, and collects the
 * objects that refer to a given object. An entry point opens a HeapWalkEnv, tags its targets there
 * if the walk needs them marked, and runs a JVM TI walk through walkWith, whose callback leaves
 * its results in tags and in a data struct on the caller's stack. classInstances and
 * objectReferrers then turn tags back into references with objectsWithTag, which has to happen
 * while that environment still exists. The struct passes between the walking thread and the
 * callbacks through paired util_handOver and util_takeOver calls.
 */
#include "util_heap.h"

#include "util_info.h"

// ---- Heap walks ----

namespace {

// A callback's view of the walk's data, taken over from the walking thread
// and handed back at the end.
class WalkData {
public:
    explicit WalkData(void* data) : data_(data) { util_takeOver(data_); }
    ~WalkData() { util_handOver(data_); }
    WalkData(const WalkData&) = delete;
    WalkData& operator=(const WalkData&) = delete;

private:
    void* data_;
};

// A walk that runs its callbacks on another thread, with the data handed
// over and taken back around it.
template <typename Walk>
jvmtiError walkWith(void* data, Walk walk) {
    // WalkData takes the data over when a callback starts and hands it over when it ends, so the
    // caller must give it up before the walk and take it back before reading results, even if the
    // walk failed.
    util_handOver(data);
    jvmtiError error = walk();
    util_takeOver(data);
    return error;
}

// Disposing of the environment also drops every tag set in it.
class HeapWalkEnv {
public:
    HeapWalkEnv() : env_(getSpecialJvmti()) {}
    ~HeapWalkEnv() {
        if (env_ != nullptr) JVMTI_FUNC_PTR(env_, DisposeEnvironment)(env_);
    }
    HeapWalkEnv(const HeapWalkEnv&) = delete;
    HeapWalkEnv& operator=(const HeapWalkEnv&) = delete;
    jvmtiEnv* get() const { return env_; }

private:
    jvmtiEnv* env_;
};

// Tag k stands for the class at index k - 1. negObjTag marks counted objects that had no tag and
// lies just below the negated class tags: with 3 classes it is -4, while the class tags negate to
// -1 to -3.
struct ClassCountData {
    jint classCount;
    jlong* counts;
    jlong negObjTag;
    ErrorCode error;
};

// A reference walk reports an object once per reference to it, so a negative tag records that it
// was counted. A requested class object can itself be counted as an instance of java.lang.Class;
// negating its tag instead of overwriting it keeps its index readable.
jint JNICALL cbObjectCounterFromRef(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong classTag, jlong, jlong,
                                    jlong* tagPtr, jlong*, jint, void* userData) {
    WalkData walkData(userData);
    auto* data = static_cast<ClassCountData*>(userData);
    // The walk filters out objects whose class is untagged, so a zero here means the filter did
    // not hold.
    if (classTag == 0) {
        data->error = AGENT_ERROR_INTERNAL;
        return JVMTI_VISIT_ABORT;
    }
    // A class tag of negObjTag belongs to a class object that was counted as an instance but was
    // not itself requested, so its own instances do not count.
    if (classTag == data->negObjTag || *tagPtr < 0) return JVMTI_VISIT_OBJECTS;
    *tagPtr = (*tagPtr == 0) ? data->negObjTag : -*tagPtr;
    // The class object may have been visited before this instance: class 2 then carries -2, which
    // becomes 2 again and counts in counts[1].
    if (classTag < 0) classTag = -classTag;
    if (classTag < 1 || classTag > data->classCount) {
        data->error = AGENT_ERROR_ILLEGAL_ARGUMENT;
        return JVMTI_VISIT_ABORT;
    }
    data->counts[classTag - 1]++;
    return JVMTI_VISIT_OBJECTS;
}

// IterateThroughHeap reports an object once, so this callback needs no marks and leaves the tags
// alone; class tags therefore stay positive.
jint JNICALL cbObjectCounter(jlong classTag, jlong, jlong*, jint, void* userData) {
    WalkData walkData(userData);
    auto* data = static_cast<ClassCountData*>(userData);
    if (classTag == 0) {
        data->error = AGENT_ERROR_INTERNAL;
        return JVMTI_VISIT_ABORT;
    }
    if (classTag > data->classCount) {
        data->error = AGENT_ERROR_ILLEGAL_ARGUMENT;
        return JVMTI_VISIT_ABORT;
    }
    data->counts[classTag - 1]++;
    return JVMTI_VISIT_OBJECTS;
}

// A maxInstances of 0 means no limit.
struct ClassInstancesData {
    jint instCount;
    jint maxInstances;
    ErrorCode error;
};

// The first visit tags an object 1 and counts it; later references to it find the tag set and
// change nothing. The object that reaches the limit is tagged before the abort, so instCount
// matches the number of tags.
jint JNICALL cbObjectTagInstance(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                                 jlong* tagPtr, jlong*, jint, void* userData) {
    WalkData walkData(userData);
    auto* data = static_cast<ClassInstancesData*>(userData);
    if (*tagPtr == 0) {
        *tagPtr = 1;
        data->instCount++;
        if (data->maxInstances != 0 && data->instCount >= data->maxInstances) return JVMTI_VISIT_ABORT;
    }
    return JVMTI_VISIT_OBJECTS;
}

// refCount includes the object itself, once, if selfRef is set. A maxObjects of 0 means no limit.
struct ReferrerData {
    jint refCount;
    jint maxObjects;
    bool selfRef;
    ErrorCode error;
};

// Tag 1 is the object whose referrers are wanted and tag 2 a referrer already counted. The walk
// also reports references to objects tagged 2, which the first test passes over.
jint JNICALL cbObjectTagReferrer(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong,
                                 jlong* tagPtr, jlong* referrerTagPtr, jint, void* userData) {
    WalkData walkData(userData);
    auto* data = static_cast<ReferrerData*>(userData);
    if (*tagPtr != 1) return JVMTI_VISIT_OBJECTS;
    // JVM TI passes the same tag pointer twice when an object refers to itself. Its tag must stay
    // 1 during the walk, or further references to it would no longer be recognised, so only
    // selfRef notes the fact.
    if (referrerTagPtr == tagPtr) {
        if (!data->selfRef) {
            data->selfRef = true;
            data->refCount++;
        }
    } else if (referrerTagPtr != nullptr && *referrerTagPtr == 0) {
        *referrerTagPtr = 2;
        data->refCount++;
    } else {
        // Either a heap root, which has no referrer tag, or a referrer that was counted through
        // another of its references.
        return JVMTI_VISIT_OBJECTS;
    }
    if (data->maxObjects != 0 && data->refCount >= data->maxObjects) return JVMTI_VISIT_ABORT;
    return JVMTI_VISIT_OBJECTS;
}

// Gives the caller an array to deallocate and a local reference for each object in it. The count
// must equal what the callback recorded; otherwise the references and the array are released and
// the outputs stay untouched.
ErrorCode objectsWithTag(jvmtiEnv* env, jlong tag, jint expected, jint* pcount, jobject** pobjects) {
    jint count = 0;
    jobject* objects = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(env, GetObjectsWithTags)(env, 1, &tag, &count, &objects, nullptr);
    if (error != JVMTI_ERROR_NONE) return error;
    if (count != expected) {
        JNIEnv* jni = getEnv();
        for (jint i = 0; i < count; ++i) JNI_FUNC_PTR(jni, DeleteLocalRef)(jni, objects[i]);
        JVMTI_FUNC_PTR(env, Deallocate)(env, reinterpret_cast<unsigned char*>(objects));
        return AGENT_ERROR_INTERNAL;
    }
    // Memory of the walk's environment works with the main one's Deallocate:
    // JVM TI memory is not tied to an environment.
    *pcount = count;
    *pobjects = objects;
    return JVMTI_ERROR_NONE;
}

}  // namespace

// A null entry in classes is left untagged and ends with a count of 0. On an early error return
// the counts are not meaningful.
ErrorCode classInstanceCounts(jint classCount, jclass* classes, jlong* counts) {
    if (classes == nullptr || classCount < 1 || counts == nullptr) return AGENT_ERROR_ILLEGAL_ARGUMENT;
    for (jint i = 0; i < classCount; ++i) counts[i] = 0;
    HeapWalkEnv walk;
    jvmtiEnv* env = walk.get();
    if (env == nullptr) return AGENT_ERROR_INTERNAL;

    // A class listed twice keeps the tag of its first entry, and the later
    // entries take that entry's count: tagging each anew would leave the
    // earlier entries with nothing.
    JvmtiPtr<jint> firstEntry(static_cast<jint*>(jvmtiAllocate(classCount * static_cast<jint>(sizeof(jint)))));
    for (jint i = 0; i < classCount; ++i) {
        firstEntry.get()[i] = i;
        if (classes[i] == nullptr) continue;
        jlong tag = 0;
        jvmtiError error = JVMTI_FUNC_PTR(env, GetTag)(env, classes[i], &tag);
        if (error != JVMTI_ERROR_NONE) return error;
        if (tag != 0) {
            firstEntry.get()[i] = static_cast<jint>(tag - 1);
            continue;
        }
        error = JVMTI_FUNC_PTR(env, SetTag)(env, classes[i], i + 1);
        if (error != JVMTI_ERROR_NONE) return error;
    }
    ClassCountData data{classCount, counts, -static_cast<jlong>(classCount + 1), JVMTI_ERROR_NONE};
    jvmtiHeapCallbacks callbacks{};
    jvmtiError error;
    // Iterating over the heap also meets unreachable objects, so a collection runs first to remove
    // them. The other branch follows references from the heap roots and needs none.
    if ((debugInit_options().debugFlags & 1) != 0) {
        error = JVMTI_FUNC_PTR(jvmti(), ForceGarbageCollection)(jvmti());
        if (error != JVMTI_ERROR_NONE) return error;
        callbacks.heap_iteration_callback = cbObjectCounter;
        error = walkWith(&data, [&] {
            return JVMTI_FUNC_PTR(env, IterateThroughHeap)(env, JVMTI_HEAP_FILTER_CLASS_UNTAGGED, nullptr, &callbacks,
                                                           &data);
        });
    } else {
        callbacks.heap_reference_callback = cbObjectCounterFromRef;
        error = walkWith(&data, [&] {
            return JVMTI_FUNC_PTR(env, FollowReferences)(env, JVMTI_HEAP_FILTER_CLASS_UNTAGGED, nullptr, nullptr,
                                                         &callbacks, &data);
        });
    }
    if (error != JVMTI_ERROR_NONE) return error;
    // For classes {A, B, A} the tags are 1 and 2 and firstEntry is {0, 1, 0}, so counts[2] copies
    // counts[0]. Copying in place works because a first entry precedes its repeats and maps to
    // itself.
    for (jint i = 0; i < classCount; ++i) counts[i] = counts[firstEntry.get()[i]];
    // A callback can only ask for an abort, so its reason comes back through the data.
    return data.error;
}

// Collects reachable objects whose class is exactly klass, since the JVM TI class filter leaves
// out instances of subclasses. At most maxInstances are returned, or all of them for 0.
ErrorCode classInstances(jclass klass, jint maxInstances, jint* pcount, jobject** pinstances) {
    if (klass == nullptr) return AGENT_ERROR_INVALID_OBJECT;
    if (maxInstances < 0 || pcount == nullptr || pinstances == nullptr) return AGENT_ERROR_ILLEGAL_ARGUMENT;
    *pcount = 0;
    *pinstances = nullptr;
    HeapWalkEnv walk;
    jvmtiEnv* env = walk.get();
    if (env == nullptr) return AGENT_ERROR_INTERNAL;

    ClassInstancesData data{0, maxInstances, JVMTI_ERROR_NONE};
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = cbObjectTagInstance;
    jvmtiError error = walkWith(
        &data, [&] { return JVMTI_FUNC_PTR(env, FollowReferences)(env, 0, klass, nullptr, &callbacks, &data); });
    if (error != JVMTI_ERROR_NONE) return error;
    if (data.error != JVMTI_ERROR_NONE) return data.error;
    return objectsWithTag(env, 1, data.instCount, pcount, pinstances);
}

ErrorCode objectReferrers(jobject obj, jint maxObjects, jint* pcount, jobject** preferrers) {
    if (obj == nullptr) return AGENT_ERROR_INVALID_OBJECT;
    if (preferrers == nullptr || pcount == nullptr || maxObjects < 0) return AGENT_ERROR_ILLEGAL_ARGUMENT;
    *pcount = 0;
    *preferrers = nullptr;
    HeapWalkEnv walk;
    jvmtiEnv* env = walk.get();
    if (env == nullptr) return AGENT_ERROR_INTERNAL;

    jvmtiError error = JVMTI_FUNC_PTR(env, SetTag)(env, obj, 1);
    if (error != JVMTI_ERROR_NONE) return error;
    ReferrerData data{0, maxObjects, false, JVMTI_ERROR_NONE};
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = cbObjectTagReferrer;
    error = walkWith(&data, [&] {
        return JVMTI_FUNC_PTR(env, FollowReferences)(env, JVMTI_HEAP_FILTER_UNTAGGED, nullptr, nullptr, &callbacks,
                                                     &data);
    });
    if (error != JVMTI_ERROR_NONE) return error;
    if (data.error != JVMTI_ERROR_NONE) return data.error;
    // With the walk over, the object can join its referrers under tag 2; without this the lookup
    // would find one object fewer than refCount and fail.
    if (data.selfRef) {
        error = JVMTI_FUNC_PTR(env, SetTag)(env, obj, 2);
        if (error != JVMTI_ERROR_NONE) return error;
    }
    return objectsWithTag(env, 2, data.refCount, pcount, preferrers);
}
