// Source maps (the SMAP text of a class's source debug extension): line
// tables converted to the chosen stratum, and source names of all strata.
// The map of one class is kept at a time.  The state has no lock of its
// own: its users hold the event handler lock, which no suspended thread
// ever holds.
#pragma once

#include <jni.h>
#include <jvmti.h>

struct SdeLineEntry {
    jlocation start;
    jint line;
};

// Converts a table of the class's base stratum to the global stratum (or
// the map's default) in place: entries without mapping are dropped, and an
// entry whose new line equals the previous one's is dropped too.
void SDE_convertLineTable(jclass clazz, jint* count, SdeLineEntry* table);
bool SDE_searchSourceNames(jclass clazz, const char* pattern);
// The stratum chosen by the debugger; null or "" for none.  Taken over.
void SDE_setGlobalStratum(char* stratum);
// Drops the cached map (the reference to its class too).
void SDE_reset();

// The parse of a text, for tests: whether it is a valid map, and the
// conversion of one line of the base stratum (-1 when it has no mapping or
// the stratum is the base one) to the named stratum.
bool SDE_parsesAsMap(const char* text);
jint SDE_mapLine(const char* text, const char* stratum, jint line);
