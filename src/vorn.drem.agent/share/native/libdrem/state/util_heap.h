// The heap walks of util, each in a JVM TI environment of its own that is
// disposed of at the end, so the walks never disturb the agent's own tags.
#pragma once

#include <jni.h>

#include "util.h"

[[nodiscard]] ErrorCode classInstanceCounts(jint classCount, jclass* classes, jlong* counts);
[[nodiscard]] ErrorCode classInstances(jclass klass, jint maxInstances, jint* pcount, jobject** pinstances);
[[nodiscard]] ErrorCode objectReferrers(jobject obj, jint maxObjects, jint* pcount, jobject** preferrers);
