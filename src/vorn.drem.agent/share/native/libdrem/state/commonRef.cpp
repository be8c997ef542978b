#include "commonRef.h"

#include "util.h"

namespace {

struct RefNode {
    jlong seqNum;
    jobject ref;
    RefNode* next;
    jint count;
    bool isPinAll;
    bool isCommonPin;
};

constexpr jint kInitialBuckets = 512;
constexpr jint kMaxBuckets = 524288;

// The table; everything but the lock is guarded by it.
struct RefTable {
    Monitor lock;
    jlong nextSequenceNumber = 1;
    jint pinAllCount = 0;
    RefNode** buckets = nullptr;
    jint bucketCount = 0;
    jint nodeCount = 0;
};
RefTable table;

RefNode** buckets() { return table.buckets; }
bool isStrong(const RefNode* node) { return node->isPinAll || node->isCommonPin; }

jint bucketOf(jlong id, jint bucketCount) {
    return static_cast<jint>(static_cast<uint32_t>(id) & static_cast<uint32_t>(bucketCount - 1));
}

void newBuckets(jint count) {
    auto* array = static_cast<RefNode**>(jvmtiAllocate(static_cast<jint>(sizeof(RefNode*)) * count));
    if (array == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "object reference table");
    for (jint i = 0; i < count; ++i) array[i] = nullptr;
    table.buckets = array;
    table.bucketCount = count;
}

void deleteNode(JNIEnv* env, RefNode* node) {
    LOG_MISC("Freeing %d (%x)\n", static_cast<int>(node->seqNum), static_cast<unsigned>(reinterpret_cast<uintptr_t>(node->ref)));
    if (node->ref != nullptr) {
        JVMTI_FUNC_PTR(jvmti(), SetTag)(jvmti(), node->ref, 0);
        if (isStrong(node)) {
            JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->ref);
        } else {
            JNI_FUNC_PTR(env, DeleteWeakGlobalRef)(env, static_cast<jweak>(node->ref));
        }
    }
    table.nodeCount--;
    jvmtiDeallocate(node);
}

RefNode* findNodeByID(jlong id, RefNode*** linkOut = nullptr) {
    RefNode** link = &buckets()[bucketOf(id, table.bucketCount)];
    while (*link != nullptr && (*link)->seqNum != id) link = &(*link)->next;
    if (linkOut != nullptr) *linkOut = link;
    return *link;
}

void deleteNodeByID(JNIEnv* env, jlong id) {
    RefNode** link = nullptr;
    RefNode* node = findNodeByID(id, &link);
    if (node == nullptr) return;
    *link = node->next;
    deleteNode(env, node);
}

void growIfNeeded() {
    if (table.nodeCount <= 8 * table.bucketCount || table.bucketCount >= kMaxBuckets) return;
    jint oldCount = table.bucketCount;
    RefNode** old = buckets();
    jint newCount = oldCount * 8 > kMaxBuckets ? kMaxBuckets : oldCount * 8;
    newBuckets(newCount);
    for (jint i = 0; i < oldCount; ++i) {
        RefNode* node = old[i];
        while (node != nullptr) {
            RefNode* next = node->next;
            jint b = bucketOf(node->seqNum, newCount);
            node->next = buckets()[b];
            buckets()[b] = node;
            node = next;
        }
    }
    jvmtiDeallocate(old);
}

RefNode* createNode(JNIEnv* env, jobject ref) {
    auto* node = static_cast<RefNode*>(jvmtiAllocate(sizeof(RefNode)));
    if (node == nullptr) return nullptr;
    *node = RefNode{};
    if (table.pinAllCount != 0) {
        node->ref = JNI_FUNC_PTR(env, NewGlobalRef)(env, ref);
        node->isPinAll = true;
    } else {
        node->ref = JNI_FUNC_PTR(env, NewWeakGlobalRef)(env, ref);
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
            JNI_FUNC_PTR(env, ExceptionClear)(env);
            node->ref = nullptr;
        }
    }
    if (node->ref == nullptr) {
        jvmtiDeallocate(node);
        return nullptr;
    }
    if (JVMTI_FUNC_PTR(jvmti(), SetTag)(jvmti(), ref, static_cast<jlong>(reinterpret_cast<intptr_t>(node))) !=
        JVMTI_ERROR_NONE) {
        if (node->isPinAll) {
            JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->ref);
        } else {
            JNI_FUNC_PTR(env, DeleteWeakGlobalRef)(env, static_cast<jweak>(node->ref));
        }
        jvmtiDeallocate(node);
        return nullptr;
    }
    node->count = 1;
    node->seqNum = table.nextSequenceNumber++;
    table.nodeCount++;
    growIfNeeded();
    jint b = bucketOf(node->seqNum, table.bucketCount);
    node->next = buckets()[b];
    buckets()[b] = node;
    return node;
}

// False when the object was already collected.
bool strengthen(JNIEnv* env, RefNode* node, bool forPinAll) {
    if (!isStrong(node)) {
        jobject strong = JNI_FUNC_PTR(env, NewGlobalRef)(env, node->ref);
        if (strong == nullptr) {
            if (JNI_FUNC_PTR(env, IsSameObject)(env, node->ref, nullptr)) return false;
            EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "NewGlobalRef");
        }
        JNI_FUNC_PTR(env, DeleteWeakGlobalRef)(env, static_cast<jweak>(node->ref));
        node->ref = strong;
    }
    (forPinAll ? node->isPinAll : node->isCommonPin) = true;
    return true;
}

bool weaken(JNIEnv* env, RefNode* node, bool forPinAll) {
    bool otherPin = forPinAll ? node->isCommonPin : node->isPinAll;
    if (isStrong(node) && !otherPin) {
        jweak weak = JNI_FUNC_PTR(env, NewWeakGlobalRef)(env, node->ref);
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
            JNI_FUNC_PTR(env, ExceptionClear)(env);
            weak = nullptr;
        }
        if (weak == nullptr) return false;
        JNI_FUNC_PTR(env, DeleteGlobalRef)(env, node->ref);
        node->ref = weak;
    }
    (forPinAll ? node->isPinAll : node->isCommonPin) = false;
    return true;
}

template <typename Visit>
void forEachNode(Visit visit) {
    for (jint i = 0; i < table.bucketCount; ++i) {
        RefNode** link = &buckets()[i];
        while (*link != nullptr) {
            RefNode* node = *link;
            RefNode* next = node->next;  // the visitor may free the node
            if (visit(node)) {
                link = &node->next;
            } else {
                *link = next;
            }
        }
    }
}

void deleteAll(JNIEnv* env) {
    forEachNode([env](RefNode* node) {
        deleteNode(env, node);
        return false;
    });
}

}  // namespace

void commonRef_initialize() {
    table.lock.create(AgentLock::referenceTable);
    table.nextSequenceNumber = 1;
    table.pinAllCount = 0;
    table.nodeCount = 0;
    newBuckets(kInitialBuckets);
}

void commonRef_reset(JNIEnv* env) {
    MonitorLock lock(table.lock);
    deleteAll(env);
    jvmtiDeallocate(table.buckets);
    table.nodeCount = 0;
    table.nextSequenceNumber = 1;
    newBuckets(kInitialBuckets);
}

jlong commonRef_refToID(JNIEnv* env, jobject ref) {
    if (ref == nullptr) return 0;
    MonitorLock lock(table.lock);
    jlong tag = 0;
    if (JVMTI_FUNC_PTR(jvmti(), GetTag)(jvmti(), ref, &tag) != JVMTI_ERROR_NONE) return 0;
    if (tag != 0) {
        auto* node = reinterpret_cast<RefNode*>(static_cast<intptr_t>(tag));
        node->count++;
        return node->seqNum;
    }
    RefNode* node = createNode(env, ref);
    return node == nullptr ? 0 : node->seqNum;
}

jobject commonRef_idToRef(JNIEnv* env, jlong id) {
    MonitorLock lock(table.lock);
    RefNode* node = findNodeByID(id);
    if (node == nullptr) return nullptr;
    if (isStrong(node)) return JNI_FUNC_PTR(env, NewGlobalRef)(env, node->ref);
    jobject local = JNI_FUNC_PTR(env, NewLocalRef)(env, node->ref);
    if (local == nullptr) {
        deleteNodeByID(env, id);
        return nullptr;
    }
    jobject global = JNI_FUNC_PTR(env, NewGlobalRef)(env, local);
    JNI_FUNC_PTR(env, DeleteLocalRef)(env, local);
    return global;
}

void commonRef_idToRef_delete(JNIEnv* env, jobject ref) {
    if (ref != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, ref);
}

void commonRef_release(JNIEnv* env, jlong id) {
    MonitorLock lock(table.lock);
    RefNode* node = findNodeByID(id);
    if (node != nullptr && --node->count <= 0) deleteNodeByID(env, id);
}

void commonRef_releaseMultiple(JNIEnv* env, jlong id, jint refCount) {
    // Releasing no uses, or a negative number of them, releases nothing; it
    // is not an over-release, and in 32 bits it would overflow the count.
    if (refCount <= 0) return;
    MonitorLock lock(table.lock);
    RefNode* node = findNodeByID(id);
    if (node == nullptr) return;
    jlong left = static_cast<jlong>(node->count) - refCount;
    if (left < 0) EXIT_ERROR(AGENT_ERROR_INTERNAL, "RefNode count < 0");
    node->count = static_cast<jint>(left);
    if (left == 0) deleteNodeByID(env, id);
}

ErrorCode commonRef_pin(jlong id) {
    if (id == 0) return JVMTI_ERROR_NONE;
    JNIEnv* env = getEnv();
    MonitorLock lock(table.lock);
    RefNode* node = findNodeByID(id);
    if (node == nullptr) return AGENT_ERROR_INVALID_OBJECT;
    if (!strengthen(env, node, false)) {
        deleteNodeByID(env, id);
        return AGENT_ERROR_INVALID_OBJECT;
    }
    return JVMTI_ERROR_NONE;
}

ErrorCode commonRef_unpin(jlong id) {
    JNIEnv* env = getEnv();
    MonitorLock lock(table.lock);
    RefNode* node = findNodeByID(id);
    if (node == nullptr) return JVMTI_ERROR_NONE;
    return weaken(env, node, false) ? JVMTI_ERROR_NONE : AGENT_ERROR_OUT_OF_MEMORY;
}

void commonRef_pinAll() {
    JNIEnv* env = getEnv();
    MonitorLock lock(table.lock);
    if (++table.pinAllCount != 1) return;
    forEachNode([env](RefNode* node) {
        if (strengthen(env, node, true)) return true;
        deleteNode(env, node);
        return false;
    });
}

void commonRef_unpinAll() {
    JNIEnv* env = getEnv();
    MonitorLock lock(table.lock);
    if (--table.pinAllCount != 0) return;
    forEachNode([env](RefNode* node) {
        if (!weaken(env, node, true)) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "NewWeakGlobalRef");
        return true;
    });
}

void commonRef_compact() {
    JNIEnv* env = getEnv();
    MonitorLock lock(table.lock);
    forEachNode([env](RefNode* node) {
        if (isStrong(node) || !JNI_FUNC_PTR(env, IsSameObject)(env, node->ref, nullptr)) return true;
        deleteNode(env, node);
        return false;
    });
}

Monitor& commonRef_lock() { return table.lock; }

jint commonRef_bucketCount() {
    MonitorLock lock(table.lock);
    return table.bucketCount;
}

jint commonRef_nodeCount() {
    MonitorLock lock(table.lock);
    return table.nodeCount;
}
