// Java-side marshalling shared by every native: exceptions, native buffers,
// array and string access.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace ostrel {

inline constexpr const char* kKeyStoreException = "java/security/KeyStoreException";
inline constexpr const char* kKeyException = "java/security/KeyException";
inline constexpr const char* kInvalidKeyException = "java/security/InvalidKeyException";
inline constexpr const char* kSignatureException = "java/security/SignatureException";
inline constexpr const char* kProviderException = "java/security/ProviderException";
inline constexpr const char* kCertificateParsingException = "java/security/cert/CertificateParsingException";
inline constexpr const char* kOutOfMemoryError = "java/lang/OutOfMemoryError";
inline constexpr const char* kArrayIndexOutOfBoundsException = "java/lang/ArrayIndexOutOfBoundsException";

// "error <code>, <system text>"
void throwError(JNIEnv* env, const char* className, unsigned long code);
// "<prefix>: error <code>, <system text>"
void throwErrorWithText(JNIEnv* env, const char* className, const char* prefix, unsigned long code);
void throwByName(JNIEnv* env, const char* className, const char* message);

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Zeroes the bytes so that the compiler cannot leave the stores out.
void wipe(void* data, std::size_t size);

// A native buffer from allocNative.  Native buffers carry private keys,
// plaintext, decrypted data and seeds, so every one is wiped before it goes
// back to the heap: one rule for all of them cannot be forgotten on a path.
class NativeBuffer {
public:
    NativeBuffer() = default;
    NativeBuffer(std::nullptr_t) {}
    NativeBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    NativeBuffer(NativeBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    NativeBuffer& operator=(NativeBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    NativeBuffer(const NativeBuffer&) = delete;
    NativeBuffer& operator=(const NativeBuffer&) = delete;
    ~NativeBuffer() { reset(); }

    std::uint8_t* get() const { return data_; }
    std::size_t size() const { return size_; }
    std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
    explicit operator bool() const { return data_ != nullptr; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    // Hands the memory over unwiped, to be freed with std::free.
    std::uint8_t* release() {
        std::uint8_t* data = data_;
        data_ = nullptr;
        size_ = 0;
        return data;
    }

private:
    void reset() {
        if (data_ != nullptr) {
            wipe(data_, size_);
            std::free(data_);
            data_ = nullptr;
            size_ = 0;
        }
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Null, with OutOfMemoryError pending, when the allocation fails.
NativeBuffer allocNative(JNIEnv* env, std::size_t size);

// `count` elements of T, through allocNative, for texts that hold no secret.
template <typename T>
std::unique_ptr<T[], FreeDeleter> allocNativeArray(JNIEnv* env, std::size_t count) {
    return std::unique_ptr<T[], FreeDeleter>(reinterpret_cast<T*>(allocNative(env, count * sizeof(T)).release()));
}

using WideText = std::unique_ptr<wchar_t[], FreeDeleter>;

// A text in the ANSI code page, which CryptoAPI uses for the names it
// gives back, as wide text; null with OutOfMemoryError pending, or with the
// last error set when it does not convert.
WideText ansiToWide(JNIEnv* env, const char* text);

// The first `size` bytes of a Java array in a native buffer of at least
// `capacity` bytes (zero padded).  A size outside the array raises
// ArrayIndexOutOfBoundsException; null means an exception is pending.
NativeBuffer copyFromArray(JNIEnv* env, jbyteArray array, jint size, std::size_t capacity = 0);

// The whole of a Java array in a native buffer; a null array gives an
// empty one.  Inputs that hold key material are read this way rather than
// through their elements, which the VM may copy and free unwiped.  Null
// with an exception pending.
NativeBuffer copyWholeArray(JNIEnv* env, jbyteArray array);

// Null with an exception pending when the array cannot be made.
jbyteArray newByteArray(JNIEnv* env, const void* data, std::size_t size);

// The bytes of a size-then-fill pair of system calls as a Java array:
// `call(nullptr, length)` sets the size, `call(buffer, length)` fills the
// buffer and the length used.  `call` gives 0 or the error code, which is
// thrown as `className`.  Null with an exception pending.
template <typename Call>
jbyteArray queriedBytes(JNIEnv* env, const char* className, Call call) {
    unsigned long length = 0;
    unsigned long error = call(nullptr, length);
    if (error != 0) {
        throwError(env, className, error);
        return nullptr;
    }
    NativeBuffer buffer = allocNative(env, length);
    if (!buffer) {
        return nullptr;
    }
    error = call(buffer.get(), length);
    if (error != 0) {
        throwError(env, className, error);
        return nullptr;
    }
    return newByteArray(env, buffer.get(), length);
}

// Elements of a Java byte array, read only: released without copying back.
class ByteElements {
public:
    ByteElements(JNIEnv* env, jbyteArray array);
    ~ByteElements();
    ByteElements(const ByteElements&) = delete;
    ByteElements& operator=(const ByteElements&) = delete;

    // False when the array is not null and its elements could not be had.
    explicit operator bool() const { return array_ == nullptr || elements_ != nullptr; }
    bool isNull() const { return array_ == nullptr; }
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(elements_), static_cast<std::size_t>(length_)};
    }
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(elements_); }
    std::size_t size() const { return static_cast<std::size_t>(length_); }

private:
    JNIEnv* env_;
    jbyteArray array_;
    jbyte* elements_ = nullptr;
    jsize length_ = 0;
};

// Modified UTF-8 characters of a Java string; a null string stays null.
class UtfChars {
public:
    UtfChars(JNIEnv* env, jstring string);
    ~UtfChars();
    UtfChars(const UtfChars&) = delete;
    UtfChars& operator=(const UtfChars&) = delete;

    // False when the string is not null and its characters could not be had.
    explicit operator bool() const { return string_ == nullptr || chars_ != nullptr; }
    const char* get() const { return chars_; }

private:
    JNIEnv* env_;
    jstring string_;
    const char* chars_ = nullptr;
};

// A Java string as a null-terminated wide text, for the wide-character
// forms of the Windows calls, so that names outside ASCII reach Windows as
// Java holds them; a null string stays null.
class WideChars {
public:
    // With OutOfMemoryError pending when the copy cannot be allocated.
    WideChars(JNIEnv* env, jstring string);

    // False when the string is not null and its characters could not be had.
    explicit operator bool() const { return string_ == nullptr || text_ != nullptr; }
    const wchar_t* get() const { return text_.get(); }
    bool empty() const { return length_ == 0; }
    // U+0000 inside the text: Windows would read only the part before it.
    bool holdsNul() const;

private:
    jstring string_;
    WideText text_;
    std::size_t length_ = 0;
};

// A key container name fit to hand to CryptoAPI, which takes a null or
// empty name for the user's default container and stops reading a name at
// U+0000.  False for such a name, with `className` raised in the error form
// (the prefixed form when a prefix is given), or with an exception pending
// when the characters cannot be had.
bool checkContainerName(JNIEnv* env, const WideChars& name, const char* className, const char* prefix = nullptr);

// A local reference that is deleted at the end of its scope, so that long
// loops do not fill the local reference table.
template <typename T>
class LocalRef {
public:
    LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ~LocalRef() {
        if (ref_) {
            env_->DeleteLocalRef(ref_);
        }
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;

    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    JNIEnv* env_;
    T ref_;
};

// `<className>.of(algorithm, first, second, keySize)`, the factory of the
// Java key objects; `ofSignature` is its JNI signature.  Null with an
// exception pending (if any).
jobject newKeyObject(JNIEnv* env, const char* className, const char* ofSignature, jstring algorithm, jlong first,
                     jlong second, jint keySize);

// A CryptoAPI RSA key blob from Java's big-endian numbers: the private layout
// when all six private components are given, else the public one.  Null when
// a number does not fit (no exception) or with an exception pending.
jbyteArray buildRsaKeyBlob(JNIEnv* env, jint bits, jbyteArray modulus, jbyteArray publicExponent,
                           jbyteArray privateExponent, jbyteArray primeP, jbyteArray primeQ,
                           jbyteArray exponentP, jbyteArray exponentQ, jbyteArray coefficient);

}  // namespace ostrel
