// The method and field identifiers the agent has handed out.  They are the
// virtual machine's own handles, which JVM TI takes on trust: an identifier
// that a debugger made up could crash the debuggee.  Every identifier
// written to the wire is noted here, and the stream readers accept only
// noted ones.  Method identifiers stay valid handles for the life of the
// process (the virtual machine answers INVALID_METHODID for those of
// unloaded classes), so none is ever forgotten; a static field's identifier
// is a block that the virtual machine frees with its class, so it counts as
// known only while the class that declares it is there.
#pragma once

#include <jni.h>

void memberIds_noteMethod(jmethodID method);
bool memberIds_isKnownMethod(jmethodID method);
// declaring: the class that declares the field.
void memberIds_noteField(jfieldID field, jclass declaring);
bool memberIds_isKnownField(jfieldID field);
