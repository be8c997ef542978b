#include "ModuleReferenceImpl.h"

#include "util.h"

namespace {

// Looked up on first use, on the command loop's thread only; the class is
// the bootstrap loader's and stays for the life of the process.
struct ModuleMethods {
    jclass moduleClass = nullptr;
    jmethodID getName = nullptr;
    jmethodID getClassLoader = nullptr;
};

const ModuleMethods& moduleMethods(JNIEnv* env) {
    static ModuleMethods methods;
    if (methods.moduleClass == nullptr) {
        LocalFrame frame(env, 1);
        jclass moduleClass = findClass(env, "java/lang/Module");
        methods.getName = getMethod(env, moduleClass, "getName", "()Ljava/lang/String;");
        methods.getClassLoader = getMethod(env, moduleClass, "getClassLoader", "()Ljava/lang/ClassLoader;");
        saveGlobalRef(env, moduleClass, reinterpret_cast<jobject*>(&methods.moduleClass));
    }
    return methods;
}

// The module reader takes any object; the methods are called on modules
// only, so anything else (and none) is an invalid module.
jobject readModule(JNIEnv* env, PacketInputStream* in, PacketOutputStream* out) {
    jobject module = inStream_readModuleRef(env, in);
    if (inStream_error(in) != DremError::NONE) return nullptr;
    if (module == nullptr || !JNI_FUNC_PTR(env, IsInstanceOf)(env, module, moduleMethods(env).moduleClass)) {
        outStream_setError(out, DremError::INVALID_MODULE);
        return nullptr;
    }
    return module;
}

// Module's methods raise nothing a debugger caused: an exception from one
// means the virtual machine is in no state to go on.
jobject callModule(JNIEnv* env, jobject module, jmethodID method, const char* what) {
    jobject result = JNI_FUNC_PTR(env, CallObjectMethod)(env, module, method);
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        LOG_ERROR("JNI Exception occurred calling %s", what);
        ERROR_MESSAGE("JNI Exception occurred calling %s", what);
        EXIT_ERROR(AGENT_ERROR_JNI_EXCEPTION, nullptr);
    }
    return result;
}

}  // namespace

bool ModuleReference_getName(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jobject module = readModule(env, in, out);
    if (module == nullptr) return true;
    LocalFrame frame(env, 1);
    auto name = static_cast<jstring>(callModule(env, module, moduleMethods(env).getName, "Module.getName()"));
    if (name == nullptr) {
        outStream_writeString(out, "");
        return true;
    }
    const char* chars = JNI_FUNC_PTR(env, GetStringUTFChars)(env, name, nullptr);
    if (chars == nullptr) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    outStream_writeString(out, chars);
    JNI_FUNC_PTR(env, ReleaseStringUTFChars)(env, name, chars);
    return true;
}

bool ModuleReference_getClassLoader(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jobject module = readModule(env, in, out);
    if (module == nullptr) return true;
    LocalFrame frame(env, 1);
    jobject loader = callModule(env, module, moduleMethods(env).getClassLoader, "Module.getClassLoader()");
    outStream_writeObjectRef(env, out, loader);
    return true;
}
