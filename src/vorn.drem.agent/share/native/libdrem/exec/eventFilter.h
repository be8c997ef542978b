// Event filters: the modifiers of an event request, the matching of events
// against them, and the virtual machine's side of installing a request
// (breakpoints, field watches, event enabling), shared between requests.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "util.h"

struct EventContext;
struct HandlerEntry;
struct ConditionUse;

// The handler lock (eventHandler.h): a request's filters are tested,
// counted down, installed and deinstalled under it.
extern Monitor eventHandler_handlerLock;

// Modifier kinds as on the wire; a fresh slot is kNotSet.
using FilterKind = dremproto::ModifierKind;
constexpr jbyte kFilterNotSet = static_cast<jbyte>(-1);

struct Filter {
    jbyte modifier;
    union {
        struct {
            jint count;
        } Count;
        struct {
            jint exprID;
            ConditionUse* use;  // null: the id names no condition, and the filter passes
        } Conditional;
        struct {
            jthread thread;
        } ThreadOnly;
        struct {
            jclass clazz;
        } ClassOnly;
        struct {
            char* classPattern;
        } ClassMatch;  // also ClassExclude
        struct {
            jclass clazz;
            jmethodID method;
            jlocation location;
        } LocationOnly;
        struct {
            jclass exception;  // null: any
            bool caught;
            bool uncaught;
        } ExceptionOnly;
        struct {
            jclass clazz;
            jfieldID field;
        } FieldOnly;
        struct {
            jthread thread;
            jint size;
            jint depth;
        } Step;
        struct {
            jobject instance;
        } InstanceOnly;
        struct {
            char* sourceNamePattern;
        } SourceNameMatch;
    } u;
};

// A handler entry with room for n filters, zeroed, every slot unset.
HandlerEntry* eventFilter_allocEntry(jint filterCount);

// The setters: AGENT_ERROR_ILLEGAL_ARGUMENT for a slot index beyond the
// entry's count or a kind that does not suit the entry's event.
[[nodiscard]] ErrorCode eventFilter_addCount(HandlerEntry* node, jint index, jint count);
[[nodiscard]] ErrorCode eventFilter_addConditional(HandlerEntry* node, jint index, jint exprID);
[[nodiscard]] ErrorCode eventFilter_addThreadOnly(HandlerEntry* node, jint index, jthread thread);
[[nodiscard]] ErrorCode eventFilter_addClassOnly(HandlerEntry* node, jint index, jclass clazz);
// The patterns are taken over by the filter.
[[nodiscard]] ErrorCode eventFilter_addClassMatch(HandlerEntry* node, jint index, char* classPattern);
[[nodiscard]] ErrorCode eventFilter_addClassExclude(HandlerEntry* node, jint index, char* classPattern);
[[nodiscard]] ErrorCode eventFilter_addLocationOnly(HandlerEntry* node, jint index, jclass clazz, jmethodID method,
                                                    jlocation location);
[[nodiscard]] ErrorCode eventFilter_addExceptionOnly(HandlerEntry* node, jint index, jclass exceptionClass, bool caught,
                                                     bool uncaught);
[[nodiscard]] ErrorCode eventFilter_addFieldOnly(HandlerEntry* node, jint index, jclass clazz, jfieldID field);
[[nodiscard]] ErrorCode eventFilter_addStep(HandlerEntry* node, jint index, jthread thread, jint size, jint depth);
[[nodiscard]] ErrorCode eventFilter_addInstanceOnly(HandlerEntry* node, jint index, jobject instance);
[[nodiscard]] ErrorCode eventFilter_addSourceNameMatch(HandlerEntry* node, jint index, char* sourceNamePattern);
[[nodiscard]] ErrorCode eventFilter_addPlatformThreadsOnly(HandlerEntry* node, jint index);

// The class name of an event, looked up the first time a filter compares
// it: most events meet no class pattern, and the look-up is a JVM TI call
// and an allocation.  Null without a class.
class EventClassName {
public:
    explicit EventClassName(jclass clazz) : clazz_(clazz) {}
    const char* get();

private:
    jclass clazz_;
    JvmtiString name_;
    bool known_ = false;
};

bool eventFilter_passes(JNIEnv* env, EventClassName& className, EventContext* evinfo, HandlerEntry* node,
                        bool* shouldDelete) DREM_REQUIRES(eventHandler_handlerLock);
bool eventFilter_unloadPasses(JNIEnv* env, const char* className, HandlerEntry* node, bool* shouldDelete);
// False when a filter that changes nothing certainly refuses the event,
// before the first that changes something or costs calls of its own; no
// filter's state changes.
bool eventFilter_mayPass(JNIEnv* env, EventClassName& className, const EventContext* evinfo, HandlerEntry* node);
// True when one of the request's class filters refuses the event before
// any filter that changes something or asks more than the thread, the
// place or the class: the request refuses every event of that class, on
// every thread, and nothing about it changes by the refusal.
bool eventFilter_refusedByClass(JNIEnv* env, EventClassName& className, const EventContext* evinfo,
                                HandlerEntry* node);
// Whether the request's class filters keep a step from ever stopping in clazz.
bool eventFilter_classExcluded(HandlerEntry* node, jclass clazz, const char* className);

// With the handler lock held; the entry is not on its chain yet (install)
// or no longer (deinstall).
[[nodiscard]] ErrorCode eventFilter_install(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock);
[[nodiscard]] ErrorCode eventFilter_deinstall(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock);

struct Location {
    jclass clazz;
    jmethodID method;
    jlocation location;
};

// What a breakpoint or a field watch watches, as the handler registry
// indexes its requests: a method and a code index, or a field (at 0).
// Requests at one place may still differ in their class.
struct Place {
    const void* member;
    jlocation at;
    bool operator==(const Place&) const = default;
};
// The place of a request of the breakpoint or field chains; false for one
// without (refused before it joins a chain).
bool eventFilter_placeOf(HandlerEntry* node, Place* place);
// The place of an event of those chains.
Place eventFilter_placeOfEvent(const EventContext* evinfo);
bool eventFilter_matchesLocation(HandlerEntry* node, const Location& where);
bool eventFilter_inClass(JNIEnv* env, jclass clazz, HandlerEntry* node);
void eventFilter_dump(HandlerEntry* node);

// Class name patterns: a leading '*' matches the end, a trailing one the
// start, otherwise the whole name; a lone '*' matches everything.
bool eventFilter_patternMatches(const char* pattern, const char* name);
