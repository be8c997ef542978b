/*
 * Finds the handler and the names for a pair of command set and command numbers, using tables held
 * entirely in this source. Each Command row pairs a name with a handler or null, the set template
 * wraps an array of rows with its length, and kCommandSets places those wrappers at their set
 * numbers. debugDispatch_getHandler walks the same path backwards: set number, then command number
 * less one, then the row. The tables are constexpr, so lookups need no earlier initialisation and
 * share no mutable state.
 */
#include "debugDispatch.h"

#include "ThreadGroupReferenceImpl.h"
#include "ThreadReferenceImpl.h"
#include "VirtualMachineImpl.h"

namespace {

// One command; its number is not stored but follows from its place in the array, starting at 1. A
// null handler is a legal value and means the command is known by name only.
struct Command {
    CommandHandler handler;
    const char* name;
};

struct CommandSet {
    // Null marks a number that is no command set. The lookup tests this field, not commands or
    // count.
    const char* name;
    const Command* commands;
    // The highest valid command number as well as the number of rows. When it is 0, commands may
    // be null, because the lookup then never reads it.
    int count;
};

// Takes the array by reference so that N is deduced from it: kStackFrame gives a count of 4.
// Adding a row therefore updates the count by itself. The result only points at the array, which
// must have static storage.
template <size_t N>
constexpr CommandSet set(const char* name, const Command (&commands)[N]) {
    return CommandSet{name, commands, static_cast<int>(N)};
}

// Handlers arrive with their command sets; until then a command is known by
// name and answered NOT_IMPLEMENTED.
constexpr Command kVirtualMachine[] = {
    {VirtualMachine_version, "Version"},
    {VirtualMachine_classesForSignature, "ClassesForSignature"},
    {VirtualMachine_allClasses, "AllClasses"},
    {VirtualMachine_getAllThreads, "GetAllThreads"},
    {VirtualMachine_topLevelThreadGroups, "TopLevelThreadGroups"},
    {VirtualMachine_dispose, "Dispose"},
    {VirtualMachine_idSizes, "IDSizes"},
    {VirtualMachine_suspend, "Suspend"},
    {VirtualMachine_resume, "Resume"},
    {VirtualMachine_exit, "DoExit"},
    {VirtualMachine_createString, "CreateString"},
    {VirtualMachine_capabilities, "Capabilities"},
    {VirtualMachine_classPaths, "ClassPaths"},
    {VirtualMachine_disposeObjects, "DisposeObjects"},
    {VirtualMachine_holdEvents, "HoldEvents"},
    {VirtualMachine_releaseEvents, "ReleaseEvents"},
    {VirtualMachine_capabilitiesNew, "CapabilitiesNew"},
    {VirtualMachine_redefineClasses, "RedefineClasses"},
    {VirtualMachine_setDefaultStratum, "SetDefaultStratum"},
    {VirtualMachine_allClassesWithGeneric, "AllClassesWithGeneric"},
    {VirtualMachine_instanceCounts, "InstanceCounts"},
    {VirtualMachine_allModules, "AllModules"},
};

// Only names so far: a lookup in this set fills in both strings and returns null. The rows must
// still be complete and in order, since GetModule is command 19 purely by being the nineteenth.
constexpr Command kReferenceType[] = {
    {nullptr, "Signature"},        {nullptr, "GetClassLoader"},       {nullptr, "Modifiers"},
    {nullptr, "Fields"},           {nullptr, "Methods"},              {nullptr, "GetValues"},
    {nullptr, "SourceFile"},       {nullptr, "NestedTypes"},          {nullptr, "GetClassStatus"},
    {nullptr, "Interfaces"},       {nullptr, "ClassObject"},          {nullptr, "SourceDebugExtension"},
    {nullptr, "SignatureWithGeneric"}, {nullptr, "FieldsWithGeneric"}, {nullptr, "MethodsWithGeneric"},
    {nullptr, "Instances"},        {nullptr, "GetClassVersion"},      {nullptr, "GetConstantPool"},
    {nullptr, "GetModule"},
};
constexpr Command kClassType[] = {
    {nullptr, "Superclass"}, {nullptr, "SetValues"}, {nullptr, "InvokeMethod"}, {nullptr, "NewInstance"}};
constexpr Command kArrayType[] = {{nullptr, "NewInstance"}};
constexpr Command kInterfaceType[] = {{nullptr, "InvokeMethod"}};
constexpr Command kMethod[] = {{nullptr, "LineTable"}, {nullptr, "VariableTable"}, {nullptr, "Bytecodes"},
                               {nullptr, "IsObsolete"}, {nullptr, "VariableTableWithGenerics"}};
// The "<unused>" row holds number 4, which keeps MonitorInfo at 5 and the commands after it in
// place.
constexpr Command kObjectReference[] = {
    {nullptr, "ReferenceType"},     {nullptr, "GetValues"},         {nullptr, "SetValues"},
    {nullptr, "<unused>"},          {nullptr, "MonitorInfo"},       {nullptr, "InvokeInstance"},
    {nullptr, "DisableCollection"}, {nullptr, "EnableCollection"},  {nullptr, "IsCollected"},
    {nullptr, "ReferringObjects"},
};
constexpr Command kStringReference[] = {{nullptr, "Value"}};
// Command 1 has a handler and the other fourteen have names only, so one set may mix both kinds of
// row.
constexpr Command kThreadReference[] = {
    {ThreadReference_name, "Name"}, {nullptr, "Suspend"},    {nullptr, "Resume"},
    {nullptr, "Status"},         {nullptr, "ThreadGroup"},   {nullptr, "Frames"},
    {nullptr, "GetFrameCount"},  {nullptr, "OwnedMonitors"}, {nullptr, "CurrentContendedMonitor"},
    {nullptr, "Stop"},           {nullptr, "Interrupt"},     {nullptr, "SuspendCount"},
    {nullptr, "OwnedMonitorsWithStackDepth"}, {nullptr, "ForceEarlyReturn"}, {nullptr, "IsVirtual"},
};
constexpr Command kThreadGroupReference[] = {
    {ThreadGroupReference_name, "Name"}, {nullptr, "Parent"}, {nullptr, "Children"}};
constexpr Command kArrayReference[] = {{nullptr, "Length"}, {nullptr, "GetValues"}, {nullptr, "SetValues"}};
constexpr Command kClassLoaderReference[] = {{nullptr, "VisibleClasses"}};
constexpr Command kEventRequest[] = {{nullptr, "SetCommand"}, {nullptr, "ClearCommand"},
                                     {nullptr, "ClearAllBreakpoints"}};
constexpr Command kStackFrame[] = {{nullptr, "GetValues"}, {nullptr, "SetValues"}, {nullptr, "ThisObject"},
                                   {nullptr, "PopFrames"}};
constexpr Command kClassObjectReference[] = {{nullptr, "ReflectedType"}};
constexpr Command kModuleReference[] = {{nullptr, "GetName"}, {nullptr, "GetClassLoader"}};

// Indexed by command set number; 0 and 7 have no entry, 8 (Field) has no commands.
constexpr CommandSet kCommandSets[] = {
    {nullptr, nullptr, 0},
    set("VirtualMachine", kVirtualMachine),
    set("ReferenceType", kReferenceType),
    set("ClassType", kClassType),
    set("ArrayType", kArrayType),
    set("InterfaceType", kInterfaceType),
    set("Method", kMethod),
    {nullptr, nullptr, 0},
    {"Field", nullptr, 0},
    set("ObjectReference", kObjectReference),
    set("StringReference", kStringReference),
    set("ThreadReference", kThreadReference),
    set("ThreadGroupReference", kThreadGroupReference),
    set("ArrayReference", kArrayReference),
    set("ClassLoaderReference", kClassLoaderReference),
    set("EventRequest", kEventRequest),
    set("StackFrame", kStackFrame),
    set("ClassObjectReference", kClassObjectReference),
    set("ModuleReference", kModuleReference),
};
// The same 19 is written as the bound in debugDispatch_getHandler. Adding a set means changing
// both; this assertion stops the build when the table grows alone.
static_assert(sizeof kCommandSets / sizeof kCommandSets[0] == 19);

}  // namespace

// Has no work to do, as the tables are constant data.
void debugDispatch_initialize() {}

// Returns null in three cases that the names tell apart. Set 7 gives "<Invalid CommandSet>"; set
// 8, command 1 gives "Field" with "<Invalid Command>"; set 2, command 1 gives "ReferenceType" and
// "Signature" with a null handler.
CommandHandler debugDispatch_getHandler(int commandSet, int command, const char** setName, const char** commandName) {
    // Reduces both numbers to 0 through 255, so a negative argument cannot pass the upper-bound
    // checks below and index before a table.
    commandSet &= 0xFF;
    command &= 0xFF;
    // The bound is tested before the row is read; the null name then rejects the gaps at 0 and 7.
    if (commandSet >= 19 || kCommandSets[commandSet].name == nullptr) {
        *setName = "<Invalid CommandSet>";
        *commandName = "<Unknown Command>";
        return nullptr;
    }
    const CommandSet& s = kCommandSets[commandSet];
    *setName = s.name;
    // Also protects the Field set, whose commands pointer is null: with a count of 0, each command
    // number from 1 up is stopped here before the pointer is used.
    if (command == 0 || command > s.count) {
        *commandName = "<Invalid Command>";
        return nullptr;
    }
    *commandName = s.commands[command - 1].name;
    // May be null even though the command passed the checks, so the caller has to test the result
    // before calling it.
    return s.commands[command - 1].handler;
}
