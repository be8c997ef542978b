#include "ClassObjectReferenceImpl.h"

#include "util_info.h"
#include "util_java.h"

// The class object is its own reference type.  The identifier is read as a
// plain object, so one that is no class object (or none) is refused here:
// the virtual machine would take it for a class.
bool ClassObjectReference_reflectedType(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jobject object = inStream_readObjectRef(env, in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (object == nullptr || !JNI_FUNC_PTR(env, IsInstanceOf)(env, object, javaRuntime().classClassRef)) {
        outStream_setError(out, DremError::INVALID_OBJECT);
        return true;
    }
    auto clazz = static_cast<jclass>(object);
    outStream_writeByte(out, referenceTypeTag(clazz));
    outStream_writeObjectRef(env, out, clazz);
    return true;
}
