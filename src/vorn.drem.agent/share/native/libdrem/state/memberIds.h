// The method and field identifiers the agent has handed out.  They are the
// virtual machine's own handles, which JVM TI takes on trust: an identifier
// that a debugger made up could crash the debuggee.  Every identifier
// written to the wire is noted here, and the stream readers accept only
// noted ones.  Identifiers stay valid handles for the life of the process
// (the virtual machine answers INVALID_METHODID for those of unloaded
// classes), so nothing is ever forgotten.
#pragma once

#include <jni.h>

void memberIds_noteMethod(jmethodID method);
bool memberIds_isKnownMethod(jmethodID method);
void memberIds_noteField(jfieldID field);
bool memberIds_isKnownField(jfieldID field);
