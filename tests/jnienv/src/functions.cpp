// The JNI function table.  Every slot is filled: what the environment does
// not offer reports a failure naming the function.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "model.h"

namespace jnienv::detail {
namespace {

using Dispatch = Impl::Dispatch;

// Type families of the table, one tag per Java type.
#define JNIENV_TAG(Tag, T, Array, letter, text, member)            \
  struct Tag {                                                     \
    using type = T;                                                \
    using array = Array;                                           \
    static constexpr char code = letter;                           \
    static constexpr const char* name = text;                      \
    static type from(jvalue v) { return v.member; }                \
    static jvalue to(type x) { jvalue r{}; r.member = x; return r; } \
  };
// Each tag carries what the templates below need for one Java type: the descriptor letter, the
// word that goes into JNI function names, and the jvalue member that holds it. The member has to
// match the type, since from and to are the sole conversions the templates use.
JNIENV_TAG(TBoolean, jboolean, jbooleanArray, 'Z', "Boolean", z)
JNIENV_TAG(TByte, jbyte, jbyteArray, 'B', "Byte", b)
JNIENV_TAG(TChar, jchar, jcharArray, 'C', "Char", c)
JNIENV_TAG(TShort, jshort, jshortArray, 'S', "Short", s)
JNIENV_TAG(TInt, jint, jintArray, 'I', "Int", i)
JNIENV_TAG(TLong, jlong, jlongArray, 'J', "Long", j)
JNIENV_TAG(TFloat, jfloat, jfloatArray, 'F', "Float", f)
JNIENV_TAG(TDouble, jdouble, jdoubleArray, 'D', "Double", d)
JNIENV_TAG(TObject, jobject, jobjectArray, 'L', "Object", l)
#undef JNIENV_TAG
struct TVoid {
  using type = void;
  // TVoid has no array type and no from or to, so it can be used with the call templates but not
  // with the field or array ones.
  static constexpr char code = 'V';
  static constexpr const char* name = "Void";
};

// Turns the jvalue of a finished call into the C return type. The test is a constexpr if, so for
// TVoid the return and its T::from are never instantiated; an ordinary if would not compile there.
template <class T> typename T::type result(jvalue v) {
  if constexpr (!std::is_void_v<typename T::type>) return T::from(v);
}

// Gives the word for a descriptor letter in failure messages, so 'J' reads as "long" and '[' as
// "array".
std::string typeName(char code) {
  static constexpr struct {
    char code;
    const char* name;
  } kNames[] = {{'Z', "boolean"}, {'B', "byte"}, {'C', "char"}, {'S', "short"}, {'I', "int"},
                {'J', "long"},    {'F', "float"}, {'D', "double"}, {'L', "object"}, {'[', "array"}};
  for (const auto& n : kNames) {
    if (n.code == code) return n.name;
  }
  // A letter outside the table is shown as it stands, so a message can be built for a malformed
  // signature too.
  return std::string(1, code);
}

// Known versions, for GetEnv.
constexpr jint kVersions[] = {JNI_VERSION_1_1, JNI_VERSION_1_2, JNI_VERSION_1_4, JNI_VERSION_1_6,
                              JNI_VERSION_1_8, JNI_VERSION_9,   JNI_VERSION_10,  JNI_VERSION_19,
                              JNI_VERSION_20,  JNI_VERSION_21,  JNI_VERSION_24};

// ---- version, classes

jint JNICALL getVersion(JNIEnv* env) {
  // Entry functions call enter with their JNI name before doing other work. Those that JNI allows
  // while an exception is pending, such as the Delete, Release and Exception functions, pass true
  // as a second argument; this one does not.
  Impl::of(env).enter("GetVersion");
  return JNI_VERSION_24;
}

jclass JNICALL findClass(JNIEnv* env, const char* name) {
  Impl& vm = Impl::of(env);
  vm.enter("FindClass");
  // Two kinds of error are kept apart from here on. Misuse of JNI itself, such as a null name,
  // goes to vm.fail with the function's name; a condition that Java code could meet, such as a
  // missing class, becomes a Java exception through throwNew.
  if (!name) {
    vm.fail("FindClass: name is null");
    return nullptr;
  }
  ClassData* cls = vm.lookup(name);
  if (!cls) {
    vm.throwNew("java/lang/NoClassDefFoundError", name);
    return nullptr;
  }
  // A ClassData is not an object, so its mirror object is fetched first and that is what the local
  // reference stands for.
  return static_cast<jclass>(vm.local(vm.mirror(cls)));
}

jclass JNICALL getSuperclass(JNIEnv* env, jclass sub) {
  Impl& vm = Impl::of(env);
  vm.enter("GetSuperclass");
  ClassData* cls = vm.needClass(sub, "GetSuperclass");
  // An interface yields null here without superOf being asked. A class for which superOf finds
  // nothing ends in the same null.
  if (!cls || cls->isInterface) return nullptr;
  ClassData* s = vm.superOf(cls, "GetSuperclass");
  return s ? static_cast<jclass>(vm.local(vm.mirror(s))) : nullptr;
}

// The order of the arguments matters: the question is whether sub can be assigned to sup. Both
// handles are resolved before either is tested, so two bad arguments are both looked at in one
// call.
jboolean JNICALL isAssignableFrom(JNIEnv* env, jclass sub, jclass sup) {
  Impl& vm = Impl::of(env);
  vm.enter("IsAssignableFrom");
  ClassData* a = vm.needClass(sub, "IsAssignableFrom");
  ClassData* b = vm.needClass(sup, "IsAssignableFrom");
  return a && b && vm.assignable(a, b) ? JNI_TRUE : JNI_FALSE;
}

// Creates the object without running a constructor, unlike the NewObject family, which goes
// through vm.construct.
jobject JNICALL allocObject(JNIEnv* env, jclass clazz) {
  Impl& vm = Impl::of(env);
  vm.enter("AllocObject");
  ClassData* cls = vm.needClass(clazz, "AllocObject");
  if (!cls) return nullptr;
  // Interfaces and arrays have no instances that could be made this way, so they raise
  // InstantiationException instead of reaching allocate.
  if (cls->isInterface || cls->isArray()) {
    vm.throwNew("java/lang/InstantiationException", cls->name);
    return nullptr;
  }
  return vm.local(vm.allocate(cls));
}

jclass JNICALL getObjectClass(JNIEnv* env, jobject obj) {
  Impl& vm = Impl::of(env);
  vm.enter("GetObjectClass");
  Obj* o = vm.need(obj, "GetObjectClass", "object");
  return o ? static_cast<jclass>(vm.local(vm.mirror(o->cls))) : nullptr;
}

jboolean JNICALL isInstanceOf(JNIEnv* env, jobject obj, jclass clazz) {
  Impl& vm = Impl::of(env);
  vm.enter("IsInstanceOf");
  ClassData* cls = vm.needClass(clazz, "IsInstanceOf");
  // deref is used where a null reference is a legal argument, need where an object is required.
  // The outcome for a null object is therefore left to instanceOf.
  Obj* o = vm.deref(obj, "IsInstanceOf");
  return cls && vm.instanceOf(o, cls) ? JNI_TRUE : JNI_FALSE;
}

// ---- IDs

template <bool isStatic> jfieldID JNICALL getFieldID(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
  Impl& vm = Impl::of(env);
  const char* fn = isStatic ? "GetStaticFieldID" : "GetFieldID";
  vm.enter(fn);
  ClassData* cls = vm.needClass(clazz, fn);
  if (!cls) return nullptr;
  if (!name || !sig) {
    vm.fail(std::string(fn) + ": name or signature is null");
    return nullptr;
  }
  FieldData* f = vm.findField(cls, name, sig, isStatic);
  if (!f) {
    vm.throwNew("java/lang/NoSuchFieldError", name);
    return nullptr;
  }
  // The handle is made from the id member rather than from the address of the FieldData. Later
  // accesses give it to vm.field, whose result they check for null before using it.
  return reinterpret_cast<jfieldID>(f->id);
}

// Works like getFieldID, with constructors looked up by the same route as other methods, since JNI
// names them <init>.
template <bool isStatic>
jmethodID JNICALL getMethodID(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
  Impl& vm = Impl::of(env);
  const char* fn = isStatic ? "GetStaticMethodID" : "GetMethodID";
  vm.enter(fn);
  ClassData* cls = vm.needClass(clazz, fn);
  if (!cls) return nullptr;
  if (!name || !sig) {
    vm.fail(std::string(fn) + ": name or signature is null");
    return nullptr;
  }
  MethodData* m = vm.findMethod(cls, name, sig, isStatic);
  if (!m) {
    // The message joins class, name and signature without further separators: class a/B, name run
    // and signature ()V give "a/B.run()V".
    vm.throwNew("java/lang/NoSuchMethodError", cls->name + "." + name + sig);
    return nullptr;
  }
  return reinterpret_cast<jmethodID>(m->id);
}

// ---- calls

template <class T> std::string callName(const char* kind, const char* form) {
  // Builds the name of the table slot for messages. Kind "Static", type TInt and form "A" give
  // "CallStaticIntMethodA"; two empty strings give "CallIntMethod".
  return std::string("Call") + kind + T::name + "Method" + form;
}

// Common path of the variadic and va_list forms. The method has to be resolved before the
// arguments are read, because a va_list carries no types and readArgs needs the method to know
// what to take from it.
jvalue callV(Impl& vm, const std::string& fn, char code, Dispatch how, jobject obj, jclass cls, jmethodID id,
             va_list va) {
  vm.enter(fn);
  MethodData* m = vm.method(id, fn);
  if (!m) return V();
  std::vector<jvalue> args = vm.readArgs(*m, va);
  // For a method without parameters the vector would be empty and data() could be null. The extra
  // element keeps the pointer valid; it must be added before data() is taken, since growing the
  // vector can move its storage.
  args.emplace_back();
  return vm.invoke(fn, code, how, obj, cls, m, args.data());
}

// Counterpart of callV for arguments that already are a jvalue array. That array is passed on as
// it is, with no copy made here.
jvalue callA(Impl& vm, const std::string& fn, char code, Dispatch how, jobject obj, jclass cls, jmethodID id,
             const jvalue* args) {
  vm.enter(fn);
  MethodData* m = vm.method(id, fn);
  if (!m) return V();
  // A null array is accepted when the method takes no parameters, because there is then nothing to
  // read from it.
  if (!args && !m->params.empty()) {
    vm.fail(fn + ": argument array is null");
    return V();
  }
  return vm.invoke(fn, code, how, obj, cls, m, args);
}

// The three Method forms differ in how the arguments arrive and then meet in vm.invoke. Virtual
// dispatch needs no class from the caller, so the class argument is null.
template <class T> typename T::type JNICALL callMethod(JNIEnv* env, jobject obj, jmethodID id, ...) {
  va_list va;
  va_start(va, id);
  // The result is kept in a local so that va_end runs before the function returns.
  jvalue r = callV(Impl::of(env), callName<T>("", ""), T::code, Dispatch::Virtual, obj, nullptr, id, va);
  va_end(va);
  return result<T>(r);
}
// The list belongs to the caller, so there is no va_end here, unlike in the variadic form.
template <class T> typename T::type JNICALL callMethodV(JNIEnv* env, jobject obj, jmethodID id, va_list va) {
  return result<T>(callV(Impl::of(env), callName<T>("", "V"), T::code, Dispatch::Virtual, obj, nullptr, id, va));
}
template <class T> typename T::type JNICALL callMethodA(JNIEnv* env, jobject obj, jmethodID id, const jvalue* a) {
  return result<T>(callA(Impl::of(env), callName<T>("", "A"), T::code, Dispatch::Virtual, obj, nullptr, id, a));
}

// Nonvirtual calls pass both an object and a class: the receiver alone does not say which class's
// implementation the caller wants.
template <class T>
typename T::type JNICALL callNonvirtualMethod(JNIEnv* env, jobject obj, jclass cls, jmethodID id, ...) {
  va_list va;
  va_start(va, id);
  jvalue r = callV(Impl::of(env), callName<T>("Nonvirtual", ""), T::code, Dispatch::Nonvirtual, obj, cls, id, va);
  va_end(va);
  return result<T>(r);
}
template <class T>
typename T::type JNICALL callNonvirtualMethodV(JNIEnv* env, jobject obj, jclass cls, jmethodID id, va_list va) {
  return result<T>(
      callV(Impl::of(env), callName<T>("Nonvirtual", "V"), T::code, Dispatch::Nonvirtual, obj, cls, id, va));
}
template <class T>
typename T::type JNICALL callNonvirtualMethodA(JNIEnv* env, jobject obj, jclass cls, jmethodID id, const jvalue* a) {
  return result<T>(
      callA(Impl::of(env), callName<T>("Nonvirtual", "A"), T::code, Dispatch::Nonvirtual, obj, cls, id, a));
}

// Static calls have no receiver, so the object is null and the class is passed instead. The rest
// follows callMethod.
template <class T> typename T::type JNICALL callStaticMethod(JNIEnv* env, jclass cls, jmethodID id, ...) {
  va_list va;
  va_start(va, id);
  jvalue r = callV(Impl::of(env), callName<T>("Static", ""), T::code, Dispatch::Static, nullptr, cls, id, va);
  va_end(va);
  return result<T>(r);
}
template <class T> typename T::type JNICALL callStaticMethodV(JNIEnv* env, jclass cls, jmethodID id, va_list va) {
  return result<T>(callV(Impl::of(env), callName<T>("Static", "V"), T::code, Dispatch::Static, nullptr, cls, id, va));
}
template <class T>
typename T::type JNICALL callStaticMethodA(JNIEnv* env, jclass cls, jmethodID id, const jvalue* a) {
  return result<T>(callA(Impl::of(env), callName<T>("Static", "A"), T::code, Dispatch::Static, nullptr, cls, id, a));
}

// Shared by the three NewObject forms. A non-null va means the arguments still have to be read
// from the list and args is ignored; with a null va the caller's args array is used directly.
jobject newObjectWith(Impl& vm, const char* fn, jclass clazz, jmethodID id, const jvalue* args, va_list* va) {
  vm.enter(fn);
  ClassData* cls = vm.needClass(clazz, fn);
  MethodData* m = vm.method(id, fn);
  // Tested after both lookups, so a bad class does not keep a bad method ID from being looked at.
  if (!cls || !m) return nullptr;
  // Declared outside the branch because args points into this vector until construct has returned.
  // Moving it inside the if would leave args dangling.
  std::vector<jvalue> read;
  if (va) {
    read = vm.readArgs(*m, *va);
    // Same purpose as in callV: a constructor without parameters still gets a non-null argument
    // pointer.
    read.emplace_back();
    args = read.data();
  } else if (!args && !m->params.empty()) {
    vm.fail(std::string(fn) + ": argument array is null");
    return nullptr;
  }
  return vm.construct(fn, cls, m, args);
}

// Passes the address of its own list, which tells newObjectWith to read variadic arguments.
jobject JNICALL newObject(JNIEnv* env, jclass cls, jmethodID id, ...) {
  va_list va;
  va_start(va, id);
  jobject r = newObjectWith(Impl::of(env), "NewObject", cls, id, nullptr, &va);
  va_end(va);
  return r;
}
jobject JNICALL newObjectV(JNIEnv* env, jclass cls, jmethodID id, va_list va) {
  // A va_list parameter may be an array type that has decayed to a pointer, in which case &va
  // would not be a va_list*. The local copy has the real type on every platform, and needs its own
  // va_end.
  va_list copy;
  va_copy(copy, va);
  jobject r = newObjectWith(Impl::of(env), "NewObjectV", cls, id, nullptr, &copy);
  va_end(copy);
  return r;
}
jobject JNICALL newObjectA(JNIEnv* env, jclass cls, jmethodID id, const jvalue* args) {
  return newObjectWith(Impl::of(env), "NewObjectA", cls, id, args, nullptr);
}

// ---- fields

bool fieldFits(Impl& vm, const std::string& fn, const FieldData& f, char code) {
  // Arrays are references and go through the Object accessors, so '[' counts as 'L'. A field "[I"
  // thus fits GetObjectField (code 'L'), while a field "I" used with GetLongField compares 'I'
  // with 'J' and is reported.
  char declared = f.signature[0] == '[' ? 'L' : f.signature[0];
  if (declared != code) {
    vm.fail(fn + " on " + f.owner->name + "." + f.name + ", which is of type " + f.signature + " (" +
            typeName(f.signature[0]) + ")");
    return false;
  }
  return true;
}

// The object and field of an instance field access, or nulls after a failure.
std::pair<Obj*, FieldData*> instanceField(Impl& vm, const std::string& fn, jobject obj, jfieldID id, char code) {
  // Both handles are resolved first, then the type, the static flag and the owner are checked in
  // that order. The caller gets either both pointers or two nulls, so testing one of them is
  // enough.
  vm.enter(fn);
  FieldData* f = vm.field(id, fn);
  Obj* o = vm.need(obj, fn, "object");
  if (!f || !o || !fieldFits(vm, fn, *f, code)) return {nullptr, nullptr};
  if (f->isStatic) {
    vm.fail(fn + " on the static field " + f->owner->name + "." + f->name);
    return {nullptr, nullptr};
  }
  // The test is against the class that declares the field, so an object of a subclass passes.
  // Without it, a field ID of an unrelated class could be used to index this object's fields.
  if (!vm.instanceOf(o, f->owner)) {
    vm.fail(fn + ": a " + dotted(o->cls->name) + " has no field " + f->owner->name + "." + f->name);
    return {nullptr, nullptr};
  }
  return {o, f};
}

// Static counterpart of instanceField. It returns the field alone, because a static value is
// stored in the FieldData itself and not in an object.
FieldData* staticField(Impl& vm, const std::string& fn, jclass clazz, jfieldID id, char code) {
  vm.enter(fn);
  FieldData* f = vm.field(id, fn);
  ClassData* cls = vm.needClass(clazz, fn);
  if (!f || !cls || !fieldFits(vm, fn, *f, code)) return nullptr;
  if (!f->isStatic) {
    vm.fail(fn + " on the instance field " + f->owner->name + "." + f->name);
    return nullptr;
  }
  // The class passed in may be a subclass of the one that declares the field. Both routes lead to
  // the same FieldData and so to the same value.
  if (!vm.assignable(cls, f->owner)) {
    vm.fail(fn + ": " + cls->name + " has no field " + f->owner->name + "." + f->name);
    return nullptr;
  }
  return f;
}

// On failure the empty braces give zero, false or null, depending on the type.
template <class T> typename T::type JNICALL getField(JNIEnv* env, jobject obj, jfieldID id) {
  Impl& vm = Impl::of(env);
  auto [o, f] = instanceField(vm, std::string("Get") + T::name + "Field", obj, id, T::code);
  if (!f) return {};
  // The conversion uses the field's declared letter rather than T::code, so an array field is
  // converted as '[' and not as 'L'.
  return T::from(vm.toJvalue(o->fields[f], f->signature[0]));
}

template <class T> void JNICALL setField(JNIEnv* env, jobject obj, jfieldID id, typename T::type value) {
  Impl& vm = Impl::of(env);
  std::string fn = std::string("Set") + T::name + "Field";
  auto [o, f] = instanceField(vm, fn, obj, id, T::code);
  // storable comes before the write, so a value it turns down leaves the field as it was. The full
  // signature is passed because the first letter alone does not name the class of a reference
  // field.
  if (!f || !vm.storable(T::to(value), f->signature, fn)) return;
  o->fields[f] = vm.toCell(T::to(value), f->signature[0], fn);
}

// Follows getField, but reads from the FieldData that staticField returns; the class argument
// serves the checks and plays no part in finding the value.
template <class T> typename T::type JNICALL getStaticField(JNIEnv* env, jclass cls, jfieldID id) {
  Impl& vm = Impl::of(env);
  FieldData* f = staticField(vm, std::string("GetStatic") + T::name + "Field", cls, id, T::code);
  if (!f) return {};
  return T::from(vm.toJvalue(f->value, f->signature[0]));
}

template <class T> void JNICALL setStaticField(JNIEnv* env, jclass cls, jfieldID id, typename T::type value) {
  Impl& vm = Impl::of(env);
  std::string fn = std::string("SetStatic") + T::name + "Field";
  FieldData* f = staticField(vm, fn, cls, id, T::code);
  // As in setField, a refused value leaves the stored one untouched.
  if (!f || !vm.storable(T::to(value), f->signature, fn)) return;
  f->value = vm.toCell(T::to(value), f->signature[0], fn);
}

// ---- references

jobject JNICALL newGlobalRef(JNIEnv* env, jobject obj) {
  Impl& vm = Impl::of(env);
  vm.enter("NewGlobalRef");
  // The new reference is made from the object, not from the old handle, so it does not matter
  // which kind of reference the caller passed in.
  return vm.newRef(vm.deref(obj, "NewGlobalRef"), RefKind::Global);
}

void JNICALL deleteGlobalRef(JNIEnv* env, jobject ref) {
  Impl& vm = Impl::of(env);
  vm.enter("DeleteGlobalRef", true);
  // Each of the three delete functions passes the kind it is meant for, so deleteRef can tell a
  // handle of another kind from the one expected.
  vm.deleteRef(ref, RefKind::Global, "DeleteGlobalRef");
}

void JNICALL deleteLocalRef(JNIEnv* env, jobject ref) {
  Impl& vm = Impl::of(env);
  vm.enter("DeleteLocalRef", true);
  vm.deleteRef(ref, RefKind::Local, "DeleteLocalRef");
}

jweak JNICALL newWeakGlobalRef(JNIEnv* env, jobject obj) {
  Impl& vm = Impl::of(env);
  vm.enter("NewWeakGlobalRef");
  // The same steps as NewGlobalRef with another kind; jweak is a jobject in JNI, so the result of
  // newRef needs no cast.
  return vm.newRef(vm.deref(obj, "NewWeakGlobalRef"), RefKind::Weak);
}

void JNICALL deleteWeakGlobalRef(JNIEnv* env, jweak ref) {
  Impl& vm = Impl::of(env);
  vm.enter("DeleteWeakGlobalRef", true);
  vm.deleteRef(ref, RefKind::Weak, "DeleteWeakGlobalRef");
}

jobject JNICALL newLocalRef(JNIEnv* env, jobject ref) {
  Impl& vm = Impl::of(env);
  vm.enter("NewLocalRef");
  // Accepts a reference of another kind as well, which is how a weak or global reference is turned
  // into a local one before use.
  return vm.local(vm.deref(ref, "NewLocalRef"));
}

jboolean JNICALL isSameObject(JNIEnv* env, jobject a, jobject b) {
  Impl& vm = Impl::of(env);
  vm.enter("IsSameObject");
  // Compares the objects behind the handles. Two different references to one object are therefore
  // the same object, although the handles differ.
  return vm.deref(a, "IsSameObject") == vm.deref(b, "IsSameObject") ? JNI_TRUE : JNI_FALSE;
}

jobjectRefType JNICALL getObjectRefType(JNIEnv* env, jobject obj) {
  Impl& vm = Impl::of(env);
  vm.enter("GetObjectRefType");
  // Looks the handle up with findRef instead of deref, since asking about an invalid reference is
  // a legitimate question here and is answered with JNIInvalidRefType.
  Ref* r = obj ? vm.findRef(obj) : nullptr;
  // A record can still be found after its reference has been deleted, so being found is not
  // enough; live has to be set as well.
  if (!r || !r->live) return JNIInvalidRefType;
  switch (r->kind) {
    case RefKind::Local: return JNILocalRefType;
    case RefKind::Global: return JNIGlobalRefType;
    case RefKind::Weak: return JNIWeakGlobalRefType;
  }
  return JNIInvalidRefType;
}

// Checks the argument and stores nothing: the capacity has no effect on how many local references
// can be created later.
jint JNICALL ensureLocalCapacity(JNIEnv* env, jint capacity) {
  Impl& vm = Impl::of(env);
  vm.enter("EnsureLocalCapacity");
  if (capacity < 0) {
    vm.fail("EnsureLocalCapacity: negative capacity " + std::to_string(capacity));
    return JNI_ERR;
  }
  return JNI_OK;
}

jint JNICALL pushLocalFrame(JNIEnv* env, jint capacity) {
  Impl& vm = Impl::of(env);
  vm.enter("PushLocalFrame", true);
  if (capacity < 0) {
    vm.fail("PushLocalFrame: negative capacity " + std::to_string(capacity));
    return JNI_ERR;
  }
  // The capacity is validated but not handed to the frame. Each successful call adds one frame
  // that a PopLocalFrame has to remove.
  vm.pushFrame();
  return JNI_OK;
}

jobject JNICALL popLocalFrame(JNIEnv* env, jobject result) {
  Impl& vm = Impl::of(env);
  vm.enter("PopLocalFrame", true);
  // The result may be a local reference of the very frame that is about to go. It is turned into
  // an object first, because the handle cannot be relied on after popFrame.
  Obj* keep = vm.deref(result, "PopLocalFrame");
  // The bottom frame is not one that PushLocalFrame made, so a pop needs at least two: with one
  // push on top of it the size is 2 and the pop is allowed, with size 1 there is nothing to match.
  if (vm.frames.size() < 2) {
    vm.fail("PopLocalFrame without a matching PushLocalFrame");
    return vm.local(keep);
  }
  vm.popFrame(keep);
  // Created after the pop so that the new reference belongs to the surrounding frame and outlives
  // the one just removed.
  return vm.local(keep);
}

// ---- exceptions

jint JNICALL throwObj(JNIEnv* env, jthrowable obj) {
  Impl& vm = Impl::of(env);
  vm.enter("Throw");
  Obj* ex = vm.need(obj, "Throw", "throwable");
  if (!ex) return JNI_ERR;
  if (!vm.instanceOf(ex, vm.lookup("java/lang/Throwable"))) {
    vm.fail("Throw: a " + dotted(ex->cls->name) + " is not a java.lang.Throwable");
    return JNI_ERR;
  }
  // Holds the object itself, so the caller may delete its reference to the throwable afterwards.
  // An exception set earlier is replaced.
  vm.pending = ex;
  return JNI_OK;
}

// Builds the exception by running its real constructor, so the class must both derive from
// Throwable and declare a constructor taking one String. Both are checked before an object is
// made.
jint JNICALL throwNew(JNIEnv* env, jclass clazz, const char* message) {
  Impl& vm = Impl::of(env);
  vm.enter("ThrowNew");
  ClassData* cls = vm.needClass(clazz, "ThrowNew");
  if (!cls) return JNI_ERR;
  if (!vm.assignable(cls, vm.lookup("java/lang/Throwable"))) {
    vm.fail("ThrowNew: " + dotted(cls->name) + " is not a java.lang.Throwable");
    return JNI_ERR;
  }
  MethodData* ctor = nullptr;
  // Searches the methods of this class alone. Constructors are not inherited in Java, so one
  // declared in a superclass does not count.
  for (auto& m : cls->methods) {
    if (m.isConstructor && m.signature == "(Ljava/lang/String;)V") ctor = &m;
  }
  if (!ctor) {
    vm.fail("ThrowNew: " + cls->name +
            " declares no constructor (Ljava/lang/String;)V (declare it with exceptionConstructors())");
    // The Java exception comes on top of the reported failure, so the calling code also finds an
    // exception pending, as it would expect after JNI_ERR.
    vm.throwNew("java/lang/NoSuchMethodError", cls->name + ".<init>(Ljava/lang/String;)V");
    return JNI_ERR;
  }
  // A null message is passed to the constructor as a null String, which is not the same as an
  // empty one.
  jvalue arg = L(message ? vm.local(vm.newString(fromModifiedUtf8(message))) : nullptr);
  jobject ex = vm.construct("ThrowNew", cls, ctor, &arg);
  // The object has to be taken out of its reference before that reference is deleted on the next
  // line.
  Obj* obj = vm.deref(ex, "ThrowNew");
  // The references to the exception and its message were made for this call. Removing them keeps
  // ThrowNew from leaving local references in the caller's frame that the caller knows nothing
  // about.
  vm.deleteRef(ex, RefKind::Local, "ThrowNew");
  vm.deleteRef(arg.l, RefKind::Local, "ThrowNew");
  if (!vm.pending) vm.pending = obj;  // a throwing constructor's exception wins, as in Java
  return obj ? JNI_OK : JNI_ERR;
}

jthrowable JNICALL exceptionOccurred(JNIEnv* env) {
  Impl& vm = Impl::of(env);
  vm.enter("ExceptionOccurred", true);
  // Hands out a new local reference and leaves the exception pending; the caller still has to
  // clear it.
  return static_cast<jthrowable>(vm.local(vm.pending));
}

void JNICALL exceptionDescribe(JNIEnv* env) {
  Impl& vm = Impl::of(env);
  vm.enter("ExceptionDescribe", true);
  if (!vm.pending) return;
  std::string message = vm.messageOf(vm.pending);
  // The separator is printed when there is a message, giving for example: Exception in thread
  // "main" java.lang.IllegalStateException: closed. With an empty message the line ends after the
  // class name.
  std::fprintf(stderr, "Exception in thread \"main\" %s%s%s\n", dotted(vm.pending->cls->name).c_str(),
               message.empty() ? "" : ": ", message.c_str());
  // Describing also clears the exception, as JNI specifies, so this must come after the message
  // and class name have been read from it.
  vm.pending = nullptr;
}

void JNICALL exceptionClear(JNIEnv* env) {
  Impl& vm = Impl::of(env);
  vm.enter("ExceptionClear", true);
  vm.pending = nullptr;
}

jboolean JNICALL exceptionCheck(JNIEnv* env) {
  Impl& vm = Impl::of(env);
  vm.enter("ExceptionCheck", true);
  // Creates no reference, unlike ExceptionOccurred, so the caller has nothing to delete after a
  // check.
  return vm.pending ? JNI_TRUE : JNI_FALSE;
}

void JNICALL fatalError(JNIEnv* env, const char* msg) {
  Impl& vm = Impl::of(env);
  // Recorded through fail before the process ends, and printed separately below, so the text
  // reaches stderr whatever fail does with it.
  vm.fail(std::string("FatalError: ") + (msg ? msg : "(null)"));
  // The caller relies on FatalError not returning.
  std::fprintf(stderr, "jnienv: FatalError called: %s\n", msg ? msg : "(null)");
  // abort is not required to flush stdio streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// ---- strings

jstring JNICALL newString(JNIEnv* env, const jchar* chars, jsize len) {
  Impl& vm = Impl::of(env);
  vm.enter("NewString");
  // A null pointer is acceptable for an empty string, where no character is read. Negative lengths
  // must be stopped here: cast to size_t, -1 would become an enormous size.
  if (len < 0 || (!chars && len > 0)) {
    vm.fail("NewString: bad arguments (length " + std::to_string(len) + ")");
    return nullptr;
  }
  std::u16string s(static_cast<std::size_t>(len), u'\0');
  // jchar and char16_t have the same range but are distinct types, so the units are converted one
  // by one. They are not checked, and an unpaired surrogate is kept as it is.
  for (jsize k = 0; k < len; ++k) s[static_cast<std::size_t>(k)] = static_cast<char16_t>(chars[k]);
  return static_cast<jstring>(vm.local(vm.newString(std::move(s))));
}

Obj* needString(Impl& vm, jstring str, const char* fn) { return vm.needKind(str, fn, ObjKind::String, "string"); }

jsize JNICALL getStringLength(JNIEnv* env, jstring str) {
  Impl& vm = Impl::of(env);
  vm.enter("GetStringLength");
  Obj* s = needString(vm, str, "GetStringLength");
  // Counts UTF-16 units, not characters: a character outside the basic plane counts as 2.
  return s ? static_cast<jsize>(s->chars.size()) : 0;
}

// Behind both GetStringChars and GetStringCritical. The PinKind records which of the two handed
// out the buffer, so that the release can be matched with it.
const jchar* stringChars(JNIEnv* env, jstring str, jboolean* isCopy, const char* fn, PinKind kind) {
  Impl& vm = Impl::of(env);
  vm.enter(fn);
  Obj* s = needString(vm, str, fn);
  if (!s) return nullptr;
  if (isCopy) *isCopy = JNI_TRUE;
  // The size is in bytes, so a string of 3 units pins 6. The caller gets a buffer separate from
  // the string, which is why isCopy is set to true.
  return static_cast<const jchar*>(vm.pin(s, kind, fn, s->chars.data(), s->chars.size() * sizeof(char16_t)));
}

void releaseStringChars(JNIEnv* env, jstring str, const void* chars, const char* fn, PinKind kind) {
  Impl& vm = Impl::of(env);
  vm.enter(fn, true);
  Obj* s = needString(vm, str, fn);
  // The release is matched by address, string and kind, so findPin can tell a buffer from
  // GetStringCritical apart from one that belongs to ReleaseStringChars. The pin is erased under
  // its buffer's address, after which the pointer must not be used.
  if (Pin* p = vm.findPin(chars, s, kind, fn)) vm.pins.erase(p->buffer.data());
}

const jchar* JNICALL getStringChars(JNIEnv* env, jstring str, jboolean* isCopy) {
  return stringChars(env, str, isCopy, "GetStringChars", PinKind::StringChars);
}
// Also the route for the critical and UTF forms: the shared helper takes the pointer as void,
// since it uses the address and does not read the characters.
void JNICALL releaseStringChars(JNIEnv* env, jstring str, const jchar* chars) {
  releaseStringChars(env, str, chars, "ReleaseStringChars", PinKind::StringChars);
}
const jchar* JNICALL getStringCritical(JNIEnv* env, jstring str, jboolean* isCopy) {
  return stringChars(env, str, isCopy, "GetStringCritical", PinKind::StringCritical);
}
void JNICALL releaseStringCritical(JNIEnv* env, jstring str, const jchar* chars) {
  releaseStringChars(env, str, chars, "ReleaseStringCritical", PinKind::StringCritical);
}

jstring JNICALL newStringUTF(JNIEnv* env, const char* utf) {
  Impl& vm = Impl::of(env);
  vm.enter("NewStringUTF");
  // Null in gives null out, without a reported failure or an exception.
  if (!utf) return nullptr;
  std::string_view in(utf);
  for (std::size_t k = 0; k < in.size(); ++k) {
    // The mask keeps the top five bits, so it matches lead bytes of the form 11110xxx. For the
    // standard encoding F0 9F 98 80 the first byte gives F0 and is reported; a 3-byte lead such as
    // ED gives E8 and passes.
    if ((static_cast<unsigned char>(in[k]) & 0xF8) == 0xF0) {
      // A JVM decodes these bytes as separate garbage characters.
      vm.fail("NewStringUTF: a 4-byte UTF-8 sequence at byte " + std::to_string(k) +
              "; JNI takes modified UTF-8 (supplementary characters as two 3-byte surrogates)");
      // One report per string is enough. The string is still created below, so the test can carry
      // on after the failure.
      break;
    }
  }
  return static_cast<jstring>(vm.local(vm.newString(fromModifiedUtf8(in))));
}

jsize JNICALL getStringUTFLength(JNIEnv* env, jstring str) {
  Impl& vm = Impl::of(env);
  vm.enter("GetStringUTFLength");
  Obj* s = needString(vm, str, "GetStringUTFLength");
  // The length is that of the modified UTF-8 form without a terminator. It can exceed the string
  // length: "é" takes 2 bytes, and so does the character U+0000.
  return s ? static_cast<jsize>(toModifiedUtf8(s->chars).size()) : 0;
}

jlong JNICALL getStringUTFLengthAsLong(JNIEnv* env, jstring str) {
  Impl& vm = Impl::of(env);
  vm.enter("GetStringUTFLengthAsLong");
  Obj* s = needString(vm, str, "GetStringUTFLengthAsLong");
  // Same computation as GetStringUTFLength, but the result is not narrowed to 32 bits.
  return s ? static_cast<jlong>(toModifiedUtf8(s->chars).size()) : 0;
}

const char* JNICALL getStringUTFChars(JNIEnv* env, jstring str, jboolean* isCopy) {
  Impl& vm = Impl::of(env);
  vm.enter("GetStringUTFChars");
  Obj* s = needString(vm, str, "GetStringUTFChars");
  if (!s) return nullptr;
  if (isCopy) *isCopy = JNI_TRUE;
  // The encoded text is a temporary that goes away on return, so the caller's pointer has to lead
  // to the pin's own buffer and not to m.
  std::string m = toModifiedUtf8(s->chars);
  return static_cast<const char*>(vm.pin(s, PinKind::StringUtfChars, "GetStringUTFChars", m.data(), m.size()));
}

void JNICALL releaseStringUTFChars(JNIEnv* env, jstring str, const char* chars) {
  releaseStringChars(env, str, chars, "ReleaseStringUTFChars", PinKind::StringUtfChars);
}

bool stringRegionFits(Impl& vm, Obj* s, jsize start, jsize len) {
  jsize size = static_cast<jsize>(s->chars.size());
  // Written as start > size - len because start + len could overflow. With size 5, start 3 and len
  // 2 the test is 3 > 3 and the region fits; with len 3 it is 3 > 2 and it does not. Testing len <
  // 0 first keeps the subtraction in range. An empty region at the very end is allowed.
  if (start < 0 || len < 0 || start > size - len) {
    vm.throwNew("java/lang/StringIndexOutOfBoundsException",
                "offset " + std::to_string(start) + ", count " + std::to_string(len) + ", length " +
                    std::to_string(size));
    return false;
  }
  return true;
}

void JNICALL getStringRegion(JNIEnv* env, jstring str, jsize start, jsize len, jchar* buf) {
  Impl& vm = Impl::of(env);
  vm.enter("GetStringRegion");
  Obj* s = needString(vm, str, "GetStringRegion");
  if (!s || !stringRegionFits(vm, s, start, len)) return;
  // With an empty region buf is not touched, so it may be null. No terminator is written.
  if (len > 0) std::memcpy(buf, s->chars.data() + start, static_cast<std::size_t>(len) * sizeof(jchar));
}

void JNICALL getStringUTFRegion(JNIEnv* env, jstring str, jsize start, jsize len, char* buf) {
  Impl& vm = Impl::of(env);
  vm.enter("GetStringUTFRegion");
  Obj* s = needString(vm, str, "GetStringUTFRegion");
  if (!s || !stringRegionFits(vm, s, start, len)) return;
  // start and len count UTF-16 units, whereas the output is counted in bytes. Each unit can take
  // up to 3, so a region of 4 units may need 12 bytes and the terminator.
  std::string m = toModifiedUtf8(std::u16string_view(s->chars).substr(static_cast<std::size_t>(start),
                                                                       static_cast<std::size_t>(len)));
  // The extra byte is the terminating zero that c_str() guarantees. It is written for an empty
  // region as well, so buf needs room for at least one byte.
  std::memcpy(buf, m.c_str(), m.size() + 1);
}

// ---- arrays

jsize JNICALL getArrayLength(JNIEnv* env, jarray array) {
  Impl& vm = Impl::of(env);
  vm.enter("GetArrayLength");
  Obj* a = vm.need(array, "GetArrayLength", "array");
  if (!a) return 0;
  if (a->kind == ObjKind::ObjectArray) return static_cast<jsize>(a->elements.size());
  if (a->kind == ObjKind::PrimitiveArray) {
    // Primitive arrays are stored as raw bytes, so the byte count is divided by the element size:
    // an int array holding 12 bytes has length 3.
    return static_cast<jsize>(a->prims.size() / primitiveSize(a->cls->component[0]));
  }
  vm.fail("GetArrayLength: a " + dotted(a->cls->name) + " is not an array");
  return 0;
}

bool lengthOk(Impl& vm, jsize len) {
  // Must pass before a length reaches the allocating functions. Zero is a valid length.
  if (len < 0) {
    vm.throwNew("java/lang/NegativeArraySizeException", std::to_string(len));
    return false;
  }
  return true;
}

jobjectArray JNICALL newObjectArray(JNIEnv* env, jsize len, jclass elementClass, jobject init) {
  Impl& vm = Impl::of(env);
  vm.enter("NewObjectArray");
  ClassData* cls = vm.needClass(elementClass, "NewObjectArray");
  Obj* first = vm.deref(init, "NewObjectArray");
  if (!cls || !lengthOk(vm, len)) return nullptr;
  // A null initial element fits any element class, so the type test is made for a real object
  // alone.
  if (first && !vm.instanceOf(first, cls)) {
    vm.throwNew("java/lang/ArrayStoreException", dotted(first->cls->name));
    return nullptr;
  }
  return static_cast<jobjectArray>(vm.local(vm.newObjectArray(cls, len, first)));
}

bool indexOk(Impl& vm, Obj* a, jsize index) {
  // The negative case is tested first because the cast to an unsigned type would otherwise turn it
  // into a large index. For length 3 the valid indexes are 0 to 2.
  if (index < 0 || static_cast<std::size_t>(index) >= a->elements.size()) {
    vm.throwNew("java/lang/ArrayIndexOutOfBoundsException",
                "Index " + std::to_string(index) + " out of bounds for length " + std::to_string(a->elements.size()));
    return false;
  }
  return true;
}

jobject JNICALL getObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
  Impl& vm = Impl::of(env);
  vm.enter("GetObjectArrayElement");
  Obj* a = vm.needKind(array, "GetObjectArrayElement", ObjKind::ObjectArray, "array");
  if (!a || !indexOk(vm, a, index)) return nullptr;
  // Every read makes a fresh local reference, so a loop over a large array has to delete them or
  // use a local frame.
  return vm.local(a->elements[static_cast<std::size_t>(index)]);
}

void JNICALL setObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
  Impl& vm = Impl::of(env);
  vm.enter("SetObjectArrayElement");
  Obj* a = vm.needKind(array, "SetObjectArrayElement", ObjKind::ObjectArray, "array");
  Obj* v = vm.deref(value, "SetObjectArrayElement");
  if (!a || !indexOk(vm, a, index)) return;
  // The element class is recovered from the array's component descriptor, so the store is checked
  // against the array's own type and not against what it happens to contain.
  ClassData* component = vm.classOfDescriptor(a->cls->component);
  if (v && !vm.instanceOf(v, component)) {
    vm.throwNew("java/lang/ArrayStoreException",
                "type mismatch: can not store " + dotted(v->cls->name) + " to an array of " + dotted(component->name));
    return;
  }
  // The array keeps the object rather than the handle, so the caller's reference can be deleted
  // after the call.
  a->elements[static_cast<std::size_t>(index)] = v;
}

Obj* primitiveArray(Impl& vm, jarray array, const std::string& fn, char code) {
  Obj* a = vm.needKind(array, fn, ObjKind::PrimitiveArray, "array");
  // The array's element letter must equal the one of the function called. An int array given to a
  // Long function is reported instead of having its bytes read at the wrong width.
  if (a && a->cls->component[0] != code) {
    vm.fail(fn + " on a " + a->cls->name + " array, not a " + typeName(code) + "[]");
    return nullptr;
  }
  return a;
}

template <class T> typename T::array JNICALL newArray(JNIEnv* env, jsize len) {
  Impl& vm = Impl::of(env);
  vm.enter(std::string("New") + T::name + "Array");
  if (!lengthOk(vm, len)) return nullptr;
  // T::code selects the element type, from which the array's class and storage follow.
  return static_cast<typename T::array>(vm.local(vm.newPrimitiveArray(T::code, len)));
}

template <class T> typename T::type* JNICALL getArrayElements(JNIEnv* env, typename T::array array, jboolean* isCopy) {
  Impl& vm = Impl::of(env);
  std::string fn = std::string("Get") + T::name + "ArrayElements";
  vm.enter(fn);
  Obj* a = primitiveArray(vm, array, fn, T::code);
  if (!a) return nullptr;
  if (isCopy) *isCopy = JNI_TRUE;
  // prims is already measured in bytes, so its size goes to pin without scaling. Changes to the
  // returned buffer reach the array when it is released, not before.
  return static_cast<typename T::type*>(vm.pin(a, PinKind::ArrayElements, fn, a->prims.data(), a->prims.size()));
}

// Ends or commits a pin for both the Elements and the Critical functions. Mode 0 copies back and
// frees, JNI_COMMIT copies back and keeps the buffer, JNI_ABORT frees it without copying.
void releaseElements(Impl& vm, const std::string& fn, Obj* a, void* elems, jint mode, PinKind kind) {
  Pin* p = vm.findPin(elems, a, kind, fn);
  if (!p) return;
  // Checked before anything is copied or freed, so after an unknown mode the array is unchanged
  // and the buffer is still pinned.
  if (mode != 0 && mode != JNI_COMMIT && mode != JNI_ABORT) {
    vm.fail(fn + ": unknown mode " + std::to_string(mode));
    return;
  }
  // The whole buffer is written back, not just changed elements, so it overwrites anything stored
  // in the array by other means since the pin. The emptiness test keeps memcpy away from a
  // possibly null pointer.
  if (mode != JNI_ABORT && !p->obj->prims.empty()) std::memcpy(p->obj->prims.data(), elems, p->obj->prims.size());
  // After JNI_COMMIT the pin stays registered, so a second release with 0 or JNI_ABORT is still
  // needed.
  if (mode != JNI_COMMIT) vm.pins.erase(elems);
}

template <class T>
void JNICALL releaseArrayElements(JNIEnv* env, typename T::array array, typename T::type* elems, jint mode) {
  Impl& vm = Impl::of(env);
  std::string fn = std::string("Release") + T::name + "ArrayElements";
  vm.enter(fn, true);
  Obj* a = primitiveArray(vm, array, fn, T::code);
  // A wrong array type ends the call before the pin is looked up, so the buffer then stays pinned.
  if (a) releaseElements(vm, fn, a, elems, mode, PinKind::ArrayElements);
}

bool regionOk(Impl& vm, Obj* a, jsize start, jsize len) {
  jsize size = static_cast<jsize>(a->prims.size() / primitiveSize(a->cls->component[0]));
  // The same overflow-free comparison as in stringRegionFits, here counted in elements rather than
  // bytes.
  if (start < 0 || len < 0 || start > size - len) {
    // The end of the region is added up in a wider type because start + len may not fit in 32
    // bits, for example with start 2147483647 and len 1.
    vm.throwNew("java/lang/ArrayIndexOutOfBoundsException",
                "Array region " + std::to_string(start) + ".." + std::to_string(static_cast<long long>(start) + len) +
                    " out of bounds for length " + std::to_string(size));
    return false;
  }
  return true;
}

template <class T>
void JNICALL getArrayRegion(JNIEnv* env, typename T::array array, jsize start, jsize len, typename T::type* buf) {
  Impl& vm = Impl::of(env);
  std::string fn = std::string("Get") + T::name + "ArrayRegion";
  vm.enter(fn);
  Obj* a = primitiveArray(vm, array, fn, T::code);
  if (!a || !regionOk(vm, a, start, len)) return;
  if (len > 0) {
    // Element positions are scaled to bytes: for an int array, start 2 and len 3 copy 12 bytes
    // from offset 8. primitiveArray has already made sure that the element type matches T.
    std::memcpy(buf, a->prims.data() + static_cast<std::size_t>(start) * sizeof(typename T::type),
                static_cast<std::size_t>(len) * sizeof(typename T::type));
  }
}

template <class T>
void JNICALL setArrayRegion(JNIEnv* env, typename T::array array, jsize start, jsize len,
                            const typename T::type* buf) {
  Impl& vm = Impl::of(env);
  std::string fn = std::string("Set") + T::name + "ArrayRegion";
  vm.enter(fn);
  Obj* a = primitiveArray(vm, array, fn, T::code);
  if (!a || !regionOk(vm, a, start, len)) return;
  // Writes straight into the array. Buffers pinned earlier do not show the change, and releasing
  // one with a copy back will undo it.
  if (len > 0) {
    std::memcpy(a->prims.data() + static_cast<std::size_t>(start) * sizeof(typename T::type), buf,
                static_cast<std::size_t>(len) * sizeof(typename T::type));
  }
}

void* JNICALL getPrimitiveArrayCritical(JNIEnv* env, jarray array, jboolean* isCopy) {
  Impl& vm = Impl::of(env);
  vm.enter("GetPrimitiveArrayCritical");
  // No element letter is checked here, since this function serves arrays of every primitive type
  // and the caller knows the type behind the void pointer.
  Obj* a = vm.needKind(array, "GetPrimitiveArrayCritical", ObjKind::PrimitiveArray, "array");
  if (!a) return nullptr;
  if (isCopy) *isCopy = JNI_TRUE;
  return vm.pin(a, PinKind::ArrayCritical, "GetPrimitiveArrayCritical", a->prims.data(), a->prims.size());
}

void JNICALL releasePrimitiveArrayCritical(JNIEnv* env, jarray array, void* elems, jint mode) {
  Impl& vm = Impl::of(env);
  vm.enter("ReleasePrimitiveArrayCritical", true);
  Obj* a = vm.needKind(array, "ReleasePrimitiveArrayCritical", ObjKind::PrimitiveArray, "array");
  // Goes through the same modes as ReleaseArrayElements but with its own pin kind, so the two
  // families of functions cannot be mixed.
  if (a) releaseElements(vm, "ReleasePrimitiveArrayCritical", a, elems, mode, PinKind::ArrayCritical);
}

// ---- natives, monitors, VM

jint JNICALL registerNatives(JNIEnv* env, jclass clazz, const JNINativeMethod* methods, jint count) {
  Impl& vm = Impl::of(env);
  vm.enter("RegisterNatives");
  ClassData* cls = vm.needClass(clazz, "RegisterNatives");
  if (!cls) return JNI_ERR;
  // Entries are handled in order, and the first bad one ends the call. Those before it stay
  // registered. A count of zero or less registers nothing and returns JNI_OK.
  for (jint k = 0; k < count; ++k) {
    const JNINativeMethod& n = methods[k];
    MethodData* target = nullptr;
    for (auto& m : cls->methods) {
      // Name and signature are tested for null before the comparison, since comparing a
      // std::string with a null pointer is undefined. An entry that lacks either one matches
      // nothing and ends as NoSuchMethodError.
      if (n.name && n.signature && m.name == n.name && m.signature == n.signature) target = &m;
    }
    if (!target) {
      vm.throwNew("java/lang/NoSuchMethodError", cls->name + "." + (n.name ? n.name : "(null)") +
                                                     (n.signature ? n.signature : ""));
      return JNI_ERR;
    }
    if (!n.fnPtr) {
      vm.fail("RegisterNatives: null function for " + cls->name + "." + n.name + n.signature);
      return JNI_ERR;
    }
    // Replaces a function registered earlier, so if a method is listed twice the later entry wins.
    target->native = n.fnPtr;
  }
  return JNI_OK;
}

jint JNICALL unregisterNatives(JNIEnv* env, jclass clazz) {
  Impl& vm = Impl::of(env);
  vm.enter("UnregisterNatives");
  ClassData* cls = vm.needClass(clazz, "UnregisterNatives");
  if (!cls) return JNI_ERR;
  // Clears every method of the class, whichever RegisterNatives call had set it. Methods of its
  // superclasses are not touched.
  for (auto& m : cls->methods) m.native = nullptr;
  return JNI_OK;
}

jint JNICALL monitorEnter(JNIEnv* env, jobject obj) {
  Impl& vm = Impl::of(env);
  vm.enter("MonitorEnter");
  Obj* o = vm.need(obj, "MonitorEnter", "object");
  if (!o) return JNI_ERR;
  // The monitor is a plain counter without an owning thread: entering never blocks, and two enters
  // need two exits.
  ++o->monitorCount;
  return JNI_OK;
}

jint JNICALL monitorExit(JNIEnv* env, jobject obj) {
  Impl& vm = Impl::of(env);
  vm.enter("MonitorExit", true);
  Obj* o = vm.need(obj, "MonitorExit", "object");
  if (!o) return JNI_ERR;
  // Tested before the decrement so that an exit without an enter is reported and the count stays
  // at zero.
  if (o->monitorCount == 0) {
    vm.fail("MonitorExit on a " + dotted(o->cls->name) + " whose monitor is not held");
    return JNI_ERR;
  }
  --o->monitorCount;
  return JNI_OK;
}

jint JNICALL getJavaVM(JNIEnv* env, JavaVM** out) {
  Impl& vm = Impl::of(env);
  vm.enter("GetJavaVM");
  if (!out) {
    vm.fail("GetJavaVM: result pointer is null");
    return JNI_ERR;
  }
  *out = &vm.vmBlock.vm;
  return JNI_OK;
}

jboolean JNICALL isVirtualThread(JNIEnv* env, jobject obj) {
  Impl& vm = Impl::of(env);
  vm.enter("IsVirtualThread");
  // The result is dropped; the call is there so that the handle goes through the same lookup as in
  // other functions, although the answer does not depend on it.
  vm.deref(obj, "IsVirtualThread");
  return JNI_FALSE;
}

// Slots the environment leaves out.
template <class F> struct Unimplemented;
// Takes a slot's function pointer type apart into its return and parameter types, so that the stub
// made from it has exactly the type the table expects. It matches slots whose first parameter is
// JNIEnv* and whose parameters are fixed.
template <class R, class... A> struct Unimplemented<R(JNICALL*)(JNIEnv*, A...)> {
  template <const char* name> static R JNICALL fn(JNIEnv* env, A...) {
    Impl::of(env).fail(std::string(name) + " is not implemented by the JNI test environment");
    // The caller gets zero or null, besides the failure that names the slot.
    if constexpr (!std::is_void_v<R>) return R{};
  }
};
// The slot name must be an array with static storage duration to serve as a template argument; a
// string literal is not allowed there. The do block gives each use its own scope, so that the
// repeated variable called name does not clash.
#define JNIENV_UNIMPLEMENTED(table, slot)                                \
  do {                                                                   \
    static constexpr char name[] = #slot;                                \
    (table).slot = Unimplemented<decltype((table).slot)>::fn<name>;      \
  } while (0)

// ---- the invocation interface

Impl& vmOf(JavaVM* vm) { return *reinterpret_cast<VmBlock*>(vm)->impl; }

// Invocation functions receive a JavaVM* and no JNIEnv*. vmOf reads that pointer as the VmBlock
// around it to reach the Impl, so it works for pointers handed out by GetJavaVM but not for a bare
// JavaVM.
jint JNICALL destroyJavaVM(JavaVM* vm) {
  vmOf(vm).fail("DestroyJavaVM: the test environment's VM cannot be destroyed");
  return JNI_ERR;
}

// There is one environment, and whichever thread calls gets that same one. The attach arguments,
// including the requested version, are ignored.
jint JNICALL attachCurrentThread(JavaVM* vm, void** penv, void*) {
  *penv = &vmOf(vm).envBlock.env;
  return JNI_OK;
}

// Attaching creates nothing, so there is nothing to undo.
jint JNICALL detachCurrentThread(JavaVM*) { return JNI_OK; }

jint JNICALL getEnv(JavaVM* vm, void** penv, jint version) {
  // The version must equal a listed one; no nearest match is made. JNI_VERSION_1_6 succeeds, while
  // 0x00010005, which lies between two listed values, gives JNI_EVERSION and a null environment.
  for (jint v : kVersions) {
    if (v == version) {
      *penv = &vmOf(vm).envBlock.env;
      return JNI_OK;
    }
  }
  *penv = nullptr;
  return JNI_EVERSION;
}

JNINativeInterface_ makeTable() {
  // The braces set all slots to null first, so the slots that JNI reserves stay null without being
  // named here.
  JNINativeInterface_ t{};
  t.GetVersion = getVersion;
  JNIENV_UNIMPLEMENTED(t, DefineClass);
  t.FindClass = findClass;
  JNIENV_UNIMPLEMENTED(t, FromReflectedMethod);
  JNIENV_UNIMPLEMENTED(t, FromReflectedField);
  JNIENV_UNIMPLEMENTED(t, ToReflectedMethod);
  t.GetSuperclass = getSuperclass;
  t.IsAssignableFrom = isAssignableFrom;
  JNIENV_UNIMPLEMENTED(t, ToReflectedField);
  t.Throw = throwObj;
  t.ThrowNew = throwNew;
  t.ExceptionOccurred = exceptionOccurred;
  t.ExceptionDescribe = exceptionDescribe;
  t.ExceptionClear = exceptionClear;
  t.FatalError = fatalError;
  t.PushLocalFrame = pushLocalFrame;
  t.PopLocalFrame = popLocalFrame;
  t.NewGlobalRef = newGlobalRef;
  t.DeleteGlobalRef = deleteGlobalRef;
  t.DeleteLocalRef = deleteLocalRef;
  t.IsSameObject = isSameObject;
  t.NewLocalRef = newLocalRef;
  t.EnsureLocalCapacity = ensureLocalCapacity;
  t.AllocObject = allocObject;
  t.NewObject = newObject;
  t.NewObjectV = newObjectV;
  t.NewObjectA = newObjectA;
  t.GetObjectClass = getObjectClass;
  t.IsInstanceOf = isInstanceOf;
  // The template argument chooses the instance or the static version; the static ones are assigned
  // further down, where their slots stand in the table.
  t.GetMethodID = getMethodID<false>;

// Fills the nine call slots of one type. The tag and the slot name are given separately and must
// agree: the compiler catches a mismatch through the differing function pointer types, since the
// result types are distinct.
#define JNIENV_CALLS(T, Name)                                        \
  t.Call##Name##Method = callMethod<T>;                              \
  t.Call##Name##MethodV = callMethodV<T>;                            \
  t.Call##Name##MethodA = callMethodA<T>;                            \
  t.CallNonvirtual##Name##Method = callNonvirtualMethod<T>;          \
  t.CallNonvirtual##Name##MethodV = callNonvirtualMethodV<T>;        \
  t.CallNonvirtual##Name##MethodA = callNonvirtualMethodA<T>;        \
  t.CallStatic##Name##Method = callStaticMethod<T>;                  \
  t.CallStatic##Name##MethodV = callStaticMethodV<T>;                \
  t.CallStatic##Name##MethodA = callStaticMethodA<T>;
#define JNIENV_FIELDS(T, Name)                                       \
  t.Get##Name##Field = getField<T>;                                  \
  t.Set##Name##Field = setField<T>;                                  \
  t.GetStatic##Name##Field = getStaticField<T>;                      \
  t.SetStatic##Name##Field = setStaticField<T>;
// The primitive array functions alone. Object arrays have a different set, with single-element
// access and no pinned buffers, and are assigned by hand.
#define JNIENV_ARRAYS(T, Name)                                       \
  t.New##Name##Array = newArray<T>;                                  \
  t.Get##Name##ArrayElements = getArrayElements<T>;                  \
  t.Release##Name##ArrayElements = releaseArrayElements<T>;          \
  t.Get##Name##ArrayRegion = getArrayRegion<T>;                      \
  t.Set##Name##ArrayRegion = setArrayRegion<T>;

  // The call family is the one that includes TVoid, because a method can return nothing while a
  // field or an array element cannot be void.
  JNIENV_CALLS(TObject, Object)
  JNIENV_CALLS(TBoolean, Boolean)
  JNIENV_CALLS(TByte, Byte)
  JNIENV_CALLS(TChar, Char)
  JNIENV_CALLS(TShort, Short)
  JNIENV_CALLS(TInt, Int)
  JNIENV_CALLS(TLong, Long)
  JNIENV_CALLS(TFloat, Float)
  JNIENV_CALLS(TDouble, Double)
  JNIENV_CALLS(TVoid, Void)

  t.GetFieldID = getFieldID<false>;
  // TObject covers fields of class and of array type alike, as fieldFits treats both as 'L'.
  JNIENV_FIELDS(TObject, Object)
  JNIENV_FIELDS(TBoolean, Boolean)
  JNIENV_FIELDS(TByte, Byte)
  JNIENV_FIELDS(TChar, Char)
  JNIENV_FIELDS(TShort, Short)
  JNIENV_FIELDS(TInt, Int)
  JNIENV_FIELDS(TLong, Long)
  JNIENV_FIELDS(TFloat, Float)
  JNIENV_FIELDS(TDouble, Double)
  t.GetStaticMethodID = getMethodID<true>;
  t.GetStaticFieldID = getFieldID<true>;

  t.NewString = newString;
  t.GetStringLength = getStringLength;
  t.GetStringChars = getStringChars;
  t.ReleaseStringChars = releaseStringChars;
  t.NewStringUTF = newStringUTF;
  t.GetStringUTFLength = getStringUTFLength;
  t.GetStringUTFChars = getStringUTFChars;
  t.ReleaseStringUTFChars = releaseStringUTFChars;
  t.GetArrayLength = getArrayLength;
  t.NewObjectArray = newObjectArray;
  t.GetObjectArrayElement = getObjectArrayElement;
  t.SetObjectArrayElement = setObjectArrayElement;

  // TObject is missing on purpose: releasing elements copies raw bytes back, which suits primitive
  // values and not object references.
  JNIENV_ARRAYS(TBoolean, Boolean)
  JNIENV_ARRAYS(TByte, Byte)
  JNIENV_ARRAYS(TChar, Char)
  JNIENV_ARRAYS(TShort, Short)
  JNIENV_ARRAYS(TInt, Int)
  JNIENV_ARRAYS(TLong, Long)
  JNIENV_ARRAYS(TFloat, Float)
  JNIENV_ARRAYS(TDouble, Double)
#undef JNIENV_CALLS
#undef JNIENV_FIELDS
#undef JNIENV_ARRAYS

  t.RegisterNatives = registerNatives;
  t.UnregisterNatives = unregisterNatives;
  t.MonitorEnter = monitorEnter;
  t.MonitorExit = monitorExit;
  t.GetJavaVM = getJavaVM;
  t.GetStringRegion = getStringRegion;
  t.GetStringUTFRegion = getStringUTFRegion;
  t.GetPrimitiveArrayCritical = getPrimitiveArrayCritical;
  t.ReleasePrimitiveArrayCritical = releasePrimitiveArrayCritical;
  t.GetStringCritical = getStringCritical;
  t.ReleaseStringCritical = releaseStringCritical;
  t.NewWeakGlobalRef = newWeakGlobalRef;
  t.DeleteWeakGlobalRef = deleteWeakGlobalRef;
  t.ExceptionCheck = exceptionCheck;
  // The slot gets a stub rather than staying null, so a test that calls it sees a named failure
  // and not a jump to address zero.
  JNIENV_UNIMPLEMENTED(t, NewDirectByteBuffer);
  JNIENV_UNIMPLEMENTED(t, GetDirectBufferAddress);
  JNIENV_UNIMPLEMENTED(t, GetDirectBufferCapacity);
  t.GetObjectRefType = getObjectRefType;
  JNIENV_UNIMPLEMENTED(t, GetModule);
  t.IsVirtualThread = isVirtualThread;
  t.GetStringUTFLengthAsLong = getStringUTFLengthAsLong;
  return t;
}

}  // namespace

const JNINativeInterface_* functionTable() {
  // Built on the first call and kept for the life of the program. Initialisation of a local static
  // is thread-safe in C++, and later calls return the same address.
  static const JNINativeInterface_ table = makeTable();
  return &table;
}

const JNIInvokeInterface_* invokeTable() {
  // The lambda is called on the spot, so the table can be filled slot by slot and still be const.
  // It has the same lifetime as the function table.
  static const JNIInvokeInterface_ table = [] {
    JNIInvokeInterface_ t{};
    t.DestroyJavaVM = destroyJavaVM;
    t.AttachCurrentThread = attachCurrentThread;
    t.DetachCurrentThread = detachCurrentThread;
    t.GetEnv = getEnv;
    // Shares the ordinary attach function, since nothing here depends on whether a thread is a
    // daemon.
    t.AttachCurrentThreadAsDaemon = attachCurrentThread;
    return t;
  }();
  return &table;
}

}  // namespace jnienv::detail
