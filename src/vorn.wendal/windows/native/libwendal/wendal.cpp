// The JNI exports: each converts its arguments, calls the library, and turns
// every failure into its logged result value.
#include <jni.h>

#include <sstream>

#include "ErrorHandling.h"
#include "Guid.h"
#include "JniUtils.h"
#include "MsiDb.h"
#include "ResourceEditor.h"
#include "UniqueHandle.h"
#include "VersionInfo.h"
#include "WinFileUtils.h"
#include "WindowsRegistry.h"

namespace {

// Java holds the handle as a 64-bit jlong; going through intptr_t gives it pointer width before
// the cast.
HANDLE updateHandle(jlong lock) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(lock)); }

constexpr unsigned kRcData = 10u;  // RT_RCDATA as a number, which ResourceId takes

} // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_vorn_wendal_internal_ExecutableRebrander_lockResource(JNIEnv* env, jclass,
                                                                                    jstring executable) {
    try {
        ResourceEditor::FileLock lock(jni::toWindowsName(env, executable));
        lock.ownHandle(false);
        return static_cast<jlong>(reinterpret_cast<intptr_t>(lock.get()));
    }
    WD_CATCH_ALL
    return 0;
}

// Takes the update back from Java and ends it, which writes the staged resources. The handle must
// not be used afterwards.
JNIEXPORT jboolean JNICALL Java_vorn_wendal_internal_ExecutableRebrander_unlockResource(JNIEnv*, jclass,
                                                                                         jlong lock) {
    try {
        // Starts as true, so success is reported only once the destructor has stored false.
        bool failed = true;
        {
            // The inner block makes the destructor run before failed is read. In the outer scope
            // the return value would be computed first and would still say failure.
            ResourceEditor::FileLock owner(updateHandle(lock));
            owner.ownHandle(true).setStatusOut(&failed);
        }
        return failed ? JNI_FALSE : JNI_TRUE;
    }
    WD_CATCH_ALL
    return JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_vorn_wendal_internal_ExecutableRebrander_iconSwap(JNIEnv* env, jclass, jlong lock,
                                                                               jstring iconFile) {
    try {
        const ResourceEditor::FileLock borrowed(updateHandle(lock));
        return replaceIcons(borrowed.get(), jni::toWindowsName(env, iconFile)) ? 0 : 1;
    }
    WD_CATCH_ALL
    return 1;
}

JNIEXPORT jint JNICALL Java_vorn_wendal_internal_ExecutableRebrander_versionSwap(JNIEnv* env, jclass, jlong lock,
                                                                                  jobjectArray properties) {
    try {
        const tstring_array items = toWideStringArray(env, properties);
        VersionInfo info;
        // Names and values alternate in the array. Five items give the pairs (0,1) and (2,3); the
        // unpaired fifth is ignored.
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
            info.putProperty(items[i], items[i + 1]);
        }
        const ResourceEditor::FileLock borrowed(updateHandle(lock));
        applyVersionInfo(info, borrowed);
        return 0;
    }
    WD_CATCH_ALL
    return 1;
}

JNIEXPORT jint JNICALL Java_vorn_wendal_internal_WinExeBundler_embedMSI(JNIEnv* env, jclass, jlong lock,
                                                                         jstring msiPath) {
    try {
        const tstring path = jni::toWindowsName(env, msiPath);
        const ResourceEditor::FileLock borrowed(updateHandle(lock));
        ResourceEditor().setName(L"msi").setType(kRcData).apply(borrowed, path);

        const msi::Database db(path);
        const tstring productCode = initGuid(db.getProperty(L"ProductCode")).toString();
        const std::string bytes = tstrings::toUtf8(productCode);
        std::istringstream in(bytes, std::ios::binary);
        ResourceEditor().setName(L"product_code").setType(kRcData).apply(borrowed, in);
        return 0;
    }
    WD_CATCH_ALL
    return 1;
}

JNIEXPORT jlong JNICALL Java_vorn_wendal_internal_WindowsRegistry_openRegistryKey(JNIEnv* env, jclass, jint keyId,
                                                                                   jstring subKey) {
    try {
        const tstring sub = jni::toWindowsName(env, subKey);
        return static_cast<jlong>(reinterpret_cast<intptr_t>(WindowsRegistry::openKey(keyId, sub)));
    }
    WD_CATCH_ALL
    return 0;
}

JNIEXPORT void JNICALL Java_vorn_wendal_internal_WindowsRegistry_closeRegistryKey(JNIEnv*, jclass, jlong key) {
    RegCloseKey(reinterpret_cast<HKEY>(static_cast<intptr_t>(key)));
}

// The caller counts index up from 0 until null comes back. Null also stands for a failed call, so
// the two cannot be told apart here.
JNIEXPORT jstring JNICALL Java_vorn_wendal_internal_WindowsRegistry_enumRegistryValue(JNIEnv* env, jclass,
                                                                                       jlong key, jint index) {
    try {
        const auto name = WindowsRegistry::enumValueName(reinterpret_cast<HKEY>(static_cast<intptr_t>(key)),
                                                         static_cast<DWORD>(index));
        return name ? jni::toJString(env, *name) : nullptr;
    }
    WD_CATCH_ALL
    return nullptr;
}

JNIEXPORT jint JNICALL Java_vorn_wendal_internal_WindowsRegistry_readDwordValue(JNIEnv* env, jclass, jint keyId,
                                                                                 jstring subKey, jstring valueName,
                                                                                 jint defaultValue) {
    try {
        WindowsRegistry::rootKey(keyId);
        const tstring sub = jni::toWindowsName(env, subKey);
        const tstring name = jni::toWindowsName(env, valueName);
        return static_cast<jint>(
            WindowsRegistry::readDword(keyId, sub, name, static_cast<DWORD>(defaultValue)));
    }
    WD_CATCH_ALL
    return defaultValue;
}

JNIEXPORT jboolean JNICALL Java_vorn_wendal_internal_WindowsRegistry_comparePaths(JNIEnv* env, jclass,
                                                                                   jstring path1, jstring path2) {
    try {
        const tstring a = FileUtils::longPathOf(jni::toWindowsName(env, path1));
        const tstring b = FileUtils::longPathOf(jni::toWindowsName(env, path2));
        return !a.empty() && !b.empty() && tstrings::equalsIgnoringCase(a, b) ? JNI_TRUE : JNI_FALSE;
    }
    WD_CATCH_ALL
    return JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_vorn_wendal_internal_ShortPathUtils_getShortPath(JNIEnv* env, jclass, jstring path) {
    try {
        return jni::toJString(env, FileUtils::toShortPath(jni::toWindowsName(env, path)));
    }
    WD_CATCH_ALL
    return nullptr;
}

} // extern "C"
