// Where a method's instructions start.  A breakpoint is an opcode that the
// virtual machine writes over the byte at its code index, taking the index
// on trust: at an index inside an instruction it would overwrite an operand
// and the next execution would read garbage.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "util.h"

// JVMTI_ERROR_NONE when an instruction of the method starts at location,
// JVMTI_ERROR_INVALID_LOCATION when none does (also past the end); any
// other error is the virtual machine's, for a method it has no code of.
[[nodiscard]] ErrorCode codeIndex_checkInstructionStart(jmethodID method, jlocation location);
// The code of redefined methods changes under the same identifiers.
void codeIndex_forgetAll();
