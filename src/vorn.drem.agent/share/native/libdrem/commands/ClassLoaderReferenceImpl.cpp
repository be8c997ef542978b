#include "ClassLoaderReferenceImpl.h"

#include "util_info.h"

// The classes the loader is an initiating loader of; no loader is the
// bootstrap loader, as for the virtual machine.
bool ClassLoaderReference_visibleClasses(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jobject loader = inStream_readClassLoaderRef(env, in);
    if (inStream_error(in) != DremError::NONE) return true;
    LocalFrame frame(env, 1);
    jclass* list = nullptr;
    jint count = 0;
    ErrorCode error = allClassLoaderClasses(loader, &list, &count);
    JvmtiPtr<jclass> classes(list);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    for (jint i = 0; i < count && outStream_error(out) == DremError::NONE; ++i) {
        outStream_writeByte(out, referenceTypeTag(list[i]));
        outStream_writeObjectRef(env, out, list[i]);
    }
    return true;
}
