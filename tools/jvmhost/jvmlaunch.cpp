/*
 * Loads a JVM library at run time and uses JNI to run a main class or the Java compiler inside
 * this process. runMain and compile pass their work to onThread, which waits for it and returns
 * its status. On that thread createVm fills a Vm, the work goes through its env, and finish
 * reports what was thrown and shuts the VM down. A JNIEnv is valid only on its own thread, so all
 * JNI calls of a run have to stay within that one piece of work. parseCommandLine needs no VM and
 * prepares the settings for runMain.
 */
#include "jvmlaunch.h"

#include <jni.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace jvmlaunch {
namespace {

using CreateJavaVM = jint(JNICALL*)(JavaVM**, void**, void*);

// The launcher runs the JVM on a new thread rather than the primordial one,
// whose stack the VM cannot size or guard well.
constexpr size_t kStackSize = 8u * 1024 * 1024;

int onThread(std::function<int()> work) {
    // The job can live on this stack because pthread_join below returns only after the thread is
    // done with it. The join also makes the status written there visible here.
    struct Job {
        std::function<int()> work;
        int status = 1;
    } job{std::move(work)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            j->status = j->work();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns the error number and does not set errno, hence strerror(rc).
        std::fprintf(stderr, "jvmhost: cannot start the main thread: %s\n", std::strerror(rc));
        return 1;
    }
    pthread_join(thread, nullptr);
    return job.status;
}

struct Vm {
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
};

bool createVm(const std::string& libjvm, const std::vector<std::string>& options, Vm& out) {
    // RTLD_GLOBAL lets libraries loaded later resolve symbols against the VM. The handle is not
    // closed, so the library stays loaded.
    void* lib = dlopen(libjvm.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "jvmhost: cannot load %s: %s\n", libjvm.c_str(), dlerror());
        return false;
    }
    auto create = reinterpret_cast<CreateJavaVM>(dlsym(lib, "JNI_CreateJavaVM"));
    if (create == nullptr) {
        std::fprintf(stderr, "jvmhost: %s has no JNI_CreateJavaVM\n", libjvm.c_str());
        return false;
    }
    std::vector<JavaVMOption> vmOptions;
    vmOptions.reserve(options.size());
    for (const std::string& o : options) {
        // The option holds a pointer into the caller's string and no copy, so options must stay
        // unchanged until the VM is created. The cast is there because the JNI struct wants a
        // plain char*.
        vmOptions.push_back(JavaVMOption{const_cast<char*>(o.c_str()), nullptr});
    }
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_21;
    args.nOptions = static_cast<jint>(vmOptions.size());
    args.options = vmOptions.data();
    // A misspelt VM option makes the creation fail instead of being passed over.
    args.ignoreUnrecognized = JNI_FALSE;
    jint rc = create(&out.vm, reinterpret_cast<void**>(&out.env), &args);
    if (rc != JNI_OK) {
        std::fprintf(stderr, "jvmhost: JNI_CreateJavaVM failed with %d\n", static_cast<int>(rc));
        return false;
    }
    return true;
}

// Returns null when a JNI call fails, leaving the Java exception pending for finish to print. An
// empty list gives an array of length zero, not null.
jobjectArray stringArray(JNIEnv* env, const std::vector<std::string>& items) {
    jclass stringClass = env->FindClass("java/lang/String");
    if (stringClass == nullptr) return nullptr;
    // Arguments are UTF-8; NewStringUTF expects modified UTF-8 and would
    // garble supplementary characters, so decode through String(byte[], String).
    jmethodID fromBytes = env->GetMethodID(stringClass, "<init>", "([BLjava/lang/String;)V");
    jstring charset = env->NewStringUTF("UTF-8");
    jobjectArray array = nullptr;
    if (fromBytes != nullptr && charset != nullptr) {
        array = env->NewObjectArray(static_cast<jsize>(items.size()), stringClass, nullptr);
    }
    for (size_t i = 0; array != nullptr && i < items.size(); ++i) {
        const std::string& item = items[i];
        jsize n = static_cast<jsize>(item.size());
        jbyteArray bytes = env->NewByteArray(n);
        if (bytes == nullptr) return nullptr;
        env->SetByteArrayRegion(bytes, 0, n, reinterpret_cast<const jbyte*>(item.data()));
        jobject s = env->NewObject(stringClass, fromBytes, bytes, charset);
        // Local references would otherwise pile up with the number of arguments until the native
        // method returns, and JNI promises room for only 16 without asking for more.
        env->DeleteLocalRef(bytes);
        if (s == nullptr) return nullptr;
        env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
        env->DeleteLocalRef(s);
    }
    env->DeleteLocalRef(stringClass);
    return array;
}

// Reports an uncaught exception the way the java launcher does and ends the
// VM; the status is 1 when anything was thrown.
int finish(Vm& vm, bool failed) {
    // This has to come before the thread is detached, as the exception belongs to the thread and
    // env is no longer valid after that.
    if (vm.env->ExceptionCheck()) {
        vm.env->ExceptionDescribe();
        vm.env->ExceptionClear();
        failed = true;
    }
    vm.vm->DetachCurrentThread();
    // DestroyJavaVM attaches the thread again and waits for the remaining non-daemon threads, so
    // work that main left running can still finish.
    vm.vm->DestroyJavaVM();
    return failed ? 1 : 0;
}

int runMainOnThread(const std::string& libjvm, const LaunchSettings& settings) {
    Vm vm;
    if (!createVm(libjvm, settings.jvmOptions, vm)) return 1;
    JNIEnv* env = vm.env;
    std::string name = settings.mainClass;
    // FindClass wants slashes: a.b.Main is looked up as a/b/Main.
    for (char& c : name) {
        if (c == '.') c = '/';
    }
    jclass mainClass = env->FindClass(name.c_str());
    if (mainClass == nullptr) {
        // The failed lookup has left an exception pending, so finish prints the cause and no
        // message is needed here.
        return finish(vm, true);
    }
    jmethodID main = env->GetStaticMethodID(mainClass, "main", "([Ljava/lang/String;)V");
    if (main == nullptr) {
        return finish(vm, true);
    }
    jobjectArray args = stringArray(env, settings.args);
    if (args == nullptr) {
        return finish(vm, true);
    }
    env->CallStaticVoidMethod(mainClass, main, args);
    // False is no promise of success: finish still returns 1 if main threw something.
    return finish(vm, false);
}

int compileOnThread(const std::string& libjvm, const std::vector<std::string>& javacArgs) {
    Vm vm;
    if (!createVm(libjvm, {"-Xshare:auto"}, vm)) return 1;
    JNIEnv* env = vm.env;
    jclass provider = env->FindClass("javax/tools/ToolProvider");
    if (provider == nullptr) return finish(vm, true);
    jmethodID get = env->GetStaticMethodID(provider, "getSystemJavaCompiler", "()Ljavax/tools/JavaCompiler;");
    if (get == nullptr) return finish(vm, true);
    jobject compiler = env->CallStaticObjectMethod(provider, get);
    if (compiler == nullptr) {
        // A null compiler without an exception means that there is none to be had, and only then
        // is a message needed; otherwise finish prints the exception.
        if (!env->ExceptionCheck()) std::fprintf(stderr, "jvmhost: the class library offers no Java compiler\n");
        return finish(vm, true);
    }
    // The method is looked up on Tool, the interface that declares run and that JavaCompiler
    // extends.
    jclass tool = env->FindClass("javax/tools/Tool");
    if (tool == nullptr) return finish(vm, true);
    jmethodID run = env->GetMethodID(tool, "run",
        "(Ljava/io/InputStream;Ljava/io/OutputStream;Ljava/io/OutputStream;[Ljava/lang/String;)I");
    if (run == nullptr) return finish(vm, true);
    jobjectArray args = stringArray(env, javacArgs);
    if (args == nullptr) return finish(vm, true);
    // The three nulls stand for the standard input, output and error streams.
    jint status = env->CallIntMethod(compiler, run, nullptr, nullptr, nullptr, args);
    // After an exception the returned int means nothing, so this test comes before status is used.
    if (env->ExceptionCheck()) return finish(vm, true);
    // The result is dropped on purpose: the compiler's own status, zero for success, is what the
    // caller gets.
    finish(vm, false);
    return static_cast<int>(status);
}

}  // namespace

int runMain(const std::string& libjvm, const LaunchSettings& settings) {
    // Capturing by reference is fine because onThread does not return before the work has ended.
    return onThread([&] { return runMainOnThread(libjvm, settings); });
}

int compile(const std::string& libjvm, const std::vector<std::string>& javacArgs) {
    return onThread([&] { return compileOnThread(libjvm, javacArgs); });
}

// Expects the arguments without the program name. For -Xmx64m -cp a.jar Main -x the options become
// -Xmx64m and -Djava.class.path=a.jar, the main class is Main and -x is its argument. On failure
// settings may already hold some options.
bool parseCommandLine(const std::vector<std::string>& argv, LaunchSettings& settings, std::string& error) {
    size_t i = 0;
    // Stops at the first argument that is empty or lacks a leading dash; everything behind the
    // main class is left to the program.
    for (; i < argv.size() && !argv[i].empty() && argv[i][0] == '-'; ++i) {
        const std::string& a = argv[i];
        if (a == "-cp" || a == "-classpath" || a == "--class-path") {
            if (i + 1 == argv.size()) {
                error = a + " needs a path";
                return false;
            }
            // The VM itself does not know -cp, which is a launcher option, so it is passed as the
            // property. The ++i uses up the path, so even one that starts with a dash is not taken
            // for an option.
            settings.jvmOptions.push_back("-Djava.class.path=" + argv[++i]);
        } else {
            settings.jvmOptions.push_back(a);
        }
    }
    if (i == argv.size()) {
        error = "no main class given";
        return false;
    }
    settings.mainClass = argv[i++];
    settings.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
    return true;
}

}  // namespace jvmlaunch
