// How the debugger writes what it shows: type names from signatures and
// values in the notation of Java source, from what it has or from what the
// debuggee tells of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dremdebug/records.h"
#include "dremdebug/target.h"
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
// A byte, short, int or long in hexadecimal, in the width of its type as
// Java's toHexString writes it (-1 of an int is 0xffffffff); other
// primitives as formatPrimitive writes them.
std::string formatHex(const dremwire::Value& value);
// A string's text in double quotes with Java's escapes.
std::string quote(std::string_view text);
// An object value without its contents: "java.util.ArrayList (id=26)".
std::string formatObjectRef(std::string_view typeName, std::uint64_t id);

// Class name patterns of the user: "Foo" exact, "*.Foo" by suffix, "java.*" by prefix.
bool matchesPattern(std::string_view pattern, std::string_view name);

// A value of the debuggee written in one line: 42, "text",
// java.util.ArrayList (id=26), int[3] (id=27), null.
Expected<std::string> format(Target& target, const Evaluated& value);
inline Expected<std::string> format(Target& target, const Value& value) { return format(target, Evaluated{value, {}}); }
// "int", "java.lang.String", "int[]"; "null" for a null reference.
std::string typeOf(Target& target, const Value& value);
// "java.lang.IllegalStateException (id=7): amount too high", read without
// running any of the debuggee's code.
std::string thrownText(Target& target, const Value& exception);
// An object (not a string) or an array: something with fields or elements.
bool isStructured(const Value& value);
// A class that boxes a primitive: "java.lang.Integer", "java.lang.Boolean".
bool isBoxName(std::string_view typeName);

}  // namespace dremdebug
