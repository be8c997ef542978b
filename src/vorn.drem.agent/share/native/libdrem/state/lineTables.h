// Line tables of methods in the default stratum, kept for the methods that
// steps pass through: a line step asks for the line of its frame at every
// instruction, and steps that go back and forth between methods would read
// and convert the same tables again and again.
#pragma once

#include <jni.h>
#include <jvmti.h>

struct LineEntry {
    jlocation start;
    jint line;
};

struct LineTable;

// The method's table, shared and counted: null for native and obsolete
// methods and those without line information.  Callers hold the event
// handler lock, as the source maps that convert the table want.
const LineTable* lineTables_acquire(jclass clazz, jmethodID method);
void lineTables_release(const LineTable* table);
// The line of a code index: that of the last entry starting at or before
// it; -1 for a location of -1 or an empty table.
jint lineTables_lineAt(const LineTable* table, jlocation location);
// Every table read so far: after a redefinition the identifiers name new
// code, and a new default stratum maps every line anew.
void lineTables_forgetAll();
