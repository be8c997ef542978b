// How the debugger writes what it shows: type names from signatures, values
// in the notation of Java source, and what each error the agent answers
// means for the person at the debugger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dremclient/session.h"
#include "dremwire/codec.h"

namespace dremdebug {

// "I" -> "int", "Ljava/lang/String;" -> "java.lang.String", "[[J" -> "long[][]".
std::string typeName(std::string_view signature);
// "java.lang.String" -> "Ljava/lang/String;"; "int[]" -> "[I".
std::string signatureOf(std::string_view typeName);
// The name of a class without its package: "java.util.List" -> "List".
std::string simpleName(std::string_view typeName);

// A primitive value as Java source writes it: 42, 42L is written 42,
// 'a', 1.5, true.  Object tags are not primitive and give "".
std::string formatPrimitive(const dremwire::Value& value);
// A string's text in double quotes with Java's escapes.
std::string quote(std::string_view text);
// An object value without its contents: "java.util.ArrayList (id=26)".
std::string formatObjectRef(std::string_view typeName, std::uint64_t id);

// Class name patterns of the user: "Foo" exact, "*.Foo" by suffix, "java.*" by prefix.
bool matchesPattern(std::string_view pattern, std::string_view name);

// "the thread is not suspended" for THREAD_NOT_SUSPENDED and so on; a code
// without an entry gets a general sentence.
std::string_view errorMeaning(std::uint16_t code);
// What a failed call means: "ThreadReference.Frames: NOT_IMPLEMENTED (99):
// the agent does not offer this command yet" for an error reply; the
// transport's message otherwise.
std::string describe(const dremclient::Error& error);

}  // namespace dremdebug
