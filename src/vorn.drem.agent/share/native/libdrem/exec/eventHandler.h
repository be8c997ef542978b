// Event handler registry and callbacks.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "util_info.h"

// What a callback knows about its event, built on the callback's stack.
struct EventContext {
    EventIndex ei;
    jthread thread;
    bool isVThread;
    jclass clazz;
    jmethodID method;
    jlocation location;
    jobject object;
    union {
        struct {
            jclass catchClazz;
            jmethodID catchMethod;
            jlocation catchLocation;
        } exception;
        struct {
            jclass fieldClazz;
            jfieldID field;
        } fieldAccess;
        struct {
            jclass fieldClazz;
            jfieldID field;
            char signatureType;
            jvalue newValue;
        } fieldModification;
        struct {
            jvalue returnValue;
        } methodExit;
        struct {
            jlong timeout;
        } monitor;
        struct {
            jboolean timedOut;
        } monitorWaited;
    } u;
};

void eventHandler_initialize(jbyte sessionId);
void eventHandler_reset(jbyte sessionId);
void eventHandler_connect();
void eventHandler_lock();
void eventHandler_unlock();
