// The wire writers of util: field values and code locations, as replies
// and event packets carry them.
#pragma once

#include <jni.h>

#include "util.h"

struct PacketInputStream;
struct PacketOutputStream;

void writeFieldValue(JNIEnv* env, PacketOutputStream* out, jobject object, jfieldID field);
void writeStaticFieldValue(JNIEnv* env, PacketOutputStream* out, jclass clazz, jfieldID field);
// ObjectReference and ReferenceType GetValues: identifier, count, fields.
bool sharedGetFieldValues(PacketInputStream* in, PacketOutputStream* out, bool isStatic);
void writeCodeLocation(PacketOutputStream* out, jclass clazz, jmethodID method, jlocation location);
