// Streams, the object reference table and the field writers against a real JVM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "commonRef.h"
#include "debugLoop.h"
#include "inStream.h"
#include "outStream.h"
#include "ThreadReferenceImpl.h"
#include "VirtualMachineImpl.h"
#include "debugInit.h"
#include "threadControl.h"
#include "transport.h"
#include "util_heap.h"
#include "util_info.h"
#include "util_java.h"
#include "util_wire.h"

namespace {

JNIEnv* env() { return getEnv(); }

// Walks the segment chain from the one embedded in the stream and copies `length` bytes of each,
// so room allocated but not yet written is left out. The result is a copy and stays valid after
// outStream_destroy, which execute relies on.
std::vector<uint8_t> bytesOf(const PacketOutputStream& out) {
    std::vector<uint8_t> bytes;
    for (const PacketData* s = &out.firstSegment; s != nullptr; s = s->next) {
        bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(s->data), reinterpret_cast<uint8_t*>(s->data) + s->length);
    }
    return bytes;
}

// An input stream over `data`, as the reader thread hands packets over.
void initIn(PacketInputStream* in, const std::vector<uint8_t>& data) {
    // Value-initialised, so `data` stays null when the payload is empty and the block below is
    // skipped.
    dremPacket packet{};
    // The length field counts the 11 header bytes as well: a single 8-byte identifier gives 19, an
    // empty command 11.
    packet.type.cmd.len = static_cast<jint>(11 + data.size());
    // ReadsLatchTheFirstError reads this number back through inStream_id, so the two must change
    // together.
    packet.type.cmd.id = 42;
    packet.type.cmd.cmdSet = 1;
    packet.type.cmd.cmd = 1;
    if (!data.empty()) {
        // The payload is copied into a block of its own because callers pass temporaries such as
        // `be64(0)`, which are gone once this call returns.
        packet.type.cmd.data = static_cast<jbyte*>(jvmtiAllocate(static_cast<jint>(data.size())));
        std::memcpy(packet.type.cmd.data, data.data(), data.size());
    }
    inStream_init(in, packet);
}

std::vector<uint8_t> be64(uint64_t v) {
    std::vector<uint8_t> b;
    // Shifts by 56, 48 and so on down to 0, so the highest byte goes first: 0x12345678 becomes 0,
    // 0, 0, 0, 0x12, 0x34, 0x56, 0x78.
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

jobject newObject() {
    jclass objectClass = env()->FindClass("java/lang/Object");
    // AllocObject makes the instance without running a constructor. The caller gets a local
    // reference and must delete it, above all where a test needs the object to become collectable.
    jobject o = env()->AllocObject(objectClass);
    env()->DeleteLocalRef(objectClass);
    return o;
}

// The reference table outlives a single test, so it is emptied on both sides of each one.
// Numbering starts again at 1 after a reset, and tests below rely on this when they expect literal
// identifiers or compute them as index + 1.
class RefTable : public ::testing::Test {
protected:
    void SetUp() override { commonRef_reset(env()); }
    void TearDown() override { commonRef_reset(env()); }
};

// Two lookups of one object share a node that counts two uses, and releasing both removes it. The
// same object then gets 2 rather than 1, so an identifier the debugger may still remember cannot
// come to mean something else.
TEST_F(RefTable, IdentifiersCountUsesAndAreNotReused) {
    jobject a = newObject();
    EXPECT_EQ(commonRef_refToID(env(), a), 1);
    EXPECT_EQ(commonRef_refToID(env(), a), 1);
    EXPECT_EQ(commonRef_nodeCount(), 1);
    // The last argument is the number of uses to give back: 2, for the two refToID calls above.
    commonRef_releaseMultiple(env(), 1, 2);
    EXPECT_EQ(commonRef_nodeCount(), 0);
    EXPECT_EQ(commonRef_idToRef(env(), 1), nullptr);
    EXPECT_EQ(commonRef_refToID(env(), a), 2);
    jobject back = commonRef_idToRef(env(), 2);
    EXPECT_TRUE(env()->IsSameObject(back, a));
    // A reference from idToRef is given back through its own delete call, not with a plain
    // DeleteLocalRef.
    commonRef_idToRef_delete(env(), back);
    commonRef_releaseMultiple(env(), 12345, 1);  // unknown: ignored
    env()->DeleteLocalRef(a);
}

TEST_F(RefTable, ReleasingTooManyUsesIsFatal) {
    jobject a = newObject();
    jlong id = commonRef_refToID(env(), a);
    // The second use of the same identifier. Releasing three against these two is what drives the
    // count below zero.
    commonRef_refToID(env(), a);
    // EXPECT_DEATH runs the statement in a child process, so the table here still holds both uses
    // afterwards and TearDown clears them.
    EXPECT_DEATH(commonRef_releaseMultiple(env(), id, 3), "RefNode count < 0");
    env()->DeleteLocalRef(a);
}

// Objects kept reachable, for as many identifiers as a test wants.
class Objects {
public:
    // One global reference to a Java array keeps all `n` objects alive, so the number of JNI
    // global references does not grow with the number of objects, which matters to the test that
    // counts them.
    explicit Objects(jsize n) {
        jclass objectClass = env()->FindClass("java/lang/Object");
        jobjectArray array = env()->NewObjectArray(n, objectClass, nullptr);
        for (jsize i = 0; i < n; ++i) {
            jobject o = env()->AllocObject(objectClass);
            env()->SetObjectArrayElement(array, i, o);
            // Deleted on each round; otherwise tens of thousands of local references would pile up
            // before the constructor returns.
            env()->DeleteLocalRef(o);
        }
        array_ = static_cast<jobjectArray>(env()->NewGlobalRef(array));
        env()->DeleteLocalRef(array);
        env()->DeleteLocalRef(objectClass);
    }
    ~Objects() { env()->DeleteGlobalRef(array_); }
    // A copy would hold the same global reference, and the second destructor would delete it
    // again.
    Objects(const Objects&) = delete;
    Objects& operator=(const Objects&) = delete;

    // Each call counts one more use in the table, so an object asked for twice needs two releases
    // before its identifier goes.
    jlong idOf(jsize i) const {
        jobject o = env()->GetObjectArrayElement(array_, i);
        jlong id = commonRef_refToID(env(), o);
        env()->DeleteLocalRef(o);
        return id;
    }
    // Whether identifier `id` reads back as object i.
    bool reads(jlong id, jsize i) const {
        jobject o = env()->GetObjectArrayElement(array_, i);
        jobject back = commonRef_idToRef(env(), id);
        bool same = back != nullptr && env()->IsSameObject(back, o);
        // Reached with null too, when the identifier is unknown or released; callers use this
        // method to check for exactly that.
        commonRef_idToRef_delete(env(), back);
        env()->DeleteLocalRef(o);
        return same;
    }

private:
    jobjectArray array_ = nullptr;
};

// Identifiers are found as their number grows and as most of them are
// released: the few left among many released ones move out of the way of
// those after them, and keep their identifiers and their objects.
TEST_F(RefTable, EveryLiveIdentifierIsFoundAsMostAreReleased) {
    constexpr jsize kObjects = 20000;
    // Objects 0, 100, 200 and so on are kept: 200 of the 20000.
    constexpr jsize kKeptEvery = 100;
    Objects objects(kObjects);
    // Pins the numbering that the rest of the test computes with: object i has identifier i + 1.
    // An ASSERT, since every later check would be meaningless if it failed.
    for (jsize i = 0; i < kObjects; ++i) ASSERT_EQ(objects.idOf(i), i + 1);
    EXPECT_EQ(commonRef_nodeCount(), kObjects);
    // With no gaps in the numbers nothing has had to move yet. The same counter must be above zero
    // once most identifiers are released.
    EXPECT_EQ(commonRef_scatteredCount(), 0);
    for (jsize i = 0; i < kObjects; ++i) {
        if (i % kKeptEvery != 0) commonRef_release(env(), i + 1);
    }
    EXPECT_EQ(commonRef_nodeCount(), kObjects / kKeptEvery);
    EXPECT_GT(commonRef_scatteredCount(), 0);
    for (jsize i = 0; i < kObjects; ++i) {
        // Checks both directions: kept identifiers must give their own object, and released ones
        // must give nothing rather than a neighbour that moved.
        EXPECT_EQ(objects.reads(i + 1, i), i % kKeptEvery == 0) << i;
    }
    // Written again, a kept object counts one more use of its identifier;
    // a released one gets a new identifier.
    EXPECT_EQ(objects.idOf(200), 201);
    // Object 201 was released, so it takes the next unused number, 20001, and not its former 202.
    EXPECT_EQ(objects.idOf(201), kObjects + 1);
    // Two uses, the one from the first loop and the one just added. Removing 201 must not break
    // the search for a neighbour such as 301, checked next.
    commonRef_releaseMultiple(env(), 201, 2);
    EXPECT_FALSE(objects.reads(201, 200));
    EXPECT_TRUE(objects.reads(301, 300));

    // Pinning all, and a collection, go through the moved ones too.
    commonRef_pinAll();
    commonRef_unpinAll();
    commonRef_compact();
    // Still 200: object 200 lost its node and object 201 gained one. Compacting drops none of
    // them, since `objects` keeps every object reachable.
    EXPECT_EQ(commonRef_nodeCount(), kObjects / kKeptEvery);
    for (jsize i = 0; i < kObjects; i += kKeptEvery) {
        // Identifier 201 was released above and must not be expected to read back.
        if (i != 200) {
            EXPECT_TRUE(objects.reads(i + 1, i)) << i;
        }
    }
}

// A session's table is built in the memory of the sessions before: the
// same number of identifiers again takes nothing more.
TEST_F(RefTable, TheNextSessionReusesTheTablesMemory) {
    constexpr jsize kObjects = 50000;
    Objects objects(kObjects);
    // Fills the table, releases part of it singly, resets it and returns the bytes still held
    // after the reset. Each run starts from an emptied table, so identifiers are again index + 1.
    auto session = [&] {
        for (jsize i = 0; i < kObjects; ++i) objects.idOf(i);
        // Half of them released one by one, the rest at the session's end.
        for (jsize i = 0; i < kObjects; i += 2) commonRef_release(env(), i + 1);
        commonRef_reset(env());
        return commonRef_heldBytes();
    };
    jlong first = session();
    // Guards the comparisons below: if nothing were held after a reset, equal sizes would prove
    // nothing about reuse.
    EXPECT_GT(first, 0);
    // Equal, not merely close: any block allocated in the second or third session on top of the
    // kept ones would raise the figure.
    EXPECT_EQ(session(), first);
    EXPECT_EQ(session(), first);
    EXPECT_EQ(commonRef_nodeCount(), 0);
}

// Called by JVM TI for each heap reference it reports, with `data` pointing at the counter in
// globalRoots. Returning 0 leaves out JVMTI_VISIT_OBJECTS, so the walk does not go on into the
// objects the roots refer to.
jint JNICALL countGlobalRoot(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong, jlong*,
                             jlong*, jint, void* data) {
    // The counter passes back and forth: globalRoots hands it over before the walk and takes it
    // over after, and the callback does the reverse around each use. Keep the calls paired on
    // every path.
    util_takeOver(data);
    if (kind == JVMTI_HEAP_REFERENCE_JNI_GLOBAL) ++*static_cast<jint*>(data);
    util_handOver(data);
    return 0;  // roots only
}

// The JNI global references that are roots of the heap, as JVM TI sees them.
jint globalRoots() {
    jint count = 0;
    jvmtiEnv* walker = getSpecialJvmti();
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = countGlobalRoot;
    util_handOver(&count);
    // With no filter, no class and no initial object the walk starts from the heap roots, where
    // JNI globals are reported.
    EXPECT_EQ(walker->FollowReferences(0, nullptr, nullptr, &callbacks, &count), JVMTI_ERROR_NONE);
    util_takeOver(&count);
    // The environment serves this one walk, so repeated calls do not leave environments behind.
    walker->DisposeEnvironment();
    return count;
}

// A lookup hands out a local reference: however many are held, the table
// makes no global reference for them, one at a time or many at once.
TEST_F(RefTable, LookupsMakeNoGlobalReferences) {
    constexpr jsize kObjects = 300;
    Objects objects(kObjects);
    std::vector<jlong> ids;
    for (jsize i = 0; i < kObjects; ++i) ids.push_back(objects.idOf(i));
    // Null and an unknown identifier, at positions 300 and 301. Both must give null from the
    // single and the bulk lookup alike, and the bulk one must not stop at them.
    ids.push_back(0);
    ids.push_back(987654);
    // Room for two local references to each of the 300 objects, 600 in all, and 16 to spare for
    // the helpers called in between.
    env()->PushLocalFrame(2 * kObjects + 16);
    // Counted after `objects` has made its own global reference, so that one is in both counts and
    // cancels out.
    jint before = globalRoots();
    std::vector<jobject> one;
    // The references are kept instead of being deleted one by one, so that all of them are held
    // when the roots are counted again.
    for (jlong id : ids) one.push_back(commonRef_idToRef(env(), id));
    std::vector<jobject> many(ids.size());
    commonRef_idsToRefs(env(), ids.data(), static_cast<jint>(ids.size()), many.data());
    // Must come before any reference is let go: a global reference made by a lookup would then
    // show up as a difference.
    EXPECT_EQ(globalRoots(), before);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(many[i] != nullptr, i < kObjects) << i;
        // IsSameObject of two nulls is true, so this also covers the last two positions.
        EXPECT_TRUE(env()->IsSameObject(one[i], many[i])) << i;
        if (i < kObjects) {
            EXPECT_EQ(env()->GetObjectRefType(one[i]), JNILocalRefType);
            EXPECT_TRUE(objects.reads(ids[i], static_cast<jsize>(i)));
        }
    }
    // Frees both sets of local references at once, in place of 600 calls to
    // commonRef_idToRef_delete.
    env()->PopLocalFrame(nullptr);
}

TEST_F(RefTable, WeakUnlessPinned) {
    jobject kept = newObject();
    jobject dropped = newObject();
    jlong keptId = commonRef_refToID(env(), kept);
    jlong droppedId = commonRef_refToID(env(), dropped);
    EXPECT_EQ(commonRef_pin(keptId), JVMTI_ERROR_NONE);
    // Both local references have to go before the collection. They are roots, and would keep
    // `dropped` alive just as the pin keeps `kept`.
    env()->DeleteLocalRef(kept);
    env()->DeleteLocalRef(dropped);
    jvmti()->ForceGarbageCollection();
    jobject k = commonRef_idToRef(env(), keptId);
    EXPECT_NE(k, nullptr);
    commonRef_idToRef_delete(env(), k);
    // Reading the identifier of a collected object answers null and removes its node, which is why
    // the count below is 1 and not 2.
    EXPECT_EQ(commonRef_idToRef(env(), droppedId), nullptr);
    EXPECT_EQ(commonRef_nodeCount(), 1);  // the collected one went at the read
    EXPECT_EQ(commonRef_unpin(keptId), JVMTI_ERROR_NONE);
    // Edge cases: null can be pinned, an unknown identifier cannot, yet unpinning an unknown one
    // succeeds. Callers can therefore unpin without first checking that the identifier still
    // exists.
    EXPECT_EQ(commonRef_pin(0), JVMTI_ERROR_NONE);
    EXPECT_EQ(commonRef_pin(999), AGENT_ERROR_INVALID_OBJECT);
    EXPECT_EQ(commonRef_unpin(999), JVMTI_ERROR_NONE);
}

// The order matters: pinAll runs before the object exists, so the test shows that identifiers made
// while the mode is on are held strongly too, not just those present at the call.
TEST_F(RefTable, PinAllHoldsNewObjectsUntilUnpinAll) {
    commonRef_pinAll();
    jobject o = newObject();
    jlong id = commonRef_refToID(env(), o);
    env()->DeleteLocalRef(o);
    jvmti()->ForceGarbageCollection();
    jobject back = commonRef_idToRef(env(), id);
    EXPECT_NE(back, nullptr);
    commonRef_idToRef_delete(env(), back);
    commonRef_unpinAll();
    jvmti()->ForceGarbageCollection();
    // Nothing reads the identifier after this collection, so here compact removes the dead node,
    // not a lookup as in WeakUnlessPinned.
    commonRef_compact();
    EXPECT_EQ(commonRef_nodeCount(), 0);
}

// Built on RefTable because writing an object reference adds uses to the table; without the resets
// they would carry over into the next test.
class Streams : public RefTable {};

TEST_F(Streams, SegmentsGrowFromThe300ByteOne) {
    PacketOutputStream out;
    outStream_initReply(&out, 9);
    // Exactly the size of the first segment, so it fills up without a second one. The single byte
    // that follows is what forces the allocation.
    std::vector<jbyte> data(300, 7);
    outStream_writeBytes(&out, 300, data.data());
    EXPECT_EQ(out.firstSegment.next, nullptr);
    outStream_writeByte(&out, 1);
    ASSERT_NE(out.firstSegment.next, nullptr);
    EXPECT_EQ(out.firstSegment.next->length, 1);
    // One byte used and 599 left, so the second segment holds 600.
    EXPECT_EQ(out.left, 599);
    std::vector<jbyte> more(30000, 3);
    outStream_writeBytes(&out, 30000, more.data());
    int segments = 0;
    int largest = 0;
    for (const PacketData* s = &out.firstSegment; s != nullptr; s = s->next) {
        ++segments;
        largest = std::max(largest, s->length);
    }
    // However much is written at once, a segment made by ordinary writes stops at 10000 bytes, so
    // the 30000 bytes are split over several.
    EXPECT_EQ(largest, 10000);
    // 300 + 1 + 30000: nothing is lost or doubled where a write crosses from one segment into the
    // next.
    EXPECT_EQ(bytesOf(out).size(), 30301u);
    outStream_destroy(&out);
}

// Room filled in place: within the first segment without allocation, then
// the first segment grown into one block with the room aligned, and after
// that a segment of the room's size.
TEST_F(Streams, ReservedRoomIsFilledInPlace) {
    PacketOutputStream out;
    outStream_initReply(&out, 9);
    outStream_writeByte(&out, 'I');
    // The tag byte and this int take 5 bytes, which is why the reserved room starts at offset 5 of
    // the embedded segment.
    outStream_writeInt(&out, 3);
    jbyte* small = outStream_reserve(&out, 4);
    ASSERT_EQ(small, out.initialSegment + 5);
    std::memcpy(small, "abcd", 4);
    // Far more than the 300-byte segment can take. What was written so far moves along into the
    // new block, so `small` must not be used from here on; the first 9 bytes are checked through
    // bytesOf below.
    jbyte* large = outStream_reserve(&out, 4000000);
    ASSERT_NE(large, nullptr);
    // The address itself is aligned although 9 bytes precede the room, so the room can be filled
    // with values up to 8 bytes wide.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 8, 0u);
    EXPECT_EQ(out.firstSegment.next, nullptr);
    std::memset(large, 0x5A, 4000000);
    jbyte* after = outStream_reserve(&out, 20000);
    ASSERT_NE(after, nullptr);
    std::memset(after, 0x33, 20000);
    // Ordinary writes go on right after reserved room; this byte has to be the last of the
    // 4020010.
    outStream_writeByte(&out, 9);
    std::vector<uint8_t> bytes = bytesOf(out);
    ASSERT_EQ(bytes.size(), 9u + 4000000 + 20000 + 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 9),
              (std::vector<uint8_t>{'I', 0, 0, 0, 3, 'a', 'b', 'c', 'd'}));
    EXPECT_EQ(bytes[9], 0x5A);
    EXPECT_EQ(bytes[9 + 4000000 - 1], 0x5A);
    EXPECT_EQ(bytes[9 + 4000000], 0x33);
    EXPECT_EQ(bytes.back(), 9);
    // A negative size gives null and latches INTERNAL, so a caller that ignores the null still
    // ends up with an error reply.
    EXPECT_EQ(outStream_reserve(&out, -1), nullptr);
    EXPECT_EQ(outStream_error(&out), DremError::INTERNAL);
    outStream_destroy(&out);
}

// A transport that keeps what it is given and cannot take a packet in
// pieces, as a transport library of another make may be.
struct WholePackets {
    // Static because the functions receive just the transport environment, with no place for a
    // context. They are not cleared here, so the check for exactly one packet counts everything
    // ever written through this transport.
    static std::vector<dremPacket> packets;
    static std::vector<std::vector<uint8_t>> data;
    static jboolean JNICALL isOpen(dremTransportEnv*) { return JNI_TRUE; }
    static dremTransportError JNICALL write(dremTransportEnv*, const dremPacket* packet) {
        packets.push_back(*packet);
        const auto* bytes = reinterpret_cast<const uint8_t*>(packet->type.cmd.data);
        // The bytes are copied while the call lasts; the `data` pointer in the packet kept above
        // should not be followed later. The 11 header bytes are part of `len` but not of the
        // payload.
        data.emplace_back(bytes, bytes + (packet->type.cmd.len - 11));
        return DREMTRANSPORT_ERROR_NONE;
    }
};
std::vector<dremPacket> WholePackets::packets;
std::vector<std::vector<uint8_t>> WholePackets::data;

// A tail of `left` bytes, byte i being i % 251, made in pieces of no more
// than 1000 bytes.
struct Counting {
    // Bytes produced so far. The pattern continues from here, so a piece lost, repeated or out of
    // order shows up as a wrong value.
    jlong made = 0;
    jlong left = 0;
    bool released = false;
};
// Gives the least of what is left, the room offered and 1000, and may thus return less than asked.
// With room enough, 1000003 bytes take 1000 full pieces and one of 3. The second piece starts with
// 1000 % 251 = 247, following on from the first.
jint fillCounting(void* context, jbyte* room, jint size) {
    auto* c = static_cast<Counting*>(context);
    jint n = static_cast<jint>(std::min<jlong>({c->left, size, 1000}));
    for (jint i = 0; i < n; ++i) room[i] = static_cast<jbyte>((c->made + i) % 251);
    c->made += n;
    c->left -= n;
    return n;
}
void releaseCounting(void* context) { static_cast<Counting*>(context)->released = true; }

// Without pieces, a reply of several segments and a streamed tail goes to
// the transport as one packet, in order; the tail's context is given back.
TEST_F(Streams, ATransportWithoutPiecesGetsOnePacketWhole) {
    // Static, like the environment below: the transport layer is handed a pointer to them and the
    // test does not withdraw it, so they must outlive the function.
    static dremTransportNativeInterface_ functions = [] {
        // Entries not set here stay null. IsOpen and WritePacket are all this transport offers,
        // and transport_takesPieces is expected to be false for it.
        dremTransportNativeInterface_ f{};
        f.IsOpen = WholePackets::isOpen;
        f.WritePacket = WholePackets::write;
        return f;
    }();
    static dremTransportEnv fake{&functions};
    transport_initialize(nullptr);
    ASSERT_TRUE(transport_adopt(&fake));
    ASSERT_FALSE(transport_takesPieces());

    Counting tail;
    // Not a multiple of 1000, so the last piece is a short one.
    tail.left = 1000003;
    {
        // The inner scope ends the stream's life before the check after it: sending does not give
        // the tail's context back, the stream's destruction does. `tail` sits outside because it
        // must still exist then.
        PacketOutputStream out;
        outStream_initReply(&out, 77);
        // Longer than the largest ordinary segment, so the reply is in several segments before the
        // tail begins.
        std::vector<jbyte> head(30000, 5);
        outStream_writeBytes(&out, static_cast<int>(head.size()), head.data());
        outStream_writeStreamed(&out, tail.left, fillCounting, &tail, releaseCounting);
        EXPECT_EQ(outStream_sendReply(&out), 0);
        EXPECT_FALSE(tail.released);
    }
    EXPECT_TRUE(tail.released);
    ASSERT_EQ(WholePackets::packets.size(), 1u);
    const dremPacket& sent = WholePackets::packets[0];
    EXPECT_EQ(sent.type.reply.id, 77);
    EXPECT_EQ(sent.type.reply.flags, static_cast<jbyte>(DREMTRANSPORT_FLAGS_REPLY));
    // The header length covers the tail too, 1030014 in all, so it is known before the tail has
    // been produced.
    EXPECT_EQ(sent.type.reply.len, 11 + 30000 + 1000003);
    const std::vector<uint8_t>& bytes = WholePackets::data[0];
    ASSERT_EQ(bytes.size(), 30000u + 1000003u);
    // One flag for the whole comparison, in place of over a million separate expectations.
    bool same = true;
    for (size_t i = 0; i < 30000; ++i) same = same && bytes[i] == 5;
    for (size_t i = 0; i < 1000003; ++i) same = same && bytes[30000 + i] == i % 251;
    EXPECT_TRUE(same);

    // Nothing may follow a tail; a tail refused is given back at once.
    Counting refused;
    refused.left = 10;
    PacketOutputStream out;
    outStream_initReply(&out, 78);
    // With an error already set the tail is not accepted, and its context comes back without the
    // stream being sent or destroyed.
    outStream_setError(&out, DremError::INVALID_OBJECT);
    outStream_writeStreamed(&out, 10, fillCounting, &refused, releaseCounting);
    EXPECT_TRUE(refused.released);
    // Declared before the stream, so it is destroyed after it: the stream may still hold the
    // context when it goes, and releaseCounting writes to it.
    Counting second;
    second.left = 10;
    PacketOutputStream twice;
    outStream_initReply(&twice, 79);
    outStream_writeStreamed(&twice, 10, fillCounting, &second, releaseCounting);
    outStream_writeByte(&twice, 1);
    EXPECT_EQ(outStream_error(&twice), DremError::INTERNAL);
}

TEST_F(Streams, WritersAreBigEndian) {
    PacketOutputStream out;
    outStream_initReply(&out, 1);
    outStream_writeInt(&out, 0x01020304);
    outStream_writeLong(&out, 0x05060708090A0B0CLL);
    outStream_writeShort(&out, -2);
    outStream_writeBoolean(&out, JNI_TRUE);
    outStream_writeFloat(&out, 1.0f);
    outStream_writeDouble(&out, -2.0);
    // The values show sign and layout as well as order: -2 as a short is ff fe, 1.0f is 3f800000
    // and -2.0 is c000000000000000.
    const std::vector<uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xff, 0xfe, 1,
                                           0x3f, 0x80, 0, 0, 0xc0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytesOf(out), expected);
    outStream_destroy(&out);
}

TEST_F(Streams, StringsLeaveAsStandardUtf8UnlessMutf8) {
    for (bool mutf8 : {false, true}) {
        ASSERT_TRUE(debugInit_parseOptions(mutf8 ? "transport=t,server=y,mutf8=y" : "transport=t,server=y"));
        PacketOutputStream out;
        outStream_initReply(&out, 1);
        // C0 80 is how modified UTF-8 spells the character U+0000; standard UTF-8 uses a single
        // zero byte. The length prefix counts bytes after conversion, hence 3 with mutf8 and 2
        // without.
        outStream_writeString(&out, "a\xC0\x80");
        std::vector<uint8_t> expected =
            mutf8 ? std::vector<uint8_t>{0, 0, 0, 3, 'a', 0xC0, 0x80} : std::vector<uint8_t>{0, 0, 0, 2, 'a', 0};
        EXPECT_EQ(bytesOf(out), expected) << mutf8;
        outStream_destroy(&out);
    }
    // The options are global and the loop ends with mutf8 switched on, so the default is put back
    // for the tests that follow.
    ASSERT_TRUE(debugInit_parseOptions("transport=t,server=y"));
}

TEST_F(Streams, IdentifiersOfUnsentRepliesAreReleased) {
    jobject o = newObject();
    PacketOutputStream failed;
    outStream_initReply(&failed, 1);
    // Writing the reference adds a use to the table on behalf of the receiver. The stream has to
    // remember it in case the reply is not sent as written.
    outStream_writeObjectRef(env(), &failed, o);
    outStream_setError(&failed, DremError::INTERNAL);
    // The first error stays: the later OUT_OF_MEMORY does not replace INTERNAL.
    outStream_setError(&failed, DremError::OUT_OF_MEMORY);
    EXPECT_EQ(outStream_error(&failed), DremError::INTERNAL);
    // The debugger never learns the identifier from a failed reply and so could not release it;
    // destroying the stream gives the use back.
    outStream_destroy(&failed);
    EXPECT_EQ(commonRef_nodeCount(), 0);

    PacketOutputStream sent;
    outStream_initReply(&sent, 2);
    outStream_writeObjectRef(env(), &sent, o);
    EXPECT_EQ(outStream_sendReply(&sent), 0);  // no transport: taken and dropped
    outStream_destroy(&sent);
    // After a send the use belongs to the receiver, so destroying the stream leaves the node in
    // place.
    EXPECT_EQ(commonRef_nodeCount(), 1);
    env()->DeleteLocalRef(o);
}

TEST_F(Streams, ReadsLatchTheFirstError) {
    PacketInputStream in;
    // Six bytes: a whole int of value 5, then two bytes, too few for a second int.
    initIn(&in, {0, 0, 0, 5, 1, 2});
    EXPECT_EQ(inStream_readInt(&in), 5);
    EXPECT_EQ(inStream_readInt(&in), 0);
    EXPECT_EQ(inStream_error(&in), DremError::INTERNAL);
    // Two bytes were left over, yet the read gives 0: once an error is latched, reads consume
    // nothing more. Handlers can read all their arguments and check the error once at the end.
    EXPECT_EQ(inStream_readByte(&in), 0);
    EXPECT_EQ(inStream_id(&in), 42);
    inStream_destroy(&in);
}

TEST_F(Streams, ObjectReferencesAndTheirKinds) {
    jobject o = newObject();
    jlong id = commonRef_refToID(env(), o);
    // The payload starts with a null identifier, followed by the object's own, so that one object
    // can be read first as an object and then as a thread.
    std::vector<uint8_t> data = be64(0);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> b = be64(static_cast<uint64_t>(id));
        data.insert(data.end(), b.begin(), b.end());
    }
    PacketInputStream in;
    initIn(&in, data);
    EXPECT_EQ(inStream_readThreadRef(env(), &in), nullptr);  // 0 is null, no error
    EXPECT_EQ(inStream_error(&in), DremError::NONE);
    jobject back = inStream_readObjectRef(env(), &in);
    EXPECT_TRUE(env()->IsSameObject(back, o));
    // The identifier is valid, but its object is a plain java.lang.Object, so it is refused for
    // its kind and not as unknown.
    EXPECT_EQ(inStream_readThreadRef(env(), &in), nullptr);
    EXPECT_EQ(inStream_error(&in), DremError::INVALID_THREAD);
    inStream_destroy(&in);

    PacketInputStream unknown;
    initIn(&unknown, be64(987654));
    EXPECT_EQ(inStream_readObjectRef(env(), &unknown), nullptr);
    EXPECT_EQ(inStream_error(&unknown), DremError::INVALID_OBJECT);
    inStream_destroy(&unknown);
    env()->DeleteLocalRef(o);
}

// The virtual machine takes method and field identifiers on trust: the
// readers accept only those the agent wrote, and only methods that exist.
TEST_F(Streams, OnlyHandedOutMemberIdentifiersAreRead) {
    JNIEnv* e = env();
    jclass thread = e->FindClass("java/lang/Thread");
    jmethodID method = e->GetMethodID(thread, "getName", "()Ljava/lang/String;");
    jfieldID field = e->GetStaticFieldID(thread, "MIN_PRIORITY", "I");
    ASSERT_NE(method, nullptr);
    ASSERT_NE(field, nullptr);
    // On the wire a member identifier is the virtual machine's handle itself, widened to 64 bits.
    auto idOf = [](const void* p) { return be64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p))); };

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        DremError error;
    } unknown[] = {
        {"a method id never handed out", idOf(method), DremError::INVALID_METHODID},
        {"a made-up method id", be64(0x12345678), DremError::INVALID_METHODID},
        {"method id 0", be64(0), DremError::INVALID_METHODID},
    };
    // Runs before outStream_writeMethodID below, because the first case needs a real method that
    // has not been handed out. Being valid inside the virtual machine is not enough.
    for (const auto& c : unknown) {
        PacketInputStream in;
        initIn(&in, c.bytes);
        EXPECT_EQ(inStream_readMethodID(&in), nullptr) << c.what;
        EXPECT_EQ(inStream_error(&in), c.error) << c.what;
    }
    PacketInputStream fieldIn;
    initIn(&fieldIn, idOf(field));
    EXPECT_EQ(inStream_readFieldID(&fieldIn), nullptr);
    EXPECT_EQ(inStream_error(&fieldIn), DremError::INVALID_FIELDID);

    PacketOutputStream out;
    outStream_initReply(&out, 1);
    // Writing is what makes an identifier acceptable: the same bytes refused above are read back
    // without an error below.
    outStream_writeMethodID(&out, method);
    outStream_writeFieldID(&out, thread, field);
    PacketInputStream in;
    std::vector<uint8_t> both = idOf(method);
    std::vector<uint8_t> second = idOf(field);
    both.insert(both.end(), second.begin(), second.end());
    initIn(&in, both);
    EXPECT_EQ(inStream_readMethodID(&in), method);
    EXPECT_EQ(inStream_readFieldID(&in), field);
    EXPECT_EQ(inStream_error(&in), DremError::NONE);
    e->DeleteLocalRef(thread);
}

TEST_F(Streams, StringsArriveAsModifiedUtf8) {
    PacketInputStream in;
    // A string of 4 bytes holding the one character U+1F600, followed by a length of -1.
    initIn(&in, {0, 0, 0, 4, 0xF0, 0x9F, 0x98, 0x80, 0xff, 0xff, 0xff, 0xff});
    char* text = inStream_readString(&in);
    ASSERT_NE(text, nullptr);
    // Modified UTF-8 has no 4-byte form, so the character becomes the surrogates D83D and DE00 of
    // 3 bytes each: 4 bytes come in and 6 go out. The result needs more room than the wire length
    // suggests.
    EXPECT_STREQ(text, "\xED\xA0\xBD\xED\xB8\x80");
    // The returned string belongs to the caller.
    jvmtiDeallocate(text);
    // A negative length is refused with an error of its own, not the INTERNAL of a packet that is
    // too short.
    EXPECT_EQ(inStream_readString(&in), nullptr);
    EXPECT_EQ(inStream_error(&in), DremError::ILLEGAL_ARGUMENT);
    inStream_destroy(&in);
}

TEST_F(Streams, TaggedValues) {
    PacketInputStream in;
    // Tag and value pairs of differing widths, one after another, so each read succeeds only if
    // the one before consumed exactly its own bytes. The int is 0x100 = 256, the object is null,
    // and 'Q' is no known tag.
    initIn(&in, {'I', 0, 0, 1, 0, 'Z', 1, 'J', 0, 0, 0, 0, 0, 0, 0, 9, 'L', 0, 0, 0, 0, 0, 0, 0, 0, 'Q'});
    jbyte tag;
    EXPECT_EQ(inStream_readValue(&in, &tag).i, 256);
    EXPECT_EQ(tag, 'I');
    EXPECT_EQ(inStream_readValue(&in, &tag).z, JNI_TRUE);
    EXPECT_EQ(inStream_readValue(&in, &tag).j, 9);
    EXPECT_EQ(inStream_readValue(&in, &tag).l, nullptr);
    EXPECT_EQ(inStream_error(&in), DremError::NONE);
    inStream_readValue(&in, &tag);
    EXPECT_EQ(inStream_error(&in), DremError::INVALID_TAG);
    inStream_destroy(&in);
}

TEST_F(Streams, FieldValuesInTheirWidths) {
    JNIEnv* e = env();
    // A test class that has to be on the JVM's class path. The expected bytes below mirror the
    // values its fields hold after construction, for example 1.5 in `d`, so the two must change
    // together.
    jclass fields = e->FindClass("Heap$Fields");
    ASSERT_NE(fields, nullptr);
    // NewObject, unlike newObject above, runs the constructor, which the fields need to get their
    // values.
    jobject object = e->NewObject(fields, e->GetMethodID(fields, "<init>", "()V"));
    struct Case {
        const char* name;
        const char* signature;
        std::vector<uint8_t> expected;  // the object identifier, if any, follows
    };
    const Case cases[] = {
        {"j", "J", {'J', 1, 2, 3, 4, 5, 6, 7, 8}},
        {"z", "Z", {'Z', 1}},
        {"c", "C", {'C', 0, 'A'}},
        {"d", "D", {'D', 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
        {"none", "Ljava/lang/Object;", {'L', 0, 0, 0, 0, 0, 0, 0, 0}},
        {"s", "Ljava/lang/String;", {'s'}},
        {"array", "[I", {'['}},
    };
    for (const Case& c : cases) {
        PacketOutputStream out;
        outStream_initReply(&out, 1);
        writeFieldValue(e, &out, object, e->GetFieldID(fields, c.name, c.signature));
        std::vector<uint8_t> bytes = bytesOf(out);
        ASSERT_GE(bytes.size(), c.expected.size()) << c.name;
        // Compares just the leading bytes, since the identifiers of the string and the array
        // depend on the table.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(c.expected.size())),
                  c.expected)
            << c.name;
        // A lone tag is expected for references that are not null. The full reply must then be 9
        // bytes, the tag and an 8-byte identifier.
        if (c.expected.size() == 1) {
            EXPECT_EQ(bytes.size(), 9u) << c.name;
        }
        outStream_destroy(&out);
    }
    PacketOutputStream out;
    outStream_initReply(&out, 1);
    writeStaticFieldValue(e, &out, fields, e->GetStaticFieldID(fields, "st", "S"));
    EXPECT_EQ(bytesOf(out), (std::vector<uint8_t>{'S', 0xff, 0xfe}));
    outStream_destroy(&out);
}

// Field identifiers are the virtual machine's handles, read against
// whatever class they come with: one of the wrong kind or class is refused
// before JNI could take it.
TEST_F(Streams, FieldsOfTheWrongKindOrClassAreRefused) {
    JNIEnv* e = env();
    jclass base = e->FindClass("FieldKinds");
    jclass sub = e->FindClass("FieldKinds$Sub");
    jclass constants = e->FindClass("FieldKinds$Constants");
    jclass other = e->FindClass("FieldKinds$Other");
    // An array class declares no fields, so any field identifier paired with it has to be refused,
    // static or not.
    jclass ints = e->FindClass("[I");
    ASSERT_TRUE(base != nullptr && sub != nullptr && constants != nullptr && other != nullptr && ints != nullptr);
    // Each identifier is taken from its declaring class and then paired with other classes in the
    // table, as a debugger's request could do.
    jfieldID own = e->GetFieldID(base, "own", "I");
    jfieldID shared = e->GetStaticFieldID(base, "shared", "I");
    jfieldID limit = e->GetStaticFieldID(constants, "LIMIT", "I");
    jfieldID elsewhere = e->GetStaticFieldID(other, "elsewhere", "I");
    struct Case {
        const char* what;
        jclass clazz;
        jfieldID field;
        bool isStatic;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"a static field of its class", base, shared, true, JVMTI_ERROR_NONE},
        {"a static field through a subclass", sub, shared, true, JVMTI_ERROR_NONE},
        {"an interface constant through its implementor", sub, limit, true, JVMTI_ERROR_NONE},
        {"an instance field of its class", base, own, false, JVMTI_ERROR_NONE},
        {"an instance field through a subclass", sub, own, false, JVMTI_ERROR_NONE},
        {"an instance field as a static one", base, own, true, JVMTI_ERROR_INVALID_FIELDID},
        {"a static field as an instance one", base, shared, false, JVMTI_ERROR_INVALID_FIELDID},
        {"a static field of another class", base, elsewhere, true, JVMTI_ERROR_INVALID_FIELDID},
        {"a static field of a subclass's interface through the base", base, limit, true, JVMTI_ERROR_INVALID_FIELDID},
        {"a field of an array class", ints, own, false, JVMTI_ERROR_INVALID_FIELDID},
        {"a static field of an array class", ints, shared, true, JVMTI_ERROR_INVALID_FIELDID},
        {"no field", base, nullptr, true, JVMTI_ERROR_INVALID_FIELDID},
    };
    for (const Case& c : cases) {
        // The check must see superclasses and implemented interfaces, but not the other way round:
        // `limit` is accepted through `sub` and refused through `base`, whose subclass alone has
        // the interface.
        EXPECT_EQ(util_checkField(e, c.clazz, c.field, c.isStatic).value(), c.expected.value()) << c.what;
    }

    // The writers answer the refusal and write nothing.
    PacketOutputStream out;
    outStream_initReply(&out, 1);
    writeStaticFieldValue(e, &out, base, elsewhere);
    EXPECT_EQ(outStream_error(&out), DremError::INVALID_FIELDID);
    EXPECT_TRUE(bytesOf(out).empty());
    outStream_destroy(&out);
    // An int array is an object without the field `own`, so this takes the instance writer through
    // the same refusal.
    jobject array = e->NewIntArray(4);
    // The stream is used again after its destroy; initReply also clears the error latched by the
    // first writer.
    outStream_initReply(&out, 1);
    writeFieldValue(e, &out, array, own);
    EXPECT_EQ(outStream_error(&out), DremError::INVALID_FIELDID);
    EXPECT_TRUE(bytesOf(out).empty());
    outStream_destroy(&out);
    for (jobject o : {static_cast<jobject>(base), static_cast<jobject>(sub), static_cast<jobject>(constants),
                      static_cast<jobject>(other), static_cast<jobject>(ints), array}) {
        e->DeleteLocalRef(o);
    }
}

// A value is stored only where its class fits the declared type, as the
// declaring class's loader resolves it.
TEST_F(Streams, ObjectsFitTheTypesTheyAreInstancesOf) {
    JNIEnv* e = env();
    jclass context = e->FindClass("FieldKinds");
    jclass stringClass = e->FindClass("java/lang/String");
    jobject text = e->NewStringUTF("text");
    jobject plain = newObject();
    jobject ints = e->NewIntArray(1);
    jobject longs = e->NewLongArray(1);
    jobject strings = e->NewObjectArray(1, stringClass, nullptr);
    // Its element type is the class of `strings`, so this is a String[][] with one null element.
    jobject nested = e->NewObjectArray(1, e->GetObjectClass(strings), nullptr);
    struct Case {
        const char* type;
        jobject value;
        bool fits;
    };
    // Arrays follow Java's assignment rules: a String[][] is an Object[] because its elements are
    // objects, while an int[] is an Object but no Object[]. Null fits every reference type here
    // but not the primitive I. A type that cannot be resolved answers "does not fit" and is no
    // error.
    const Case cases[] = {
        {"Ljava/lang/String;", text, true},
        {"Ljava/lang/String;", plain, false},
        {"Ljava/lang/String;", ints, false},
        {"Ljava/lang/CharSequence;", text, true},
        {"Ljava/lang/Object;", ints, true},
        {"Ljava/lang/Object;", nullptr, true},
        {"Ljava/lang/Cloneable;", strings, true},
        {"[I", ints, true},
        {"[I", longs, false},
        {"[J", longs, true},
        {"[I", nullptr, true},
        {"[Ljava/lang/Object;", strings, true},
        {"[Ljava/lang/Object;", nested, true},
        {"[Ljava/lang/Object;", ints, false},
        {"[Ljava/lang/String;", nested, false},
        {"[[Ljava/lang/String;", nested, true},
        {"[[Ljava/lang/Object;", strings, false},
        {"[Ljava/lang/CharSequence;", strings, true},
        {"LFieldKinds$Sub;", plain, false},
        {"Lno/Such/Type;", text, false},
        {"I", text, false},
        {"I", nullptr, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a call that leaves the result
        // untouched fails the test.
        bool fits = !c.fits;
        EXPECT_EQ(util_objectFitsType(e, context, c.type, c.value, &fits).value(), static_cast<jint>(JVMTI_ERROR_NONE)) << c.type;
        EXPECT_EQ(fits, c.fits) << c.type << (c.value == nullptr ? " with null" : "");
    }
    for (jobject o : {static_cast<jobject>(context), static_cast<jobject>(stringClass), text, plain, ints, longs,
                      strings, nested}) {
        e->DeleteLocalRef(o);
    }
}

// ---- thread names ----

struct AgentThreadScene {
    // Guards the three fields below. The agent thread sets `self` and `done`, the test sets
    // `release`, and each side waits for the other's change in a loop on the monitor.
    Monitor monitor;
    jthread self = nullptr;  // a global reference
    bool release = false;
    bool done = false;
};

void JNICALL waitForRelease(jvmtiEnv*, JNIEnv* env, void* arg) {
    auto* scene = static_cast<AgentThreadScene*>(arg);
    jthread self = threadControl_current();
    MonitorLock lock(scene->monitor);
    // A global reference, because the local one is valid only on this thread and the test uses
    // `self` from its own.
    scene->self = env->NewGlobalRef(self);
    env->DeleteLocalRef(self);
    scene->monitor.notifyAll();
    while (!scene->release) scene->monitor.wait();
    // Set as the last step. The scene lives on the test's stack, so the test waits for this before
    // it leaves.
    scene->done = true;
    scene->monitor.notifyAll();
}

// The reply to ThreadReference Name for the thread of identifier id.
PacketOutputStream* nameOf(jlong id, PacketOutputStream* out) {
    PacketInputStream in;
    initIn(&in, be64(static_cast<uint64_t>(id)));
    outStream_initReply(out, 42);
    EXPECT_TRUE(ThreadReference_name(&in, out));
    // Moves a read error into the reply, as execute does below. An error the handler has already
    // set stays, since the first one wins.
    if (inStream_error(&in) != DremError::NONE) outStream_setError(out, inStream_error(&in));
    inStream_destroy(&in);
    return out;
}

TEST_F(Streams, ThreadNamesButNotOfTheAgentsThreads) {
    jthread current = threadControl_current();
    PacketOutputStream out;
    nameOf(commonRef_refToID(env(), current), &out);
    EXPECT_EQ(outStream_error(&out), DremError::NONE);
    std::vector<uint8_t> reply = bytesOf(out);
    ASSERT_GE(reply.size(), 4u);
    jvmtiThreadInfo info{};
    ASSERT_EQ(jvmti()->GetThreadInfo(current, &info), JVMTI_ERROR_NONE);
    // The first 4 bytes are the length of the string; the rest is compared with the name JVM TI
    // reports.
    EXPECT_EQ(std::string(reply.begin() + 4, reply.end()), info.name);
    // GetThreadInfo hands over an allocated name and two local references, and all three are the
    // caller's to free.
    jvmtiDeallocate(info.name);
    env()->DeleteLocalRef(info.thread_group);
    env()->DeleteLocalRef(info.context_class_loader);
    outStream_destroy(&out);
    env()->DeleteLocalRef(current);

    AgentThreadScene scene;
    scene.monitor.create(AgentLock::helperBlock);
    ASSERT_EQ(spawnNewThread(waitForRelease, &scene, "DREM Test Waiting Thread"), JVMTI_ERROR_NONE);
    {
        // The new thread may not have run yet, so wait until it has published `self` before asking
        // for its identifier.
        MonitorLock lock(scene.monitor);
        while (scene.self == nullptr) scene.monitor.wait();
    }
    PacketOutputStream refused;
    nameOf(commonRef_refToID(env(), scene.self), &refused);
    // The identifier is found and its object is a thread, yet the agent's own threads are hidden
    // from the debugger, so the answer is the one for something that is not a thread.
    EXPECT_EQ(outStream_error(&refused), DremError::INVALID_THREAD);
    EXPECT_TRUE(bytesOf(refused).empty());
    outStream_destroy(&refused);
    {
        MonitorLock lock(scene.monitor);
        scene.release = true;
        scene.monitor.notifyAll();
        while (!scene.done) scene.monitor.wait();
    }
    // Done after the thread has finished with the scene; the test took over this global reference
    // when it read `self`.
    env()->DeleteGlobalRef(scene.self);
}

// ---- commands after the virtual machine's death ----

std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

std::vector<uint8_t> wireString(const std::string& text) {
    // The prefix is the number of bytes, without a terminator: "Java" becomes 0, 0, 0, 4 and its 4
    // letters.
    std::vector<uint8_t> b = be32(static_cast<uint32_t>(text.size()));
    for (char c : text) b.push_back(static_cast<uint8_t>(c));
    return b;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What came of one command. `replied` is false where the command loop is not to send a reply at
// all, in which case the other two fields do not reach the debugger.
struct Answer {
    bool replied;
    DremError error;
    std::vector<uint8_t> data;
};

// One command as the command loop runs it.
Answer execute(int set, int cmd, const std::vector<uint8_t>& data) {
    PacketInputStream in;
    PacketOutputStream out;
    initIn(&in, data);
    outStream_initReply(&out, 42);
    Answer a{debugLoop_execute(static_cast<jbyte>(set), static_cast<jbyte>(cmd), &in, &out), DremError::NONE, {}};
    // Has to happen before the error is read below, or a command with a malformed payload would
    // appear to have succeeded.
    if (inStream_error(&in) != DremError::NONE) outStream_setError(&out, inStream_error(&in));
    a.error = outStream_error(&out);
    a.data = bytesOf(out);
    inStream_destroy(&in);
    outStream_destroy(&out);
    return a;
}

// Sets the flag alone; the JVM goes on running, so tests can still make objects and use JNI. The
// flag is cleared before the base TearDown, which resets the table with the virtual machine marked
// alive again and leaves nothing behind for later tests.
class AfterVmDeath : public Streams {
protected:
    void SetUp() override {
        Streams::SetUp();
        gdata->vmDead = true;
    }
    void TearDown() override {
        gdata->vmDead = false;
        Streams::TearDown();
    }
};

TEST_F(AfterVmDeath, OnlyTheVirtualMachineSetRunsAndAnswersForItself) {
    jthread current = threadControl_current();
    // A valid identifier, so that VM_DEAD for command 11/1 cannot be mistaken for a complaint
    // about its argument.
    std::vector<uint8_t> thread = be64(static_cast<uint64_t>(commonRef_refToID(env(), current)));
    env()->DeleteLocalRef(current);
    struct Case {
        int set, cmd;
        std::vector<uint8_t> data;
        bool replied;
        DremError error;
        bool empty;
    };
    // Commands of set 1 either refuse with VM_DEAD or still answer, and 1/10 gives no reply. Other
    // sets are refused before their handlers run. Pairs without a handler, such as 7/1 or 1/23,
    // answer NOT_IMPLEMENTED even now, so that check comes ahead of the one for death.
    const Case cases[] = {
        {1, 1, {}, true, DremError::VM_DEAD, true},
        {1, 2, wireString("Ljava/lang/String;"), true, DremError::VM_DEAD, true},
        {1, 3, {}, true, DremError::VM_DEAD, true},
        {1, 4, {}, true, DremError::VM_DEAD, true},
        {1, 5, {}, true, DremError::VM_DEAD, true},
        {1, 8, {}, true, DremError::VM_DEAD, true},
        {1, 9, {}, true, DremError::VM_DEAD, true},
        {1, 11, wireString("text"), true, DremError::VM_DEAD, true},
        {1, 12, {}, true, DremError::VM_DEAD, true},
        {1, 17, {}, true, DremError::VM_DEAD, true},
        {1, 20, {}, true, DremError::VM_DEAD, true},
        {1, 21, be32(0), true, DremError::VM_DEAD, true},
        {1, 22, {}, true, DremError::VM_DEAD, true},
        {1, 18, concat(concat(be32(1), be64(1)), be32(0)), true, DremError::NONE, true},
        {1, 19, wireString("Java"), true, DremError::NONE, true},
        {1, 6, {}, true, DremError::NONE, true},
        {1, 13, {}, true, DremError::NONE, false},
        {1, 15, {}, true, DremError::NONE, true},
        {1, 16, {}, true, DremError::NONE, true},
        {1, 10, be32(3), false, DremError::NONE, true},
        {11, 1, thread, true, DremError::VM_DEAD, true},
        {12, 1, be64(1), true, DremError::VM_DEAD, true},
        {7, 1, {}, true, DremError::NOT_IMPLEMENTED, true},
        {9, 4, {}, true, DremError::NOT_IMPLEMENTED, true},
        {1, 23, {}, true, DremError::NOT_IMPLEMENTED, true},
    };
    for (const Case& c : cases) {
        // Names the failing row by its numbers, for example "1/18".
        SCOPED_TRACE(std::to_string(c.set) + "/" + std::to_string(c.cmd));
        Answer a = execute(c.set, c.cmd, c.data);
        EXPECT_EQ(a.replied, c.replied);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.data.empty(), c.empty);
    }
    // Kept out of the table because the contents count here: five sizes of 8, 20 bytes in all,
    // needing nothing from the virtual machine.
    Answer sizes = execute(1, 7, {});
    EXPECT_EQ(sizes.error, DremError::NONE);
    std::vector<uint8_t> eights;
    for (int i = 0; i < 5; ++i) eights = concat(eights, be32(8));
    EXPECT_EQ(sizes.data, eights);
}

TEST_F(AfterVmDeath, DisposeObjectsReleasesNothing) {
    jobject o = newObject();
    jlong id = commonRef_refToID(env(), o);
    // One entry: a count of 1, the identifier, and the number of uses to release.
    std::vector<uint8_t> dispose = concat(concat(be32(1), be64(static_cast<uint64_t>(id))), be32(1));
    Answer a = execute(1, 14, dispose);
    EXPECT_EQ(a.error, DremError::NONE);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(commonRef_nodeCount(), 1);
    // The same bytes now do release the object, which shows that the payload was sound and that
    // the flag alone held it back before.
    gdata->vmDead = false;
    execute(1, 14, dispose);
    EXPECT_EQ(commonRef_nodeCount(), 0);
    env()->DeleteLocalRef(o);
}

// ---- the platform thread list ----

jvmtiError JNICALL noThreadList(jvmtiEnv*, jint*, jthread**) { return JVMTI_ERROR_OUT_OF_MEMORY; }

// Success with a count of 0 and a null array. The handler must go by the error code, not by the
// null pointer, to tell this from a failure.
jvmtiError JNICALL emptyThreadList(jvmtiEnv*, jint* count, jthread** threads) {
    *count = 0;
    *threads = nullptr;
    return JVMTI_ERROR_NONE;
}

// A list that could not be had answers OUT_OF_MEMORY; an empty one is a
// count of 0, however JVM TI hands it over.
TEST_F(Streams, GetAllThreadsTellsNoListFromAnEmptyOne) {
    struct Case {
        const char* name;
        // The type of the table's own entry, so the replacements must match JVM TI's signature
        // exactly.
        decltype(jvmtiInterface_1_::GetAllThreads) getAllThreads;
        DremError error;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"no list", noThreadList, DremError::OUT_OF_MEMORY, {}},
        {"empty list", emptyThreadList, DremError::NONE, be32(0)},
    };
    jvmtiEnv* real = gdata->jvmtiEnvironment;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of the real table with a single entry replaced, so all other calls made through
        // the fake environment still reach the real functions.
        jvmtiInterface_1_ table = *real->functions;
        table.GetAllThreads = c.getAllThreads;
        _jvmtiEnv fake{};
        fake.functions = &table;
        PacketInputStream in;
        PacketOutputStream out;
        initIn(&in, {});
        outStream_initReply(&out, 42);
        // Only the handler sees the table: the streams allocate through the real one.
        gdata->jvmtiEnvironment = &fake;
        bool replied = VirtualMachine_getAllThreads(&in, &out);
        // Put back before the checks and the destroy calls. `fake` and `table` end with this round
        // of the loop, so the global pointer must not be left on them.
        gdata->jvmtiEnvironment = real;
        EXPECT_TRUE(replied);
        EXPECT_EQ(outStream_error(&out), c.error);
        EXPECT_EQ(bytesOf(out), c.data);
        inStream_destroy(&in);
        outStream_destroy(&out);
    }
}

}  // namespace
