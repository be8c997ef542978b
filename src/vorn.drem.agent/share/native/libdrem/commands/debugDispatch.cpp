/*
 * Maps a command set number and a command number to the function that answers the command, and to
 * printable names for both. The handlers live here in one constexpr array per set, gathered in
 * kHandlers by set number, while the names come from the dremproto tables.
 * debugDispatch_getHandler checks the numbers against the protocol's tables first and looks into
 * kHandlers afterwards. The two sides are tied together by position alone, so the static
 * assertions compare their lengths at compile time. Nothing is changed at run time.
 */
#include "debugDispatch.h"

#include <array>

#include "ArrayReferenceImpl.h"
#include "ArrayTypeImpl.h"
#include "ClassLoaderReferenceImpl.h"
#include "ClassObjectReferenceImpl.h"
#include "ClassTypeImpl.h"
#include "EventRequestImpl.h"
#include "MethodImpl.h"
#include "ModuleReferenceImpl.h"
#include "ObjectReferenceImpl.h"
#include "ReferenceTypeImpl.h"
#include "StackFrameImpl.h"
#include "StringReferenceImpl.h"
#include "ThreadGroupReferenceImpl.h"
#include "ThreadReferenceImpl.h"
#include "VirtualMachineImpl.h"
#include "invoker.h"

namespace {

// Handlers of one set, in the order of the protocol's commands; a set whose
// handlers have not been written yet answers NOT_IMPLEMENTED through nulls.
struct HandlerSet {
    // A view of one of the static arrays below, not a copy. Default construction leaves it empty,
    // which makes each command of that set come out as null.
    std::span<const CommandHandler> handlers;
};

// Position is the command number less one: VirtualMachine_version at index 0 answers command 1. A
// new handler has to go in at its protocol position, because an insertion in the middle renumbers
// those after it.
constexpr CommandHandler kVirtualMachine[] = {
    VirtualMachine_version,
    VirtualMachine_classesForSignature,
    VirtualMachine_allClasses,
    VirtualMachine_getAllThreads,
    VirtualMachine_topLevelThreadGroups,
    VirtualMachine_dispose,
    VirtualMachine_idSizes,
    VirtualMachine_suspend,
    VirtualMachine_resume,
    VirtualMachine_exit,
    VirtualMachine_createString,
    VirtualMachine_capabilities,
    VirtualMachine_classPaths,
    VirtualMachine_disposeObjects,
    VirtualMachine_holdEvents,
    VirtualMachine_releaseEvents,
    VirtualMachine_capabilitiesNew,
    VirtualMachine_redefineClasses,
    VirtualMachine_setDefaultStratum,
    VirtualMachine_allClassesWithGeneric,
    VirtualMachine_instanceCounts,
    VirtualMachine_allModules,
};
// This compares lengths only. Two swapped rows would still compile and send commands to the wrong
// handler.
static_assert(std::size(kVirtualMachine) == std::size(dremproto::VirtualMachine::all));

constexpr CommandHandler kReferenceType[] = {
    ReferenceType_signature,
    ReferenceType_getClassLoader,
    ReferenceType_modifiers,
    ReferenceType_fields,
    ReferenceType_methods,
    ReferenceType_getValues,
    ReferenceType_sourceFile,
    ReferenceType_nestedTypes,
    ReferenceType_getClassStatus,
    ReferenceType_interfaces,
    ReferenceType_classObject,
    ReferenceType_sourceDebugExtension,
    ReferenceType_signatureWithGeneric,
    ReferenceType_fieldsWithGeneric,
    ReferenceType_methodsWithGeneric,
    ReferenceType_instances,
    ReferenceType_getClassVersion,
    ReferenceType_getConstantPool,
    ReferenceType_getModule,
};
static_assert(std::size(kReferenceType) == std::size(dremproto::ReferenceType::all));

// The invoke commands share one reader, which tells them apart by number.
constexpr CommandHandler kClassType[] = {
    ClassType_superclass,
    ClassType_setValues,
    sharedInvoke,  // InvokeMethod
    sharedInvoke,  // NewInstance
};
// Four rows on each side: the count includes both sharedInvoke entries, since every command number
// needs its own slot even when the function is the same.
static_assert(std::size(kClassType) == std::size(dremproto::ClassType::all));

constexpr CommandHandler kArrayType[] = {
    ArrayType_newInstance,
};
static_assert(std::size(kArrayType) == std::size(dremproto::ArrayType::all));

constexpr CommandHandler kInterfaceType[] = {
    sharedInvoke,  // InvokeMethod
};
static_assert(std::size(kInterfaceType) == std::size(dremproto::InterfaceType::all));

// Here the length is checked only by noSetHasTooManyHandlers, which accepts a table shorter than
// the protocol's list but not a longer one.
constexpr CommandHandler kMethod[] = {
    Method_lineTable, Method_variableTable, Method_bytecodes, Method_isObsolete, Method_variableTableWithGenerics,
};

// The null in fourth place keeps later handlers at their numbers: ObjectReference_monitorInfo must
// stay at index 4 to answer command 5. Without it every following command would reach its
// neighbour's handler.
constexpr CommandHandler kObjectReference[] = {
    ObjectReference_referenceType,
    ObjectReference_getValues,
    ObjectReference_setValues,
    nullptr,  // <unused>
    ObjectReference_monitorInfo,
    ObjectReference_invokeInstance,
    ObjectReference_disableCollection,
    ObjectReference_enableCollection,
    ObjectReference_isCollected,
    ObjectReference_referringObjects,
};
static_assert(std::size(kObjectReference) == std::size(dremproto::ObjectReference::all));

constexpr CommandHandler kStringReference[] = {
    StringReference_value,
};
static_assert(std::size(kStringReference) == std::size(dremproto::StringReference::all));

constexpr CommandHandler kThreadReference[] = {
    ThreadReference_name,
    ThreadReference_suspend,
    ThreadReference_resume,
    ThreadReference_status,
    ThreadReference_threadGroup,
    ThreadReference_frames,
    ThreadReference_frameCount,
    ThreadReference_ownedMonitors,
    ThreadReference_currentContendedMonitor,
    ThreadReference_stop,
    ThreadReference_interrupt,
    ThreadReference_suspendCount,
    ThreadReference_ownedMonitorsWithStackDepth,
    ThreadReference_forceEarlyReturn,
    ThreadReference_isVirtual,
};
static_assert(std::size(kThreadReference) == std::size(dremproto::ThreadReference::all));

// This set is number 15 although it is defined before set 12; the order of the arrays in the
// source has no effect, only the index used in kHandlers.
constexpr CommandHandler kEventRequest[] = {
    EventRequest_set,
    EventRequest_clear,
    EventRequest_clearAllBreakpoints,
};
constexpr CommandHandler kThreadGroupReference[] = {
    ThreadGroupReference_name,
    ThreadGroupReference_parent,
    ThreadGroupReference_children,
};
static_assert(std::size(kThreadGroupReference) == std::size(dremproto::ThreadGroupReference::all));

constexpr CommandHandler kArrayReference[] = {
    ArrayReference_length,
    ArrayReference_getValues,
    ArrayReference_setValues,
};
static_assert(std::size(kArrayReference) == std::size(dremproto::ArrayReference::all));

constexpr CommandHandler kStackFrame[] = {
    StackFrame_getValues,
    StackFrame_setValues,
    StackFrame_thisObject,
    StackFrame_popFrames,
};
static_assert(std::size(kStackFrame) == std::size(dremproto::StackFrame::all));

constexpr CommandHandler kClassLoaderReference[] = {
    ClassLoaderReference_visibleClasses,
};
static_assert(std::size(kClassLoaderReference) == std::size(dremproto::ClassLoaderReference::all));

constexpr CommandHandler kClassObjectReference[] = {
    ClassObjectReference_reflectedType,
};
static_assert(std::size(kClassObjectReference) == std::size(dremproto::ClassObjectReference::all));

constexpr CommandHandler kModuleReference[] = {
    ModuleReference_getName,
    ModuleReference_getClassLoader,
};
static_assert(std::size(kModuleReference) == std::size(dremproto::ModuleReference::all));

// Indexed by command set number, as the protocol's table is.
constexpr std::array<HandlerSet, dremproto::commandSetCount> kHandlers = [] {
    // Value initialisation gives each row an empty span, so the numbers not assigned below (0, 7
    // and 8) have no handlers but can still be indexed.
    std::array<HandlerSet, dremproto::commandSetCount> sets{};
    sets[1] = {kVirtualMachine};
    sets[2] = {kReferenceType};
    sets[3] = {kClassType};
    sets[4] = {kArrayType};
    sets[5] = {kInterfaceType};
    sets[6] = {kMethod};
    sets[9] = {kObjectReference};
    sets[10] = {kStringReference};
    sets[11] = {kThreadReference};
    sets[12] = {kThreadGroupReference};
    sets[13] = {kArrayReference};
    sets[14] = {kClassLoaderReference};
    sets[15] = {kEventRequest};
    sets[16] = {kStackFrame};
    sets[17] = {kClassObjectReference};
    sets[18] = {kModuleReference};
    return sets;
}();

// Compares each row of kHandlers with the protocol's row of the same number. A handler beyond the
// last named command could not be reached, as the lookup rejects such numbers first. It also
// catches an array assigned to the wrong set number when that set has fewer commands.
constexpr bool noSetHasTooManyHandlers() {
    for (size_t i = 0; i < dremproto::commandSetCount; ++i) {
        // Fewer handlers than commands is allowed; the lookup answers null for the remainder.
        if (kHandlers[i].handlers.size() > dremproto::commandSets[i].commands.size()) return false;
    }
    return true;
}
static_assert(noSetHasTooManyHandlers());

}  // namespace

// The tables are built at compile time, so there is nothing to set up; the function gives the
// start-up table of modules something to call.
void debugDispatch_initialize() {}

// Works inwards from set to command to handler, filling in the names on the way, so a null result
// still tells the caller what was asked for. For set 9, command 4, both names come from the
// protocol's tables and the result is the null stored in kObjectReference. Both name pointers are
// written without a check and must not be null.
CommandHandler debugDispatch_getHandler(int commandSet, int command, const char** setName, const char** commandName) {
    // Keeps the low byte, so a number that was sign-extended from a signed byte becomes its
    // unsigned value: -1 turns into 255 and fails the range check instead of indexing before the
    // table.
    commandSet &= 0xFF;
    command &= 0xFF;
    // The range test has to come first, because the second operand indexes the table. An empty
    // name marks a number within range that is no command set.
    if (static_cast<size_t>(commandSet) >= dremproto::commandSetCount || dremproto::commandSets[commandSet].name.empty()) {
        *setName = "<Invalid CommandSet>";
        *commandName = "<Unknown Command>";
        return nullptr;
    }
    const dremproto::CommandSet& set = dremproto::commandSets[commandSet];
    *setName = set.name.data();
    // Commands count from 1. Zero must be refused here, or command - 1 below would index before
    // the first entry.
    if (command == 0 || static_cast<size_t>(command) > set.commands.size()) {
        *commandName = "<Invalid Command>";
        return nullptr;
    }
    *commandName = set.commands[command - 1].name.data();
    const std::span<const CommandHandler>& handlers = kHandlers[commandSet].handlers;
    // The handler table may be shorter than the list of names, so it needs its own bound: with
    // five names and three handlers, command 4 would have a name and a null handler.
    return static_cast<size_t>(command) <= handlers.size() ? handlers[command - 1] : nullptr;
}
