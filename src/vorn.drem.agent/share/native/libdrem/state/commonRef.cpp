#include "commonRef.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "drem_md.h"
#include "util.h"

namespace {

// Identifiers are handed out in sequence, so a node lives in the slot of
// its identifier within a chunk of consecutive identifiers: a lookup reads
// one slot, whatever the number of nodes.  A node is its reference (null:
// no node in this slot) and its state, kept apart so that a lookup touches
// the references alone, as densely packed as they can be.  The object's
// tag in the main environment is its identifier.
struct NodeState {
    // Uses handed out by commonRef_refToID and not yet released.
    jint count;
    // Two independent reasons to hold the object. While either is set, ref is a global reference,
    // otherwise a weak one, so the flags also decide which JNI delete call fits.
    bool isPinAll;
    bool isCommonPin;
};

// A node wherever it lies.
struct RefNode {
    jobject* ref = nullptr;
    NodeState* state = nullptr;
    explicit operator bool() const { return ref != nullptr; }
};

constexpr int kChunkBits = 10;
constexpr jlong kChunkSlots = jlong{1} << kChunkBits;
// Once identifiers have moved past a chunk, one that keeps this many nodes
// or fewer gives them to the table of scattered survivors and goes back to
// the pool: a few long-lived objects among many released ones hold no
// chunks.
constexpr jint kThinChunk = static_cast<jint>(kChunkSlots / 16);

struct Chunk {
    jint live;
    Chunk* nextFree;
    jobject refs[kChunkSlots];
    NodeState states[kChunkSlots];
};

// Survivors of thinned chunks, by identifier: open addressing, linear
// probing, at most half full.
struct Scattered {
    jlong id;  // 0: free
    jobject ref;
    NodeState state;
};
constexpr int kInitialScatteredBits = 10;

// The table.  Its memory comes from the C library and stays with the agent:
// chunks go back to a pool that later sessions take them from, and the
// chunk directory and the scattered table keep their size, so that a
// session builds its table in the memory of the ones before, whichever
// thread serves it.  Everything but the lock is guarded by it.
struct RefTable {
    Monitor lock;
    jlong nextSequenceNumber = 1;
    jint pinAllCount = 0;
    jint nodeCount = 0;
    // chunks[i] holds the identifiers of chunk number firstChunk + i; null
    // when that chunk has gone back to the pool.
    Chunk** chunks = nullptr;
    jlong firstChunk = 0;
    jlong chunkSpan = 0;
    jlong chunkCapacity = 0;
    Scattered* scattered = nullptr;
    int scatteredBits = 0;
    jlong scatteredCount = 0;
    Chunk* pool = nullptr;
    jlong chunksMade = 0;
    // While every node is visited, chunks stay where they are.
    bool visiting = false;
    // No node made since the last reset.
    bool fresh = true;
};
RefTable table;

bool isStrong(const RefNode& node) { return node.state->isPinAll || node.state->isCommonPin; }

jlong chunkNumber(jlong id) { return (id - 1) >> kChunkBits; }
jlong slotOf(jlong id) { return (id - 1) & (kChunkSlots - 1); }
// The chunk that the next identifier goes to; those before it are complete.
jlong tailChunk() { return chunkNumber(table.nextSequenceNumber); }

Chunk** directoryEntry(jlong number) {
    jlong i = number - table.firstChunk;
    return i < 0 || i >= table.chunkSpan ? nullptr : &table.chunks[i];
}

Chunk* takeChunk() {
    Chunk* chunk = table.pool;
    if (chunk != nullptr) {
        table.pool = chunk->nextFree;
    } else {
        chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk)));
        if (chunk == nullptr) return nullptr;
        table.chunksMade++;
    }
    std::memset(static_cast<void*>(chunk), 0, sizeof(Chunk));
    return chunk;
}

void giveBack(Chunk* chunk) {
    chunk->nextFree = table.pool;
    table.pool = chunk;
}

// ---- Scattered survivors ----

jlong scatteredCapacity() { return table.scatteredBits == 0 ? 0 : jlong{1} << table.scatteredBits; }

jlong homeOf(jlong id, int bits) {
    return static_cast<jlong>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

void placeScattered(Scattered* slots, int bits, const Scattered& entry) {
    jlong mask = (jlong{1} << bits) - 1;
    jlong i = homeOf(entry.id, bits);
    while (slots[i].id != 0) i = (i + 1) & mask;
    slots[i] = entry;
}

// Room for `more` entries; false when none can be had.
bool reserveScattered(jlong more) {
    jlong needed = table.scatteredCount + more;
    int bits = table.scatteredBits == 0 ? kInitialScatteredBits : table.scatteredBits;
    while (needed * 2 > (jlong{1} << bits)) ++bits;
    if (bits == table.scatteredBits) return true;
    auto* slots = static_cast<Scattered*>(std::calloc(static_cast<size_t>(jlong{1} << bits), sizeof(Scattered)));
    if (slots == nullptr) return false;
    for (jlong i = 0; i < scatteredCapacity(); ++i) {
        if (table.scattered[i].id != 0) placeScattered(slots, bits, table.scattered[i]);
    }
    std::free(table.scattered);
    table.scattered = slots;
    table.scatteredBits = bits;
    return true;
}

jlong findScattered(jlong id) {
    if (table.scatteredCount == 0) return -1;
    jlong mask = scatteredCapacity() - 1;
    for (jlong i = homeOf(id, table.scatteredBits); table.scattered[i].id != 0; i = (i + 1) & mask) {
        if (table.scattered[i].id == id) return i;
    }
    return -1;
}

// Empties slot i and moves the entries after it back, so that every probe
// still finds its entry.
void eraseScatteredAt(jlong i) {
    jlong mask = scatteredCapacity() - 1;
    jlong hole = i;
    for (jlong j = (i + 1) & mask; table.scattered[j].id != 0; j = (j + 1) & mask) {
        jlong home = homeOf(table.scattered[j].id, table.scatteredBits);
        // The entry at j may fill the hole when its home is not cyclically
        // within (hole, j].
        bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (!stays) {
            table.scattered[hole] = table.scattered[j];
            hole = j;
        }
    }
    table.scattered[hole] = Scattered{};
    table.scatteredCount--;
}

// ---- Chunks ----

// A complete chunk with few nodes left gives them to the scattered table;
// an empty one goes back to the pool.
void tidyChunk(jlong number) {
    if (table.visiting || number >= tailChunk()) return;
    Chunk** entry = directoryEntry(number);
    if (entry == nullptr || *entry == nullptr || (*entry)->live > kThinChunk) return;
    Chunk* chunk = *entry;
    if (chunk->live > 0) {
        if (!reserveScattered(chunk->live)) return;
        jlong first = number * kChunkSlots + 1;
        for (jlong s = 0; s < kChunkSlots; ++s) {
            if (chunk->refs[s] == nullptr) continue;
            placeScattered(table.scattered, table.scatteredBits, Scattered{first + s, chunk->refs[s], chunk->states[s]});
            table.scatteredCount++;
        }
    }
    *entry = nullptr;
    giveBack(chunk);
}

// The directory drops the chunks gone from its front before it grows.
bool reserveDirectory() {
    if (table.chunkSpan < table.chunkCapacity) return true;
    jlong gone = 0;
    while (gone < table.chunkSpan && table.chunks[gone] == nullptr) ++gone;
    if (gone > 0) {
        std::memmove(table.chunks, table.chunks + gone, static_cast<size_t>(table.chunkSpan - gone) * sizeof(Chunk*));
        table.firstChunk += gone;
        table.chunkSpan -= gone;
        return true;
    }
    jlong capacity = table.chunkCapacity == 0 ? 64 : table.chunkCapacity * 2;
    auto** grown = static_cast<Chunk**>(std::realloc(table.chunks, static_cast<size_t>(capacity) * sizeof(Chunk*)));
    if (grown == nullptr) return false;
    table.chunks = grown;
    table.chunkCapacity = capacity;
    return true;
}

// The slot of the next identifier, its chunk made when it starts one.
RefNode slotForNext(Chunk** chunkOut) {
    jlong id = table.nextSequenceNumber;
    jlong number = chunkNumber(id);
    if (table.chunkSpan == 0) table.firstChunk = number;
    Chunk** entry = directoryEntry(number);
    if (entry == nullptr) {
        if (!reserveDirectory()) return {};
        if (table.chunkSpan == 0) table.firstChunk = number;
        Chunk* chunk = takeChunk();
        if (chunk == nullptr) return {};
        table.chunks[table.chunkSpan++] = chunk;
        entry = directoryEntry(number);
    }
    *chunkOut = *entry;
    return RefNode{&(*entry)->refs[slotOf(id)], &(*entry)->states[slotOf(id)]};
}

// ---- Nodes ----

struct Found {
    RefNode node;
    Chunk* chunk = nullptr;  // null for a scattered node
    jlong scatteredAt = -1;
};

Found find(jlong id) {
    Found f;
    if (id <= 0 || id >= table.nextSequenceNumber) return f;
    if (Chunk** entry = directoryEntry(chunkNumber(id)); entry != nullptr && *entry != nullptr) {
        jlong slot = slotOf(id);
        if ((*entry)->refs[slot] != nullptr) f = Found{RefNode{&(*entry)->refs[slot], &(*entry)->states[slot]}, *entry, -1};
        return f;
    }
    jlong at = findScattered(id);
    if (at >= 0) f = Found{RefNode{&table.scattered[at].ref, &table.scattered[at].state}, nullptr, at};
    return f;
}

// The node's object and reference, given back; its slot is emptied by the
// caller.
void releaseReference(JNIEnv* env, jlong id, const RefNode& node) {
    LOG_MISC("Freeing %d (%x)\n", static_cast<int>(id), static_cast<unsigned>(reinterpret_cast<uintptr_t>(*node.ref)));
    JVMTI_FUNC_PTR(jvmti(), SetTag)(jvmti(), *node.ref, 0);
    if (isStrong(node)) {
        JNI_FUNC_PTR(env, DeleteGlobalRef)(env, *node.ref);
    } else {
        JNI_FUNC_PTR(env, DeleteWeakGlobalRef)(env, static_cast<jweak>(*node.ref));
    }
    *node.ref = nullptr;
    table.nodeCount--;
}

void deleteFound(JNIEnv* env, jlong id, const Found& f) {
    releaseReference(env, id, f.node);
    if (f.chunk != nullptr) {
        f.chunk->live--;
        tidyChunk(chunkNumber(id));
    } else {
        eraseScatteredAt(f.scatteredAt);
    }
}

// Free memory goes back once more as a session makes its first node:
// some of what the session before freed, the virtual machine frees on a
// thread of its own, after the reset.
void releaseLateFrees() {
    if (!std::exchange(table.fresh, false)) return;
    md_releaseFreeMemory();
}

jlong createNode(JNIEnv* env, jobject ref) {
    releaseLateFrees();
    Chunk* chunk = nullptr;
    RefNode node = slotForNext(&chunk);
    if (!node) return 0;
    jobject reference = nullptr;
    bool pinAll = table.pinAllCount != 0;
    if (pinAll) {
        reference = JNI_FUNC_PTR(env, NewGlobalRef)(env, ref);
    } else {
        reference = JNI_FUNC_PTR(env, NewWeakGlobalRef)(env, ref);
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
            JNI_FUNC_PTR(env, ExceptionClear)(env);
            reference = nullptr;
        }
    }
    if (reference == nullptr) return 0;
    jlong id = table.nextSequenceNumber;
    if (JVMTI_FUNC_PTR(jvmti(), SetTag)(jvmti(), ref, id) != JVMTI_ERROR_NONE) {
        if (pinAll) {
            JNI_FUNC_PTR(env, DeleteGlobalRef)(env, reference);
        } else {
            JNI_FUNC_PTR(env, DeleteWeakGlobalRef)(env, static_cast<jweak>(reference));
        }
        return 0;
    }
    *node.ref = reference;
    *node.state = NodeState{1, pinAll, false};
    chunk->live++;
    table.nodeCount++;
    table.nextSequenceNumber++;
    // A chunk just completed may already be thin.
    if (slotOf(id) == kChunkSlots - 1) tidyChunk(chunkNumber(id));
    return id;
}

// False when the object was already collected.
bool strengthen(JNIEnv* env, const RefNode& node, bool forPinAll) {
    if (!isStrong(node)) {
        jobject strong = JNI_FUNC_PTR(env, NewGlobalRef)(env, *node.ref);
        if (strong == nullptr) {
            if (JNI_FUNC_PTR(env, IsSameObject)(env, *node.ref, nullptr)) return false;
            EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "NewGlobalRef");
        }
        JNI_FUNC_PTR(env, DeleteWeakGlobalRef)(env, static_cast<jweak>(*node.ref));
        *node.ref = strong;
    }
    (forPinAll ? node.state->isPinAll : node.state->isCommonPin) = true;
    return true;
}

bool weaken(JNIEnv* env, const RefNode& node, bool forPinAll) {
    bool otherPin = forPinAll ? node.state->isCommonPin : node.state->isPinAll;
    if (isStrong(node) && !otherPin) {
        jweak weak = JNI_FUNC_PTR(env, NewWeakGlobalRef)(env, *node.ref);
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
            JNI_FUNC_PTR(env, ExceptionClear)(env);
            weak = nullptr;
        }
        if (weak == nullptr) return false;
        JNI_FUNC_PTR(env, DeleteGlobalRef)(env, *node.ref);
        *node.ref = weak;
    }
    (forPinAll ? node.state->isPinAll : node.state->isCommonPin) = false;
    return true;
}

// Visits every node; one the visitor answers false for is deleted.  Chunks
// are tidied once all were seen.
template <typename Visit>
void forEachNode(JNIEnv* env, Visit visit) {
    table.visiting = true;
    for (jlong c = 0; c < table.chunkSpan; ++c) {
        Chunk* chunk = table.chunks[c];
        if (chunk == nullptr) continue;
        jlong first = (table.firstChunk + c) * kChunkSlots + 1;
        for (jlong s = 0; s < kChunkSlots && chunk->live > 0; ++s) {
            if (chunk->refs[s] == nullptr) continue;
            RefNode node{&chunk->refs[s], &chunk->states[s]};
            if (visit(node)) continue;
            releaseReference(env, first + s, node);
            chunk->live--;
        }
    }
    // Erasing moves later entries back into the slot: it is looked at again.
    // One moved round from the front to the back is seen twice, which no
    // visitor minds.
    for (jlong i = 0; i < scatteredCapacity(); ++i) {
        while (table.scattered[i].id != 0) {
            RefNode node{&table.scattered[i].ref, &table.scattered[i].state};
            if (visit(node)) break;
            releaseReference(env, table.scattered[i].id, node);
            eraseScatteredAt(i);
        }
    }
    table.visiting = false;
    for (jlong c = table.chunkSpan - 1; c >= 0; --c) tidyChunk(table.firstChunk + c);
}

}  // namespace

void commonRef_initialize() {
    table.lock.create(AgentLock::referenceTable);
    table.nextSequenceNumber = 1;
    table.pinAllCount = 0;
    table.nodeCount = 0;
}

void commonRef_reset(JNIEnv* env) {
    MonitorLock lock(table.lock);
    forEachNode(env, [](const RefNode&) { return false; });
    for (jlong c = 0; c < table.chunkSpan; ++c) {
        if (table.chunks[c] != nullptr) giveBack(table.chunks[c]);
    }
    table.chunkSpan = 0;
    table.firstChunk = 0;
    table.nodeCount = 0;
    table.nextSequenceNumber = 1;
    table.fresh = true;
    // What the session's thread freed (the virtual machine's references and
    // tags of its objects among it) goes back rather than waiting in that
    // thread's pool, which the next session's thread does not draw on.
    md_releaseFreeMemory();
}

jlong commonRef_refToID(JNIEnv* env, jobject ref) {
    if (ref == nullptr) return 0;
    MonitorLock lock(table.lock);
    jlong tag = 0;
    if (JVMTI_FUNC_PTR(jvmti(), GetTag)(jvmti(), ref, &tag) != JVMTI_ERROR_NONE) return 0;
    if (tag != 0) {
        Found f = find(tag);
        if (f.node) {
            f.node.state->count++;
            return tag;
        }
    }
    return createNode(env, ref);
}

jobject commonRef_idToRef(JNIEnv* env, jlong id) {
    MonitorLock lock(table.lock);
    Found f = find(id);
    if (!f.node) return nullptr;
    jobject local = JNI_FUNC_PTR(env, NewLocalRef)(env, *f.node.ref);
    if (local == nullptr && !isStrong(f.node)) deleteFound(env, id, f);
    return local;
}

void commonRef_idsToRefs(JNIEnv* env, const jlong* ids, jint count, jobject* refs) {
    MonitorLock lock(table.lock);
    // The slots' cache lines are fetched side by side, not one after the
    // other as each lookup would wait for its own.
    for (jint i = 0; i < count; ++i) {
        jlong id = ids[i];
        if (id <= 0 || id >= table.nextSequenceNumber) continue;
        if (Chunk** entry = directoryEntry(chunkNumber(id)); entry != nullptr && *entry != nullptr) {
            __builtin_prefetch(&(*entry)->refs[slotOf(id)]);
        }
    }
    for (jint i = 0; i < count; ++i) {
        refs[i] = nullptr;
        Found f = find(ids[i]);
        if (!f.node) continue;
        refs[i] = JNI_FUNC_PTR(env, NewLocalRef)(env, *f.node.ref);
        if (refs[i] == nullptr && !isStrong(f.node)) deleteFound(env, ids[i], f);
    }
}

void commonRef_idToRef_delete(JNIEnv* env, jobject ref) {
    if (ref != nullptr) JNI_FUNC_PTR(env, DeleteLocalRef)(env, ref);
}

void commonRef_release(JNIEnv* env, jlong id) {
    MonitorLock lock(table.lock);
    Found f = find(id);
    if (f.node && --f.node.state->count <= 0) deleteFound(env, id, f);
}

void commonRef_releaseMultiple(JNIEnv* env, jlong id, jint refCount) {
    // Releasing no uses, or a negative number of them, releases nothing; it
    // is not an over-release, and in 32 bits it would overflow the count.
    if (refCount <= 0) return;
    MonitorLock lock(table.lock);
    Found f = find(id);
    if (!f.node) return;
    jlong left = static_cast<jlong>(f.node.state->count) - refCount;
    if (left < 0) EXIT_ERROR(AGENT_ERROR_INTERNAL, "RefNode count < 0");
    f.node.state->count = static_cast<jint>(left);
    if (left == 0) deleteFound(env, id, f);
}

ErrorCode commonRef_pin(jlong id) {
    if (id == 0) return JVMTI_ERROR_NONE;
    JNIEnv* env = getEnv();
    MonitorLock lock(table.lock);
    Found f = find(id);
    if (!f.node) return AGENT_ERROR_INVALID_OBJECT;
    if (!strengthen(env, f.node, false)) {
        deleteFound(env, id, f);
        return AGENT_ERROR_INVALID_OBJECT;
    }
    return JVMTI_ERROR_NONE;
}

ErrorCode commonRef_unpin(jlong id) {
    JNIEnv* env = getEnv();
    MonitorLock lock(table.lock);
    Found f = find(id);
    if (!f.node) return JVMTI_ERROR_NONE;
    return weaken(env, f.node, false) ? JVMTI_ERROR_NONE : AGENT_ERROR_OUT_OF_MEMORY;
}

void commonRef_pinAll() {
    JNIEnv* env = getEnv();
    MonitorLock lock(table.lock);
    if (++table.pinAllCount != 1) return;
    forEachNode(env, [env](const RefNode& node) { return strengthen(env, node, true); });
}

void commonRef_unpinAll() {
    JNIEnv* env = getEnv();
    MonitorLock lock(table.lock);
    if (--table.pinAllCount != 0) return;
    forEachNode(env, [env](const RefNode& node) {
        if (!weaken(env, node, true)) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "NewWeakGlobalRef");
        return true;
    });
}

void commonRef_compact() {
    JNIEnv* env = getEnv();
    MonitorLock lock(table.lock);
    forEachNode(env, [env](const RefNode& node) {
        return isStrong(node) || !JNI_FUNC_PTR(env, IsSameObject)(env, *node.ref, nullptr);
    });
}

Monitor& commonRef_lock() { return table.lock; }

jint commonRef_nodeCount() {
    MonitorLock lock(table.lock);
    return table.nodeCount;
}

jint commonRef_scatteredCount() {
    MonitorLock lock(table.lock);
    return static_cast<jint>(table.scatteredCount);
}

jlong commonRef_heldBytes() {
    MonitorLock lock(table.lock);
    return table.chunksMade * static_cast<jlong>(sizeof(Chunk)) + table.chunkCapacity * static_cast<jlong>(sizeof(Chunk*)) +
           scatteredCapacity() * static_cast<jlong>(sizeof(Scattered));
}
