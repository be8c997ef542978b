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
// The top bit of the flags byte decides how the last two header bytes are read: with it they are
// one 16-bit error code, without it a set byte followed by a command byte.
inline constexpr std::uint8_t replyFlag = 0x80;

// ---- Error codes sent in replies ----

// Windows headers define some names of the protocol as macros (DUPLICATE,
// OUT_OF_MEMORY, OUT); the declarations set them aside, and code that uses
// these names with windows.h in scope must do the same.
#pragma push_macro("DUPLICATE")
#pragma push_macro("OUT_OF_MEMORY")
#undef DUPLICATE
#undef OUT_OF_MEMORY

// Sixteen bits wide because the code fills the two header bytes that a command packet uses for set
// and command. The values leave gaps, so names are found by searching errorNames and not by
// indexing. A new enumerator without a row there still compiles, but prints as unknownErrorName.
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
    // windows.h defines this name as a macro, so the enumerator can only be declared while that
    // macro is set aside. The same goes for OUT_OF_MEMORY below.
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
    // From here on the values no longer fit in one byte: 500 is 0x01F4, so both bytes of the error
    // field matter.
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

// One row of the lookup table. The name views a string literal, so rows own nothing and can be
// built at compile time.
struct ErrorName {
    Error code;
    std::string_view name;
};

// Builds value and text from a single token, so they cannot drift apart: NOT_FOUND gives
// {Error::NOT_FOUND, "NOT_FOUND"}. The argument is also macro-expanded for the value, which is why
// the Windows macros must stay undefined until the table is complete.
#define DREM_ERROR_ROW(n) {Error::n, #n}
// Searched from the top by errorName, so the order of rows has no effect on the result as long as
// each code appears once. INVALID_MODULE is left out on purpose, as its own comment explains.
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

// Also the answer for numbers outside the enum, which can arrive when a raw 16-bit value from a
// packet is cast to Error.
inline constexpr std::string_view unknownErrorName = "DREM_ERROR_unknown";

// Walks the table until a code matches. Error 41 gives "NOT_FOUND", while 42 and 43 both run off
// the end and give unknownErrorName. The returned view points to static text, so it stays valid
// and nobody frees it.
constexpr std::string_view errorName(Error code) {
    for (const ErrorName& row : errorNames) {
        if (row.code == code) return row.name;
    }
    return unknownErrorName;
}

// Gives the number to put on the wire, in host byte order; INVALID_TAG gives 500. A scoped enum
// does not convert by itself, so this keeps the cast in one place.
constexpr std::uint16_t errorValue(Error code) { return static_cast<std::uint16_t>(code); }

// ---- Command sets and commands ----

struct Command {
    // This byte and the next identify the command on the wire. Neither is enough alone, since each
    // set numbers its own commands.
    std::uint8_t set;
    std::uint8_t number;
    // The two names are for display and play no part in identifying a command. Carrying the set's
    // name here lets a lone Command be printed in full without a search through commandSets.
    std::string_view setName;
    std::string_view name;
};

struct CommandSet {
    // Repeats the entry's own index in commandSets, so an entry still knows its number when it is
    // passed around by itself.
    std::uint8_t number;
    std::string_view name;
    // The span only views the set's static array. Its size is the highest valid command number,
    // and it is empty for holes, so a number n must satisfy 1 <= n <= commands.size() before it is
    // used; 0 would wrap round to a huge index.
    std::span<const Command> commands;  // command n is commands[n - 1]
};

// ---- Command sets and commands, one namespace per set: each command once,
// then the whole set in command order ----

#define DREM_CMD(no, name) Command{kSet, no, kSetName, name}

namespace VirtualMachine {
// DREM_CMD refers to kSet and kSetName by these exact names and takes them from the namespace it
// is used in. Each set must therefore declare both before its first command.
inline constexpr std::uint8_t kSet = 1;
inline constexpr std::string_view kSetName = "VirtualMachine";
// Expands to Command{1, 1, "VirtualMachine", "Version"}: set, number, set name, command name.
inline constexpr Command Version = DREM_CMD(1, "Version");
inline constexpr Command ClassesForSignature = DREM_CMD(2, "ClassesForSignature");
inline constexpr Command AllClasses = DREM_CMD(3, "AllClasses");
inline constexpr Command GetAllThreads = DREM_CMD(4, "GetAllThreads");
inline constexpr Command TopLevelThreadGroups = DREM_CMD(5, "TopLevelThreadGroups");
inline constexpr Command Dispose = DREM_CMD(6, "Dispose");
inline constexpr Command IDSizes = DREM_CMD(7, "IDSizes");
// ThreadReference has commands named Suspend and Resume too, numbered 2 and 3 there against 8 and
// 9 here, so the namespace must be right when one is picked.
inline constexpr Command Suspend = DREM_CMD(8, "Suspend");
inline constexpr Command Resume = DREM_CMD(9, "Resume");
inline constexpr Command DoExit = DREM_CMD(10, "DoExit");
inline constexpr Command CreateString = DREM_CMD(11, "CreateString");
// Separate from CapabilitiesNew, which is command 17; both numbers stay in use and neither is an
// alias of the other.
inline constexpr Command Capabilities = DREM_CMD(12, "Capabilities");
inline constexpr Command ClassPaths = DREM_CMD(13, "ClassPaths");
inline constexpr Command DisposeObjects = DREM_CMD(14, "DisposeObjects");
inline constexpr Command HoldEvents = DREM_CMD(15, "HoldEvents");
inline constexpr Command ReleaseEvents = DREM_CMD(16, "ReleaseEvents");
inline constexpr Command CapabilitiesNew = DREM_CMD(17, "CapabilitiesNew");
inline constexpr Command RedefineClasses = DREM_CMD(18, "RedefineClasses");
inline constexpr Command SetDefaultStratum = DREM_CMD(19, "SetDefaultStratum");
inline constexpr Command AllClassesWithGeneric = DREM_CMD(20, "AllClassesWithGeneric");
inline constexpr Command InstanceCounts = DREM_CMD(21, "InstanceCounts");
inline constexpr Command AllModules = DREM_CMD(22, "AllModules");
// The position in this array is what counts for lookup, not the number stored in the row:
// AllModules is command 22 and has to sit at index 21. A new command goes at the end with the next
// number.
inline constexpr Command all[] = {
    Version, ClassesForSignature, AllClasses, GetAllThreads, TopLevelThreadGroups, Dispose, IDSizes, Suspend,
    Resume, DoExit, CreateString, Capabilities, ClassPaths, DisposeObjects, HoldEvents, ReleaseEvents,
    CapabilitiesNew, RedefineClasses, SetDefaultStratum, AllClassesWithGeneric, InstanceCounts, AllModules
};
}  // namespace VirtualMachine

namespace ReferenceType {
// The same pattern as above with set 2. Command numbers start again at 1, so Signature is (2, 1)
// while Version is (1, 1).
inline constexpr std::uint8_t kSet = 2;
inline constexpr std::string_view kSetName = "ReferenceType";
inline constexpr Command Signature = DREM_CMD(1, "Signature");
inline constexpr Command GetClassLoader = DREM_CMD(2, "GetClassLoader");
inline constexpr Command Modifiers = DREM_CMD(3, "Modifiers");
inline constexpr Command Fields = DREM_CMD(4, "Fields");
inline constexpr Command Methods = DREM_CMD(5, "Methods");
// GetValues also exists in ObjectReference, ArrayReference and StackFrame, with the numbers 2, 2
// and 1. Here it is 6.
inline constexpr Command GetValues = DREM_CMD(6, "GetValues");
inline constexpr Command SourceFile = DREM_CMD(7, "SourceFile");
inline constexpr Command NestedTypes = DREM_CMD(8, "NestedTypes");
inline constexpr Command GetClassStatus = DREM_CMD(9, "GetClassStatus");
inline constexpr Command Interfaces = DREM_CMD(10, "Interfaces");
inline constexpr Command ClassObject = DREM_CMD(11, "ClassObject");
inline constexpr Command SourceDebugExtension = DREM_CMD(12, "SourceDebugExtension");
inline constexpr Command SignatureWithGeneric = DREM_CMD(13, "SignatureWithGeneric");
inline constexpr Command FieldsWithGeneric = DREM_CMD(14, "FieldsWithGeneric");
inline constexpr Command MethodsWithGeneric = DREM_CMD(15, "MethodsWithGeneric");
inline constexpr Command Instances = DREM_CMD(16, "Instances");
inline constexpr Command GetClassVersion = DREM_CMD(17, "GetClassVersion");
inline constexpr Command GetConstantPool = DREM_CMD(18, "GetConstantPool");
inline constexpr Command GetModule = DREM_CMD(19, "GetModule");
// Nineteen commands at indexes 0 to 18. The span in commandSets takes its length from this array,
// so no separate count has to be kept in step.
inline constexpr Command all[] = {
    Signature, GetClassLoader, Modifiers, Fields, Methods, GetValues, SourceFile, NestedTypes, GetClassStatus,
    Interfaces, ClassObject, SourceDebugExtension, SignatureWithGeneric, FieldsWithGeneric, MethodsWithGeneric,
    Instances, GetClassVersion, GetConstantPool, GetModule
};
}  // namespace ReferenceType

namespace ClassType {
inline constexpr std::uint8_t kSet = 3;
inline constexpr std::string_view kSetName = "ClassType";
inline constexpr Command Superclass = DREM_CMD(1, "Superclass");
// SetValues recurs in ObjectReference, ArrayReference and StackFrame, as 3, 3 and 2.
inline constexpr Command SetValues = DREM_CMD(2, "SetValues");
inline constexpr Command InvokeMethod = DREM_CMD(3, "InvokeMethod");
// Shares its name with the only command of ArrayType; on the wire they are (3, 4) and (4, 1).
inline constexpr Command NewInstance = DREM_CMD(4, "NewInstance");
inline constexpr Command all[] = {Superclass, SetValues, InvokeMethod, NewInstance};
}  // namespace ClassType

namespace ArrayType {
inline constexpr std::uint8_t kSet = 4;
inline constexpr std::string_view kSetName = "ArrayType";
inline constexpr Command NewInstance = DREM_CMD(1, "NewInstance");
inline constexpr Command all[] = {NewInstance};
}  // namespace ArrayType

namespace InterfaceType {
inline constexpr std::uint8_t kSet = 5;
inline constexpr std::string_view kSetName = "InterfaceType";
// Command 1 of this set, whereas ClassType has its InvokeMethod at 3.
inline constexpr Command InvokeMethod = DREM_CMD(1, "InvokeMethod");
inline constexpr Command all[] = {InvokeMethod};
}  // namespace InterfaceType

namespace Method {
inline constexpr std::uint8_t kSet = 6;
inline constexpr std::string_view kSetName = "Method";
inline constexpr Command LineTable = DREM_CMD(1, "LineTable");
inline constexpr Command VariableTable = DREM_CMD(2, "VariableTable");
inline constexpr Command Bytecodes = DREM_CMD(3, "Bytecodes");
inline constexpr Command IsObsolete = DREM_CMD(4, "IsObsolete");
inline constexpr Command VariableTableWithGenerics = DREM_CMD(5, "VariableTableWithGenerics");
inline constexpr Command all[] = {LineTable, VariableTable, Bytecodes, IsObsolete, VariableTableWithGenerics};
}  // namespace Method

namespace ObjectReference {
// Jumps from 6 to 9, because set 7 is a hole and set 8 has no commands, so neither gets a
// namespace here.
inline constexpr std::uint8_t kSet = 9;
inline constexpr std::string_view kSetName = "ObjectReference";
// Within this namespace the plain name now means this command and not the namespace of set 2. The
// commandSets table lies outside, so its ReferenceType::all still reaches the set.
inline constexpr Command ReferenceType = DREM_CMD(1, "ReferenceType");
inline constexpr Command GetValues = DREM_CMD(2, "GetValues");
inline constexpr Command SetValues = DREM_CMD(3, "SetValues");
// A placeholder that keeps the array free of gaps. Without it MonitorInfo, command 5, would move
// to index 3 and each later command would be found under the wrong number.
inline constexpr Command Unused = DREM_CMD(4, "<unused>");
inline constexpr Command MonitorInfo = DREM_CMD(5, "MonitorInfo");
inline constexpr Command InvokeInstance = DREM_CMD(6, "InvokeInstance");
inline constexpr Command DisableCollection = DREM_CMD(7, "DisableCollection");
inline constexpr Command EnableCollection = DREM_CMD(8, "EnableCollection");
inline constexpr Command IsCollected = DREM_CMD(9, "IsCollected");
inline constexpr Command ReferringObjects = DREM_CMD(10, "ReferringObjects");
// Unused has to be listed like the others; with it IsCollected, command 9, lands at index 8.
inline constexpr Command all[] = {
    ReferenceType, GetValues, SetValues, Unused, MonitorInfo, InvokeInstance, DisableCollection, EnableCollection,
    IsCollected, ReferringObjects
};
}  // namespace ObjectReference

namespace StringReference {
inline constexpr std::uint8_t kSet = 10;
inline constexpr std::string_view kSetName = "StringReference";
inline constexpr Command Value = DREM_CMD(1, "Value");
inline constexpr Command all[] = {Value};
}  // namespace StringReference

namespace ThreadReference {
inline constexpr std::uint8_t kSet = 11;
inline constexpr std::string_view kSetName = "ThreadReference";
inline constexpr Command Name = DREM_CMD(1, "Name");
inline constexpr Command Suspend = DREM_CMD(2, "Suspend");
inline constexpr Command Resume = DREM_CMD(3, "Resume");
inline constexpr Command Status = DREM_CMD(4, "Status");
inline constexpr Command ThreadGroup = DREM_CMD(5, "ThreadGroup");
inline constexpr Command Frames = DREM_CMD(6, "Frames");
// The constant and the display text differ here: code says FrameCount, printed output says
// GetFrameCount. Searching a log for the constant's name alone can miss it.
inline constexpr Command FrameCount = DREM_CMD(7, "GetFrameCount");
inline constexpr Command OwnedMonitors = DREM_CMD(8, "OwnedMonitors");
inline constexpr Command CurrentContendedMonitor = DREM_CMD(9, "CurrentContendedMonitor");
inline constexpr Command Stop = DREM_CMD(10, "Stop");
inline constexpr Command Interrupt = DREM_CMD(11, "Interrupt");
inline constexpr Command SuspendCount = DREM_CMD(12, "SuspendCount");
inline constexpr Command OwnedMonitorsWithStackDepth = DREM_CMD(13, "OwnedMonitorsWithStackDepth");
inline constexpr Command ForceEarlyReturn = DREM_CMD(14, "ForceEarlyReturn");
inline constexpr Command IsVirtual = DREM_CMD(15, "IsVirtual");
// Fifteen entries in number order, so FrameCount, command 7, is at index 6 whatever its display
// text says.
inline constexpr Command all[] = {
    Name, Suspend, Resume, Status, ThreadGroup, Frames, FrameCount, OwnedMonitors, CurrentContendedMonitor, Stop,
    Interrupt, SuspendCount, OwnedMonitorsWithStackDepth, ForceEarlyReturn, IsVirtual
};
}  // namespace ThreadReference

namespace ThreadGroupReference {
inline constexpr std::uint8_t kSet = 12;
inline constexpr std::string_view kSetName = "ThreadGroupReference";
inline constexpr Command Name = DREM_CMD(1, "Name");
inline constexpr Command Parent = DREM_CMD(2, "Parent");
inline constexpr Command Children = DREM_CMD(3, "Children");
inline constexpr Command all[] = {Name, Parent, Children};
}  // namespace ThreadGroupReference

namespace ArrayReference {
inline constexpr std::uint8_t kSet = 13;
inline constexpr std::string_view kSetName = "ArrayReference";
inline constexpr Command Length = DREM_CMD(1, "Length");
inline constexpr Command GetValues = DREM_CMD(2, "GetValues");
inline constexpr Command SetValues = DREM_CMD(3, "SetValues");
inline constexpr Command all[] = {Length, GetValues, SetValues};
}  // namespace ArrayReference

namespace ClassLoaderReference {
inline constexpr std::uint8_t kSet = 14;
inline constexpr std::string_view kSetName = "ClassLoaderReference";
inline constexpr Command VisibleClasses = DREM_CMD(1, "VisibleClasses");
inline constexpr Command all[] = {VisibleClasses};
}  // namespace ClassLoaderReference

namespace EventRequest {
inline constexpr std::uint8_t kSet = 15;
inline constexpr std::string_view kSetName = "EventRequest";
// The display names of this command and the next carry a Command suffix that the constants lack,
// so Set prints as SetCommand.
inline constexpr Command Set = DREM_CMD(1, "SetCommand");
inline constexpr Command Clear = DREM_CMD(2, "ClearCommand");
inline constexpr Command ClearAllBreakpoints = DREM_CMD(3, "ClearAllBreakpoints");
inline constexpr Command all[] = {Set, Clear, ClearAllBreakpoints};
}  // namespace EventRequest

namespace StackFrame {
inline constexpr std::uint8_t kSet = 16;
inline constexpr std::string_view kSetName = "StackFrame";
inline constexpr Command GetValues = DREM_CMD(1, "GetValues");
inline constexpr Command SetValues = DREM_CMD(2, "SetValues");
inline constexpr Command ThisObject = DREM_CMD(3, "ThisObject");
inline constexpr Command PopFrames = DREM_CMD(4, "PopFrames");
inline constexpr Command all[] = {GetValues, SetValues, ThisObject, PopFrames};
}  // namespace StackFrame

namespace ClassObjectReference {
inline constexpr std::uint8_t kSet = 17;
inline constexpr std::string_view kSetName = "ClassObjectReference";
inline constexpr Command ReflectedType = DREM_CMD(1, "ReflectedType");
inline constexpr Command all[] = {ReflectedType};
}  // namespace ClassObjectReference

namespace ModuleReference {
inline constexpr std::uint8_t kSet = 18;
inline constexpr std::string_view kSetName = "ModuleReference";
// Both commands of this set print with a Get prefix that is absent from the constants: Name
// appears as GetName and ClassLoader as GetClassLoader.
inline constexpr Command Name = DREM_CMD(1, "GetName");
inline constexpr Command ClassLoader = DREM_CMD(2, "GetClassLoader");
inline constexpr Command all[] = {Name, ClassLoader};
}  // namespace ModuleReference

namespace Event {
inline constexpr std::uint8_t kSet = 64;
inline constexpr std::string_view kSetName = "Event";
inline constexpr Command Composite = DREM_CMD(100, "Composite");
inline constexpr Command all[] = {Composite};
}  // namespace Event

// The vorn extension: commands of our own, at a set number that no set of
// the protocol uses, so a standard agent answers NOT_IMPLEMENTED and a
// front-end that asks Version first knows to do without it.
//
//   Version          -> int extension version (1), int condition encoding
//                       version (1), int maxBytes, int maxNodes, int maxDepth
//   DefineCondition  int length, then that many bytes of a condition in the
//                    encoding below -> int expression id (never 0), to be
//                    named by the Conditional modifier of EventRequest Set
//   DisposeCondition int expression id -> nothing (an unknown id is no error)
//   DefinitionError  -> int byte offset (-1 for none), string: why the last
//                       DefineCondition, or the last EventRequest Set that
//                       checked a condition, was refused ("" if it was not)
//
// A refused DefineCondition answers ILLEGAL_ARGUMENT for an encoding that
// does not decode or does not type, INVALID_CLASS and INVALID_FIELDID for
// identifiers the agent did not hand out, TYPE_MISMATCH for a field read
// with the wrong type or staticness; nothing is defined.  An EventRequest
// Set whose condition reads a slot that its location's variable table
// gives another type is refused with TYPE_MISMATCH, a slot beyond the
// method's locals with INVALID_SLOT, `this` in a static method with
// ILLEGAL_ARGUMENT.  Conditions belong to the session.
//
// The condition encoding, version 1: one byte, the version, then one
// expression of kind boolean and nothing after it.  An expression is an
// operation byte, its operands (big-endian, as everywhere on the wire), then
// its operand expressions, prefix order.  Value kinds: boolean, int (byte,
// char, short and int values), long, float, double, reference.  Type tags
// are the wire's: Z B C S I J F D for primitives, L or [ for references.
//
//   01 BOOLEAN  u1 0|1                 02 BYTE s1      03 CHAR u2
//   04 SHORT s2   05 INT s4   06 LONG s8   07 FLOAT u4 bits   08 DOUBLE u8 bits
//   09 NULL       0A STRING int length, UTF-8 bytes (a reference, compared
//                 only by STRING_EQUALS; no Java string is made)
//   10 LOCAL      tag, u2 slot: frame 0's local, read on the event thread
//   11 THIS       frame 0's `this`
//   12 FIELD      tag, class id, field id; (object): an instance field
//   13 STATIC     tag, class id, field id: a static field
//   14 ARRAY_LENGTH  element tag; (array) -> int
//   15 ARRAY_ELEMENT element tag; (array, int index)
//   20 IS_NULL (ref)   21 SAME (ref, ref): ==   22 STRING_EQUALS (ref, ref):
//                 the first's equals(the second), both taken as strings
//   30 EQ 31 NE 32 LT 33 LE 34 GT 35 GE: two operands of one numeric kind
//                 (EQ and NE also two booleans) -> boolean, as Java compares
//   40 ADD 41 SUB 42 MUL 43 DIV 44 REM: two of one numeric kind;  45 NEG
//   46 AND 47 OR 48 XOR: two ints, longs or booleans
//   49 SHL 4A SHR 4B USHR: (int or long, int distance)
//   50 CONVERT    target tag B C S I J F D; (numeric): Java's conversions
//   60 NOT (boolean)   61 AND_THEN 62 OR_ELSE: && and ||, the second
//                 operand evaluated only when it decides
//
// Arithmetic is Java's: wrapping ints and longs, IEEE floats, shifts by the
// distance's low bits.  Nothing calls Java, allocates a Java object or
// stores.  The agent refuses encodings over maxBytes bytes, maxNodes
// operations (each evaluated at most once: the bound on the steps) or
// maxDepth levels, string literals over maxStringChars, and expressions that
// hold more than maxLiveObjects references at once.  An evaluation that
// cannot complete (a null dereference, an index out of bounds, a division by
// zero, a string operand that is no string, a slot not live where the event
// is, a frame without a variable table, `this` of a static method) counts
// as true, so that the thread stops and the debugger can look.
namespace VornExtension {
inline constexpr std::uint8_t kSet = 128;
inline constexpr std::string_view kSetName = "VornExtension";
inline constexpr Command Version = DREM_CMD(1, "Version");
inline constexpr Command DefineCondition = DREM_CMD(2, "DefineCondition");
inline constexpr Command DisposeCondition = DREM_CMD(3, "DisposeCondition");
inline constexpr Command DefinitionError = DREM_CMD(4, "DefinitionError");
inline constexpr Command all[] = {Version, DefineCondition, DisposeCondition, DefinitionError};
inline constexpr std::int32_t version = 1;
}  // namespace VornExtension

#undef DREM_CMD

// The sets a debugger may send, indexed by set number; 0 and 7 are holes and
// Field (8) has no commands.
inline constexpr CommandSet commandSets[] = {
    {0, {}, {}},
    {1, "VirtualMachine", VirtualMachine::all},
    {2, "ReferenceType", ReferenceType::all},
    {3, "ClassType", ClassType::all},
    {4, "ArrayType", ArrayType::all},
    {5, "InterfaceType", InterfaceType::all},
    {6, "Method", Method::all},
    {7, {}, {}},
    {8, "Field", {}},
    {9, "ObjectReference", ObjectReference::all},
    {10, "StringReference", StringReference::all},
    {11, "ThreadReference", ThreadReference::all},
    {12, "ThreadGroupReference", ThreadGroupReference::all},
    {13, "ArrayReference", ArrayReference::all},
    {14, "ClassLoaderReference", ClassLoaderReference::all},
    {15, "EventRequest", EventRequest::all},
    {16, "StackFrame", StackFrame::all},
    {17, "ClassObjectReference", ClassObjectReference::all},
    {18, "ModuleReference", ModuleReference::all},
};
// Comes to 19, one more than the highest set number, because the holes occupy entries too. A set
// number from a packet must be below this before it indexes the table; it says nothing about how
// many sets have commands.
inline constexpr std::size_t commandSetCount = std::size(commandSets);

// The sets of our own beyond the protocol's numbers, answered by this agent
// only.
inline constexpr CommandSet extensionSets[] = {
    {VornExtension::kSet, VornExtension::kSetName, VornExtension::all},
};

// ---- Event kinds, as written in event packets and requests ----

enum class EventKind : std::uint8_t {
    // The numbers run to 10 and then continue in separate groups, so a kind is no use as an array
    // index. No kind is 0, which leaves a zeroed byte without a meaning.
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
    // A kind of its own beside METHOD_EXIT, with its own number, so code that handles method exits
    // has to test for both 41 and 42.
    METHOD_EXIT_WITH_RETURN_VALUE = 42,
    MONITOR_CONTENDED_ENTER = 43,
    MONITOR_CONTENDED_ENTERED = 44,
    MONITOR_WAIT = 45,
    MONITOR_WAITED = 46,
    VM_START = 90,
    VM_DEATH = 99,
};

// Pairs a kind with its display text. Unlike the error names, the text is written by hand and not
// derived from the enumerator.
struct EventKindName {
    EventKind kind;
    std::string_view name;
};

// A new event kind needs a row here as well as an enumerator, since nothing at compile time ties
// the two together. The texts do not follow the enumerators mechanically: VM_START is "VMStart",
// not "VmStart".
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

// Searches the rows in order, as errorName does. Kind 8 gives "ClassPrepare"; 11, which falls in a
// gap, gives "Unknown". The result is static text in both cases.
constexpr std::string_view eventKindName(EventKind kind) {
    for (const EventKindName& row : eventKindNames) {
        if (row.kind == kind) return row.name;
    }
    return "Unknown";
}

// ---- Event request modifiers ----

enum class ModifierKind : std::uint8_t {
    // One byte per kind, running from 1 to 13 without a gap. 0 is not a modifier, so a range check
    // needs both ends.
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

// One byte wide, unlike the step enums that follow. 0 is a real choice here and not a missing
// value.
enum class SuspendPolicy : std::uint8_t { NONE = 0, EVENT_THREAD = 1, ALL = 2 };
// Fixed at four signed bytes, so reading or writing it as a single byte would shift everything
// after it. 0 is a valid size.
enum class StepSize : std::int32_t { MIN = 0, LINE = 1 };
#pragma push_macro("OUT")
#undef OUT
// windows.h defines OUT as an empty macro, which would erase this enumerator's name. The macro
// returns right after this line, so code that writes StepDepth::OUT with windows.h included has to
// set it aside again.
enum class StepDepth : std::int32_t { INTO = 0, OVER = 1, OUT = 2 };
#pragma pop_macro("OUT")

namespace invokeOptions {
// The two options are separate bits of one 32-bit value: both together are 3, and 0 means neither.
// Test them with & and not with ==.
inline constexpr std::int32_t singleThreaded = 1;
inline constexpr std::int32_t nonvirtual = 2;
}  // namespace invokeOptions

// ---- Types, values and states ----

enum class TypeTag : std::uint8_t { CLASS = 1, INTERFACE = 2, ARRAY = 3 };

// Signature tags of values; the object tags besides 'L' and '[' exist only on the wire.
namespace tag {
// Tags are the character codes themselves, held as unsigned bytes so they can be compared directly
// with bytes from a packet.
inline constexpr std::uint8_t array = '[';
inline constexpr std::uint8_t byte = 'B';
// The trailing underscore, here and on the other names that have it, avoids a C++ keyword; it has
// no meaning on the wire.
inline constexpr std::uint8_t char_ = 'C';
inline constexpr std::uint8_t object = 'L';
inline constexpr std::uint8_t float_ = 'F';
inline constexpr std::uint8_t double_ = 'D';
inline constexpr std::uint8_t int_ = 'I';
inline constexpr std::uint8_t long_ = 'J';
inline constexpr std::uint8_t short_ = 'S';
inline constexpr std::uint8_t void_ = 'V';
inline constexpr std::uint8_t boolean = 'Z';
// Case matters from here on: 's' is a string object but 'S' a two-byte short, 'c' a class object
// but 'C' a char, and 'l' a class loader but 'L' a plain object. Folding the case of a tag would
// change how many bytes are read.
inline constexpr std::uint8_t string = 's';
inline constexpr std::uint8_t thread = 't';
inline constexpr std::uint8_t threadGroup = 'g';
inline constexpr std::uint8_t classLoader = 'l';
inline constexpr std::uint8_t classObject = 'c';

// True for the seven tags whose value is an object. Test this before relying on primitiveWidth,
// which answers -1 both for these and for unknown tags: 's' is an object and 'Q' is not, yet both
// have width -1. A tag added to the list above must be added here too.
constexpr bool isObject(std::uint8_t t) {
    return t == object || t == array || t == string || t == thread || t == threadGroup || t == classLoader ||
           t == classObject;
}
// Bytes of a primitive value on the wire; 0 for void, -1 for object and unknown tags.
constexpr int primitiveWidth(std::uint8_t t) {
    // The widths follow the Java types: a char takes two bytes like a short, and a boolean takes a
    // whole byte.
    switch (t) {
        case byte:
        case boolean: return 1;
        case char_:
        case short_: return 2;
        case int_:
        case float_: return 4;
        case long_:
        case double_: return 8;
        // Void is a known tag with nothing after it, so 0 is a valid width and must not be treated
        // as a failure.
        case void_: return 0;
        // Check for this before adding the width to a position or a length, or the reader would
        // step back by one byte.
        default: return -1;
    }
}
}  // namespace tag

namespace classStatus {
// The four states are bits that add up: a class that is verified, prepared and initialized has 1 +
// 2 + 4 = 7. Compare with &, since == verified fails as soon as the class is prepared as well.
inline constexpr std::int32_t verified = 1;
inline constexpr std::int32_t prepared = 2;
inline constexpr std::int32_t initialized = 4;
// A bit of its own, so it can be present beside the others and has to be tested separately.
inline constexpr std::int32_t error = 8;
}  // namespace classStatus

namespace threadStatus {
// These are plain numbers, not bits: 3 is monitor and not running plus sleeping. The type must
// stay signed for the -1 here.
inline constexpr std::int32_t unknown = -1;
// 0 is a real state, so a status must not be tested for truth to find out whether it is known;
// only -1 means unknown.
inline constexpr std::int32_t zombie = 0;
inline constexpr std::int32_t running = 1;
inline constexpr std::int32_t sleeping = 2;
inline constexpr std::int32_t monitor = 3;
inline constexpr std::int32_t wait = 4;
}  // namespace threadStatus

namespace suspendStatus {
// Kept apart from threadStatus, where 1 means running. The two values must not be mixed up, since
// the same number is valid in both.
inline constexpr std::int32_t suspended = 1;
}  // namespace suspendStatus

// ---- Conditions of the vorn extension (the encoding is described at
// VornExtension above) ----

namespace condition {

inline constexpr std::uint8_t encodingVersion = 1;
inline constexpr std::int32_t maxBytes = 4096;
inline constexpr std::int32_t maxNodes = 256;
inline constexpr std::int32_t maxDepth = 32;
inline constexpr std::int32_t maxStringChars = 1024;
inline constexpr std::int32_t maxLiveObjects = 8;

enum class Op : std::uint8_t {
    BOOLEAN = 0x01,
    BYTE = 0x02,
    CHAR = 0x03,
    SHORT = 0x04,
    INT = 0x05,
    LONG = 0x06,
    FLOAT = 0x07,
    DOUBLE = 0x08,
    NULL_ = 0x09,
    STRING = 0x0A,
    LOCAL = 0x10,
    THIS_OBJECT = 0x11,
    FIELD = 0x12,
    STATIC = 0x13,
    ARRAY_LENGTH = 0x14,
    ARRAY_ELEMENT = 0x15,
    IS_NULL = 0x20,
    SAME = 0x21,
    STRING_EQUALS = 0x22,
    EQ = 0x30,
    NE = 0x31,
    LT = 0x32,
    LE = 0x33,
    GT = 0x34,
    GE = 0x35,
    ADD = 0x40,
    SUB = 0x41,
    MUL = 0x42,
    DIV = 0x43,
    REM = 0x44,
    NEG = 0x45,
    AND = 0x46,
    OR = 0x47,
    XOR = 0x48,
    SHL = 0x49,
    SHR = 0x4A,
    USHR = 0x4B,
    CONVERT = 0x50,
    NOT = 0x60,
    AND_THEN = 0x61,
    OR_ELSE = 0x62,
};

// What follows an operation byte before its operand expressions.
enum class Operands : std::uint8_t {
    none,
    boolean,    // u1 0 or 1
    s1,
    u2,
    s2,
    s4,
    s8,
    u4,
    u8,
    string,     // int length, UTF-8 bytes
    local,      // tag, u2 slot
    field,      // tag, class id, field id
    tag,        // an element or a target tag
};

struct OpRow {
    Op op;
    std::string_view name;
    Operands operands;
    std::uint8_t arity;  // operand expressions
};

inline constexpr OpRow ops[] = {
    {Op::BOOLEAN, "BOOLEAN", Operands::boolean, 0},
    {Op::BYTE, "BYTE", Operands::s1, 0},
    {Op::CHAR, "CHAR", Operands::u2, 0},
    {Op::SHORT, "SHORT", Operands::s2, 0},
    {Op::INT, "INT", Operands::s4, 0},
    {Op::LONG, "LONG", Operands::s8, 0},
    {Op::FLOAT, "FLOAT", Operands::u4, 0},
    {Op::DOUBLE, "DOUBLE", Operands::u8, 0},
    {Op::NULL_, "NULL", Operands::none, 0},
    {Op::STRING, "STRING", Operands::string, 0},
    {Op::LOCAL, "LOCAL", Operands::local, 0},
    {Op::THIS_OBJECT, "THIS", Operands::none, 0},
    {Op::FIELD, "FIELD", Operands::field, 1},
    {Op::STATIC, "STATIC", Operands::field, 0},
    {Op::ARRAY_LENGTH, "ARRAY_LENGTH", Operands::tag, 1},
    {Op::ARRAY_ELEMENT, "ARRAY_ELEMENT", Operands::tag, 2},
    {Op::IS_NULL, "IS_NULL", Operands::none, 1},
    {Op::SAME, "SAME", Operands::none, 2},
    {Op::STRING_EQUALS, "STRING_EQUALS", Operands::none, 2},
    {Op::EQ, "EQ", Operands::none, 2},
    {Op::NE, "NE", Operands::none, 2},
    {Op::LT, "LT", Operands::none, 2},
    {Op::LE, "LE", Operands::none, 2},
    {Op::GT, "GT", Operands::none, 2},
    {Op::GE, "GE", Operands::none, 2},
    {Op::ADD, "ADD", Operands::none, 2},
    {Op::SUB, "SUB", Operands::none, 2},
    {Op::MUL, "MUL", Operands::none, 2},
    {Op::DIV, "DIV", Operands::none, 2},
    {Op::REM, "REM", Operands::none, 2},
    {Op::NEG, "NEG", Operands::none, 1},
    {Op::AND, "AND", Operands::none, 2},
    {Op::OR, "OR", Operands::none, 2},
    {Op::XOR, "XOR", Operands::none, 2},
    {Op::SHL, "SHL", Operands::none, 2},
    {Op::SHR, "SHR", Operands::none, 2},
    {Op::USHR, "USHR", Operands::none, 2},
    {Op::CONVERT, "CONVERT", Operands::tag, 1},
    {Op::NOT, "NOT", Operands::none, 1},
    {Op::AND_THEN, "AND_THEN", Operands::none, 2},
    {Op::OR_ELSE, "OR_ELSE", Operands::none, 2},
};

constexpr const OpRow* opRow(std::uint8_t op) {
    for (const OpRow& row : ops) {
        if (static_cast<std::uint8_t>(row.op) == op) return &row;
    }
    return nullptr;
}

}  // namespace condition

// Every identifier of this agent is 8 bytes wide.
inline constexpr std::int32_t idSize = 8;

}  // namespace dremproto
