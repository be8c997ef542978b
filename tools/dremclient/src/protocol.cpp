#include "dremclient/protocol.h"

namespace dremclient {
namespace {

using dremproto::Error;

struct ErrorMeaning {
    Error code;
    std::string_view meaning;
};

// What the user can make of each answer; the protocol's name stays beside it.
constexpr ErrorMeaning kMeanings[] = {
    {Error::INVALID_THREAD, "the thread has ended or cannot be used for this"},
    {Error::INVALID_THREAD_GROUP, "the thread group no longer exists"},
    {Error::THREAD_NOT_SUSPENDED, "the thread is running; suspend it or stop it at a breakpoint first"},
    {Error::THREAD_SUSPENDED, "the thread is already suspended"},
    {Error::INVALID_OBJECT, "the object has been garbage collected or never existed"},
    {Error::INVALID_CLASS, "the class is unknown to the debuggee or has been unloaded"},
    {Error::CLASS_NOT_PREPARED, "the class is loaded but not yet prepared; try again once it has run"},
    {Error::INVALID_METHODID, "the method does not belong to that class"},
    {Error::INVALID_LOCATION, "there is no code at that location"},
    {Error::INVALID_FIELDID, "the field does not belong to that object's class"},
    {Error::INVALID_FRAMEID, "the frame is gone: the thread has run since the stack was read"},
    {Error::NO_MORE_FRAMES, "there is no frame beyond the bottom of the stack"},
    {Error::OPAQUE_FRAME, "the frame belongs to native code and cannot be inspected or changed"},
    {Error::NOT_CURRENT_FRAME, "the operation works only on the thread's current frame"},
    {Error::TYPE_MISMATCH, "the value does not fit the variable's type"},
    {Error::INVALID_SLOT, "the variable is not live at this point of the method"},
    {Error::DUPLICATE, "that request is already set"},
    {Error::NOT_FOUND, "the debuggee has no such item"},
    {Error::INVALID_MONITOR, "the object's monitor cannot be used"},
    {Error::NOT_MONITOR_OWNER, "the thread does not own the monitor"},
    {Error::INTERRUPT, "the call was interrupted"},
    {Error::NOT_IMPLEMENTED, "the agent does not offer this command yet"},
    {Error::NULL_POINTER, "a null value was used where an object is needed"},
    {Error::ABSENT_INFORMATION, "the class was compiled without this debug information (compile with -g)"},
    {Error::INVALID_EVENT_TYPE, "the agent cannot report this kind of event"},
    {Error::ILLEGAL_ARGUMENT, "the agent refused an argument of the request"},
    {Error::OUT_OF_MEMORY, "the debuggee ran out of memory"},
    {Error::ACCESS_DENIED, "the debuggee does not allow this"},
    {Error::VM_DEAD, "the debuggee's virtual machine has ended"},
    {Error::INTERNAL, "the agent failed internally (a Java exception may have been thrown)"},
    {Error::UNATTACHED_THREAD, "the thread is not attached to the virtual machine"},
    {Error::INVALID_TAG, "the value's type tag is not a Java type"},
    {Error::ALREADY_INVOKING, "the thread is already running a method for the debugger"},
    {Error::INVALID_INDEX, "the index is outside the array or the stack"},
    {Error::INVALID_LENGTH, "the range reaches past the end of the array or the stack"},
    {Error::INVALID_STRING, "the object is not a string"},
    {Error::INVALID_CLASS_LOADER, "the object is not a class loader"},
    {Error::INVALID_ARRAY, "the object is not an array"},
    {Error::NATIVE_METHOD, "the method is native and has no line or variable information"},
    {Error::INVALID_COUNT, "the count must be positive"},
};

}  // namespace

std::string qualifiedName(const CommandId& id) {
    std::string s(id.setName);
    s += '.';
    s += id.name;
    return s;
}

std::string_view errorName(std::uint16_t code) { return dremproto::errorName(static_cast<dremproto::Error>(code)); }

std::string describeError(std::uint16_t code) {
    return std::string(errorName(code)) + " (" + std::to_string(code) + ")";
}

std::string_view errorMeaning(std::uint16_t code) {
    for (const ErrorMeaning& m : kMeanings) {
        if (dremproto::errorValue(m.code) == code) return m.meaning;
    }
    return "the agent refused the command";
}

std::string explainError(std::uint16_t code) { return describeError(code) + ": " + std::string(errorMeaning(code)); }

}  // namespace dremclient
