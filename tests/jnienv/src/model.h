// The object model behind the function table.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jnienv/jnienv.h"

namespace jnienv::detail {

struct Obj;
struct ClassData;

// A field's or array element's storage: primitives in `prim`, objects in `ref`.
struct Cell {
  jvalue prim{};
  Obj* ref = nullptr;
};

struct FieldData {
  ClassData* owner = nullptr;
  std::string name;
  std::string signature;
  bool isStatic = false;
  Cell value;  // static fields only
  std::uintptr_t id = 0;
};

struct MethodData {
  ClassData* owner = nullptr;
  std::string name;
  std::string signature;
  bool isStatic = false;
  bool isConstructor = false;
  Body body;
  std::vector<std::string> params;  // descriptors
  std::string result;               // descriptor
  void* native = nullptr;           // bound by RegisterNatives
  std::uintptr_t id = 0;
};

struct ClassData {
  std::string name;        // slashed; arrays by descriptor ("[I")
  std::string superclass;  // "" for java/lang/Object and interfaces
  bool isInterface = false;
  std::vector<std::string> interfaces;
  std::deque<FieldData> fields;
  std::deque<MethodData> methods;
  std::string component;  // arrays: the component descriptor
  Obj* mirror = nullptr;  // its java/lang/Class object, made on first use
  std::unique_ptr<Class> builder;
  bool isArray() const { return !component.empty(); }
};

enum class ObjKind { Plain, String, PrimitiveArray, ObjectArray, Class };

struct Obj {
  ClassData* cls = nullptr;
  ObjKind kind = ObjKind::Plain;
  std::map<const FieldData*, Cell> fields;
  std::u16string chars;              // String
  std::vector<unsigned char> prims;  // primitive array bytes
  std::vector<Obj*> elements;        // object array
  ClassData* represents = nullptr;   // Class
  int monitorCount = 0;
};

enum class RefKind { Local, Global, Weak };

struct Ref {
  Obj* obj = nullptr;
  RefKind kind = RefKind::Local;
  bool live = true;
};

enum class PinKind { ArrayElements, ArrayCritical, StringChars, StringUtfChars, StringCritical };

// Array elements or string chars handed out and not yet released.
struct Pin {
  Obj* obj = nullptr;
  PinKind kind = PinKind::ArrayElements;
  std::string takenBy;
  std::size_t seq = 0;
  std::vector<unsigned char> buffer;
};

struct EnvBlock {
  JNIEnv env;
  Impl* impl;
};

struct VmBlock {
  JavaVM vm;
  Impl* impl;
};

const JNINativeInterface_* functionTable();
const JNIInvokeInterface_* invokeTable();

std::size_t primitiveSize(char type);

struct Impl {
  explicit Impl(Vm& owner);

  Vm& owner;
  EnvBlock envBlock{};
  VmBlock vmBlock{};
  FailureHandler handler;
  std::size_t failures = 0;

  std::map<std::string, std::unique_ptr<ClassData>, std::less<>> classes;
  std::deque<std::unique_ptr<Obj>> heap;
  std::unordered_map<std::uintptr_t, Ref> refs;
  std::vector<std::vector<std::uintptr_t>> frames{1};
  std::size_t liveLocals = 0, liveGlobals = 0, liveWeaks = 0;
  std::unordered_map<std::uintptr_t, FieldData*> fieldIds;
  std::unordered_map<std::uintptr_t, MethodData*> methodIds;
  std::map<const void*, Pin> pins;
  std::size_t nextPinSeq = 0;
  Obj* pending = nullptr;

  static Impl& of(JNIEnv* env) { return *reinterpret_cast<EnvBlock*>(env)->impl; }
  static std::uintptr_t newHandle();

  void fail(const std::string& message);
  // Called first by every JNI function: the check for a pending exception.
  void enter(const char* fn, bool allowedWithPending = false);
  void enter(const std::string& fn, bool allowedWithPending = false) {
    enter(fn.c_str(), allowedWithPending);
  }

  // Classes.
  ClassData& declare(std::string name, std::string superclass, bool isInterface);
  ClassData* lookup(std::string_view name);  // declared classes and array classes
  ClassData* superOf(ClassData* cls, const std::string& fn);
  ClassData* classOfDescriptor(std::string_view descriptor);
  Obj* mirror(ClassData* cls);
  bool assignable(ClassData* sub, ClassData* sup);
  bool instanceOf(Obj* obj, ClassData* cls) { return !obj || assignable(obj->cls, cls); }
  FieldData* findField(ClassData* cls, std::string_view name, std::string_view sig, bool isStatic);
  FieldData* findFieldByName(ClassData* cls, std::string_view name);
  MethodData* findMethod(ClassData* cls, std::string_view name, std::string_view sig, bool isStatic);
  MethodData* override(ClassData* cls, const MethodData* m);
  FieldData& addField(ClassData& cls, std::string name, std::string sig, bool isStatic);
  MethodData& addMethod(ClassData& cls, std::string name, std::string sig, bool isStatic,
                        bool isConstructor, Body body);

  // Objects.
  Obj* allocate(ClassData* cls, ObjKind kind = ObjKind::Plain);
  Obj* newString(std::u16string chars);
  Obj* newPrimitiveArray(char type, jsize length);
  Obj* newObjectArray(ClassData* component, jsize length, Obj* init);

  // References.
  jobject newRef(Obj* obj, RefKind kind);
  jobject local(Obj* obj) { return newRef(obj, RefKind::Local); }
  Ref* findRef(jobject handle);
  // The object behind a reference; null for null.  A deleted or unknown
  // reference is a failure and reads as null.
  Obj* deref(jobject handle, const std::string& fn);
  // As deref, and null is a failure too.
  Obj* need(jobject handle, const std::string& fn, const char* what);
  Obj* needKind(jobject handle, const std::string& fn, ObjKind kind, const char* what);
  ClassData* needClass(jclass handle, const std::string& fn);
  void deleteRef(jobject handle, RefKind kind, const std::string& fn);
  void pushFrame();
  // Frees the top frame's locals; `keep` survives as a local of the frame below.
  Obj* popFrame(Obj* keep);

  // IDs.
  FieldData* field(jfieldID id, const std::string& fn);
  MethodData* method(jmethodID id, const std::string& fn);

  // Calls: kind of dispatch.
  enum class Dispatch { Virtual, Nonvirtual, Static };
  std::vector<jvalue> readArgs(const MethodData& m, va_list args);
  jvalue invoke(const std::string& fn, char want, Dispatch how, jobject target, jclass cls,
                MethodData* m, const jvalue* args);
  jvalue runBody(const std::string& fn, MethodData& m, jobject self, const jvalue* args);
  jobject construct(const std::string& fn, ClassData* cls, MethodData* ctor, const jvalue* args);

  // Exceptions.
  void throwNew(ClassData* cls, const std::string& message, bool nullMessage = false);
  void throwNew(std::string_view className, const std::string& message);
  std::string messageOf(Obj* throwable);

  // Values crossing between cells and jvalues.
  jvalue toJvalue(const Cell& cell, char type);
  Cell toCell(jvalue value, char type, const std::string& fn);
  bool storable(jvalue value, const std::string& sig, const std::string& fn);

  void* pin(Obj* obj, PinKind kind, const std::string& fn, const void* data, std::size_t size);
  Pin* findPin(const void* buffer, Obj* obj, PinKind kind, const std::string& fn);
  void reportPin(const Pin& pin, const char* when);
};

// Display names for messages.
std::string dotted(std::string_view slashed);

}  // namespace jnienv::detail
