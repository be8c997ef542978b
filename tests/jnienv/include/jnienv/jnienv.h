// A JNI environment over a small in-process object model, so that JNI
// libraries can be tested without a JVM (the Windows DLLs under Wine, their
// portable parts on Linux).
//
// One Vm is one JVM with one thread; it is not thread-safe.  Objects live as
// long as their Vm (nothing is collected), so weak global references never
// clear.  Misuse that a checking JVM (-Xcheck:jni) would catch is reported
// through the failure handler (by default: print and abort; jnienv/gtest.h
// turns reports into test failures), and the call goes on with a neutral
// result (null, 0).
//
//   jnienv::Vm vm;
//   vm.declareClass("java/net/InetAddress")
//       .field("holder", "Ljava/net/InetAddress$InetAddressHolder;")
//       .method("getHostName", "()Ljava/lang/String;",
//               [](JNIEnv* env, jobject self, const jvalue*) {
//                 return jnienv::L(env->NewStringUTF("localhost"));
//               });
//   JNIEnv* env = vm.env();
//   jobject addr = vm.newObject("java/net/InetAddress");
//   jstring name = Java_java_net_Foo_bar(env, addr);   // the native under test
//   EXPECT_EQ(vm.utf8(name), "localhost");
//
// Handles (references, field and method IDs) are unique across all Vm
// objects of the process, so a handle cached by a library from an earlier Vm
// is reported as foreign instead of silently naming another object.
// Libraries that cache IDs for the life of the process (JNI_OnLoad) are best
// tested with one Vm per test suite.
#pragma once

#include <jni.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace jnienv {

// A method body.  `self` is the receiver, or the class for a static method;
// `args` holds the arguments in signature order (objects as local
// references).  The result is ignored for void methods and constructors.
// Local references the body makes are freed when it returns, except the
// returned object, which becomes a local reference of the caller.  A body
// leaves a Java exception pending with env->ThrowNew; it must not throw C++
// exceptions (they are caught and reported).
using Body = std::function<jvalue(JNIEnv* env, jobject self, const jvalue* args)>;

using FailureHandler = std::function<void(const std::string& message)>;

// jvalue builders named after signature letters.
inline jvalue Z(bool v) { jvalue r{}; r.z = v ? JNI_TRUE : JNI_FALSE; return r; }
inline jvalue B(jbyte v) { jvalue r{}; r.b = v; return r; }
inline jvalue C(jchar v) { jvalue r{}; r.c = v; return r; }
inline jvalue S(jshort v) { jvalue r{}; r.s = v; return r; }
inline jvalue I(jint v) { jvalue r{}; r.i = v; return r; }
inline jvalue J(jlong v) { jvalue r{}; r.j = v; return r; }
inline jvalue F(jfloat v) { jvalue r{}; r.f = v; return r; }
inline jvalue D(jdouble v) { jvalue r{}; r.d = v; return r; }
inline jvalue L(jobject v) { jvalue r{}; r.l = v; return r; }
inline jvalue V() { return jvalue{}; }

// Text conversions.  Invalid input becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);
// Modified UTF-8 as JNI speaks it: NUL as C0 80, supplementary characters
// as two 3-byte surrogates.
std::string toModifiedUtf8(std::u16string_view utf16);
std::u16string fromModifiedUtf8(std::string_view mutf8);

namespace detail {
struct Impl;
struct ClassData;

template <class T> struct Prim;
#define JNIENV_PRIM(T, Array, letter, member)                     \
  template <> struct Prim<T> {                                    \
    using array = Array;                                          \
    static constexpr char type = letter;                          \
    static T from(jvalue v) { return v.member; }                  \
    static jvalue to(T x) { jvalue r{}; r.member = x; return r; } \
  };
JNIENV_PRIM(jboolean, jbooleanArray, 'Z', z)
JNIENV_PRIM(jbyte, jbyteArray, 'B', b)
JNIENV_PRIM(jchar, jcharArray, 'C', c)
JNIENV_PRIM(jshort, jshortArray, 'S', s)
JNIENV_PRIM(jint, jintArray, 'I', i)
JNIENV_PRIM(jlong, jlongArray, 'J', j)
JNIENV_PRIM(jfloat, jfloatArray, 'F', f)
JNIENV_PRIM(jdouble, jdoubleArray, 'D', d)
#undef JNIENV_PRIM
}  // namespace detail

// A declared Java class; the builder calls chain.
class Class {
 public:
  Class& field(std::string name, std::string signature);
  Class& staticField(std::string name, std::string signature, jvalue initial = {});
  // An empty body declares the method for lookups; calling it is a failure.
  Class& method(std::string name, std::string signature, Body body = {});
  Class& staticMethod(std::string name, std::string signature, Body body = {});
  // `self` is the new object.
  Class& constructor(std::string signature, Body body = {});
  Class& implements(std::string interfaceName);
  // ()V and (Ljava/lang/String;)V constructors that set the message, as
  // ThrowNew needs.
  Class& exceptionConstructors();
  const std::string& name() const;

 private:
  friend struct detail::Impl;
  Class(detail::Impl& impl, detail::ClassData& data) : impl_(impl), data_(data) {}
  detail::Impl& impl_;
  detail::ClassData& data_;
};

class Vm {
 public:
  Vm();
  ~Vm();  // reports array elements and string chars never released
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  JNIEnv* env();
  JavaVM* javaVm();
  static Vm& of(JNIEnv* env);  // the Vm behind an env, e.g. inside a body

  // Classes are named in slashed form ("java/net/Inet4Address").  Declaring
  // a declared class again (a predeclared one too) returns it for more
  // members.  The superclass (java/lang/Object when not given) may be
  // declared later, but before it is needed.  Predeclared: java/lang/Object
  // (toString, getClass, equals), Class (getName), String, Throwable
  // (getMessage, field detailMessage) and the common exceptions and errors
  // of java/lang plus java/io/IOException.
  Class& declareClass(std::string name, std::string superclass = "");
  Class& declareInterface(std::string name);
  // A Throwable subclass (of java/lang/Exception when not given) with
  // exceptionConstructors().
  Class& declareException(std::string name, std::string superclass = "");
  bool isDeclared(std::string_view name) const;

  // Failures.  The handler may return; the failing JNI call then returns
  // a neutral value.
  void setFailureHandler(FailureHandler handler);
  FailureHandler failureHandler() const;
  void fail(const std::string& message);
  std::size_t failureCount() const;

  // Objects for tests; references come back as local references of the
  // current frame.
  jclass findClass(std::string_view name);  // a failure when undeclared
  jobject newObject(std::string_view className);  // no constructor runs
  jobject newObject(std::string_view className, std::string_view constructorSignature,
                    std::initializer_list<jvalue> args);
  std::string className(jobject obj);  // slashed; "" for null
  bool isInstanceOf(jobject obj, std::string_view className);

  // Fields by name (searched up the class chain), typed by their declared
  // signature; object values are references.
  jvalue field(jobject obj, std::string_view name);
  void setField(jobject obj, std::string_view name, jvalue value);
  jvalue staticField(std::string_view className, std::string_view name);
  void setStaticField(std::string_view className, std::string_view name, jvalue value);
  // T: jboolean, jbyte, jchar, jshort, jint, jlong, jfloat, jdouble, jobject
  // (or jstring, jobjectArray...) or std::string (a String field read or
  // written as UTF-8, null reads ""; no local reference is left behind).
  template <class T> T get(jobject obj, std::string_view name);
  template <class T> void set(jobject obj, std::string_view name, T value);
  void set(jobject obj, std::string_view name, const char* utf8) {
    set<std::string>(obj, name, std::string(utf8));
  }

  // Calls a declared method (virtual dispatch), as the JVM would.
  jvalue call(jobject obj, std::string_view name, std::string_view signature,
              std::initializer_list<jvalue> args = {});
  jvalue callStatic(std::string_view className, std::string_view name,
                    std::string_view signature, std::initializer_list<jvalue> args = {});

  // Strings.
  jstring newString(std::string_view utf8);
  jstring newString(std::u16string_view utf16);
  std::string utf8(jstring str);  // "" for null
  std::u16string utf16(jstring str);

  // Arrays.  T is a primitive type: jboolean ... jdouble.
  template <class T> typename detail::Prim<T>::array newArray(const std::vector<T>& values);
  template <class T> std::vector<T> elements(jarray array);
  jobjectArray newObjectArray(std::string_view elementClass, const std::vector<jobject>& values);
  std::vector<jobject> elements(jobjectArray array);
  jsize arrayLength(jarray array);

  // Exceptions.
  bool exceptionPending() const;
  std::string pendingExceptionClass() const;    // slashed; "" when none
  std::string pendingExceptionMessage() const;  // "" when none or null
  void clearException();
  void throwNew(std::string_view className, std::string_view message);

  // Bookkeeping.
  std::size_t localRefCount() const;  // in all frames
  std::size_t globalRefCount() const;
  std::size_t weakGlobalRefCount() const;
  std::size_t outstandingArrayElements() const;  // Get<T>ArrayElements, critical
  std::size_t outstandingStringChars() const;    // GetString(UTF)Chars, critical
  // Reports every unreleased array elements or string chars and forgets
  // them; true when there were none.
  bool checkReleased();

  // The function RegisterNatives bound, or null.
  void* registeredNative(std::string_view className, std::string_view name,
                         std::string_view signature) const;

  // A local frame for a stretch of a test: at its end the local references
  // made inside are freed and any array elements or string chars taken
  // inside and not released are reported.
  class Scope {
   public:
    explicit Scope(Vm& vm);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Vm& vm_;
    std::size_t depth_;
    std::size_t pinMark_;
  };

 private:
  // type: the signature letter the caller expects ('L' for any reference), 0 for any.
  jvalue typedField(jobject obj, std::string_view name, char type);
  void setTypedField(jobject obj, std::string_view name, char type, jvalue value);
  jarray newArrayOf(char type, const void* data, jsize length);
  void readArray(jarray array, char type, void* out, jsize length);

  std::unique_ptr<detail::Impl> impl_;
};


template <class T> T Vm::get(jobject obj, std::string_view name) {
  if constexpr (std::is_same_v<T, std::string>) {
    jstring s = static_cast<jstring>(typedField(obj, name, 'L').l);
    std::string text = utf8(s);
    env()->DeleteLocalRef(s);
    return text;
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, jobject>) {
    return static_cast<T>(typedField(obj, name, 'L').l);
  } else {
    return detail::Prim<T>::from(typedField(obj, name, detail::Prim<T>::type));
  }
}

template <class T> void Vm::set(jobject obj, std::string_view name, T value) {
  if constexpr (std::is_same_v<T, std::string>) {
    jstring s = newString(std::string_view(value));
    setTypedField(obj, name, 'L', L(s));
    env()->DeleteLocalRef(s);
  } else if constexpr (std::is_same_v<T, bool>) {
    setTypedField(obj, name, 'Z', Z(value));
  } else if constexpr (std::is_convertible_v<T, jobject>) {
    setTypedField(obj, name, 'L', L(value));
  } else {
    setTypedField(obj, name, detail::Prim<T>::type, detail::Prim<T>::to(value));
  }
}

template <class T> typename detail::Prim<T>::array Vm::newArray(const std::vector<T>& values) {
  return static_cast<typename detail::Prim<T>::array>(newArrayOf(detail::Prim<T>::type, values.data(), static_cast<jsize>(values.size())));
}

template <class T> std::vector<T> Vm::elements(jarray array) {
  std::vector<T> out(static_cast<std::size_t>(arrayLength(array)));
  readArray(array, detail::Prim<T>::type, out.data(), static_cast<jsize>(out.size()));
  return out;
}

}  // namespace jnienv
