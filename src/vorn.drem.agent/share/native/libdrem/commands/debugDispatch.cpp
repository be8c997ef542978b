#include "debugDispatch.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <span>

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
#include "VornExtensionImpl.h"
#include "invoker.h"

namespace {

using namespace dremproto;

// One command and its handler; a command without one answers NOT_IMPLEMENTED.
struct Row {
    Command command;
    CommandHandler handler;
};

constexpr Row kVirtualMachine[] = {
    {VirtualMachine::Version, VirtualMachine_version},
    {VirtualMachine::ClassesForSignature, VirtualMachine_classesForSignature},
    {VirtualMachine::AllClasses, VirtualMachine_allClasses},
    {VirtualMachine::GetAllThreads, VirtualMachine_getAllThreads},
    {VirtualMachine::TopLevelThreadGroups, VirtualMachine_topLevelThreadGroups},
    {VirtualMachine::Dispose, VirtualMachine_dispose},
    {VirtualMachine::IDSizes, VirtualMachine_idSizes},
    {VirtualMachine::Suspend, VirtualMachine_suspend},
    {VirtualMachine::Resume, VirtualMachine_resume},
    {VirtualMachine::DoExit, VirtualMachine_exit},
    {VirtualMachine::CreateString, VirtualMachine_createString},
    {VirtualMachine::Capabilities, VirtualMachine_capabilities},
    {VirtualMachine::ClassPaths, VirtualMachine_classPaths},
    {VirtualMachine::DisposeObjects, VirtualMachine_disposeObjects},
    {VirtualMachine::HoldEvents, VirtualMachine_holdEvents},
    {VirtualMachine::ReleaseEvents, VirtualMachine_releaseEvents},
    {VirtualMachine::CapabilitiesNew, VirtualMachine_capabilitiesNew},
    {VirtualMachine::RedefineClasses, VirtualMachine_redefineClasses},
    {VirtualMachine::SetDefaultStratum, VirtualMachine_setDefaultStratum},
    {VirtualMachine::AllClassesWithGeneric, VirtualMachine_allClassesWithGeneric},
    {VirtualMachine::InstanceCounts, VirtualMachine_instanceCounts},
    {VirtualMachine::AllModules, VirtualMachine_allModules},
};

constexpr Row kReferenceType[] = {
    {ReferenceType::Signature, ReferenceType_signature},
    {ReferenceType::GetClassLoader, ReferenceType_getClassLoader},
    {ReferenceType::Modifiers, ReferenceType_modifiers},
    {ReferenceType::Fields, ReferenceType_fields},
    {ReferenceType::Methods, ReferenceType_methods},
    {ReferenceType::GetValues, ReferenceType_getValues},
    {ReferenceType::SourceFile, ReferenceType_sourceFile},
    {ReferenceType::NestedTypes, ReferenceType_nestedTypes},
    {ReferenceType::GetClassStatus, ReferenceType_getClassStatus},
    {ReferenceType::Interfaces, ReferenceType_interfaces},
    {ReferenceType::ClassObject, ReferenceType_classObject},
    {ReferenceType::SourceDebugExtension, ReferenceType_sourceDebugExtension},
    {ReferenceType::SignatureWithGeneric, ReferenceType_signatureWithGeneric},
    {ReferenceType::FieldsWithGeneric, ReferenceType_fieldsWithGeneric},
    {ReferenceType::MethodsWithGeneric, ReferenceType_methodsWithGeneric},
    {ReferenceType::Instances, ReferenceType_instances},
    {ReferenceType::GetClassVersion, ReferenceType_getClassVersion},
    {ReferenceType::GetConstantPool, ReferenceType_getConstantPool},
    {ReferenceType::GetModule, ReferenceType_getModule},
};

// The invoke commands share one reader, which tells them apart by number.
constexpr Row kClassType[] = {
    {ClassType::Superclass, ClassType_superclass},
    {ClassType::SetValues, ClassType_setValues},
    {ClassType::InvokeMethod, sharedInvoke},
    {ClassType::NewInstance, sharedInvoke},
};

constexpr Row kArrayType[] = {
    {ArrayType::NewInstance, ArrayType_newInstance},
};

constexpr Row kInterfaceType[] = {
    {InterfaceType::InvokeMethod, sharedInvoke},
};

constexpr Row kMethod[] = {
    {Method::LineTable, Method_lineTable},
    {Method::VariableTable, Method_variableTable},
    {Method::Bytecodes, Method_bytecodes},
    {Method::IsObsolete, Method_isObsolete},
    {Method::VariableTableWithGenerics, Method_variableTableWithGenerics},
};

constexpr Row kObjectReference[] = {
    {ObjectReference::ReferenceType, ObjectReference_referenceType},
    {ObjectReference::GetValues, ObjectReference_getValues},
    {ObjectReference::SetValues, ObjectReference_setValues},
    {ObjectReference::Unused, nullptr},
    {ObjectReference::MonitorInfo, ObjectReference_monitorInfo},
    {ObjectReference::InvokeInstance, ObjectReference_invokeInstance},
    {ObjectReference::DisableCollection, ObjectReference_disableCollection},
    {ObjectReference::EnableCollection, ObjectReference_enableCollection},
    {ObjectReference::IsCollected, ObjectReference_isCollected},
    {ObjectReference::ReferringObjects, ObjectReference_referringObjects},
};

constexpr Row kStringReference[] = {
    {StringReference::Value, StringReference_value},
};

constexpr Row kThreadReference[] = {
    {ThreadReference::Name, ThreadReference_name},
    {ThreadReference::Suspend, ThreadReference_suspend},
    {ThreadReference::Resume, ThreadReference_resume},
    {ThreadReference::Status, ThreadReference_status},
    {ThreadReference::ThreadGroup, ThreadReference_threadGroup},
    {ThreadReference::Frames, ThreadReference_frames},
    {ThreadReference::FrameCount, ThreadReference_frameCount},
    {ThreadReference::OwnedMonitors, ThreadReference_ownedMonitors},
    {ThreadReference::CurrentContendedMonitor, ThreadReference_currentContendedMonitor},
    {ThreadReference::Stop, ThreadReference_stop},
    {ThreadReference::Interrupt, ThreadReference_interrupt},
    {ThreadReference::SuspendCount, ThreadReference_suspendCount},
    {ThreadReference::OwnedMonitorsWithStackDepth, ThreadReference_ownedMonitorsWithStackDepth},
    {ThreadReference::ForceEarlyReturn, ThreadReference_forceEarlyReturn},
    {ThreadReference::IsVirtual, ThreadReference_isVirtual},
};

constexpr Row kEventRequest[] = {
    {EventRequest::Set, EventRequest_set},
    {EventRequest::Clear, EventRequest_clear},
    {EventRequest::ClearAllBreakpoints, EventRequest_clearAllBreakpoints},
};

constexpr Row kThreadGroupReference[] = {
    {ThreadGroupReference::Name, ThreadGroupReference_name},
    {ThreadGroupReference::Parent, ThreadGroupReference_parent},
    {ThreadGroupReference::Children, ThreadGroupReference_children},
};

constexpr Row kArrayReference[] = {
    {ArrayReference::Length, ArrayReference_length},
    {ArrayReference::GetValues, ArrayReference_getValues},
    {ArrayReference::SetValues, ArrayReference_setValues},
};

constexpr Row kStackFrame[] = {
    {StackFrame::GetValues, StackFrame_getValues},
    {StackFrame::SetValues, StackFrame_setValues},
    {StackFrame::ThisObject, StackFrame_thisObject},
    {StackFrame::PopFrames, StackFrame_popFrames},
};

constexpr Row kClassLoaderReference[] = {
    {ClassLoaderReference::VisibleClasses, ClassLoaderReference_visibleClasses},
};

constexpr Row kClassObjectReference[] = {
    {ClassObjectReference::ReflectedType, ClassObjectReference_reflectedType},
};

constexpr Row kModuleReference[] = {
    {ModuleReference::Name, ModuleReference_getName},
    {ModuleReference::ClassLoader, ModuleReference_getClassLoader},
};

constexpr Row kVornExtension[] = {
    {VornExtension::Version, VornExtension_version},
    {VornExtension::DefineCondition, VornExtension_defineCondition},
    {VornExtension::DisposeCondition, VornExtension_disposeCondition},
    {VornExtension::DefinitionError, VornExtension_definitionError},
};

// The sets of our own, beyond the protocol's numbers, each with a row for
// every one of its commands in order.
constexpr std::span<const Row> kExtensionSets[] = {kVornExtension};

constexpr bool extensionRowsRunInOrder() {
    if (std::size(kExtensionSets) != std::size(extensionSets)) return false;
    for (std::size_t s = 0; s < std::size(kExtensionSets); ++s) {
        std::span<const Row> rows = kExtensionSets[s];
        if (rows.size() != extensionSets[s].commands.size()) return false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].command.set != extensionSets[s].number || rows[i].command.number != i + 1) return false;
        }
    }
    return true;
}
static_assert(extensionRowsRunInOrder(), "each set of our own has its rows, in the order of its commands");

// Every set, each with a row for every one of its commands, in the order of
// their numbers: the handler of command n is the set's row n - 1.
constexpr std::span<const Row> kSets[] = {
    kVirtualMachine,  kReferenceType,        kClassType,       kArrayType,       kInterfaceType,
    kMethod,          kObjectReference,      kStringReference, kThreadReference, kThreadGroupReference,
    kArrayReference,  kClassLoaderReference, kEventRequest,    kStackFrame,      kClassObjectReference,
    kModuleReference,
};

constexpr bool rowsRunInOrder() {
    for (std::span<const Row> rows : kSets) {
        const std::uint8_t set = rows.front().command.set;
        if (set >= commandSetCount || rows.size() != commandSets[set].commands.size()) return false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].command.set != set || rows[i].command.number != i + 1) return false;
        }
    }
    return true;
}
static_assert(rowsRunInOrder(), "a set's rows must name each of its commands once, in the order of their numbers");

// The rows of each set by its number; empty for the numbers of no set.
constexpr std::array<std::span<const Row>, commandSetCount> kBySet = [] {
    std::array<std::span<const Row>, commandSetCount> bySet{};
    for (std::span<const Row> rows : kSets) bySet[rows.front().command.set] = rows;
    return bySet;
}();

constexpr bool everySetOnce() {
    std::size_t sets = 0;
    for (std::size_t i = 0; i < commandSetCount; ++i) sets += !kBySet[i].empty();
    return sets == std::size(kSets);
}
static_assert(everySetOnce(), "a set is listed twice");

}  // namespace

CommandHandler debugDispatch_getHandler(int commandSet, int command, const char** setName, const char** commandName) {
    commandSet &= 0xFF;
    command &= 0xFF;
    for (std::size_t s = 0; s < std::size(dremproto::extensionSets); ++s) {
        const dremproto::CommandSet& set = dremproto::extensionSets[s];
        if (set.number != commandSet) continue;
        *setName = set.name.data();
        if (command == 0 || static_cast<size_t>(command) > set.commands.size()) {
            *commandName = "<Invalid Command>";
            return nullptr;
        }
        *commandName = set.commands[command - 1].name.data();
        return kExtensionSets[s][command - 1].handler;
    }
    if (static_cast<size_t>(commandSet) >= dremproto::commandSetCount || dremproto::commandSets[commandSet].name.empty()) {
        *setName = "<Invalid CommandSet>";
        *commandName = "<Unknown Command>";
        return nullptr;
    }
    const dremproto::CommandSet& set = dremproto::commandSets[commandSet];
    *setName = set.name.data();
    if (command == 0 || static_cast<size_t>(command) > set.commands.size()) {
        *commandName = "<Invalid Command>";
        return nullptr;
    }
    *commandName = set.commands[command - 1].name.data();
    const std::span<const Row> rows = kBySet[commandSet];
    return static_cast<size_t>(command) <= rows.size() ? rows[command - 1].handler : nullptr;
}
