/*
 * Answers questions about a single method: its line table, its local variables, its bytecodes and
 * whether it is obsolete. Each handler reads the same class and method pair, turns to JVMTI or a
 * helper for the data, and writes it out only after the queries have succeeded, so an error answer
 * is not mixed with part of a table. Native methods have no such tables or code and are dealt with
 * before JVMTI is asked. The two variable table handlers share one writer and differ by a single
 * field.
 */
#include "MethodImpl.h"

#include "util_info.h"

namespace {

// The class argument is read (and checked) but not used.
jmethodID readMethod(PacketInputStream* in) {
    // The class comes first in the packet, so it has to be consumed before the method identifier
    // can be read. A failure of either read stays on the stream, and callers must check it before
    // they use the result.
    inStream_readClassRef(getEnv(), in);
    return inStream_readMethodID(in);
}

bool writeVariableTable(PacketInputStream* in, PacketOutputStream* out, bool withGenerics) {
    jmethodID method = readMethod(in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (isMethodNative(method)) {
        outStream_setError(out, DremError::NATIVE_METHOD);
        return true;
    }
    // The size counts local variable slots, not parameters: long and double take two and an
    // instance method's receiver one. An instance method taking (int, long) gives 1 + 1 + 2 = 4.
    jint argumentsSize = 0;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetArgumentsSize)(jvmti(), method, &argumentsSize);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    jint count = 0;
    jvmtiLocalVariableEntry* table = nullptr;
    error = JVMTI_FUNC_PTR(jvmti(), GetLocalVariableTable)(jvmti(), method, &count, &table);
    JvmtiPtr<jvmtiLocalVariableEntry> owned(table);
    // A class compiled without variable information ends here with an error, unlike the line
    // table, where missing information is answered as an empty table.
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, argumentsSize);
    outStream_writeInt(out, count);
    for (jint i = 0; i < count; ++i) {
        const jvmtiLocalVariableEntry& e = table[i];
        // JVMTI allocates the strings of each entry separately from the table, so freeing the
        // table alone would leak them. These owners release them at the end of each pass.
        JvmtiString name(e.name), signature(e.signature), generic(e.generic_signature);
        if (outStream_error(out) != DremError::NONE) continue;  // the strings are still freed
        outStream_writeLocation(out, e.start_location);
        outStream_writeString(out, e.name);
        outStream_writeString(out, e.signature);
        // The extra string sits between the signature and the length. A variable without a generic
        // signature sends an empty string, because the reader expects the field in every entry of
        // this form.
        if (withGenerics) outStream_writeString(out, e.generic_signature == nullptr ? "" : e.generic_signature);
        outStream_writeInt(out, e.length);
        outStream_writeInt(out, e.slot);
    }
    return true;
}

}  // namespace

bool Method_lineTable(PacketInputStream* in, PacketOutputStream* out) {
    jmethodID method = readMethod(in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (isMethodNative(method)) {
        outStream_setError(out, DremError::NATIVE_METHOD);
        return true;
    }
    // The method's first and last code positions are sent ahead of the table, and their lookup can
    // fail by itself, so it is done before anything is written.
    jlocation start = 0;
    jlocation end = 0;
    ErrorCode error = methodLocation(method, &start, &end);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    jint count = 0;
    jvmtiLineNumberEntry* table = nullptr;
    error = JVMTI_FUNC_PTR(jvmti(), GetLineNumberTable)(jvmti(), method, &count, &table);
    JvmtiPtr<jvmtiLineNumberEntry> owned(table);
    if (error == JVMTI_ERROR_ABSENT_INFORMATION) {
        // The count is set explicitly since a failed call need not have filled it in; the start
        // and end are still sent, followed by a count of 0.
        count = 0;  // no line information is an empty table
    } else if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeLocation(out, start);
    outStream_writeLocation(out, end);
    outStream_writeInt(out, count);
    // Stops at the first write error. Unlike the variable entries, these hold no strings that must
    // be freed, so the rest can simply be skipped.
    for (jint i = 0; i < count && outStream_error(out) == DremError::NONE; ++i) {
        outStream_writeLocation(out, table[i].start_location);
        outStream_writeInt(out, table[i].line_number);
    }
    return true;
}

bool Method_variableTable(PacketInputStream* in, PacketOutputStream* out) {
    return writeVariableTable(in, out, false);
}

bool Method_variableTableWithGenerics(PacketInputStream* in, PacketOutputStream* out) {
    return writeVariableTable(in, out, true);
}

bool Method_bytecodes(PacketInputStream* in, PacketOutputStream* out) {
    jmethodID method = readMethod(in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (isMethodNative(method)) {
        // A native method is answered with a byte array of length 0, where the table handlers
        // answer with an error.
        outStream_writeByteArray(out, 0, nullptr);
        return true;
    }
    jint count = 0;
    unsigned char* bytecodes = nullptr;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetBytecodes)(jvmti(), method, &count, &bytecodes);
    JvmtiPtr<unsigned char> owned(bytecodes);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    // The cast changes only the signedness of the element type; the bytes go out as JVMTI returned
    // them, and the copy it allocated is freed on return.
    outStream_writeByteArray(out, count, reinterpret_cast<const jbyte*>(bytecodes));
    return true;
}

bool Method_isObsolete(PacketInputStream* in, PacketOutputStream* out) {
    jmethodID method = readMethod(in);
    if (inStream_error(in) != DremError::NONE) return true;
    // The helper's result is turned into an explicit JNI boolean, so the byte sent is 1 or 0.
    // Native methods need no special case here.
    outStream_writeBoolean(out, isMethodObsolete(method) ? JNI_TRUE : JNI_FALSE);
    return true;
}
