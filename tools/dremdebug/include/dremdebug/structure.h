// Values as a Java developer reads them, which may run a little of the
// debuggee's code on a thread stopped by an event: collections as their
// elements and maps as their entries, a short toString() of an object, and
// a thrown exception with its message, stack and cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dremdebug/inspect.h"
#include "dremdebug/records.h"
#include "dremdebug/target.h"

namespace dremdebug {

// What a class is to the logical view.
enum class Container { none, collection, map };

// A collection's elements, or a map's entries (each a Map.Entry), as an
// array the debugger keeps from the collector until release.
struct Logical {
    Container kind = Container::none;
    Value elements;  // an Object[]; null for none
    std::int32_t size = 0;
};

struct ExceptionView {
    std::string typeName;
    std::string message;  // "" when it has none
    std::uint64_t id = 0;
    // "demo.Shop.main(Shop.java:10)", innermost first; empty when it could not be read.
    std::vector<std::string> stack;
    std::int32_t omitted = 0;  // frames left out of stack
    std::vector<ExceptionView> cause;  // at most one: the exception's cause
};

class Structure {
public:
    Structure(Target& target, Inspector& inspector) : target_(target), inspector_(inspector) {}

    Expected<Container> kindOf(const Value& value);
    // Asked with calls on the thread, which an event must have stopped.
    Expected<Logical> logical(std::uint64_t thread, const Value& value);
    // The key and the value of a Map.Entry: from its fields where it has
    // them, else by its getters.
    Expected<std::pair<Value, Value>> entry(std::uint64_t thread, const Value& entry);
    // A short text of what the object holds: a boxed value or an enum
    // constant read from its fields; "size=3" of a collection or map; the
    // toString() of a class that declares one, cut to limit characters, in quotes.
    // nullopt when there is nothing cheap to show.
    Expected<std::optional<std::string>> preview(std::uint64_t thread, const Value& value, std::size_t limit);
    // The thread must be stopped by an event for the stack, which a call reads.
    Expected<ExceptionView> exception(std::uint64_t thread, const Value& exception);
    // What was kept from the collector is let go: the debuggee runs on.
    void release();

private:
    // The method of that name and signature in the class or its superclasses: class, method.
    Expected<std::pair<std::uint64_t, std::uint64_t>> findMethod(std::uint64_t type, const std::string& name,
                                                                 const std::string& signature);
    Expected<Value> call(std::uint64_t thread, const Value& object, const std::string& name,
                         const std::string& signature);
    Expected<bool> implements(std::uint64_t type, const std::string& interfaceSignature);
    // A field of the object by name; nullopt when it has none.
    Expected<std::optional<Value>> field(const Value& object, const std::string& name);
    Expected<std::string> text(const Value& string);

    Target& target_;
    Inspector& inspector_;
    std::map<std::uint64_t, Container> kinds_;
    std::vector<std::uint64_t> kept_;
    // Calls for a view give up sooner than those the user asked for.
    std::chrono::milliseconds limit_{2000};
};

}  // namespace dremdebug
