#include "eventHelper.h"

// Reports go nowhere until the helper thread and the wire exist; the
// record layout is the helper's own.
namespace {

struct EventRecord {
    EventIndex ei;
    jint id;
    jbyte suspendPolicy;
};

}  // namespace

void eventHelper_initialize(jbyte) {}

void eventHelper_reset(jbyte) {}

bag* eventHelper_newBag() {
    bag* eventBag = bagCreateBag(sizeof(EventRecord), 5);
    if (eventBag == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "Can't allocate event bag");
    return eventBag;
}

void eventHelper_addEvent(EventContext* evinfo, jint id, jbyte suspendPolicy, bag* eventBag) {
    auto* record = static_cast<EventRecord*>(bagAdd(eventBag));
    if (record == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "bagAdd(eventBag)");
    record->ei = evinfo->ei;
    record->id = id;
    record->suspendPolicy = suspendPolicy;
}

jbyte eventHelper_submitBag(jbyte, bag* eventBag) {
    jbyte policy = DREM_SUSPEND_POLICY_NONE;
    bagEnumerateOver(
        eventBag,
        [](void* item, void* arg) {
            auto* record = static_cast<EventRecord*>(item);
            auto* p = static_cast<jbyte*>(arg);
            if (record->suspendPolicy > *p) *p = record->suspendPolicy;
            return true;
        },
        &policy);
    return policy;
}

void eventHelper_submitVMStart(JNIEnv*, jbyte, jthread, jbyte) {}

void eventHelper_lock() {}

void eventHelper_unlock() {}

void eventHelper_syncVmDeath() {}

void exitVmDeathLockOnError() {}
