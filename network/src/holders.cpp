// Accessors of the InetAddress and Inet6Address holder objects.
#include "net_util.h"

#include <atomic>
#include <cstring>

#include "handles.h"
#include "zephrt.h"

namespace {

constexpr const char* kNullHolder = "InetAddress holder is null";

// The holder of an InetAddress, or null with NullPointerException pending.
jobject holderOf(JNIEnv* env, jobject iaObj) {
    jobject holder = env->GetObjectField(iaObj, inetCache.ia_holderID);
    // An exception that is already pending is kept instead of being replaced by the
    // NullPointerException.
    if (holder == nullptr && !env->ExceptionCheck()) {
        RtThrowNullPointer(env, kNullHolder);
    }
    return holder;
}

// Unlike holderOf, raises nothing for a null holder; the callers turn it into false or 0.
jobject holder6Of(JNIEnv* env, jobject ia6Obj) {
    return env->GetObjectField(ia6Obj, inetCache.ia6_holder6ID);
}

jbyteArray ipaddressOf(JNIEnv* env, jobject holder6) {
    return static_cast<jbyteArray>(env->GetObjectField(holder6, inetCache.ia6_ipaddressID));
}

}  // namespace

int getHolderAddress(JNIEnv* env, jobject iaObj) {
    LocalRef<jobject> holder(env, holderOf(env, iaObj));
    return holder ? env->GetIntField(holder.get(), inetCache.iac_addressID) : -1;
}

int getHolderFamily(JNIEnv* env, jobject iaObj) {
    LocalRef<jobject> holder(env, holderOf(env, iaObj));
    return holder ? env->GetIntField(holder.get(), inetCache.iac_familyID) : -1;
}

// Has no result to test: after a null holder the address is unchanged and the NullPointerException
// is pending, so the caller has to check for it.
void setHolderAddress(JNIEnv* env, jobject iaObj, int address) {
    LocalRef<jobject> holder(env, holderOf(env, iaObj));
    if (holder) {
        env->SetIntField(holder.get(), inetCache.iac_addressID, address);
    }
}

void setHolderFamily(JNIEnv* env, jobject iaObj, int family) {
    LocalRef<jobject> holder(env, holderOf(env, iaObj));
    if (holder) {
        env->SetIntField(holder.get(), inetCache.iac_familyID, family);
    }
}

void setHolderHostNames(JNIEnv* env, jobject iaObj, jstring host) {
    LocalRef<jobject> holder(env, holderOf(env, iaObj));
    if (holder) {
        env->SetObjectField(holder.get(), inetCache.iac_hostNameID, host);
        env->SetObjectField(holder.get(), inetCache.iac_origHostNameID, host);
    }
}

// Copies the address into dest, which must have room for 16 bytes. False can come without a
// pending exception, as for a null holder or a missing array.
bool getInet6Bytes(JNIEnv* env, jobject ia6Obj, jbyte* dest) {
    LocalRef<jobject> holder(env, holder6Of(env, ia6Obj));
    if (!holder) {
        return false;
    }
    LocalRef<jbyteArray> bytes(env, ipaddressOf(env, holder.get()));
    if (!bytes) {
        return false;
    }
    // A short array leaves the destination as it was rather than reading past it.
    if (env->GetArrayLength(bytes.get()) < 16) {
        return false;
    }
    env->GetByteArrayRegion(bytes.get(), 0, 16, dest);
    return !env->ExceptionCheck();
}

// Reads 16 bytes from src. An array the holder already has is overwritten in place, so other
// references to that array see the new address; a new one is made only when there is none.
bool setInet6Bytes(JNIEnv* env, jobject ia6Obj, const jbyte* src) {
    LocalRef<jobject> holder(env, holder6Of(env, ia6Obj));
    if (!holder) {
        return false;
    }
    LocalRef<jbyteArray> bytes(env, ipaddressOf(env, holder.get()));
    if (!bytes) {
        LocalRef<jbyteArray> created(env, env->NewByteArray(16));
        // Here false comes with the OutOfMemoryError of NewByteArray pending, while a null holder
        // above gives a plain false.
        if (!created) {
            return false;
        }
        env->SetObjectField(holder.get(), inetCache.ia6_ipaddressID, created.get());
        env->SetByteArrayRegion(created.get(), 0, 16, src);
    } else {
        env->SetByteArrayRegion(bytes.get(), 0, 16, src);
    }
    // SetByteArrayRegion throws ArrayIndexOutOfBoundsException if the existing array is shorter
    // than 16 bytes, which is reported as false.
    return !env->ExceptionCheck();
}

// Returns 0 both for a stored scope of 0 and for a null holder.
int getInet6ScopeId(JNIEnv* env, jobject ia6Obj) {
    LocalRef<jobject> holder(env, holder6Of(env, ia6Obj));
    return holder ? env->GetIntField(holder.get(), inetCache.ia6_scopeidID) : 0;
}

bool setInet6ScopeId(JNIEnv* env, jobject ia6Obj, int scopeId) {
    LocalRef<jobject> holder(env, holder6Of(env, ia6Obj));
    if (!holder) {
        return false;
    }
    env->SetIntField(holder.get(), inetCache.ia6_scopeidID, scopeId);
    // Only a positive id raises the flag. An id of 0 is stored as well but leaves the flag as it
    // was.
    if (scopeId > 0) {
        env->SetBooleanField(holder.get(), inetCache.ia6_scopeidsetID, JNI_TRUE);
    }
    return true;
}

bool setInet6ScopeInterface(JNIEnv* env, jobject ia6Obj, jobject scopeIfname) {
    LocalRef<jobject> holder(env, holder6Of(env, ia6Obj));
    if (!holder) {
        return false;
    }
    env->SetObjectField(holder.get(), inetCache.ia6_scopeifnameID, scopeIfname);
    return true;
}

bool isIPv4Mapped(const void* bytes16) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes16, prefix, sizeof prefix) == 0;
}

// Returns 1 or 0 from a static Java flag, or -1 with an exception pending when the class or field
// is not found. A failure is not cached, so the next call looks again.
int enhancedExceptionText(JNIEnv* env) {
    std::atomic<int>& cached = inetCache.enhancedText;
    // Relaxed order is enough, since the integer is the whole result and no other data is
    // published through it.
    int value = cached.load(std::memory_order_relaxed);
    if (value != -1) {
        return value;
    }
    LocalRef<jclass> cls(env, env->FindClass("vorn/internal/util/Exceptions"));
    if (!cls) {
        return -1;
    }
    jfieldID fid = env->GetStaticFieldID(cls.get(), "enhancedNonSocketExceptionText", "Z");
    if (fid == nullptr) {
        return -1;
    }
    value = env->GetStaticBooleanField(cls.get(), fid) ? 1 : 0;
    cached.store(value, std::memory_order_relaxed);
    return value;
}
