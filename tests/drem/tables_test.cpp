// The error-code families, their names and mappings, and the event-index names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "error_messages.h"
#include "util_info.h"

namespace {

// Checks the error-code and event-index functions against tables written out here, mostly by
// sweeping a whole range of numbers, so that a stray extra mapping fails just as a missing one
// does. For names, a Named table supplies the expected text and expectedName the fallback for
// gaps. For mappings, each test computes the expected number from a default, a list of ranges that
// pass through unchanged and a table of exceptions. The last tests tie event indexes to JVM TI
// events and wire kinds, and thread and class state bits to status values.
struct Named {
    int code;
    const char* name;
};

// Every named JVM TI and agent code; all others are "ERROR_unknown".
const Named kErrorNames[] = {
    {0, "JVMTI_ERROR_NONE"}, {10, "JVMTI_ERROR_INVALID_THREAD"}, {11, "JVMTI_ERROR_INVALID_THREAD_GROUP"},
    {12, "JVMTI_ERROR_INVALID_PRIORITY"}, {13, "JVMTI_ERROR_THREAD_NOT_SUSPENDED"},
    {14, "JVMTI_ERROR_THREAD_SUSPENDED"}, {15, "JVMTI_ERROR_THREAD_NOT_ALIVE"}, {20, "JVMTI_ERROR_INVALID_OBJECT"},
    {21, "JVMTI_ERROR_INVALID_CLASS"}, {22, "JVMTI_ERROR_CLASS_NOT_PREPARED"}, {23, "JVMTI_ERROR_INVALID_METHODID"},
    {24, "JVMTI_ERROR_INVALID_LOCATION"}, {25, "JVMTI_ERROR_INVALID_FIELDID"}, {31, "JVMTI_ERROR_NO_MORE_FRAMES"},
    {32, "JVMTI_ERROR_OPAQUE_FRAME"}, {34, "JVMTI_ERROR_TYPE_MISMATCH"}, {35, "JVMTI_ERROR_INVALID_SLOT"},
    {40, "JVMTI_ERROR_DUPLICATE"}, {41, "JVMTI_ERROR_NOT_FOUND"}, {50, "JVMTI_ERROR_INVALID_MONITOR"},
    {51, "JVMTI_ERROR_NOT_MONITOR_OWNER"}, {52, "JVMTI_ERROR_INTERRUPT"}, {60, "JVMTI_ERROR_INVALID_CLASS_FORMAT"},
    {61, "JVMTI_ERROR_CIRCULAR_CLASS_DEFINITION"}, {62, "JVMTI_ERROR_FAILS_VERIFICATION"},
    {63, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED"},
    {64, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED"}, {65, "JVMTI_ERROR_INVALID_TYPESTATE"},
    {66, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED"},
    {67, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_DELETED"}, {68, "JVMTI_ERROR_UNSUPPORTED_VERSION"},
    {69, "JVMTI_ERROR_NAMES_DONT_MATCH"}, {70, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED"},
    {71, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED"},
    {72, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED"}, {73, "JVMTI_ERROR_UNSUPPORTED_OPERATION"},
    {98, "JVMTI_ERROR_NOT_AVAILABLE"}, {99, "JVMTI_ERROR_MUST_POSSESS_CAPABILITY"}, {100, "JVMTI_ERROR_NULL_POINTER"},
    {101, "JVMTI_ERROR_ABSENT_INFORMATION"}, {102, "JVMTI_ERROR_INVALID_EVENT_TYPE"},
    {103, "JVMTI_ERROR_ILLEGAL_ARGUMENT"}, {110, "JVMTI_ERROR_OUT_OF_MEMORY"}, {111, "JVMTI_ERROR_ACCESS_DENIED"},
    {112, "JVMTI_ERROR_WRONG_PHASE"}, {113, "JVMTI_ERROR_INTERNAL"}, {115, "JVMTI_ERROR_UNATTACHED_THREAD"},
    {116, "JVMTI_ERROR_INVALID_ENVIRONMENT"}, {181, "AGENT_ERROR_INTERNAL"}, {182, "AGENT_ERROR_VM_DEAD"},
    {183, "AGENT_ERROR_NO_JNI_ENV"}, {184, "AGENT_ERROR_JNI_EXCEPTION"}, {185, "AGENT_ERROR_JVMTI_INTERNAL"},
    {186, "AGENT_ERROR_DREM_INTERNAL"}, {187, "AGENT_ERROR_NOT_CURRENT_FRAME"}, {188, "AGENT_ERROR_OUT_OF_MEMORY"},
    {189, "AGENT_ERROR_INVALID_TAG"}, {190, "AGENT_ERROR_ALREADY_INVOKING"}, {191, "AGENT_ERROR_INVALID_INDEX"},
    {192, "AGENT_ERROR_INVALID_LENGTH"}, {193, "AGENT_ERROR_INVALID_STRING"},
    {194, "AGENT_ERROR_INVALID_CLASS_LOADER"}, {195, "AGENT_ERROR_INVALID_ARRAY"},
    {196, "AGENT_ERROR_TRANSPORT_LOAD"}, {197, "AGENT_ERROR_TRANSPORT_INIT"}, {198, "AGENT_ERROR_NATIVE_METHOD"},
    {199, "AGENT_ERROR_INVALID_COUNT"}, {200, "AGENT_ERROR_INVALID_FRAMEID"}, {201, "AGENT_ERROR_NULL_POINTER"},
    {202, "AGENT_ERROR_ILLEGAL_ARGUMENT"}, {203, "AGENT_ERROR_INVALID_THREAD"},
    {204, "AGENT_ERROR_INVALID_EVENT_TYPE"}, {205, "AGENT_ERROR_INVALID_OBJECT"}, {206, "AGENT_ERROR_NO_MORE_FRAMES"},
};

// The names carry no prefix here, unlike those in kErrorNames. The two families share many numbers
// but not all meanings: 30 and 33 are named only here, and 112 is VM_DEAD here but WRONG_PHASE in
// JVM TI. Code 42 has no row, so the sweep expects the unknown name for it.
const Named kProtocolNames[] = {
    {0, "NONE"}, {10, "INVALID_THREAD"}, {11, "INVALID_THREAD_GROUP"}, {12, "INVALID_PRIORITY"},
    {13, "THREAD_NOT_SUSPENDED"}, {14, "THREAD_SUSPENDED"}, {20, "INVALID_OBJECT"}, {21, "INVALID_CLASS"},
    {22, "CLASS_NOT_PREPARED"}, {23, "INVALID_METHODID"}, {24, "INVALID_LOCATION"}, {25, "INVALID_FIELDID"},
    {30, "INVALID_FRAMEID"}, {31, "NO_MORE_FRAMES"}, {32, "OPAQUE_FRAME"}, {33, "NOT_CURRENT_FRAME"},
    {34, "TYPE_MISMATCH"}, {35, "INVALID_SLOT"}, {40, "DUPLICATE"}, {41, "NOT_FOUND"}, {50, "INVALID_MONITOR"},
    {51, "NOT_MONITOR_OWNER"}, {52, "INTERRUPT"}, {60, "INVALID_CLASS_FORMAT"}, {61, "CIRCULAR_CLASS_DEFINITION"},
    {62, "FAILS_VERIFICATION"}, {63, "ADD_METHOD_NOT_IMPLEMENTED"}, {64, "SCHEMA_CHANGE_NOT_IMPLEMENTED"},
    {65, "INVALID_TYPESTATE"}, {66, "HIERARCHY_CHANGE_NOT_IMPLEMENTED"}, {67, "DELETE_METHOD_NOT_IMPLEMENTED"},
    {68, "UNSUPPORTED_VERSION"}, {69, "NAMES_DONT_MATCH"}, {70, "CLASS_MODIFIERS_CHANGE_NOT_IMPLEMENTED"},
    {71, "METHOD_MODIFIERS_CHANGE_NOT_IMPLEMENTED"}, {72, "CLASS_ATTRIBUTE_CHANGE_NOT_IMPLEMENTED"},
    {99, "NOT_IMPLEMENTED"}, {100, "NULL_POINTER"}, {101, "ABSENT_INFORMATION"}, {102, "INVALID_EVENT_TYPE"},
    {103, "ILLEGAL_ARGUMENT"}, {110, "OUT_OF_MEMORY"}, {111, "ACCESS_DENIED"}, {112, "VM_DEAD"}, {113, "INTERNAL"},
    {115, "UNATTACHED_THREAD"}, {500, "INVALID_TAG"}, {502, "ALREADY_INVOKING"}, {503, "INVALID_INDEX"},
    {504, "INVALID_LENGTH"}, {506, "INVALID_STRING"}, {507, "INVALID_CLASS_LOADER"}, {508, "INVALID_ARRAY"},
    {509, "TRANSPORT_LOAD"}, {510, "TRANSPORT_INIT"}, {511, "NATIVE_METHOD"}, {512, "INVALID_COUNT"},
};

// Taking the array by reference lets the compiler deduce N, so tables of different lengths need no
// separate count. The first row with the code wins, so a second row for the same code would go
// unnoticed.
template <size_t N>
const char* expectedName(const Named (&table)[N], int code, const char* unknown) {
    for (const Named& n : table) {
        if (n.code == code) return n.name;
    }
    return unknown;
}

TEST(ErrorTables, ErrorNamesOverTheWholeRange) {
    // The range starts below zero and ends beyond the highest code of either family (206 and 512),
    // so both edges and the gaps between the groups are covered.
    for (int code = -5; code <= 600; ++code) {
        EXPECT_STREQ(errorMessages_errorName(ErrorCode(code)), expectedName(kErrorNames, code, "ERROR_unknown")) << code;
    }
    // The sweep covers these gaps too, but as literals they still hold if someone adds a wrong row
    // to kErrorNames. 30 and 33 are taken in the protocol family, while 26 and 79 are in neither.
    EXPECT_STREQ(errorMessages_errorName(ErrorCode(30)), "ERROR_unknown");
    EXPECT_STREQ(errorMessages_errorName(ErrorCode(33)), "ERROR_unknown");
    EXPECT_STREQ(errorMessages_errorName(ErrorCode(26)), "ERROR_unknown");
    EXPECT_STREQ(errorMessages_errorName(ErrorCode(79)), "ERROR_unknown");
}

TEST(ErrorTables, ProtocolNamesOverTheWholeRange) {
    for (int code = -5; code <= 600; ++code) {
        EXPECT_STREQ(errorMessages_protocolErrorName(static_cast<DremError>(code)), expectedName(kProtocolNames, code, "DREM_ERROR_unknown"))
            << code;
    }
    // The two gaps inside the run from 500 to 512, again independent of the table.
    EXPECT_STREQ(errorMessages_protocolErrorName(static_cast<DremError>(501)), "DREM_ERROR_unknown");
    EXPECT_STREQ(errorMessages_protocolErrorName(static_cast<DremError>(505)), "DREM_ERROR_unknown");
}

// The named constants the agent answers with carry the numbers of their names.
TEST(ErrorTables, NamedProtocolConstantsMatchTheirNames) {
    // INVALID_MODULE is the odd row: the constant exists but has no printable name, so the
    // fallback text is expected.
    const std::pair<DremError, const char*> constants[] = {
        {DremError::NONE, "DREM_ERROR_NONE"},
        {DremError::INVALID_THREAD, "DREM_ERROR_INVALID_THREAD"},
        {DremError::INVALID_THREAD_GROUP, "DREM_ERROR_INVALID_THREAD_GROUP"},
        {DremError::INVALID_OBJECT, "DREM_ERROR_INVALID_OBJECT"},
        {DremError::INVALID_CLASS, "DREM_ERROR_INVALID_CLASS"},
        {DremError::INVALID_CLASS_FORMAT, "DREM_ERROR_INVALID_CLASS_FORMAT"},
        {DremError::NOT_IMPLEMENTED, "DREM_ERROR_NOT_IMPLEMENTED"},
        {DremError::ILLEGAL_ARGUMENT, "DREM_ERROR_ILLEGAL_ARGUMENT"},
        {DremError::OUT_OF_MEMORY, "DREM_ERROR_OUT_OF_MEMORY"},
        {DremError::VM_DEAD, "DREM_ERROR_VM_DEAD"},
        {DremError::INTERNAL, "DREM_ERROR_INTERNAL"},
        {DremError::INVALID_TAG, "DREM_ERROR_INVALID_TAG"},
        {DremError::INVALID_STRING, "DREM_ERROR_INVALID_STRING"},
        {DremError::INVALID_CLASS_LOADER, "DREM_ERROR_INVALID_CLASS_LOADER"},
        {DremError::INVALID_ARRAY, "DREM_ERROR_INVALID_ARRAY"},
        {DremError::TRANSPORT_LOAD, "DREM_ERROR_TRANSPORT_LOAD"},
        {DremError::TRANSPORT_INIT, "DREM_ERROR_TRANSPORT_INIT"},
        {DremError::INVALID_MODULE, "DREM_ERROR_unknown"},
    };
    for (auto [code, name] : constants) {
        std::string printed = errorMessages_protocolErrorName(code);
        // A known name comes back bare while the fallback already has its prefix, so only known
        // names get one: "NONE" becomes "DREM_ERROR_NONE" and "DREM_ERROR_unknown" stays as it is.
        if (printed != "DREM_ERROR_unknown") printed = "DREM_ERROR_" + printed;
        EXPECT_EQ(printed, name) << static_cast<int>(code);
    }
    // The fallback name says nothing about the number, so this constant's value is checked
    // directly.
    EXPECT_EQ(static_cast<int>(DremError::INVALID_MODULE), 42);
}

// Both ends of a range are included, so a single code is written as a pair of equal numbers, such
// as {115, 115}.
bool inList(int code, std::initializer_list<std::pair<int, int>> ranges) {
    for (auto [first, last] : ranges) {
        if (code >= first && code <= last) return true;
    }
    return false;
}

TEST(ErrorTables, MapToProtocol) {
    // Agent codes and the protocol codes they are sent as. Several agent codes share a target:
    // 181, 185 and 186 all become 113, and 182 and 183 both become 112, so the original agent code
    // cannot always be recovered from the answer.
    const std::pair<int, int> agent[] = {
        {181, 113}, {182, 112}, {183, 112}, {184, 115}, {185, 113}, {186, 113}, {187, 33},  {188, 110}, {189, 500},
        {190, 502}, {191, 503}, {192, 504}, {193, 506}, {194, 507}, {195, 508}, {196, 509}, {197, 510}, {198, 511},
        {199, 512}, {200, 30},  {201, 100}, {202, 103}, {203, 10},  {204, 102}, {205, 20},  {206, 31},
    };
    for (int code = -5; code <= 600; ++code) {
        // Whatever no rule below claims is reported as INTERNAL, for example 116 or 600.
        int expected = 113;
        // Codes with the same number on both sides. 30 and 33 are left out because they are not
        // JVM TI codes, so they fall to the default.
        if (inList(code, {{0, 0}, {10, 14}, {20, 25}, {31, 32}, {34, 35}, {40, 41}, {50, 52}, {60, 72}, {99, 103},
                          {110, 112}, {115, 115}})) {
            expected = code;
        } else if (code == 15) {
            // A thread that is not alive has no protocol code of its own and is reported as
            // INVALID_THREAD.
            expected = 10;
        } else if (code == 73 || code == 98) {
            // An unsupported operation and an unavailable feature both become NOT_IMPLEMENTED. 99
            // itself, a missing capability, gets there through the ranges above.
            expected = 99;
        }
        // The agent codes lie outside the ranges above, so this replaces only the default: 187
        // starts as 113 and ends as 33.
        for (auto [from, to] : agent) {
            if (from == code) expected = to;
        }
        EXPECT_EQ(static_cast<int>(errorMessages_mapToProtocol(ErrorCode(code))), expected) << code;
    }
    // INTERNAL keeps its own number, 113, while INVALID_ENVIRONMENT, 116, reaches the same answer
    // through the default.
    EXPECT_EQ(errorMessages_mapToProtocol(JVMTI_ERROR_INTERNAL), DremError::INTERNAL);
    EXPECT_EQ(errorMessages_mapToProtocol(JVMTI_ERROR_INVALID_ENVIRONMENT), DremError::INTERNAL);
}

TEST(ErrorTables, MapFromProtocol) {
    // Protocol codes whose number changes on the way in. 99 means NOT_IMPLEMENTED on the wire but
    // a missing capability in JVM TI, so it becomes 98, not available. 113 becomes the agent's own
    // internal error, 186.
    const std::pair<int, int> special[] = {
        {30, 200},  {33, 187},  {99, 98},   {113, 186}, {500, 189}, {502, 190}, {503, 191}, {504, 192},
        {506, 193}, {507, 194}, {508, 195}, {509, 196}, {510, 197}, {511, 198}, {512, 199},
    };
    for (int code = -5; code <= 600; ++code) {
        // Unknown protocol codes become AGENT_ERROR_INTERNAL, which differs from the 186 given for
        // a genuine 113.
        int expected = 181;
        // Nearly the ranges of the forward mapping, but the group at 99 begins at 100 here because
        // 99 changes its number in this direction.
        if (inList(code, {{0, 0}, {10, 14}, {20, 25}, {31, 32}, {34, 35}, {40, 41}, {50, 52}, {60, 72}, {100, 103},
                          {110, 112}, {115, 115}})) {
            expected = code;
        }
        for (auto [from, to] : special) {
            if (from == code) expected = to;
        }
        // value() gives the raw number, so codes of both the JVM TI and the agent family compare
        // as plain integers.
        EXPECT_EQ(errorMessages_mapFromProtocol(static_cast<DremError>(code)).value(), expected) << code;
    }
}

TEST(ErrorTables, EveryProtocolCodeMapsBackToAFamilyCodeThatMapsForward) {
    // A protocol code taken in and sent out again is unchanged, except where
    // two agent codes share one protocol code.
    for (const Named& n : kProtocolNames) {
        // For example 99 goes to 98 and back to 99, and 33 to 187 and back to 33. The trip
        // starting from the agent's side is not checked because it can lose detail: 185 goes out
        // as 113 and would come back as 186.
        EXPECT_EQ(static_cast<int>(errorMessages_mapToProtocol(errorMessages_mapFromProtocol(static_cast<DremError>(n.code)))),
                  n.code)
            << n.name;
    }
}

// The position is the meaning: the entry at offset i names event index i + 1, so the order must
// follow the numbering of the indexes.
const char* const kEventNames[] = {
    "EI_SINGLE_STEP", "EI_BREAKPOINT", "EI_FRAME_POP", "EI_EXCEPTION", "EI_THREAD_START", "EI_THREAD_END",
    "EI_CLASS_PREPARE", "EI_CLASS_UNLOAD", "EI_CLASS_LOAD", "EI_FIELD_ACCESS", "EI_FIELD_MODIFICATION",
    "EI_EXCEPTION_CATCH", "EI_METHOD_ENTRY", "EI_METHOD_EXIT", "EI_MONITOR_CONTENDED_ENTER",
    "EI_MONITOR_CONTENDED_ENTERED", "EI_MONITOR_WAIT", "EI_MONITOR_WAITED", "EI_VM_INIT", "EI_VM_DEATH",
    "EI_VIRTUAL_THREAD_START", "EI_VIRTUAL_THREAD_END",
};

TEST(EventIndexNames, TwoVariants) {
    for (int ei = -2; ei <= 30; ++ei) {
        // Index 0 is no event. This test also guards the table access below, keeping ei - 1
        // between 0 and 21.
        const bool known = ei >= 1 && ei <= 22;
        const char* full = known ? kEventNames[ei - 1] : "Bad EI";
        EXPECT_STREQ(eventIndexName(ei), full) << ei;
        // The message variant leaves out the four monitor events, 15 to 18, though eventIndexName
        // knows them. Indexes 14 and 19, on either side of that gap, have the same name in both.
        const char* message = (known && (ei < 15 || ei > 18)) ? kEventNames[ei - 1] : "EVENT_unknown";
        EXPECT_STREQ(errorMessages_eventName(ei), message) << ei;
    }
    EXPECT_STREQ(errorMessages_eventName(15), "EVENT_unknown");
    EXPECT_STREQ(eventIndexName(15), "EI_MONITOR_CONTENDED_ENTER");
}

TEST(EventIndexTables, JvmtiEventsAndWireKinds) {
    struct Row {
        EventIndex ei;
        jvmtiEvent event;
        jbyte kind;
    };
    // EI_CLASS_UNLOAD has no row because JVM TI defines no standard event for it; its wire kind is
    // checked after the loop. Virtual thread start and end share kinds 6 and 7 with the platform
    // thread events.
    const Row rows[] = {
        {EI_SINGLE_STEP, JVMTI_EVENT_SINGLE_STEP, 1},
        {EI_BREAKPOINT, JVMTI_EVENT_BREAKPOINT, 2},
        {EI_FRAME_POP, JVMTI_EVENT_FRAME_POP, 3},
        {EI_EXCEPTION, JVMTI_EVENT_EXCEPTION, 4},
        {EI_THREAD_START, JVMTI_EVENT_THREAD_START, 6},
        {EI_THREAD_END, JVMTI_EVENT_THREAD_END, 7},
        {EI_CLASS_PREPARE, JVMTI_EVENT_CLASS_PREPARE, 8},
        {EI_CLASS_LOAD, JVMTI_EVENT_CLASS_LOAD, 10},
        {EI_FIELD_ACCESS, JVMTI_EVENT_FIELD_ACCESS, 20},
        {EI_FIELD_MODIFICATION, JVMTI_EVENT_FIELD_MODIFICATION, 21},
        {EI_EXCEPTION_CATCH, JVMTI_EVENT_EXCEPTION_CATCH, 30},
        {EI_METHOD_ENTRY, JVMTI_EVENT_METHOD_ENTRY, 40},
        {EI_METHOD_EXIT, JVMTI_EVENT_METHOD_EXIT, 41},
        {EI_MONITOR_CONTENDED_ENTER, JVMTI_EVENT_MONITOR_CONTENDED_ENTER, 43},
        {EI_MONITOR_CONTENDED_ENTERED, JVMTI_EVENT_MONITOR_CONTENDED_ENTERED, 44},
        {EI_MONITOR_WAIT, JVMTI_EVENT_MONITOR_WAIT, 45},
        {EI_MONITOR_WAITED, JVMTI_EVENT_MONITOR_WAITED, 46},
        {EI_VM_INIT, JVMTI_EVENT_VM_INIT, 90},
        {EI_VM_DEATH, JVMTI_EVENT_VM_DEATH, 99},
        {EI_VIRTUAL_THREAD_START, JVMTI_EVENT_VIRTUAL_THREAD_START, 6},
        {EI_VIRTUAL_THREAD_END, JVMTI_EVENT_VIRTUAL_THREAD_END, 7},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(eventIndex2jvmti(r.ei), r.event) << r.ei;
        EXPECT_EQ(eventIndex2wireKind(r.ei), r.kind) << r.ei;
    }
    EXPECT_EQ(eventIndex2wireKind(EI_CLASS_UNLOAD), 9);

    // Remembers the kinds that have an index, so the sweep at the end can require 0 for the rest.
    std::set<int> kindsWithIndex;
    // This is not a plain inverse of the rows above. Kinds 6 and 7 lead back to the platform
    // thread indexes 5 and 6, not to 21 and 22, and both 41 and 42 lead to method exit, 14, since
    // 42 is the exit kind that also carries the return value.
    const std::pair<int, int> reverse[] = {{1, 1},   {2, 2},   {3, 3},   {4, 4},   {6, 5},   {7, 6},   {8, 7},
                                           {9, 8},   {10, 9},  {20, 10}, {21, 11}, {30, 12}, {40, 13}, {41, 14},
                                           {42, 14}, {43, 15}, {44, 16}, {45, 17}, {46, 18}, {90, 19}, {99, 20}};
    for (auto [kind, ei] : reverse) {
        EXPECT_EQ(wireKind2EventIndex(static_cast<jbyte>(kind)), ei) << kind;
        kindsWithIndex.insert(kind);
    }
    // These are all the values a jbyte can hold. The counter is an int because a jbyte could never
    // pass 127 to end the loop.
    for (int kind = -128; kind <= 127; ++kind) {
        if (kindsWithIndex.count(kind) == 0) {
            EXPECT_EQ(wireKind2EventIndex(static_cast<jbyte>(kind)), 0) << kind;
        }
    }
}

TEST(StatusMappings, ThreadSuspendAndClassStatus) {
    struct Row {
        jint state;
        jint status;
    };
    // Where several bits are set, the more specific one decides: SLEEPING with WAITING gives 2.
    // SUSPENDED does not alter the thread status, so a suspended runnable thread is still 1. A
    // state that is neither terminated nor in a recognised condition, including ALIVE alone, gives
    // -1.
    const Row rows[] = {
        {0, -1},
        {JVMTI_THREAD_STATE_TERMINATED, 0},
        {JVMTI_THREAD_STATE_ALIVE, -1},
        {JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE, 1},
        {JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_SLEEPING | JVMTI_THREAD_STATE_WAITING, 2},
        {JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER, 3},
        {JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_IN_OBJECT_WAIT, 4},
        {JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE | JVMTI_THREAD_STATE_SUSPENDED, 1},
    };
    for (const Row& r : rows) EXPECT_EQ(mapThreadStatus(r.state), r.status) << std::hex << r.state;
    // Suspension is reported separately from the thread status and depends on its own bit.
    EXPECT_EQ(mapSuspendStatus(JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_SUSPENDED), 1);
    EXPECT_EQ(mapSuspendStatus(JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE), 0);
    // The array and primitive bits are dropped and the others keep their values: VERIFIED (1) and
    // PREPARED (2) leave 3, and ERROR leaves 8.
    EXPECT_EQ(mapClassStatus(JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_ARRAY), 3);
    EXPECT_EQ(mapClassStatus(JVMTI_CLASS_STATUS_ERROR | JVMTI_CLASS_STATUS_PRIMITIVE), 8);
}

}  // namespace
