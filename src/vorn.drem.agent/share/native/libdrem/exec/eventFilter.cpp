/*
 * Fills, tests, installs and tears down the filters of event requests. An entry is allocated with
 * empty slots, the setters fill them, and install checks conditions and then asks JVM TI for the
 * breakpoint, field watch or event mode the request needs. For an event, the quick tests can
 * reject it without side effects, while the full test walks the slots in order and changes counts
 * and step state on the way. Requests share breakpoints, watches and modes, so each is set for the
 * first request that needs it and cleared with the last. Deinstall also gives back what the slots
 * own.
 */
#include "eventFilter.h"

#include <atomic>
#include <cstring>

#include "SDE.h"
#include "codeIndex.h"
#include "conditions.h"
#include "eventHandler.h"
#include "stepControl.h"
#include "threadControl.h"

namespace {

using Kind = dremproto::ModifierKind;

// The slot's modifier is compared and stored as a signed byte, so a kind is narrowed here first.
jbyte kindByte(Kind kind) { return static_cast<jbyte>(kind); }

Filter* filtersOf(HandlerEntry* node) { return node->filters; }

// Which event indexes a modifier suits.
bool suits(Kind kind, EventIndex ei) {
    switch (kind) {
        case Kind::Count:
        case Kind::Conditional:
        case Kind::InstanceOnly: return true;
        // An unload is tested by eventFilter_unloadPasses, which gets a class name but neither a
        // thread nor a class object. That is why this kind and ClassOnly are refused for it here.
        case Kind::ThreadOnly: return ei != EI_CLASS_UNLOAD;
        case Kind::ClassOnly: return ei != EI_THREAD_START && ei != EI_THREAD_END && ei != EI_CLASS_UNLOAD;
        case Kind::ClassMatch:
        case Kind::ClassExclude: return ei != EI_THREAD_START && ei != EI_THREAD_END;
        case Kind::LocationOnly:
            return ei == EI_SINGLE_STEP || ei == EI_BREAKPOINT || ei == EI_EXCEPTION || ei == EI_FIELD_ACCESS ||
                   ei == EI_FIELD_MODIFICATION;
        case Kind::ExceptionOnly: return ei == EI_EXCEPTION;
        case Kind::FieldOnly: return ei == EI_FIELD_ACCESS || ei == EI_FIELD_MODIFICATION;
        case Kind::Step: return ei == EI_SINGLE_STEP;
        case Kind::SourceNameMatch: return ei == EI_CLASS_PREPARE;
        case Kind::PlatformThreadsOnly: return ei == EI_THREAD_START || ei == EI_THREAD_END;
    }
    // The switch has no default: a kind without a case ends here and suits no event.
    return false;
}

// The slot for a new filter, or null with the setter's error.
Filter* slotFor(HandlerEntry* node, jint index, Kind kind, ErrorCode* error) {
    // Valid indexes run from 0 to filterCount - 1, so an entry made for 2 filters takes 0 and 1.
    // The range is checked before the slot's address is formed, and a kind that does not suit the
    // event gets the same error as a bad index.
    if (index < 0 || index >= node->filterCount || !suits(kind, node->ei)) {
        *error = AGENT_ERROR_ILLEGAL_ARGUMENT;
        return nullptr;
    }
    *error = JVMTI_ERROR_NONE;
    return &filtersOf(node)[index];
}

// Compares the objects behind two references. A filter holds a global reference and an event a
// local one, so their handle values differ even for the same object. JNI counts two nulls as the
// same object.
bool sameObject(JNIEnv* env, jobject a, jobject b) { return JNI_FUNC_PTR(env, IsSameObject)(env, a, b) == JNI_TRUE; }

// ---- The event's instance ----

// The `this` of the event method's top frame, a local reference; null for
// static methods and when it cannot be read.
jobject eventInstance(const EventContext* info) {
    switch (info->ei) {
        // Field events bring their object with them, so no frame is read. The reference stays the
        // event's own, which the caller checks for before it deletes what it got from here.
        case EI_FIELD_ACCESS:
        case EI_FIELD_MODIFICATION: return info->object;
        case EI_SINGLE_STEP:
        case EI_BREAKPOINT:
        case EI_FRAME_POP:
        case EI_EXCEPTION:
        case EI_EXCEPTION_CATCH:
        case EI_METHOD_ENTRY:
        case EI_METHOD_EXIT:
        case EI_MONITOR_CONTENDED_ENTER:
        case EI_MONITOR_CONTENDED_ENTERED:
        case EI_MONITOR_WAIT:
        case EI_MONITOR_WAITED: break;
        // Thread and class events, among others, have no frame to take an instance from. Null
        // makes an InstanceOnly filter pass them.
        default: return nullptr;
    }
    if (info->thread == nullptr || info->method == nullptr) return nullptr;
    jint modifiers = 0;
    if (methodModifiers(info->method, &modifiers) != JVMTI_ERROR_NONE) return nullptr;
    if ((modifiers & 0x0008) != 0) return nullptr;  // static
    jobject object = nullptr;
    // Depth 0 is the top frame. On success JVM TI makes a new local reference, which the caller
    // has to delete.
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetLocalInstance)(jvmti(), info->thread, 0, &object);
    return error == JVMTI_ERROR_NONE ? object : nullptr;
}

// Asks SDE_searchSourceNames first and reads the class's source file name only when that finds no
// match. A class for which JVM TI has no source file name then fails the filter.
bool sourceNameMatches(JNIEnv*, jclass clazz, const char* pattern) {
    if (pattern == nullptr || clazz == nullptr) return false;
    if (SDE_searchSourceNames(clazz, pattern)) return true;
    char* sourceName = nullptr;
    if (JVMTI_FUNC_PTR(jvmti(), GetSourceFileName)(jvmti(), clazz, &sourceName) != JVMTI_ERROR_NONE) return false;
    // JVM TI allocated the name; this owner frees it on return, after the comparison below has
    // used it.
    JvmtiString owned(sourceName);
    return sourceName != nullptr && eventFilter_patternMatches(pattern, sourceName);
}

// The thread a request is for: its first ThreadOnly filter's, or none.
jthread requestThread(HandlerEntry* node) {
    for (jint i = 0; i < node->filterCount; ++i) {
        if (filtersOf(node)[i].modifier == kindByte(Kind::ThreadOnly)) return filtersOf(node)[i].u.ThreadOnly.thread;
    }
    return nullptr;
}

// Goes by slot order and returns a pointer into the node's own array. When a request has two
// filters of one kind, the later one plays no part in what is installed.
Filter* firstOf(HandlerEntry* node, Kind kind) {
    for (jint i = 0; i < node->filterCount; ++i) {
        if (filtersOf(node)[i].modifier == kindByte(kind)) return &filtersOf(node)[i];
    }
    return nullptr;
}

// Carries the asking request's place filter through the chain search's untyped argument. It holds
// a LocationOnly filter for samePlace and a FieldOnly filter for sameField; each callback reads
// the matching member of the union, so the pairing must be kept.
struct PlaceQuery {
    const Filter* location;
};

// Callback for the chain search. Method and location are plain values and are compared first; the
// class needs a JNI call, because each request made its own global reference to it. A request
// without a location filter shares no place.
bool samePlace(HandlerEntry* other, void* arg) {
    const Filter* mine = static_cast<PlaceQuery*>(arg)->location;
    Filter* theirs = firstOf(other, Kind::LocationOnly);
    if (theirs == nullptr) return false;
    JNIEnv* env = getEnv();
    return theirs->u.LocationOnly.method == mine->u.LocationOnly.method &&
           theirs->u.LocationOnly.location == mine->u.LocationOnly.location &&
           sameObject(env, theirs->u.LocationOnly.clazz, mine->u.LocationOnly.clazz);
}

// The counterpart of samePlace for field watches, with the query's filter read as FieldOnly.
bool sameField(HandlerEntry* other, void* arg) {
    const Filter* mine = static_cast<PlaceQuery*>(arg)->location;
    Filter* theirs = firstOf(other, Kind::FieldOnly);
    if (theirs == nullptr) return false;
    JNIEnv* env = getEnv();
    return theirs->u.FieldOnly.field == mine->u.FieldOnly.field &&
           sameObject(env, theirs->u.FieldOnly.clazz, mine->u.FieldOnly.clazz);
}

// False for the two field events: setMode switches those on for every thread even if the request
// has a ThreadOnly filter, and that filter then sorts the events out.
bool perThreadMode(EventIndex ei) { return ei != EI_FIELD_ACCESS && ei != EI_FIELD_MODIFICATION; }

// The thread whose event mode a request needs enabled; null for all threads.
jthread enablingThread(HandlerEntry* node) { return perThreadMode(node->ei) ? requestThread(node) : nullptr; }

// Null stands for all threads and matches another null but no single thread. A request for all
// threads and one for thread T therefore count as different enablings, and each sets and clears
// its own mode.
bool sameEnabling(HandlerEntry* other, void* arg) {
    jthread mine = *static_cast<jthread*>(arg);
    jthread theirs = enablingThread(other);
    if (mine == nullptr || theirs == nullptr) return mine == theirs;
    return sameObject(getEnv(), mine, theirs);
}

// Indexes whose events need no virtual machine side per request.
bool alwaysEnabled(EventIndex ei) {
    // For these events install stops after the condition check and leaves `installed` false, so
    // deinstall finds no place or mode to undo.
    switch (ei) {
        case EI_SINGLE_STEP:
        case EI_THREAD_START:
        case EI_THREAD_END:
        case EI_CLASS_UNLOAD:
        case EI_VM_INIT:
        case EI_VM_DEATH:
        case EI_VIRTUAL_THREAD_START:
        case EI_VIRTUAL_THREAD_END: return true;
        default: return false;
    }
}

// Does not return, so the switches that call it from their default case need no break after it.
[[noreturn]] void invalidModifier() { EXIT_ERROR(AGENT_ERROR_ILLEGAL_ARGUMENT, "Invalid filter modifier"); }

}  // namespace

// Makes the entry and its filters as one block, the array directly behind the header, so 3 filters
// take sizeof(HandlerEntry) + 3 * sizeof(Filter) bytes and the filters have no allocation of their
// own. A negative count, a size too large or a failed allocation gives null.
HandlerEntry* eventFilter_allocEntry(jint filterCount) {
    if (filterCount < 0) return nullptr;
    size_t size = sizeof(HandlerEntry) + static_cast<size_t>(filterCount) * sizeof(Filter);
    // The allocator takes a jint, and a larger size would turn negative in the cast below.
    if (size > 0x7fffffff) return nullptr;
    auto* node = static_cast<HandlerEntry*>(jvmtiTryAllocate(static_cast<jint>(size)));
    if (node == nullptr) return nullptr;
    // Zeroing makes `installed` false and the slots' pointers null before a setter runs. The
    // modifiers get their own mark below, so that an unfilled slot can be told from a filled one.
    std::memset(static_cast<void*>(node), 0, size);
    node->filterCount = filterCount;
    node->filters = reinterpret_cast<Filter*>(node + 1);
    for (jint i = 0; i < filterCount; ++i) node->filters[i].modifier = kFilterNotSet;
    return node;
}

// ---- Setters ----

ErrorCode eventFilter_addCount(HandlerEntry* node, jint index, jint count) {
    // slotFor writes this on both of its paths, so neither this setter nor those below give it a
    // first value.
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::Count, &error);
    if (f == nullptr) return error;
    // The count is lowered before it is compared, so it must start at 1 or more; with 1 the first
    // event that reaches the filter passes. A refused count leaves the slot unset.
    if (count <= 0) return AGENT_ERROR_INVALID_COUNT;
    f->modifier = kindByte(Kind::Count);
    f->u.Count.count = count;
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addConditional(HandlerEntry* node, jint index, jint exprID) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::Conditional, &error);
    if (f == nullptr) return error;
    f->modifier = kindByte(Kind::Conditional);
    // The number is kept beside the binding for eventFilter_dump to print; matching goes by the
    // binding alone.
    f->u.Conditional.exprID = exprID;
    // Standard debuggers send ids of their own, which name nothing here.
    f->u.Conditional.use = conditions_bind(exprID);
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addThreadOnly(HandlerEntry* node, jint index, jthread thread) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::ThreadOnly, &error);
    if (f == nullptr) return error;
    // No thread is no request for one thread: installed, it would enable
    // the event for every thread and match none.
    if (thread == nullptr) return AGENT_ERROR_INVALID_THREAD;
    // The filter outlives the caller's reference, so it keeps a global one, which deinstall drops.
    f->u.ThreadOnly.thread = globalOf(getEnv(), thread);
    if (f->u.ThreadOnly.thread == nullptr) return AGENT_ERROR_OUT_OF_MEMORY;
    // Set last: deinstall decides by the modifier what to release, so a slot whose setter failed
    // above stays unset and is passed over.
    f->modifier = kindByte(Kind::ThreadOnly);
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addClassOnly(HandlerEntry* node, jint index, jclass clazz) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::ClassOnly, &error);
    if (f == nullptr) return error;
    // Matching asks JNI whether a class is assignable to this one, which
    // takes no null.
    if (clazz == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    f->u.ClassOnly.clazz = globalOf(getEnv(), clazz);
    if (f->u.ClassOnly.clazz == nullptr) return AGENT_ERROR_OUT_OF_MEMORY;
    f->modifier = kindByte(Kind::ClassOnly);
    return JVMTI_ERROR_NONE;
}

// On success the slot takes over the pattern, and deinstall frees it with jvmtiDeallocate, so it
// must come from the matching allocator. When the slot is refused, the pattern stays with the
// caller.
ErrorCode eventFilter_addClassMatch(HandlerEntry* node, jint index, char* classPattern) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::ClassMatch, &error);
    if (f == nullptr) return error;
    f->modifier = kindByte(Kind::ClassMatch);
    f->u.ClassMatch.classPattern = classPattern;
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addClassExclude(HandlerEntry* node, jint index, char* classPattern) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::ClassExclude, &error);
    if (f == nullptr) return error;
    f->modifier = kindByte(Kind::ClassExclude);
    // Both pattern kinds use the ClassMatch member, and the matching, release and dump code reads
    // it for either.
    f->u.ClassMatch.classPattern = classPattern;
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addLocationOnly(HandlerEntry* node, jint index, jclass clazz, jmethodID method,
                                      jlocation location) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::LocationOnly, &error);
    if (f == nullptr) return error;
    f->u.LocationOnly.clazz = globalOf(getEnv(), clazz);
    // A null class is accepted and stored as null. Only a null result for a class that was given
    // means that no global reference could be made.
    if (clazz != nullptr && f->u.LocationOnly.clazz == nullptr) return AGENT_ERROR_OUT_OF_MEMORY;
    f->u.LocationOnly.method = method;
    f->u.LocationOnly.location = location;
    f->modifier = kindByte(Kind::LocationOnly);
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addExceptionOnly(HandlerEntry* node, jint index, jclass exceptionClass, bool caught,
                                       bool uncaught) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::ExceptionOnly, &error);
    if (f == nullptr) return error;
    f->u.ExceptionOnly.exception = globalOf(getEnv(), exceptionClass);
    // A null exception class is allowed and stands for exceptions of every class; the full test
    // then skips its instance check.
    if (exceptionClass != nullptr && f->u.ExceptionOnly.exception == nullptr) return AGENT_ERROR_OUT_OF_MEMORY;
    f->u.ExceptionOnly.caught = caught;
    f->u.ExceptionOnly.uncaught = uncaught;
    f->modifier = kindByte(Kind::ExceptionOnly);
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addFieldOnly(HandlerEntry* node, jint index, jclass clazz, jfieldID field) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::FieldOnly, &error);
    if (f == nullptr) return error;
    // Checked before a global reference is made, so a refusal leaves nothing to give back.
    error = util_checkWatchedField(getEnv(), clazz, field);
    if (error != JVMTI_ERROR_NONE) return error;
    f->u.FieldOnly.clazz = globalOf(getEnv(), clazz);
    if (clazz != nullptr && f->u.FieldOnly.clazz == nullptr) return AGENT_ERROR_OUT_OF_MEMORY;
    f->u.FieldOnly.field = field;
    f->modifier = kindByte(Kind::FieldOnly);
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addStep(HandlerEntry* node, jint index, jthread thread, jint size, jint depth) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::Step, &error);
    if (f == nullptr) return error;
    JNIEnv* env = getEnv();
    jthread global = globalOf(getEnv(), thread);
    // One test covers two causes: no thread was given, or its global reference could not be made.
    if (global == nullptr) return thread == nullptr ? AGENT_ERROR_INVALID_THREAD : AGENT_ERROR_OUT_OF_MEMORY;
    // Step control is handed the same global reference that the slot will keep, so that reference
    // must live as long as the step does.
    error = stepControl_beginStep(env, global, size, depth, node);
    if (error != JVMTI_ERROR_NONE) {
        // The slot does not hold the reference yet, so deinstall would not find it; it has to be
        // dropped here.
        JNI_FUNC_PTR(env, DeleteGlobalRef)(env, global);
        return error;
    }
    // Marked only after the step has begun, since deinstall calls stepControl_endStep for each
    // slot with this modifier.
    f->modifier = kindByte(Kind::Step);
    f->u.Step.thread = global;
    f->u.Step.size = size;
    f->u.Step.depth = depth;
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addInstanceOnly(HandlerEntry* node, jint index, jobject instance) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::InstanceOnly, &error);
    if (f == nullptr) return error;
    f->u.InstanceOnly.instance = globalOf(getEnv(), instance);
    // A null instance is accepted. Such a filter fails events that have an instance, because no
    // object is the same as null, and passes those for which eventInstance finds none.
    if (instance != nullptr && f->u.InstanceOnly.instance == nullptr) return AGENT_ERROR_OUT_OF_MEMORY;
    f->modifier = kindByte(Kind::InstanceOnly);
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addSourceNameMatch(HandlerEntry* node, jint index, char* sourceNamePattern) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::SourceNameMatch, &error);
    if (f == nullptr) return error;
    f->modifier = kindByte(Kind::SourceNameMatch);
    // Owned by the slot from here on and freed by deinstall, as the class patterns are.
    f->u.SourceNameMatch.sourceNamePattern = sourceNamePattern;
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_addPlatformThreadsOnly(HandlerEntry* node, jint index) {
    ErrorCode error;
    Filter* f = slotFor(node, index, Kind::PlatformThreadsOnly, &error);
    if (f == nullptr) return error;
    f->modifier = kindByte(Kind::PlatformThreadsOnly);
    return JVMTI_ERROR_NONE;
}

// ---- Matching ----

const char* EventClassName::get() {
    // Looks the name up at first use, so filters that do not need it cost nothing, and keeps it
    // for the filters that follow. The flag is set before the lookup, so a failed one is not
    // repeated and the result stays null. No pattern matches null: ClassMatch then fails and
    // ClassExclude passes.
    if (!known_) {
        known_ = true;
        char* name = nullptr;
        if (clazz_ != nullptr && classNameOf(clazz_, &name) == JVMTI_ERROR_NONE) name_.reset(name);
    }
    return name_.get();
}

// A star counts as a wildcard only as the first or last character; without one the whole name must
// be equal. An empty pattern matches just the empty name, and a null on either side matches
// nothing.
bool eventFilter_patternMatches(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr) return false;
    size_t patternLength = std::strlen(pattern);
    if (patternLength == 0) return *name == '\0';
    bool leading = pattern[0] == '*';
    bool trailing = pattern[patternLength - 1] == '*';
    if (!leading && !trailing) return std::strcmp(pattern, name) == 0;
    // The length without one star. For "java.*" that is 5, and the first 5 characters of the name
    // are compared with "java."; for "*List" it is 4, and the last 4 are compared. For "*" alone
    // it is 0, which matches every name.
    size_t n = patternLength - 1;
    size_t nameLength = std::strlen(name);
    // Keeps nameLength - n below from wrapping round: a 2-letter name against "*List" would give 2
    // - 4 in an unsigned type.
    if (nameLength < n) return false;
    // The leading star is looked at first, so in a pattern with both, the trailing one is compared
    // as an ordinary character.
    if (leading) return std::strncmp(pattern + 1, name + nameLength - n, n) == 0;
    return std::strncmp(pattern, name, n) == 0;
}

namespace {

// Undecided means that plainFilter left the question open, not that the event is refused: the full
// test goes on to its own switch, and eventFilter_mayPass answers true.
enum class Verdict { Fails, Passes, Undecided };

// The filters that change nothing and ask little: both the full test and
// the quick one before the thread hooks decide them the same way.
Verdict plainFilter(JNIEnv* env, EventClassName& className, const EventContext* evinfo, const Filter& f) {
    auto passesIf = [](bool condition) { return condition ? Verdict::Passes : Verdict::Fails; };
    switch (static_cast<Kind>(f.modifier)) {
        // A defined condition reads the frame: the full test evaluates it.
        case Kind::Conditional: return f.u.Conditional.use == nullptr ? Verdict::Passes : Verdict::Undecided;
        case Kind::ThreadOnly: return passesIf(sameObject(env, evinfo->thread, f.u.ThreadOnly.thread));
        case Kind::ClassOnly:
            // An event without a class fails here, before JNI is asked, as IsAssignableFrom takes
            // no null. Subclasses of the filter's class pass.
            return passesIf(evinfo->clazz != nullptr &&
                            JNI_FUNC_PTR(env, IsAssignableFrom)(env, evinfo->clazz, f.u.ClassOnly.clazz));
        case Kind::ClassMatch:
            // The name is fetched inside get(), at the first pattern filter that the walk reaches.
            return passesIf(eventFilter_patternMatches(f.u.ClassMatch.classPattern, className.get()));
        case Kind::ClassExclude:
            return passesIf(!eventFilter_patternMatches(f.u.ClassMatch.classPattern, className.get()));
        case Kind::LocationOnly:
            // The two plain comparisons come first and spare most events the JNI call.
            return passesIf(evinfo->method == f.u.LocationOnly.method &&
                            evinfo->location == f.u.LocationOnly.location &&
                            sameObject(env, evinfo->clazz, f.u.LocationOnly.clazz));
        case Kind::FieldOnly:
            // slotFor admits this kind for field events alone, so the event's field part is the
            // one in use. Access and modification are both read through fieldAccess.
            return passesIf(evinfo->u.fieldAccess.field == f.u.FieldOnly.field &&
                            sameObject(env, evinfo->u.fieldAccess.fieldClazz, f.u.FieldOnly.clazz));
        // Counts, steps, exceptions, instances, source names and platform threads are left to the
        // full test, and so is a slot with an unknown modifier.
        default: return Verdict::Undecided;
    }
}

}  // namespace

// The full test, to be run once per event and request because it changes counts and step state.
// Filters run in slot order and the first failure ends the walk: a count behind a ThreadOnly
// filter counts that thread's events, while a count in front of it counts those of other threads
// too. *shouldDelete becomes true when a count runs out, and stays so even if a later filter then
// fails the event.
bool eventFilter_passes(JNIEnv* env, EventClassName& className, EventContext* evinfo, HandlerEntry* node,
                        bool* shouldDelete) {
    *shouldDelete = false;
    jthread thread = evinfo->thread;
    EventIndex ei = evinfo->ei;
    // Events of the agent's own threads pass no filter.  Asked only before
    // a filter that changes something (a count, a step) and before the end:
    // most events fail a filter that changes nothing first, and the
    // question costs a lock and a comparison with every agent thread.
    int agentThread = -1;
    // Asks at most once per call: agentThread is -1 until then, and 0 or 1 afterwards. Class
    // prepare, load and unload events, and events without a thread, count as not on an agent
    // thread. When the event already has its thread's entry, the question goes by that rather than
    // by the thread.
    auto onAgentThread = [&] {
        if (agentThread < 0) {
            bool agent = false;
            if (thread != nullptr && ei != EI_CLASS_PREPARE && ei != EI_CLASS_UNLOAD && ei != EI_CLASS_LOAD) {
                agent = evinfo->entry != nullptr ? threadControl_entryIsAgentThread(evinfo->entry)
                                                 : threadControl_isAgentThread(thread);
            }
            agentThread = agent ? 1 : 0;
        }
        return agentThread == 1;
    };
    for (jint i = 0; i < node->filterCount; ++i) {
        Filter& f = filtersOf(node)[i];
        // Comes before the filter is run, so an agent thread's event neither uses up a count nor
        // reaches step control.
        if ((f.modifier == kindByte(Kind::Count) || f.modifier == kindByte(Kind::Step)) && onAgentThread()) {
            return false;
        }
        Verdict plain = plainFilter(env, className, evinfo, f);
        if (plain == Verdict::Fails) return false;
        if (plain == Verdict::Passes) continue;
        switch (static_cast<Kind>(f.modifier)) {
            case Kind::Count:
                DREM_ASSERT_MSG(f.u.Count.count > 0, "filter->u.Count.count > 0");
                // With a count of 3 the first two events leave 2 and 1 and fail, and the third
                // leaves 0, passes and marks the request for deletion.
                if (--f.u.Count.count > 0) return false;
                *shouldDelete = true;
                break;
            case Kind::Conditional:
                if (!conditions_passes(env, evinfo, f.u.Conditional.use)) return false;
                break;
            case Kind::ExceptionOnly: {
                // An exception counts as caught when the event names a catching class.
                bool caught = evinfo->u.exception.catchClazz != nullptr;
                if ((caught && !f.u.ExceptionOnly.caught) || (!caught && !f.u.ExceptionOnly.uncaught)) return false;
                // For this event the object is the exception itself, and subclasses of the
                // filter's class match as well.
                if (f.u.ExceptionOnly.exception != nullptr &&
                    !JNI_FUNC_PTR(env, IsInstanceOf)(env, evinfo->object, f.u.ExceptionOnly.exception)) {
                    return false;
                }
                break;
            }
            case Kind::Step:
                // The thread is compared first, so that step control is handed events of the
                // stepping thread alone.
                if (!sameObject(env, thread, f.u.Step.thread)) return false;
                if (!stepControl_handleStep(env, evinfo, className)) return false;
                break;
            case Kind::InstanceOnly: {
                jobject instance = eventInstance(evinfo);
                // An event without an instance passes, for example one in a static method or one
                // whose frame cannot be read.
                bool same = instance == nullptr || sameObject(env, instance, f.u.InstanceOnly.instance);
                // Frees the local reference that GetLocalInstance made. For field events the
                // instance is the event's own object, which must stay valid for the filters and
                // code that follow.
                if (instance != nullptr && instance != evinfo->object) JNI_FUNC_PTR(env, DeleteLocalRef)(env, instance);
                if (!same) return false;
                break;
            }
            case Kind::SourceNameMatch:
                if (!sourceNameMatches(env, evinfo->clazz, f.u.SourceNameMatch.sourceNamePattern)) return false;
                break;
            case Kind::PlatformThreadsOnly:
                // An event without a thread passes.
                if (thread != nullptr && JNI_FUNC_PTR(env, IsVirtualThread)(env, thread)) return false;
                break;
            default: invalidModifier();
        }
    }
    // Covers requests without a count or step, where the question has not been asked yet;
    // otherwise the kept answer is used.
    return !onAgentThread();
}

// Quick test that changes nothing. False is final: a plain filter failed before any other kind was
// reached, so the full test would stop there too. True may just mean undecided. With ThreadOnly
// before Count, another thread's event gives false; with Count first the answer is true, and the
// full test gets to count the event.
bool eventFilter_mayPass(JNIEnv* env, EventClassName& className, const EventContext* evinfo, HandlerEntry* node) {
    // A count or a step changes with every event it sees, and an exception,
    // an instance or source names take calls of their own to ask: from the
    // first of those on, the full test decides, since a count before a
    // failing filter still counts the event.
    for (jint i = 0; i < node->filterCount; ++i) {
        Verdict plain = plainFilter(env, className, evinfo, filtersOf(node)[i]);
        if (plain != Verdict::Passes) return plain == Verdict::Undecided;
    }
    return true;
}

bool eventFilter_refusedByClass(JNIEnv* env, EventClassName& className, const EventContext* evinfo,
                                HandlerEntry* node) {
    // True means that the event's class alone makes the full test fail, with no count or step
    // touched before that. ThreadOnly followed by a failing ClassMatch gives true; Count followed
    // by the same ClassMatch gives false, because the count must still see the event.
    for (jint i = 0; i < node->filterCount; ++i) {
        const Filter& f = filtersOf(node)[i];
        switch (static_cast<Kind>(f.modifier)) {
            case Kind::ClassOnly:
            case Kind::ClassMatch:
            case Kind::ClassExclude:
                if (plainFilter(env, className, evinfo, f) == Verdict::Fails) return true;
                break;
            // Decided by the thread or the place, and changing nothing: the
            // full test stops at them or goes on to the class filters.
            case Kind::Conditional:
            case Kind::ThreadOnly:
            case Kind::LocationOnly:
            case Kind::FieldOnly: break;
            default: return false;  // changes something, or asks more than the class
        }
    }
    return false;
}

// The full test for unloads, where the class is gone and its name is what remains to match. Counts
// run down as in eventFilter_passes, and order matters in the same way. Kinds that `suits` refuses
// for unloads, such as ThreadOnly and ClassOnly, end in the default case.
bool eventFilter_unloadPasses(JNIEnv*, const char* className, HandlerEntry* node, bool* shouldDelete) {
    *shouldDelete = false;
    for (jint i = 0; i < node->filterCount; ++i) {
        Filter& f = filtersOf(node)[i];
        switch (static_cast<Kind>(f.modifier)) {
            case Kind::Count:
                DREM_ASSERT_MSG(f.u.Count.count > 0, "filter->u.Count.count > 0");
                // Same rule as in the full test: the event that brings the count to 0 passes and
                // marks the request for deletion.
                if (--f.u.Count.count > 0) return false;
                *shouldDelete = true;
                break;
            case Kind::ClassMatch:
                if (!eventFilter_patternMatches(f.u.ClassMatch.classPattern, className)) return false;
                break;
            case Kind::ClassExclude:
                if (eventFilter_patternMatches(f.u.ClassMatch.classPattern, className)) return false;
                break;
            // The setters take these for unloads too; an unload has no
            // instance to compare, as class events have none.
            case Kind::Conditional:
            case Kind::InstanceOnly: break;
            default: invalidModifier();
        }
    }
    return true;
}

// Tells whether a class filter shuts this class out for the request. Unlike
// eventFilter_refusedByClass, it lets just a Count end the walk and passes over the other kinds
// without asking them. The class must not be null if the request has a ClassOnly filter.
bool eventFilter_classExcluded(HandlerEntry* node, jclass clazz, const char* className) {
    JNIEnv* env = getEnv();
    for (jint i = 0; i < node->filterCount; ++i) {
        Filter& f = filtersOf(node)[i];
        switch (static_cast<Kind>(f.modifier)) {
            // A count in front of the class filters also counts events of classes they refuse, so
            // the class cannot be ruled out from here on.
            case Kind::Count: return false;
            case Kind::ClassOnly:
                if (!JNI_FUNC_PTR(env, IsAssignableFrom)(env, clazz, f.u.ClassOnly.clazz)) return true;
                break;
            case Kind::ClassMatch:
                if (!eventFilter_patternMatches(f.u.ClassMatch.classPattern, className)) return true;
                break;
            case Kind::ClassExclude:
                if (eventFilter_patternMatches(f.u.ClassMatch.classPattern, className)) return true;
                break;
            default: break;
        }
    }
    return false;
}

// ---- The virtual machine's side ----

namespace {

// The filter that names the place a request needs the virtual machine to
// watch (a breakpoint's location, a watched field); null for a request
// without one.
Filter* placeFilter(HandlerEntry* node) {
    switch (node->ei) {
    // Null here means that the request lacks its location, which setPlace and clearPlace report as
    // an internal error.
    case EI_BREAKPOINT: return firstOf(node, Kind::LocationOnly);
    case EI_FIELD_ACCESS:
    case EI_FIELD_MODIFICATION: return firstOf(node, Kind::FieldOnly);
    default: return nullptr;
    }
}

// Needed beside placeFilter, whose null can mean either that the event needs no place or that a
// needed filter is absent. The callers ask this first to tell the two apart.
bool watchesPlace(EventIndex ei) {
    return ei == EI_BREAKPOINT || ei == EI_FIELD_ACCESS || ei == EI_FIELD_MODIFICATION;
}

// Whether another request on the chain needs the same place: the virtual
// machine watches it once for all of them.
bool placeShared(HandlerEntry* node, Filter* place) DREM_REQUIRES(eventHandler_handlerLock) {
    // The Place narrows the search and the callback confirms the match, class included. Neither
    // leaves out the asking request, so it must not be on the chain at that time: it would find
    // itself, and its place would be neither set nor cleared.
    PlaceQuery query{place};
    if (node->ei == EI_BREAKPOINT) {
        return eventHandler_anyHandlerAt(
            EI_BREAKPOINT, Place{place->u.LocationOnly.method, place->u.LocationOnly.location}, samePlace, &query);
    }
    // A field's place has 0 as its second part, the same form that eventFilter_placeOf and
    // eventFilter_placeOfEvent give.
    return eventHandler_anyHandlerAt(node->ei, Place{place->u.FieldOnly.field, 0}, sameField, &query);
}

// The place a request needs the virtual machine to watch, shared with the
// requests on the same chain: a breakpoint at a location, a field watch.
[[nodiscard]] ErrorCode setPlace(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock) {
    EventIndex ei = node->ei;
    if (!watchesPlace(ei)) return JVMTI_ERROR_NONE;
    Filter* place = placeFilter(node);
    if (place == nullptr) return AGENT_ERROR_INTERNAL;
    if (ei == EI_BREAKPOINT) {
        ErrorCode where =
            codeIndex_checkInstructionStart(place->u.LocationOnly.method, place->u.LocationOnly.location);
        // Just this one answer refuses the request; after any other, SetBreakpoint is left to
        // judge, unless the place is already shared.
        if (where == JVMTI_ERROR_INVALID_LOCATION) return where;
    }
    // Already set for another request. JVM TI would answer a second breakpoint or watch at the
    // same place with a duplicate error.
    if (placeShared(node, place)) return JVMTI_ERROR_NONE;
    if (ei == EI_BREAKPOINT) {
        LOG_WITH(LOG_LOC, "SetBreakpoint at location: method=%p,location=%d",
                 static_cast<void*>(place->u.LocationOnly.method), static_cast<int>(place->u.LocationOnly.location));
        return JVMTI_FUNC_PTR(jvmti(), SetBreakpoint)(jvmti(), place->u.LocationOnly.method,
                                                      place->u.LocationOnly.location);
    }
    return ei == EI_FIELD_ACCESS ? JVMTI_FUNC_PTR(jvmti(), SetFieldAccessWatch)(jvmti(), place->u.FieldOnly.clazz,
                                                                              place->u.FieldOnly.field)
                                 : JVMTI_FUNC_PTR(jvmti(), SetFieldModificationWatch)(
                                       jvmti(), place->u.FieldOnly.clazz, place->u.FieldOnly.field);
}

// Undoes setPlace once no other request on the chain needs the place.
[[nodiscard]] ErrorCode clearPlace(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock) {
    EventIndex ei = node->ei;
    if (!watchesPlace(ei)) return JVMTI_ERROR_NONE;
    Filter* place = placeFilter(node);
    if (place == nullptr) return AGENT_ERROR_INTERNAL;
    // Clearing now would silence the other request, so the place stays until its last user goes.
    if (placeShared(node, place)) return JVMTI_ERROR_NONE;
    if (ei == EI_BREAKPOINT) {
        LOG_WITH(LOG_LOC, "ClearBreakpoint at location: method=%p,location=%d",
                 static_cast<void*>(place->u.LocationOnly.method), static_cast<int>(place->u.LocationOnly.location));
        return JVMTI_FUNC_PTR(jvmti(), ClearBreakpoint)(jvmti(), place->u.LocationOnly.method,
                                                        place->u.LocationOnly.location);
    }
    return ei == EI_FIELD_ACCESS ? JVMTI_FUNC_PTR(jvmti(), ClearFieldAccessWatch)(jvmti(), place->u.FieldOnly.clazz,
                                                                                place->u.FieldOnly.field)
                                 : JVMTI_FUNC_PTR(jvmti(), ClearFieldModificationWatch)(
                                       jvmti(), place->u.FieldOnly.clazz, place->u.FieldOnly.field);
}

// The conditions of a request at a known place read its frame as its
// variable table there has it, checked once here rather than at each hit.
[[nodiscard]] ErrorCode checkConditions(HandlerEntry* node) DREM_REQUIRES(eventHandler_handlerLock) {
    // Without a location filter, or with a null method in it, there is no variable table to check
    // against, and the conditions are accepted as they are.
    Filter* at = firstOf(node, Kind::LocationOnly);
    if (at == nullptr || at->u.LocationOnly.method == nullptr) return JVMTI_ERROR_NONE;
    for (jint i = 0; i < node->filterCount; ++i) {
        Filter& f = filtersOf(node)[i];
        // An unbound condition passes every event and reads nothing, so there is nothing to check.
        if (f.modifier != kindByte(Kind::Conditional) || f.u.Conditional.use == nullptr) continue;
        ErrorCode error =
            conditions_checkPlace(f.u.Conditional.use, at->u.LocationOnly.method, at->u.LocationOnly.location);
        if (error != JVMTI_ERROR_NONE) return error;
    }
    return JVMTI_ERROR_NONE;
}

// The per-thread mode of a request's event, shared between the requests of
// one thread.  Field events are enabled for every thread and filtered here:
// JVM TI's path for field events of some threads only takes the frame of a
// compiled native method that reads the field through JNI on another thread
// for an interpreted one, and brings the VM down.
[[nodiscard]] ErrorCode setMode(HandlerEntry* node, jvmtiEventMode mode) DREM_REQUIRES(eventHandler_handlerLock) {
    jthread thread = enablingThread(node);
    // Serves both directions. Of two breakpoint requests for thread T, the first install enables
    // the mode and the second returns here; removing one returns here again, and removing the
    // other disables the mode. As with places, the request itself must be off the chain.
    if (eventHandler_anyHandlerMatches(node->ei, sameEnabling, &thread)) return JVMTI_ERROR_NONE;
    return threadControl_setEventNotification(mode, node->ei, thread);
}

}  // namespace

// Goes from what is easiest to refuse to what must be undone: the condition check sets nothing in
// the virtual machine, then comes the place, then the event mode. The caller must have filled the
// slots before this, since the place and the thread are read from them.
ErrorCode eventFilter_install(HandlerEntry* node) {
    ErrorCode error = checkConditions(node);
    if (error != JVMTI_ERROR_NONE) return error;
    if (alwaysEnabled(node->ei)) return JVMTI_ERROR_NONE;
    error = setPlace(node);
    if (error != JVMTI_ERROR_NONE) return error;
    error = setMode(node, JVMTI_ENABLE);
    if (error != JVMTI_ERROR_NONE) {
        // The refusal is what the debugger hears; the place is given back
        // as far as the VM lets it.
        static_cast<void>(clearPlace(node));
        return error;
    }
    // Set once both place and mode stand, so that deinstall undoes the pair or neither.
    node->installed = true;
    return JVMTI_ERROR_NONE;
}

ErrorCode eventFilter_deinstall(HandlerEntry* node) {
    JNIEnv* env = getEnv();
    // Errors are gathered rather than returned at once, so that a failed step does not keep the
    // rest from being released.
    ErrorCode placeError = JVMTI_ERROR_NONE;
    ErrorCode modeError = JVMTI_ERROR_NONE;
    // A request refused before it was installed has nothing to undo: undoing
    // anyway could clear what other requests set, or hand the virtual
    // machine a class and field it never accepted.
    if (node->installed) {
        // Must come before the loop below: clearing a field watch needs the filter's class, and
        // finding the mode's other users needs its thread, and the loop drops both references.
        placeError = clearPlace(node);
        modeError = setMode(node, JVMTI_DISABLE);
        node->installed = false;
    }
    ErrorCode stepError = JVMTI_ERROR_NONE;
    for (jint i = 0; i < node->filterCount; ++i) {
        Filter& f = filtersOf(node)[i];
        switch (static_cast<Kind>(f.modifier)) {
            case Kind::ThreadOnly: dropGlobal(env, f.u.ThreadOnly.thread); break;
            case Kind::ClassOnly: dropGlobal(env, f.u.ClassOnly.clazz); break;
            case Kind::LocationOnly: dropGlobal(env, f.u.LocationOnly.clazz); break;
            case Kind::ExceptionOnly: dropGlobal(env, f.u.ExceptionOnly.exception); break;
            case Kind::FieldOnly: dropGlobal(env, f.u.FieldOnly.clazz); break;
            case Kind::InstanceOnly: dropGlobal(env, f.u.InstanceOnly.instance); break;
            case Kind::Conditional:
                // Gives up the filter's hold on its condition.
                conditions_release(f.u.Conditional.use);
                f.u.Conditional.use = nullptr;
                break;
            case Kind::ClassMatch:
            case Kind::ClassExclude:
                // The setter took the pattern over from its caller, so it is freed here.
                jvmtiDeallocate(f.u.ClassMatch.classPattern);
                f.u.ClassMatch.classPattern = nullptr;
                break;
            case Kind::SourceNameMatch:
                jvmtiDeallocate(f.u.SourceNameMatch.sourceNamePattern);
                f.u.SourceNameMatch.sourceNamePattern = nullptr;
                break;
            case Kind::Step:
                stepError = stepControl_endStep(f.u.Step.thread);
                // Step control was given this same reference by eventFilter_addStep. If the step
                // could not be ended, the reference is kept.
                if (stepError == JVMTI_ERROR_NONE) dropGlobal(env, f.u.Step.thread);
                break;
            // Counts and platform thread filters own nothing, and a slot that was not filled has
            // nothing to release.
            default: break;
        }
    }
    // With no filters left and `installed` false, a second call would find nothing to undo. The
    // entry's memory itself is not freed here.
    node->filterCount = 0;
    // Several steps can fail, but one error is returned: the place's first, then the mode's, then
    // the step's.
    if (placeError != JVMTI_ERROR_NONE) return placeError;
    if (modeError != JVMTI_ERROR_NONE) return modeError;
    return stepError;
}

// Gives the key that a place request is found by: method and location for a breakpoint, field and
// 0 for any other event. It has to agree with eventFilter_placeOfEvent, or events would miss their
// requests. False leaves *place as it was.
bool eventFilter_placeOf(HandlerEntry* node, Place* place) {
    if (node->ei == EI_BREAKPOINT) {
        Filter* at = firstOf(node, Kind::LocationOnly);
        if (at == nullptr) return false;
        *place = Place{at->u.LocationOnly.method, at->u.LocationOnly.location};
        return true;
    }
    Filter* field = firstOf(node, Kind::FieldOnly);
    if (field == nullptr) return false;
    *place = Place{field->u.FieldOnly.field, 0};
    return true;
}

// The event's side of eventFilter_placeOf. Everything but a breakpoint is read as a field event,
// so it must be called for those three events alone.
Place eventFilter_placeOfEvent(const EventContext* evinfo) {
    if (evinfo->ei == EI_BREAKPOINT) return Place{evinfo->method, evinfo->location};
    return Place{evinfo->u.fieldAccess.field, 0};
}

bool eventFilter_matchesLocation(HandlerEntry* node, const Location& where) {
    Filter* at = firstOf(node, Kind::LocationOnly);
    if (at == nullptr) return false;
    // Asks JNI about the class only when method and location already agree.
    return at->u.LocationOnly.method == where.method && at->u.LocationOnly.location == where.location &&
           sameObject(getEnv(), at->u.LocationOnly.clazz, where.clazz);
}

// True for the very class of the request's location, not for its subclasses, and false for a
// request without a location.
bool eventFilter_inClass(JNIEnv* env, jclass clazz, HandlerEntry* node) {
    Filter* at = firstOf(node, Kind::LocationOnly);
    return at != nullptr && sameObject(env, at->u.LocationOnly.clazz, clazz);
}

void eventFilter_dump(HandlerEntry* node) {
    auto signatureOf = [](jclass clazz) {
        char* signature = nullptr;
        // Reset to null on failure, so that the owner made below has nothing to free and the
        // callers print "?".
        if (clazz == nullptr || classSignature(clazz, &signature, nullptr) != JVMTI_ERROR_NONE) signature = nullptr;
        return JvmtiString(signature);
    };
    JNIEnv* env = getEnv();
    for (jint i = 0; i < node->filterCount; ++i) {
        Filter& f = filtersOf(node)[i];
        // Reads each slot by its modifier as the matching code does, so a slot with no known
        // modifier ends in the default case here as well.
        switch (static_cast<Kind>(f.modifier)) {
            case Kind::Count: TTY_MESSAGE("Count: count(%d)", f.u.Count.count); break;
            case Kind::Conditional: TTY_MESSAGE("Conditional: exprID(%d)", f.u.Conditional.exprID); break;
            case Kind::ThreadOnly:
                TTY_MESSAGE("ThreadOnly: thread(%p) isVThread(%d)", static_cast<void*>(f.u.ThreadOnly.thread),
                            JNI_FUNC_PTR(env, IsVirtualThread)(env, f.u.ThreadOnly.thread));
                break;
            case Kind::ClassOnly: {
                JvmtiString s = signatureOf(f.u.ClassOnly.clazz);
                TTY_MESSAGE("ClassOnly: clazz(%s)", s ? s.get() : "?");
                break;
            }
            case Kind::ClassMatch: TTY_MESSAGE("ClassMatch: classPattern(%s)", f.u.ClassMatch.classPattern); break;
            case Kind::ClassExclude:
                TTY_MESSAGE("ClassExclude: classPattern(%s)", f.u.ClassMatch.classPattern);
                break;
            case Kind::LocationOnly: {
                JvmtiString s = signatureOf(f.u.LocationOnly.clazz);
                char* name = nullptr;
                if (methodSignature(f.u.LocationOnly.method, &name, nullptr, nullptr) != JVMTI_ERROR_NONE) {
                    // As with the signature above, a failed call must leave null for the owner
                    // below and for the "?" in the message.
                    name = nullptr;
                }
                JvmtiString ownedName(name);
                TTY_MESSAGE("LocationOnly: clazz(%s), method(%s) location(%d)", s ? s.get() : "?",
                            name != nullptr ? name : "?", static_cast<int>(f.u.LocationOnly.location));
                break;
            }
            case Kind::ExceptionOnly:
                TTY_MESSAGE("ExceptionOnly: clazz(%p), caught(%d) uncaught(%d)",
                            static_cast<void*>(f.u.ExceptionOnly.exception), f.u.ExceptionOnly.caught,
                            f.u.ExceptionOnly.uncaught);
                break;
            case Kind::FieldOnly:
                TTY_MESSAGE("FieldOnly: clazz(%p), field(%d)", static_cast<void*>(f.u.FieldOnly.clazz),
                            static_cast<int>(reinterpret_cast<intptr_t>(f.u.FieldOnly.field)));
                break;
            case Kind::Step:
                TTY_MESSAGE("Step: size(%d) depth(%d) thread(%p) isVThread(%d)", f.u.Step.size, f.u.Step.depth,
                            static_cast<void*>(f.u.Step.thread),
                            JNI_FUNC_PTR(env, IsVirtualThread)(env, f.u.Step.thread));
                break;
            case Kind::InstanceOnly:
                TTY_MESSAGE("InstanceOnly: instance(%p)", static_cast<void*>(f.u.InstanceOnly.instance));
                break;
            case Kind::SourceNameMatch:
                TTY_MESSAGE("SourceNameMatch: sourceNamePattern(%s)", f.u.SourceNameMatch.sourceNamePattern);
                break;
            case Kind::PlatformThreadsOnly: TTY_MESSAGE("PlatformThreadsOnly: enabled"); break;
            default: invalidModifier();
        }
    }
}
