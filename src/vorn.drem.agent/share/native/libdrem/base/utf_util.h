// Conversions between the JVM's modified UTF-8 and standard UTF-8.
// A malformed input has its own length as new length, so callers use it
// unchanged.
#pragma once

#include <jni.h>

int utf8sToUtf8mLength(const jbyte* string, int length);
void utf8sToUtf8m(const jbyte* string, int length, jbyte* newString, int newLength);
int utf8mToUtf8sLength(const jbyte* string, int length);
void utf8mToUtf8s(const jbyte* string, int length, jbyte* newString, int newLength);
