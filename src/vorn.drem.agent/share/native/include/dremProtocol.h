// The Drem wire protocol's numbers and names, once: the agent, the
// debugger-side wire kit, the client and the tests all include this header,
// so a command, an error code or a tag cannot mean one thing on one side of
// the wire and another on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace dremproto {

// ---- Packets ----

inline constexpr std::size_t headerSize = 11;  // length, id, flags, then set+command or error
inline constexpr std::uint8_t replyFlag = 0x80;

// ---- Error codes sent in replies ----

// Windows headers define some names of the protocol as macros (DUPLICATE,
// OUT_OF_MEMORY, OUT); the declarations set them aside, and code that uses
// these names with windows.h in scope must do the same.
#pragma push_macro("DUPLICATE")
#pragma push_macro("OUT_OF_MEMORY")
#undef DUPLICATE
#undef OUT_OF_MEMORY

enum class Error : std::uint16_t {
    NONE = 0,
    INVALID_THREAD = 10,
    INVALID_THREAD_GROUP = 11,
    INVALID_PRIORITY = 12,
    THREAD_NOT_SUSPENDED = 13,
    THREAD_SUSPENDED = 14,
    INVALID_OBJECT = 20,
    INVALID_CLASS = 21,
    CLASS_NOT_PREPARED = 22,
    INVALID_METHODID = 23,
    INVALID_LOCATION = 24,
    INVALID_FIELDID = 25,
    INVALID_FRAMEID = 30,
    NO_MORE_FRAMES = 31,
    OPAQUE_FRAME = 32,
    NOT_CURRENT_FRAME = 33,
    TYPE_MISMATCH = 34,
    INVALID_SLOT = 35,
    DUPLICATE = 40,
    NOT_FOUND = 41,
    // The module reader's answer for an unknown module.  It has no name:
    // it prints as an unknown code.
    INVALID_MODULE = 42,
    INVALID_MONITOR = 50,
    NOT_MONITOR_OWNER = 51,
    INTERRUPT = 52,
    INVALID_CLASS_FORMAT = 60,
    CIRCULAR_CLASS_DEFINITION = 61,
    FAILS_VERIFICATION = 62,
    ADD_METHOD_NOT_IMPLEMENTED = 63,
    SCHEMA_CHANGE_NOT_IMPLEMENTED = 64,
    INVALID_TYPESTATE = 65,
    HIERARCHY_CHANGE_NOT_IMPLEMENTED = 66,
    DELETE_METHOD_NOT_IMPLEMENTED = 67,
    UNSUPPORTED_VERSION = 68,
    NAMES_DONT_MATCH = 69,
    CLASS_MODIFIERS_CHANGE_NOT_IMPLEMENTED = 70,
    METHOD_MODIFIERS_CHANGE_NOT_IMPLEMENTED = 71,
    CLASS_ATTRIBUTE_CHANGE_NOT_IMPLEMENTED = 72,
    NOT_IMPLEMENTED = 99,
    NULL_POINTER = 100,
    ABSENT_INFORMATION = 101,
    INVALID_EVENT_TYPE = 102,
    ILLEGAL_ARGUMENT = 103,
    OUT_OF_MEMORY = 110,
    ACCESS_DENIED = 111,
    VM_DEAD = 112,
    INTERNAL = 113,
    UNATTACHED_THREAD = 115,
    INVALID_TAG = 500,
    ALREADY_INVOKING = 502,
    INVALID_INDEX = 503,
    INVALID_LENGTH = 504,
    INVALID_STRING = 506,
    INVALID_CLASS_LOADER = 507,
    INVALID_ARRAY = 508,
    TRANSPORT_LOAD = 509,
    TRANSPORT_INIT = 510,
    NATIVE_METHOD = 511,
    INVALID_COUNT = 512,
};

struct ErrorName {
    Error code;
    std::string_view name;
};

#define DREM_ERROR_ROW(n) {Error::n, #n}
inline constexpr ErrorName errorNames[] = {
    DREM_ERROR_ROW(NONE),
    DREM_ERROR_ROW(INVALID_THREAD),
    DREM_ERROR_ROW(INVALID_THREAD_GROUP),
    DREM_ERROR_ROW(INVALID_PRIORITY),
    DREM_ERROR_ROW(THREAD_NOT_SUSPENDED),
    DREM_ERROR_ROW(THREAD_SUSPENDED),
    DREM_ERROR_ROW(INVALID_OBJECT),
    DREM_ERROR_ROW(INVALID_CLASS),
    DREM_ERROR_ROW(CLASS_NOT_PREPARED),
    DREM_ERROR_ROW(INVALID_METHODID),
    DREM_ERROR_ROW(INVALID_LOCATION),
    DREM_ERROR_ROW(INVALID_FIELDID),
    DREM_ERROR_ROW(INVALID_FRAMEID),
    DREM_ERROR_ROW(NO_MORE_FRAMES),
    DREM_ERROR_ROW(OPAQUE_FRAME),
    DREM_ERROR_ROW(NOT_CURRENT_FRAME),
    DREM_ERROR_ROW(TYPE_MISMATCH),
    DREM_ERROR_ROW(INVALID_SLOT),
    DREM_ERROR_ROW(DUPLICATE),
    DREM_ERROR_ROW(NOT_FOUND),
    DREM_ERROR_ROW(INVALID_MONITOR),
    DREM_ERROR_ROW(NOT_MONITOR_OWNER),
    DREM_ERROR_ROW(INTERRUPT),
    DREM_ERROR_ROW(INVALID_CLASS_FORMAT),
    DREM_ERROR_ROW(CIRCULAR_CLASS_DEFINITION),
    DREM_ERROR_ROW(FAILS_VERIFICATION),
    DREM_ERROR_ROW(ADD_METHOD_NOT_IMPLEMENTED),
    DREM_ERROR_ROW(SCHEMA_CHANGE_NOT_IMPLEMENTED),
    DREM_ERROR_ROW(INVALID_TYPESTATE),
    DREM_ERROR_ROW(HIERARCHY_CHANGE_NOT_IMPLEMENTED),
    DREM_ERROR_ROW(DELETE_METHOD_NOT_IMPLEMENTED),
    DREM_ERROR_ROW(UNSUPPORTED_VERSION),
    DREM_ERROR_ROW(NAMES_DONT_MATCH),
    DREM_ERROR_ROW(CLASS_MODIFIERS_CHANGE_NOT_IMPLEMENTED),
    DREM_ERROR_ROW(METHOD_MODIFIERS_CHANGE_NOT_IMPLEMENTED),
    DREM_ERROR_ROW(CLASS_ATTRIBUTE_CHANGE_NOT_IMPLEMENTED),
    DREM_ERROR_ROW(NOT_IMPLEMENTED),
    DREM_ERROR_ROW(NULL_POINTER),
    DREM_ERROR_ROW(ABSENT_INFORMATION),
    DREM_ERROR_ROW(INVALID_EVENT_TYPE),
    DREM_ERROR_ROW(ILLEGAL_ARGUMENT),
    DREM_ERROR_ROW(OUT_OF_MEMORY),
    DREM_ERROR_ROW(ACCESS_DENIED),
    DREM_ERROR_ROW(VM_DEAD),
    DREM_ERROR_ROW(INTERNAL),
    DREM_ERROR_ROW(UNATTACHED_THREAD),
    DREM_ERROR_ROW(INVALID_TAG),
    DREM_ERROR_ROW(ALREADY_INVOKING),
    DREM_ERROR_ROW(INVALID_INDEX),
    DREM_ERROR_ROW(INVALID_LENGTH),
    DREM_ERROR_ROW(INVALID_STRING),
    DREM_ERROR_ROW(INVALID_CLASS_LOADER),
    DREM_ERROR_ROW(INVALID_ARRAY),
    DREM_ERROR_ROW(TRANSPORT_LOAD),
    DREM_ERROR_ROW(TRANSPORT_INIT),
    DREM_ERROR_ROW(NATIVE_METHOD),
    DREM_ERROR_ROW(INVALID_COUNT),
};
#undef DREM_ERROR_ROW

#pragma pop_macro("OUT_OF_MEMORY")
#pragma pop_macro("DUPLICATE")

inline constexpr std::string_view unknownErrorName = "DREM_ERROR_unknown";

constexpr std::string_view errorName(Error code) {
    for (const ErrorName& row : errorNames) {
        if (row.code == code) return row.name;
    }
    return unknownErrorName;
}

constexpr std::uint16_t errorValue(Error code) { return static_cast<std::uint16_t>(code); }

// ---- Command sets and commands ----

struct Command {
    std::uint8_t set;
    std::uint8_t number;
    std::string_view setName;
    std::string_view name;
};

struct CommandSet {
    std::uint8_t number;
    std::string_view name;
    std::span<const Command> commands;  // command n is commands[n - 1]
};

namespace commands {

#define DREM_CMD(setNo, setName, no, name) Command{setNo, no, setName, name}

inline constexpr Command virtualMachine[] = {
    DREM_CMD(1, "VirtualMachine", 1, "Version"),
    DREM_CMD(1, "VirtualMachine", 2, "ClassesForSignature"),
    DREM_CMD(1, "VirtualMachine", 3, "AllClasses"),
    DREM_CMD(1, "VirtualMachine", 4, "GetAllThreads"),
    DREM_CMD(1, "VirtualMachine", 5, "TopLevelThreadGroups"),
    DREM_CMD(1, "VirtualMachine", 6, "Dispose"),
    DREM_CMD(1, "VirtualMachine", 7, "IDSizes"),
    DREM_CMD(1, "VirtualMachine", 8, "Suspend"),
    DREM_CMD(1, "VirtualMachine", 9, "Resume"),
    DREM_CMD(1, "VirtualMachine", 10, "DoExit"),
    DREM_CMD(1, "VirtualMachine", 11, "CreateString"),
    DREM_CMD(1, "VirtualMachine", 12, "Capabilities"),
    DREM_CMD(1, "VirtualMachine", 13, "ClassPaths"),
    DREM_CMD(1, "VirtualMachine", 14, "DisposeObjects"),
    DREM_CMD(1, "VirtualMachine", 15, "HoldEvents"),
    DREM_CMD(1, "VirtualMachine", 16, "ReleaseEvents"),
    DREM_CMD(1, "VirtualMachine", 17, "CapabilitiesNew"),
    DREM_CMD(1, "VirtualMachine", 18, "RedefineClasses"),
    DREM_CMD(1, "VirtualMachine", 19, "SetDefaultStratum"),
    DREM_CMD(1, "VirtualMachine", 20, "AllClassesWithGeneric"),
    DREM_CMD(1, "VirtualMachine", 21, "InstanceCounts"),
    DREM_CMD(1, "VirtualMachine", 22, "AllModules"),
};
inline constexpr Command referenceType[] = {
    DREM_CMD(2, "ReferenceType", 1, "Signature"),
    DREM_CMD(2, "ReferenceType", 2, "GetClassLoader"),
    DREM_CMD(2, "ReferenceType", 3, "Modifiers"),
    DREM_CMD(2, "ReferenceType", 4, "Fields"),
    DREM_CMD(2, "ReferenceType", 5, "Methods"),
    DREM_CMD(2, "ReferenceType", 6, "GetValues"),
    DREM_CMD(2, "ReferenceType", 7, "SourceFile"),
    DREM_CMD(2, "ReferenceType", 8, "NestedTypes"),
    DREM_CMD(2, "ReferenceType", 9, "GetClassStatus"),
    DREM_CMD(2, "ReferenceType", 10, "Interfaces"),
    DREM_CMD(2, "ReferenceType", 11, "ClassObject"),
    DREM_CMD(2, "ReferenceType", 12, "SourceDebugExtension"),
    DREM_CMD(2, "ReferenceType", 13, "SignatureWithGeneric"),
    DREM_CMD(2, "ReferenceType", 14, "FieldsWithGeneric"),
    DREM_CMD(2, "ReferenceType", 15, "MethodsWithGeneric"),
    DREM_CMD(2, "ReferenceType", 16, "Instances"),
    DREM_CMD(2, "ReferenceType", 17, "GetClassVersion"),
    DREM_CMD(2, "ReferenceType", 18, "GetConstantPool"),
    DREM_CMD(2, "ReferenceType", 19, "GetModule"),
};
inline constexpr Command classType[] = {
    DREM_CMD(3, "ClassType", 1, "Superclass"),
    DREM_CMD(3, "ClassType", 2, "SetValues"),
    DREM_CMD(3, "ClassType", 3, "InvokeMethod"),
    DREM_CMD(3, "ClassType", 4, "NewInstance"),
};
inline constexpr Command arrayType[] = {
    DREM_CMD(4, "ArrayType", 1, "NewInstance"),
};
inline constexpr Command interfaceType[] = {
    DREM_CMD(5, "InterfaceType", 1, "InvokeMethod"),
};
inline constexpr Command method[] = {
    DREM_CMD(6, "Method", 1, "LineTable"),
    DREM_CMD(6, "Method", 2, "VariableTable"),
    DREM_CMD(6, "Method", 3, "Bytecodes"),
    DREM_CMD(6, "Method", 4, "IsObsolete"),
    DREM_CMD(6, "Method", 5, "VariableTableWithGenerics"),
};
inline constexpr Command objectReference[] = {
    DREM_CMD(9, "ObjectReference", 1, "ReferenceType"),
    DREM_CMD(9, "ObjectReference", 2, "GetValues"),
    DREM_CMD(9, "ObjectReference", 3, "SetValues"),
    DREM_CMD(9, "ObjectReference", 4, "<unused>"),
    DREM_CMD(9, "ObjectReference", 5, "MonitorInfo"),
    DREM_CMD(9, "ObjectReference", 6, "InvokeInstance"),
    DREM_CMD(9, "ObjectReference", 7, "DisableCollection"),
    DREM_CMD(9, "ObjectReference", 8, "EnableCollection"),
    DREM_CMD(9, "ObjectReference", 9, "IsCollected"),
    DREM_CMD(9, "ObjectReference", 10, "ReferringObjects"),
};
inline constexpr Command stringReference[] = {
    DREM_CMD(10, "StringReference", 1, "Value"),
};
inline constexpr Command threadReference[] = {
    DREM_CMD(11, "ThreadReference", 1, "Name"),
    DREM_CMD(11, "ThreadReference", 2, "Suspend"),
    DREM_CMD(11, "ThreadReference", 3, "Resume"),
    DREM_CMD(11, "ThreadReference", 4, "Status"),
    DREM_CMD(11, "ThreadReference", 5, "ThreadGroup"),
    DREM_CMD(11, "ThreadReference", 6, "Frames"),
    DREM_CMD(11, "ThreadReference", 7, "GetFrameCount"),
    DREM_CMD(11, "ThreadReference", 8, "OwnedMonitors"),
    DREM_CMD(11, "ThreadReference", 9, "CurrentContendedMonitor"),
    DREM_CMD(11, "ThreadReference", 10, "Stop"),
    DREM_CMD(11, "ThreadReference", 11, "Interrupt"),
    DREM_CMD(11, "ThreadReference", 12, "SuspendCount"),
    DREM_CMD(11, "ThreadReference", 13, "OwnedMonitorsWithStackDepth"),
    DREM_CMD(11, "ThreadReference", 14, "ForceEarlyReturn"),
    DREM_CMD(11, "ThreadReference", 15, "IsVirtual"),
};
inline constexpr Command threadGroupReference[] = {
    DREM_CMD(12, "ThreadGroupReference", 1, "Name"),
    DREM_CMD(12, "ThreadGroupReference", 2, "Parent"),
    DREM_CMD(12, "ThreadGroupReference", 3, "Children"),
};
inline constexpr Command arrayReference[] = {
    DREM_CMD(13, "ArrayReference", 1, "Length"),
    DREM_CMD(13, "ArrayReference", 2, "GetValues"),
    DREM_CMD(13, "ArrayReference", 3, "SetValues"),
};
inline constexpr Command classLoaderReference[] = {
    DREM_CMD(14, "ClassLoaderReference", 1, "VisibleClasses"),
};
inline constexpr Command eventRequest[] = {
    DREM_CMD(15, "EventRequest", 1, "SetCommand"),
    DREM_CMD(15, "EventRequest", 2, "ClearCommand"),
    DREM_CMD(15, "EventRequest", 3, "ClearAllBreakpoints"),
};
inline constexpr Command stackFrame[] = {
    DREM_CMD(16, "StackFrame", 1, "GetValues"),
    DREM_CMD(16, "StackFrame", 2, "SetValues"),
    DREM_CMD(16, "StackFrame", 3, "ThisObject"),
    DREM_CMD(16, "StackFrame", 4, "PopFrames"),
};
inline constexpr Command classObjectReference[] = {
    DREM_CMD(17, "ClassObjectReference", 1, "ReflectedType"),
};
inline constexpr Command moduleReference[] = {
    DREM_CMD(18, "ModuleReference", 1, "GetName"),
    DREM_CMD(18, "ModuleReference", 2, "GetClassLoader"),
};
// Sent by the agent, never answered.
inline constexpr Command event[] = {
    DREM_CMD(64, "Event", 100, "Composite"),
};

#undef DREM_CMD

}  // namespace commands

// The sets a debugger may send, indexed by set number; 0 and 7 are holes and
// Field (8) has no commands.
inline constexpr CommandSet commandSets[] = {
    {0, {}, {}},
    {1, "VirtualMachine", commands::virtualMachine},
    {2, "ReferenceType", commands::referenceType},
    {3, "ClassType", commands::classType},
    {4, "ArrayType", commands::arrayType},
    {5, "InterfaceType", commands::interfaceType},
    {6, "Method", commands::method},
    {7, {}, {}},
    {8, "Field", {}},
    {9, "ObjectReference", commands::objectReference},
    {10, "StringReference", commands::stringReference},
    {11, "ThreadReference", commands::threadReference},
    {12, "ThreadGroupReference", commands::threadGroupReference},
    {13, "ArrayReference", commands::arrayReference},
    {14, "ClassLoaderReference", commands::classLoaderReference},
    {15, "EventRequest", commands::eventRequest},
    {16, "StackFrame", commands::stackFrame},
    {17, "ClassObjectReference", commands::classObjectReference},
    {18, "ModuleReference", commands::moduleReference},
};
inline constexpr std::size_t commandSetCount = std::size(commandSets);

// Named commands, for the code that sends or answers them.
namespace VirtualMachine {
inline constexpr const Command& Version = commands::virtualMachine[0];
inline constexpr const Command& ClassesForSignature = commands::virtualMachine[1];
inline constexpr const Command& AllClasses = commands::virtualMachine[2];
inline constexpr const Command& GetAllThreads = commands::virtualMachine[3];
inline constexpr const Command& TopLevelThreadGroups = commands::virtualMachine[4];
inline constexpr const Command& Dispose = commands::virtualMachine[5];
inline constexpr const Command& IDSizes = commands::virtualMachine[6];
inline constexpr const Command& Suspend = commands::virtualMachine[7];
inline constexpr const Command& Resume = commands::virtualMachine[8];
inline constexpr const Command& DoExit = commands::virtualMachine[9];
inline constexpr const Command& CreateString = commands::virtualMachine[10];
inline constexpr const Command& Capabilities = commands::virtualMachine[11];
inline constexpr const Command& ClassPaths = commands::virtualMachine[12];
inline constexpr const Command& DisposeObjects = commands::virtualMachine[13];
inline constexpr const Command& HoldEvents = commands::virtualMachine[14];
inline constexpr const Command& ReleaseEvents = commands::virtualMachine[15];
inline constexpr const Command& CapabilitiesNew = commands::virtualMachine[16];
inline constexpr const Command& RedefineClasses = commands::virtualMachine[17];
inline constexpr const Command& SetDefaultStratum = commands::virtualMachine[18];
inline constexpr const Command& AllClassesWithGeneric = commands::virtualMachine[19];
inline constexpr const Command& InstanceCounts = commands::virtualMachine[20];
inline constexpr const Command& AllModules = commands::virtualMachine[21];
}  // namespace VirtualMachine

namespace ReferenceType {
inline constexpr const Command& Signature = commands::referenceType[0];
inline constexpr const Command& GetClassLoader = commands::referenceType[1];
inline constexpr const Command& Modifiers = commands::referenceType[2];
inline constexpr const Command& Fields = commands::referenceType[3];
inline constexpr const Command& Methods = commands::referenceType[4];
inline constexpr const Command& GetValues = commands::referenceType[5];
inline constexpr const Command& SourceFile = commands::referenceType[6];
inline constexpr const Command& NestedTypes = commands::referenceType[7];
inline constexpr const Command& GetClassStatus = commands::referenceType[8];
inline constexpr const Command& Interfaces = commands::referenceType[9];
inline constexpr const Command& ClassObject = commands::referenceType[10];
inline constexpr const Command& SourceDebugExtension = commands::referenceType[11];
inline constexpr const Command& SignatureWithGeneric = commands::referenceType[12];
inline constexpr const Command& FieldsWithGeneric = commands::referenceType[13];
inline constexpr const Command& MethodsWithGeneric = commands::referenceType[14];
inline constexpr const Command& Instances = commands::referenceType[15];
inline constexpr const Command& GetClassVersion = commands::referenceType[16];
inline constexpr const Command& GetConstantPool = commands::referenceType[17];
inline constexpr const Command& GetModule = commands::referenceType[18];
}  // namespace ReferenceType

namespace ClassType {
inline constexpr const Command& Superclass = commands::classType[0];
inline constexpr const Command& SetValues = commands::classType[1];
inline constexpr const Command& InvokeMethod = commands::classType[2];
inline constexpr const Command& NewInstance = commands::classType[3];
}  // namespace ClassType

namespace ArrayType {
inline constexpr const Command& NewInstance = commands::arrayType[0];
}  // namespace ArrayType

namespace InterfaceType {
inline constexpr const Command& InvokeMethod = commands::interfaceType[0];
}  // namespace InterfaceType

namespace Method {
inline constexpr const Command& LineTable = commands::method[0];
inline constexpr const Command& VariableTable = commands::method[1];
inline constexpr const Command& Bytecodes = commands::method[2];
inline constexpr const Command& IsObsolete = commands::method[3];
inline constexpr const Command& VariableTableWithGenerics = commands::method[4];
}  // namespace Method

namespace ObjectReference {
inline constexpr const Command& ReferenceType = commands::objectReference[0];
inline constexpr const Command& GetValues = commands::objectReference[1];
inline constexpr const Command& SetValues = commands::objectReference[2];
inline constexpr const Command& MonitorInfo = commands::objectReference[4];
inline constexpr const Command& InvokeInstance = commands::objectReference[5];
inline constexpr const Command& DisableCollection = commands::objectReference[6];
inline constexpr const Command& EnableCollection = commands::objectReference[7];
inline constexpr const Command& IsCollected = commands::objectReference[8];
inline constexpr const Command& ReferringObjects = commands::objectReference[9];
}  // namespace ObjectReference

namespace StringReference {
inline constexpr const Command& Value = commands::stringReference[0];
}  // namespace StringReference

namespace ThreadReference {
inline constexpr const Command& Name = commands::threadReference[0];
inline constexpr const Command& Suspend = commands::threadReference[1];
inline constexpr const Command& Resume = commands::threadReference[2];
inline constexpr const Command& Status = commands::threadReference[3];
inline constexpr const Command& ThreadGroup = commands::threadReference[4];
inline constexpr const Command& Frames = commands::threadReference[5];
inline constexpr const Command& FrameCount = commands::threadReference[6];
inline constexpr const Command& OwnedMonitors = commands::threadReference[7];
inline constexpr const Command& CurrentContendedMonitor = commands::threadReference[8];
inline constexpr const Command& Stop = commands::threadReference[9];
inline constexpr const Command& Interrupt = commands::threadReference[10];
inline constexpr const Command& SuspendCount = commands::threadReference[11];
inline constexpr const Command& OwnedMonitorsWithStackDepth = commands::threadReference[12];
inline constexpr const Command& ForceEarlyReturn = commands::threadReference[13];
inline constexpr const Command& IsVirtual = commands::threadReference[14];
}  // namespace ThreadReference

namespace ThreadGroupReference {
inline constexpr const Command& Name = commands::threadGroupReference[0];
inline constexpr const Command& Parent = commands::threadGroupReference[1];
inline constexpr const Command& Children = commands::threadGroupReference[2];
}  // namespace ThreadGroupReference

namespace ArrayReference {
inline constexpr const Command& Length = commands::arrayReference[0];
inline constexpr const Command& GetValues = commands::arrayReference[1];
inline constexpr const Command& SetValues = commands::arrayReference[2];
}  // namespace ArrayReference

namespace ClassLoaderReference {
inline constexpr const Command& VisibleClasses = commands::classLoaderReference[0];
}  // namespace ClassLoaderReference

namespace EventRequest {
inline constexpr const Command& Set = commands::eventRequest[0];
inline constexpr const Command& Clear = commands::eventRequest[1];
inline constexpr const Command& ClearAllBreakpoints = commands::eventRequest[2];
}  // namespace EventRequest

namespace StackFrame {
inline constexpr const Command& GetValues = commands::stackFrame[0];
inline constexpr const Command& SetValues = commands::stackFrame[1];
inline constexpr const Command& ThisObject = commands::stackFrame[2];
inline constexpr const Command& PopFrames = commands::stackFrame[3];
}  // namespace StackFrame

namespace ClassObjectReference {
inline constexpr const Command& ReflectedType = commands::classObjectReference[0];
}  // namespace ClassObjectReference

namespace ModuleReference {
inline constexpr const Command& Name = commands::moduleReference[0];
inline constexpr const Command& ClassLoader = commands::moduleReference[1];
}  // namespace ModuleReference

namespace Event {
inline constexpr const Command& Composite = commands::event[0];
}  // namespace Event

// ---- Event kinds, as written in event packets and requests ----

enum class EventKind : std::uint8_t {
    SINGLE_STEP = 1,
    BREAKPOINT = 2,
    FRAME_POP = 3,
    EXCEPTION = 4,
    USER_DEFINED = 5,
    THREAD_START = 6,
    THREAD_DEATH = 7,
    CLASS_PREPARE = 8,
    CLASS_UNLOAD = 9,
    CLASS_LOAD = 10,
    FIELD_ACCESS = 20,
    FIELD_MODIFICATION = 21,
    EXCEPTION_CATCH = 30,
    METHOD_ENTRY = 40,
    METHOD_EXIT = 41,
    METHOD_EXIT_WITH_RETURN_VALUE = 42,
    MONITOR_CONTENDED_ENTER = 43,
    MONITOR_CONTENDED_ENTERED = 44,
    MONITOR_WAIT = 45,
    MONITOR_WAITED = 46,
    VM_START = 90,
    VM_DEATH = 99,
};

struct EventKindName {
    EventKind kind;
    std::string_view name;
};

inline constexpr EventKindName eventKindNames[] = {
    {EventKind::SINGLE_STEP, "SingleStep"},
    {EventKind::BREAKPOINT, "Breakpoint"},
    {EventKind::FRAME_POP, "FramePop"},
    {EventKind::EXCEPTION, "Exception"},
    {EventKind::USER_DEFINED, "UserDefined"},
    {EventKind::THREAD_START, "ThreadStart"},
    {EventKind::THREAD_DEATH, "ThreadDeath"},
    {EventKind::CLASS_PREPARE, "ClassPrepare"},
    {EventKind::CLASS_UNLOAD, "ClassUnload"},
    {EventKind::CLASS_LOAD, "ClassLoad"},
    {EventKind::FIELD_ACCESS, "FieldAccess"},
    {EventKind::FIELD_MODIFICATION, "FieldModification"},
    {EventKind::EXCEPTION_CATCH, "ExceptionCatch"},
    {EventKind::METHOD_ENTRY, "MethodEntry"},
    {EventKind::METHOD_EXIT, "MethodExit"},
    {EventKind::METHOD_EXIT_WITH_RETURN_VALUE, "MethodExitWithReturnValue"},
    {EventKind::MONITOR_CONTENDED_ENTER, "MonitorContendedEnter"},
    {EventKind::MONITOR_CONTENDED_ENTERED, "MonitorContendedEntered"},
    {EventKind::MONITOR_WAIT, "MonitorWait"},
    {EventKind::MONITOR_WAITED, "MonitorWaited"},
    {EventKind::VM_START, "VMStart"},
    {EventKind::VM_DEATH, "VMDeath"},
};

constexpr std::string_view eventKindName(EventKind kind) {
    for (const EventKindName& row : eventKindNames) {
        if (row.kind == kind) return row.name;
    }
    return "Unknown";
}

// ---- Event request modifiers ----

enum class ModifierKind : std::uint8_t {
    Count = 1,
    Conditional = 2,
    ThreadOnly = 3,
    ClassOnly = 4,
    ClassMatch = 5,
    ClassExclude = 6,
    LocationOnly = 7,
    ExceptionOnly = 8,
    FieldOnly = 9,
    Step = 10,
    InstanceOnly = 11,
    SourceNameMatch = 12,
    PlatformThreadsOnly = 13,
};

enum class SuspendPolicy : std::uint8_t { NONE = 0, EVENT_THREAD = 1, ALL = 2 };
enum class StepSize : std::int32_t { MIN = 0, LINE = 1 };
#pragma push_macro("OUT")
#undef OUT
enum class StepDepth : std::int32_t { INTO = 0, OVER = 1, OUT = 2 };
#pragma pop_macro("OUT")

namespace invokeOptions {
inline constexpr std::int32_t singleThreaded = 1;
inline constexpr std::int32_t nonvirtual = 2;
}  // namespace invokeOptions

// ---- Types, values and states ----

enum class TypeTag : std::uint8_t { CLASS = 1, INTERFACE = 2, ARRAY = 3 };

// Signature tags of values; the object tags besides 'L' and '[' exist only on the wire.
namespace tag {
inline constexpr std::uint8_t array = '[';
inline constexpr std::uint8_t byte = 'B';
inline constexpr std::uint8_t char_ = 'C';
inline constexpr std::uint8_t object = 'L';
inline constexpr std::uint8_t float_ = 'F';
inline constexpr std::uint8_t double_ = 'D';
inline constexpr std::uint8_t int_ = 'I';
inline constexpr std::uint8_t long_ = 'J';
inline constexpr std::uint8_t short_ = 'S';
inline constexpr std::uint8_t void_ = 'V';
inline constexpr std::uint8_t boolean = 'Z';
inline constexpr std::uint8_t string = 's';
inline constexpr std::uint8_t thread = 't';
inline constexpr std::uint8_t threadGroup = 'g';
inline constexpr std::uint8_t classLoader = 'l';
inline constexpr std::uint8_t classObject = 'c';

constexpr bool isObject(std::uint8_t t) {
    return t == object || t == array || t == string || t == thread || t == threadGroup || t == classLoader ||
           t == classObject;
}
// Bytes of a primitive value on the wire; 0 for void, -1 for object and unknown tags.
constexpr int primitiveWidth(std::uint8_t t) {
    switch (t) {
        case byte:
        case boolean: return 1;
        case char_:
        case short_: return 2;
        case int_:
        case float_: return 4;
        case long_:
        case double_: return 8;
        case void_: return 0;
        default: return -1;
    }
}
}  // namespace tag

namespace classStatus {
inline constexpr std::int32_t verified = 1;
inline constexpr std::int32_t prepared = 2;
inline constexpr std::int32_t initialized = 4;
inline constexpr std::int32_t error = 8;
}  // namespace classStatus

namespace threadStatus {
inline constexpr std::int32_t unknown = -1;
inline constexpr std::int32_t zombie = 0;
inline constexpr std::int32_t running = 1;
inline constexpr std::int32_t sleeping = 2;
inline constexpr std::int32_t monitor = 3;
inline constexpr std::int32_t wait = 4;
}  // namespace threadStatus

namespace suspendStatus {
inline constexpr std::int32_t suspended = 1;
}  // namespace suspendStatus

// Every identifier of this agent is 8 bytes wide.
inline constexpr std::int32_t idSize = 8;

}  // namespace dremproto
