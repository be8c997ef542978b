/*
 * Simulates enough of a Java virtual machine in C++ to run native JNI code and report its
 * mistakes. Impl holds the shared state: classes by name, a heap of objects, and tables that map
 * numeric handles to references, fields and methods. A call resolves its handles, checks receiver
 * and argument types, picks the method and runs its C++ body in a new local frame. Misuse goes to
 * fail, which returns if the handler does, so the code after it must cope with a null or wrong
 * value. Class, Vm and Vm::Scope are fronts over one Impl.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "model.h"

namespace jnienv {
namespace detail {

namespace {

// Classes every JVM has before any library runs.  Throwable's members come
// from the constructor of Impl.
struct Predeclared {
  const char* name;
  const char* superclass;
};
// Superclasses are stored as names and resolved later by superOf, so the order of the entries does
// not matter. A misspelt parent would show up as a failure when something first walks the chain,
// not at declaration.
constexpr Predeclared kExceptions[] = {
    {"java/lang/Exception", "java/lang/Throwable"},
    {"java/lang/Error", "java/lang/Throwable"},
    {"java/lang/RuntimeException", "java/lang/Exception"},
    {"java/lang/NullPointerException", "java/lang/RuntimeException"},
    {"java/lang/IllegalArgumentException", "java/lang/RuntimeException"},
    {"java/lang/IllegalStateException", "java/lang/RuntimeException"},
    {"java/lang/IllegalMonitorStateException", "java/lang/RuntimeException"},
    {"java/lang/ClassCastException", "java/lang/RuntimeException"},
    {"java/lang/ArrayStoreException", "java/lang/RuntimeException"},
    {"java/lang/NegativeArraySizeException", "java/lang/RuntimeException"},
    {"java/lang/IndexOutOfBoundsException", "java/lang/RuntimeException"},
    {"java/lang/ArrayIndexOutOfBoundsException", "java/lang/IndexOutOfBoundsException"},
    {"java/lang/StringIndexOutOfBoundsException", "java/lang/IndexOutOfBoundsException"},
    {"java/lang/UnsupportedOperationException", "java/lang/RuntimeException"},
    {"java/lang/InstantiationException", "java/lang/Exception"},
    {"java/lang/VirtualMachineError", "java/lang/Error"},
    {"java/lang/OutOfMemoryError", "java/lang/VirtualMachineError"},
    {"java/lang/InternalError", "java/lang/VirtualMachineError"},
    {"java/lang/LinkageError", "java/lang/Error"},
    {"java/lang/NoClassDefFoundError", "java/lang/LinkageError"},
    {"java/lang/IncompatibleClassChangeError", "java/lang/LinkageError"},
    {"java/lang/NoSuchFieldError", "java/lang/IncompatibleClassChangeError"},
    {"java/lang/NoSuchMethodError", "java/lang/IncompatibleClassChangeError"},
    {"java/io/IOException", "java/lang/Exception"},
};

constexpr struct {
  char type;
  std::size_t size;
} kPrimitiveSizes[] = {{'Z', 1}, {'B', 1}, {'C', 2}, {'S', 2}, {'I', 4}, {'J', 8}, {'F', 4}, {'D', 8}};

void defaultHandler(const std::string& message) {
  std::fprintf(stderr, "jnienv: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Stores the string object rather than the handle, so the message outlives the argument's
// reference. The field is Throwable's own, which lets exception subclasses share this body without
// declaring a field. A null argument stores null, which messageOf reads as an empty message.
jvalue throwableMessageCtor(JNIEnv* env, jobject self, const jvalue* args) {
  Impl& vm = Impl::of(env);
  Obj* obj = vm.deref(self, "<init>");
  FieldData* f = vm.findFieldByName(vm.lookup("java/lang/Throwable"), "detailMessage");
  if (obj && f) obj->fields[f].ref = vm.deref(args[0].l, "<init>");
  return V();
}

}  // namespace

// Zero means "not a primitive descriptor", and lookup and parseSignature rely on that to validate
// types. 'V' is absent from the table, so void gives 0 and has to be handled separately.
std::size_t primitiveSize(char type) {
  for (const auto& p : kPrimitiveSizes) {
    if (p.type == type) return p.size;
  }
  return 0;
}

std::string dotted(std::string_view slashed) {
  std::string s(slashed);
  for (char& c : s) {
    if (c == '/') c = '.';
  }
  return s;
}

std::uintptr_t Impl::newHandle() {
  // Unique across every Vm of the process, so a stale handle is never mistaken
  // for a live one.
  static std::atomic<std::uintptr_t> next{0x1000};
  // The first handles are 0x10000, 0x10010 and so on, none of them zero, which would read as a
  // null reference. References, field IDs and method IDs share this counter, so a field ID passed
  // as a method ID is not found instead of matching some other entry.
  return next.fetch_add(1) << 4;
}

Impl::Impl(Vm& vm) : owner(vm), handler(defaultHandler) {
  // Impl::of casts a JNIEnv pointer back to its EnvBlock, which works because env is the first
  // member of the block. The pointers given to native code point into this object, so an Impl must
  // stay at one address for its whole life.
  envBlock.env.functions = functionTable();
  envBlock.impl = this;
  vmBlock.vm.functions = invokeTable();
  vmBlock.impl = this;

  ClassData& object = declare("java/lang/Object", "", false);
  // Left without a body on purpose: construct skips a constructor that has neither body nor
  // parameters. One with parameters but no body goes to runBody and is reported.
  addMethod(object, "<init>", "()V", false, true, {});
  addMethod(object, "toString", "()Ljava/lang/String;", false, false,
            [](JNIEnv* env, jobject self, const jvalue*) {
              Impl& vm = Impl::of(env);
              Obj* obj = vm.deref(self, "toString");
              std::string text = obj ? dotted(obj->cls->name) : "null";
              return L(vm.local(vm.newString(utf8ToUtf16(text))));
            });
  addMethod(object, "getClass", "()Ljava/lang/Class;", false, false,
            [](JNIEnv* env, jobject self, const jvalue*) {
              Impl& vm = Impl::of(env);
              Obj* obj = vm.deref(self, "getClass");
              return L(obj ? vm.local(vm.mirror(obj->cls)) : nullptr);
            });
  addMethod(object, "equals", "(Ljava/lang/Object;)Z", false, false,
            [](JNIEnv* env, jobject self, const jvalue* args) {
              Impl& vm = Impl::of(env);
              // Compares the objects behind the handles. Two references to one object have
              // different handle values, so comparing the handles themselves would call them
              // unequal.
              return Z(vm.deref(self, "equals") == vm.deref(args[0].l, "equals"));
            });
  ClassData& klass = declare("java/lang/Class", "java/lang/Object", false);
  addMethod(klass, "getName", "()Ljava/lang/String;", false, false,
            [](JNIEnv* env, jobject self, const jvalue*) {
              Impl& vm = Impl::of(env);
              Obj* obj = vm.deref(self, "getName");
              // Array classes keep their descriptor form with dots, so "[Ljava/lang/String;" reads
              // "[Ljava.lang.String;".
              std::string name = obj && obj->represents ? dotted(obj->represents->name) : "";
              return L(vm.local(vm.newString(utf8ToUtf16(name))));
            });
  declare("java/lang/String", "java/lang/Object", false);
  ClassData& throwable = declare("java/lang/Throwable", "java/lang/Object", false);
  addField(throwable, "detailMessage", "Ljava/lang/String;", false);
  addMethod(throwable, "<init>", "()V", false, true, {});
  addMethod(throwable, "<init>", "(Ljava/lang/String;)V", false, true, throwableMessageCtor);
  addMethod(throwable, "getMessage", "()Ljava/lang/String;", false, false,
            [](JNIEnv* env, jobject self, const jvalue*) {
              Impl& vm = Impl::of(env);
              Obj* obj = vm.deref(self, "getMessage");
              FieldData* f = vm.findFieldByName(vm.lookup("java/lang/Throwable"), "detailMessage");
              return L(obj && f ? vm.local(obj->fields[f].ref) : nullptr);
            });
  for (const auto& e : kExceptions) declare(e.name, e.superclass, false).builder->exceptionConstructors();
}

// Counts and reports one misuse. The count goes up before the handler runs, so it is right even
// when the handler throws. When the handler returns, so does this function, and the caller must
// then supply a harmless result such as null or V().
void Impl::fail(const std::string& message) {
  ++failures;
  FailureHandler h = handler;  // the handler may replace itself
  h(message);
}

void Impl::enter(const char* fn, bool allowedWithPending) {
  // Reports and returns without touching the pending exception, so the JNI function that called
  // this carries on with it still set.
  if (pending && !allowedWithPending) {
    std::string what = dotted(pending->cls->name);
    std::string message = messageOf(pending);
    if (!message.empty()) what += ": " + message;
    fail(std::string(fn) + " called with an exception pending (" + what +
         "); only the exception and release functions may be called then");
  }
}

// ---- classes

ClassData& Impl::declare(std::string name, std::string superclass, bool isInterface) {
  auto it = classes.find(name);
  // Declaring a known name again returns the existing class, with its superclass and kind
  // unchanged. An empty superclass means "as before", so java/lang/Error can be reopened by name
  // alone. A different one is reported but not applied.
  if (it != classes.end()) {
    ClassData& cls = *it->second;
    if (!superclass.empty() && cls.superclass != superclass && !cls.isInterface) {
      fail("declareClass: " + name + " is declared again with superclass " + superclass +
           " instead of " + cls.superclass);
    }
    return cls;
  }
  auto cls = std::make_unique<ClassData>();
  cls->name = name;
  // Also set for an interface, but the next line drops it again, so interfaces end up with no
  // superclass. assignable and findMethod therefore treat java/lang/Object as a special case.
  if (superclass.empty() && name != "java/lang/Object") superclass = "java/lang/Object";
  cls->superclass = isInterface ? "" : std::move(superclass);
  cls->isInterface = isInterface;
  cls->builder.reset(new Class(*this, *cls));
  // Taken before the unique_ptr is moved into the map. The move leaves the ClassData where it is,
  // so this reference and the one given to the builder stay valid.
  ClassData& ref = *cls;
  classes.emplace(std::move(name), std::move(cls));
  return ref;
}

// Array classes are built the first time they are asked for, and their component must resolve
// first: "[[I" creates "[I" on the way, and "[Lfoo/Bar;" gives null until foo/Bar is declared. A
// null result is not reported here, because some callers treat it as a normal answer.
ClassData* Impl::lookup(std::string_view name) {
  auto it = classes.find(name);
  if (it != classes.end()) return it->second.get();
  if (name.size() < 2 || name[0] != '[') return nullptr;
  std::string_view component = name.substr(1);
  bool valid = (component.size() == 1 && primitiveSize(component[0]) != 0) ||
               (component[0] == 'L' && component.back() == ';' && lookup(component.substr(1, component.size() - 2))) ||
               (component[0] == '[' && lookup(component));
  if (!valid) return nullptr;
  auto cls = std::make_unique<ClassData>();
  cls->name = name;
  cls->superclass = "java/lang/Object";
  cls->component = component;
  cls->builder.reset(new Class(*this, *cls));
  ClassData* raw = cls.get();
  classes.emplace(std::string(name), std::move(cls));
  return raw;
}

// Null means either the top of the chain or an undeclared superclass, and just the second is a
// failure. The loops that climb with this function end in both cases. `fn` is there only to label
// the message.
ClassData* Impl::superOf(ClassData* cls, const std::string& fn) {
  if (!cls || cls->superclass.empty()) return nullptr;
  ClassData* s = lookup(cls->superclass);
  if (!s) fail(fn + ": superclass " + cls->superclass + " of " + cls->name + " is not declared");
  return s;
}

// Gives null for primitives as well as for classes that are not declared. runBody and storable
// read null as "cannot check" and let the value pass, so a descriptor naming an undeclared class
// switches its type check off.
ClassData* Impl::classOfDescriptor(std::string_view d) {
  if (d.size() > 2 && d[0] == 'L' && d.back() == ';') return lookup(d.substr(1, d.size() - 2));
  if (!d.empty() && d[0] == '[') return lookup(d);
  return nullptr;
}

// Caches one Class object per class, so repeated lookups of a class lead to the same object and
// equals holds between them. The cache needs java/lang/Class to exist, which the constructor sees
// to.
Obj* Impl::mirror(ClassData* cls) {
  if (!cls->mirror) {
    Obj* m = allocate(lookup("java/lang/Class"), ObjKind::Class);
    m->represents = cls;
    cls->mirror = m;
  }
  return cls->mirror;
}

bool Impl::assignable(ClassData* sub, ClassData* sup) {
  if (!sub || !sup) return false;
  if (sub == sup || sup->name == "java/lang/Object") return true;
  if (sub->isArray()) {
    if (!sup->isArray()) return false;
    // Primitive components must match exactly: "[I" is not a "[J", nor a "[Ljava/lang/Object;".
    // Otherwise the components are compared as classes, so "[[I" is a "[Ljava/lang/Object;"
    // because "[I" is an Object.
    if (sub->component.size() == 1 || sup->component.size() == 1) return sub->component == sup->component;
    return assignable(classOfDescriptor(sub->component), classOfDescriptor(sup->component));
  }
  for (ClassData* c = sub; c; c = superOf(c, "IsAssignableFrom")) {
    if (c == sup) return true;
    for (const auto& i : c->interfaces) {
      ClassData* ic = lookup(i);
      // A missing interface is reported, yet the search goes on, since another interface or a
      // superclass may still reach sup.
      if (!ic) {
        fail("IsAssignableFrom: interface " + i + " of " + c->name + " is not declared");
      } else if (assignable(ic, sup)) {
        return true;
      }
    }
  }
  return false;
}

// At each level the class's own fields come first, then for static lookups its interfaces, then
// the superclass. Instance lookups skip interfaces, because fields of Java interfaces are static.
// Name, signature and staticness must all match, and a miss returns null without a report.
FieldData* Impl::findField(ClassData* cls, std::string_view name, std::string_view sig, bool isStatic) {
  for (ClassData* c = cls; c; c = superOf(c, "GetFieldID")) {
    for (auto& f : c->fields) {
      if (f.name == name && f.signature == sig && f.isStatic == isStatic) return &f;
    }
    if (isStatic) {
      for (const auto& i : c->interfaces) {
        if (ClassData* ic = lookup(i)) {
          if (FieldData* f = findField(ic, name, sig, true)) return f;
        }
      }
    }
  }
  return nullptr;
}

// Matches on the name alone, and the class nearest to cls wins. A static field can therefore hide
// an instance field of the same name higher up, so callers test isStatic on the result. Interfaces
// are not searched: a constant held by an interface has to be read through the interface's own
// name.
FieldData* Impl::findFieldByName(ClassData* cls, std::string_view name) {
  for (ClassData* c = cls; c; c = superOf(c, "field")) {
    for (auto& f : c->fields) {
      if (f.name == name) return &f;
    }
  }
  return nullptr;
}

MethodData* Impl::findMethod(ClassData* cls, std::string_view name, std::string_view sig, bool isStatic) {
  // Constructors are not inherited, so for them the loop stops after cls itself and a signature
  // declared just on the superclass is not found.
  bool constructor = name == "<init>";
  for (ClassData* c = cls; c; c = constructor ? nullptr : superOf(c, "GetMethodID")) {
    for (auto& m : c->methods) {
      if (m.name == name && m.signature == sig && m.isStatic == isStatic) return &m;
    }
    if (!isStatic && !constructor) {
      for (const auto& i : c->interfaces) {
        if (ClassData* ic = lookup(i)) {
          if (MethodData* m = findMethod(ic, name, sig, false)) return m;
        }
      }
    }
  }
  // Interfaces store no superclass, so the methods of java/lang/Object are looked up for them
  // here. Asking an interface for toString gives Object's entry, and a virtual call then lets
  // override pick the receiver's version.
  if (!isStatic && !constructor && cls && cls->isInterface) {
    return findMethod(lookup("java/lang/Object"), name, sig, false);
  }
  return nullptr;
}

MethodData* Impl::override(ClassData* cls, const MethodData* m) {
  // Climbs from the receiver's class to the first method with the same name and signature that can
  // run. A match without a body counts only in the class that declared m; elsewhere it is passed
  // over in favour of one further up. Null means no class in the chain qualifies.
  for (ClassData* c = cls; c; c = superOf(c, "dispatch")) {
    for (auto& candidate : c->methods) {
      if (!candidate.isStatic && !candidate.isConstructor && candidate.name == m->name &&
          candidate.signature == m->signature && (candidate.body || c == m->owner)) {
        return &candidate;
      }
    }
  }
  return nullptr;
}

namespace {

// Splits "(ILjava/lang/String;[B)V" into parameter and result descriptors.
bool parseSignature(std::string_view sig, std::vector<std::string>& params, std::string& result) {
  if (sig.empty() || sig[0] != '(') return false;
  std::size_t pos = 1;
  // Reads one descriptor at pos and moves past it: leading brackets, then a primitive letter or a
  // class name up to its ';'. 'V' passes only without brackets, so "[V" is refused here, while a
  // plain "V" as a parameter is refused by the loop below.
  auto one = [&](std::string& out) {
    std::size_t start = pos;
    while (pos < sig.size() && sig[pos] == '[') ++pos;
    if (pos >= sig.size()) return false;
    if (sig[pos] == 'L') {
      std::size_t end = sig.find(';', pos);
      if (end == std::string_view::npos) return false;
      pos = end + 1;
    } else if (primitiveSize(sig[pos]) != 0 || (sig[pos] == 'V' && start == pos)) {
      ++pos;
    } else {
      return false;
    }
    out = sig.substr(start, pos - start);
    return true;
  };
  // For "(I[B)V" this collects "I" and "[B" and stops with pos on the ')'. The result is read
  // after it, and the final comparison refuses text left over at the end.
  while (pos < sig.size() && sig[pos] != ')') {
    std::string p;
    if (!one(p) || p == "V") return false;
    params.push_back(std::move(p));
  }
  if (pos >= sig.size()) return false;
  ++pos;
  if (!one(result)) return false;
  return pos == sig.size();
}

// Borrows the method parser by treating the field type as the result of a method without
// parameters: "[I" is checked as "()[I". "V" needs its own test because the parser accepts it as a
// result.
bool validFieldSignature(std::string_view sig) {
  std::vector<std::string> params;
  std::string result;
  return sig != "V" && parseSignature("()" + std::string(sig), params, result);
}

}  // namespace

FieldData& Impl::addField(ClassData& cls, std::string name, std::string sig, bool isStatic) {
  if (!validFieldSignature(sig)) fail("declare " + cls.name + "." + name + ": bad field signature " + sig);
  for (auto& f : cls.fields) {
    // The name alone identifies a field within a class, so a second one with another type is
    // reported and the first stays. An identical declaration returns the same field with the same
    // ID.
    if (f.name == name) {
      if (f.signature != sig || f.isStatic != isStatic) {
        fail("declare " + cls.name + "." + name + ": field declared again differently");
      }
      return f;
    }
  }
  // The deque keeps elements in place as it grows, which a vector would not. fieldIds, the keys of
  // Obj::fields and the IDs already given to native code depend on these addresses; methods are
  // held the same way for methodIds.
  FieldData& f = cls.fields.emplace_back();
  f.owner = &cls;
  f.name = std::move(name);
  f.signature = std::move(sig);
  f.isStatic = isStatic;
  f.id = newHandle();
  fieldIds[f.id] = &f;
  return f;
}

MethodData& Impl::addMethod(ClassData& cls, std::string name, std::string sig, bool isStatic,
                            bool isConstructor, Body body) {
  std::vector<std::string> params;
  std::string result;
  if (!parseSignature(sig, params, result) || (isConstructor && result != "V")) {
    fail("declare " + cls.name + "." + name + ": bad method signature " + sig);
  }
  for (auto& m : cls.methods) {
    if (m.name == name && m.signature == sig) {
      if (m.isStatic != isStatic) fail("declare " + cls.name + "." + name + sig + ": declared again differently");
      // Name and signature together are the key, so overloads coexist. Declaring a method again
      // with a body replaces the old body but keeps the ID, and declaring it without one leaves
      // the old body in place.
      if (body) m.body = std::move(body);
      return m;
    }
  }
  MethodData& m = cls.methods.emplace_back();
  m.owner = &cls;
  m.name = std::move(name);
  m.signature = std::move(sig);
  m.isStatic = isStatic;
  m.isConstructor = isConstructor;
  m.body = std::move(body);
  m.params = std::move(params);
  // The result is empty after a signature that failed to parse. Treating it as void gives the
  // later tests of m.result[0] a type to work with.
  m.result = result.empty() ? "V" : result;
  m.id = newHandle();
  methodIds[m.id] = &m;
  return m;
}

// ---- objects

Obj* Impl::allocate(ClassData* cls, ObjKind kind) {
  auto obj = std::make_unique<Obj>();
  obj->cls = cls;
  obj->kind = kind;
  // The heap owns the object, and the raw pointers in Ref, Cell, Pin and `pending` borrow it.
  // Deleting a reference does not free it, which is why deref can still name the class behind a
  // deleted one.
  heap.push_back(std::move(obj));
  return heap.back().get();
}

Obj* Impl::newString(std::u16string chars) {
  Obj* s = allocate(lookup("java/lang/String"), ObjKind::String);
  s->chars = std::move(chars);
  return s;
}

Obj* Impl::newPrimitiveArray(char type, jsize length) {
  Obj* a = allocate(lookup(std::string("[") + type), ObjKind::PrimitiveArray);
  // Elements are kept as zeroed raw bytes, so three ints take 12. The length must not be negative:
  // the cast would turn it into a huge size, so callers have to refuse it first.
  a->prims.assign(primitiveSize(type) * static_cast<std::size_t>(length), 0);
  return a;
}

Obj* Impl::newObjectArray(ClassData* component, jsize length, Obj* init) {
  // An array's name is already a descriptor and a plain class's is not: "[I" leads to "[[I", while
  // "foo/Bar" has to become "Lfoo/Bar;" and leads to "[Lfoo/Bar;".
  std::string descriptor = component->isArray() ? component->name : "L" + component->name + ";";
  Obj* a = allocate(lookup("[" + descriptor), ObjKind::ObjectArray);
  a->elements.assign(static_cast<std::size_t>(length), init);
  return a;
}

// ---- references

jobject Impl::newRef(Obj* obj, RefKind kind) {
  if (!obj) return nullptr;
  std::uintptr_t h = newHandle();
  refs[h] = Ref{obj, kind, true};
  switch (kind) {
    case RefKind::Local:
      // The frame lists the handle so that popFrame can end it. Global and weak references belong
      // to no frame and last until deleteRef.
      frames.back().push_back(h);
      ++liveLocals;
      break;
    case RefKind::Global:
      ++liveGlobals;
      break;
    case RefKind::Weak:
      ++liveWeaks;
      break;
  }
  return reinterpret_cast<jobject>(h);
}

Ref* Impl::findRef(jobject handle) {
  auto it = refs.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == refs.end() ? nullptr : &it->second;
}

namespace {
std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}
const char* refKindName(RefKind k) {
  return k == RefKind::Local ? "local" : k == RefKind::Global ? "global" : "weak global";
}
}  // namespace

Obj* Impl::deref(jobject handle, const std::string& fn) {
  if (!handle) return nullptr;
  Ref* r = findRef(handle);
  if (!r) {
    fail(fn + ": " + hex(handle) + " is not a reference of this environment (garbage, or kept from an earlier Vm)");
    return nullptr;
  }
  if (!r->live) {
    fail(fn + ": " + std::string(refKindName(r->kind)) + " reference " + hex(handle) + " to a " +
         dotted(r->obj->cls->name) + " is used after it was deleted");
    return nullptr;
  }
  return r->obj;
}

Obj* Impl::need(jobject handle, const std::string& fn, const char* what) {
  if (!handle) {
    fail(fn + ": " + what + " is null");
    return nullptr;
  }
  return deref(handle, fn);
}

Obj* Impl::needKind(jobject handle, const std::string& fn, ObjKind kind, const char* what) {
  Obj* obj = need(handle, fn, what);
  if (obj && obj->kind != kind) {
    fail(fn + ": " + what + " is a " + dotted(obj->cls->name) + ", not a " +
         (kind == ObjKind::String ? "java.lang.String"
          : kind == ObjKind::Class ? "java.lang.Class"
          : kind == ObjKind::ObjectArray ? "object array" : "primitive array"));
    return nullptr;
  }
  return obj;
}

ClassData* Impl::needClass(jclass handle, const std::string& fn) {
  Obj* obj = needKind(handle, fn, ObjKind::Class, "class");
  return obj ? obj->represents : nullptr;
}

void Impl::deleteRef(jobject handle, RefKind kind, const std::string& fn) {
  if (!handle) return;
  Ref* r = findRef(handle);
  if (!r) {
    fail(fn + ": " + hex(handle) + " is not a reference of this environment");
    return;
  }
  // A call of the wrong kind, such as deleting a global through the local function, leaves the
  // reference alive and the counts as they were.
  if (r->kind != kind) {
    fail(fn + ": " + hex(handle) + " is a " + refKindName(r->kind) + " reference, not a " + refKindName(kind) + " one");
    return;
  }
  if (!r->live) {
    fail(fn + ": " + std::string(refKindName(kind)) + " reference " + hex(handle) + " is deleted twice");
    return;
  }
  // The entry stays in the table marked dead. Erasing it would make a later use or a second delete
  // look like an unknown handle, and the message could not tell the two apart.
  r->live = false;
  (kind == RefKind::Local ? liveLocals : kind == RefKind::Global ? liveGlobals : liveWeaks)--;
}

void Impl::pushFrame() { frames.emplace_back(); }

// Ends the handles of the top frame and passes `keep` back as an object. A handle to it from that
// frame is dead by then, so the caller must make a new local in the frame below.
Obj* Impl::popFrame(Obj* keep) {
  for (std::uintptr_t h : frames.back()) {
    Ref& r = refs[h];
    // Locals already deleted are still listed in the frame. Without this test liveLocals would be
    // lowered twice for them.
    if (r.live) {
      r.live = false;
      --liveLocals;
    }
  }
  frames.pop_back();
  // newRef adds locals to frames.back(), so there must be at least one frame at all times.
  if (frames.empty()) frames.emplace_back();
  return keep;
}

FieldData* Impl::field(jfieldID id, const std::string& fn) {
  auto it = fieldIds.find(reinterpret_cast<std::uintptr_t>(id));
  if (it != fieldIds.end()) return it->second;
  fail(fn + ": " + (id ? hex(id) + " is not a field ID of this environment" : std::string("field ID is null")));
  return nullptr;
}

MethodData* Impl::method(jmethodID id, const std::string& fn) {
  auto it = methodIds.find(reinterpret_cast<std::uintptr_t>(id));
  if (it != methodIds.end()) return it->second;
  fail(fn + ": " + (id ? hex(id) + " is not a method ID of this environment" : std::string("method ID is null")));
  return nullptr;
}

// ---- calls

std::vector<jvalue> Impl::readArgs(const MethodData& m, va_list args) {
  std::vector<jvalue> out;
  for (const auto& p : m.params) {
    jvalue v{};
    // C varargs promote the small integer types to int and float to double. They must be read in
    // the promoted type and then narrowed; reading a jfloat directly is undefined. The arguments
    // are taken purely on the word of the signature, so a caller passing fewer makes this read
    // past them. The default case covers 'L' and '['.
    switch (p[0]) {
      case 'Z': v.z = static_cast<jboolean>(va_arg(args, int)); break;
      case 'B': v.b = static_cast<jbyte>(va_arg(args, int)); break;
      case 'C': v.c = static_cast<jchar>(va_arg(args, int)); break;
      case 'S': v.s = static_cast<jshort>(va_arg(args, int)); break;
      case 'I': v.i = va_arg(args, jint); break;
      case 'J': v.j = va_arg(args, jlong); break;
      case 'F': v.f = static_cast<jfloat>(va_arg(args, double)); break;
      case 'D': v.d = va_arg(args, double); break;
      default: v.l = va_arg(args, jobject); break;
    }
    out.push_back(v);
  }
  return out;
}

namespace {
// 'L' stands for any reference result, so a method returning "[I" fits a call that wants an
// object. Primitives must match exactly: 'I' does not fit "J".
bool resultMatches(char want, const std::string& result) {
  return want == 'L' ? (result[0] == 'L' || result[0] == '[') : result[0] == want;
}
std::string describe(const MethodData& m) { return m.owner->name + "." + m.name + m.signature; }
}  // namespace

jvalue Impl::runBody(const std::string& fn, MethodData& m, jobject self, const jvalue* args) {
  if (!m.body) {
    fail(fn + ": " + describe(m) + " is declared without a body");
    return V();
  }
  // Arguments must be live references of the right class.
  for (std::size_t k = 0; k < m.params.size(); ++k) {
    const std::string& p = m.params[k];
    // Primitives carry no type at run time, so there is nothing to compare. A reference of the
    // wrong class is reported, and the body still runs if the handler returns.
    if (p[0] != 'L' && p[0] != '[') continue;
    Obj* a = deref(args[k].l, fn);
    ClassData* want = classOfDescriptor(p);
    if (a && want && !instanceOf(a, want)) {
      fail(fn + ": argument " + std::to_string(k + 1) + " of " + describe(m) + " is a " + dotted(a->cls->name));
    }
  }
  pushFrame();
  // Measured after the push, so it includes the frame of this call. A larger size after the body
  // means that the body pushed frames it did not pop.
  std::size_t depth = frames.size();
  jvalue r{};
  try {
    r = m.body(&envBlock.env, self, args);
  } catch (const std::exception& e) {
    // It would unwind through the frames of the library under test.
    fail(describe(m) + ": the body threw a C++ exception: " + e.what());
    r = V();
  } catch (...) {
    fail(describe(m) + ": the body threw a C++ exception");
    r = V();
  }
  // Must come before the pop: the body's result is usually a local of the frame about to end, and
  // its handle would be dead afterwards. The object is fetched here and given a new local in the
  // caller's frame once the pop is done. It also reports a body that returns a deleted reference.
  Obj* keep = (m.result[0] == 'L' || m.result[0] == '[') ? deref(r.l, describe(m) + " result") : nullptr;
  if (frames.size() != depth) {
    fail(describe(m) + ": the body left " + std::to_string(frames.size() - depth) + " local frames pushed");
    while (frames.size() > depth) popFrame(nullptr);
  }
  popFrame(nullptr);
  if (m.result[0] == 'L' || m.result[0] == '[') r.l = local(keep);
  return r;
}

jvalue Impl::invoke(const std::string& fn, char want, Dispatch how, jobject target, jclass cls,
                    MethodData* m, const jvalue* args) {
  // Impl::method has already reported a bad ID when it returns null, so nothing is added here.
  if (!m) return V();
  if (!resultMatches(want, m->result)) {
    fail(fn + " on " + describe(*m) + ", which returns " + m->result);
    return V();
  }
  if (how == Dispatch::Static) {
    if (!m->isStatic) {
      fail(fn + " on the instance method " + describe(*m));
      return V();
    }
    ClassData* c = needClass(cls, fn);
    if (c && !assignable(c, m->owner)) fail(fn + ": " + describe(*m) + " is not a method of " + c->name);
    return runBody(fn, *m, cls, args);
  }
  if (m->isStatic) {
    fail(fn + " on the static method " + describe(*m));
    return V();
  }
  // A virtual lookup makes no sense for a constructor, which runs for exactly the class that
  // declares it. construct bypasses invoke and calls runBody directly.
  if (m->isConstructor && how == Dispatch::Virtual) {
    fail(fn + " on the constructor " + describe(*m) + "; use NewObject or CallNonvirtualVoidMethod");
    return V();
  }
  Obj* obj = need(target, fn, "receiver");
  if (!obj) return V();
  // Tested against the class that declared the method, before dispatch, so that an ID taken from
  // an unrelated class is caught even if the receiver has a method of the same name and signature.
  if (!instanceOf(obj, m->owner)) {
    fail(fn + ": receiver is a " + dotted(obj->cls->name) + ", which has no method " + describe(*m));
    return V();
  }
  MethodData* run = m;
  if (how == Dispatch::Nonvirtual) {
    // cls serves just to check the receiver. The method that runs is the one the ID names, even
    // when the receiver's class overrides it, which is how a super call works.
    ClassData* c = needClass(cls, fn);
    if (c && !assignable(obj->cls, c)) fail(fn + ": receiver is not a " + dotted(c->name));
  } else {
    run = override(obj->cls, m);
    // Happens when the body sits on an interface, since override climbs superclasses alone. If m
    // has no body either, runBody reports it.
    if (!run) run = m;
  }
  return runBody(fn, *run, target, args);
}

jobject Impl::construct(const std::string& fn, ClassData* cls, MethodData* ctor, const jvalue* args) {
  if (!cls || !ctor) return nullptr;
  // The owner must be cls itself. Running a superclass constructor's ID on a subclass would skip
  // the subclass's own set-up, so it is refused.
  if (!ctor->isConstructor || ctor->owner != cls) {
    fail(fn + ": " + describe(*ctor) + " is not a constructor of " + cls->name);
    return nullptr;
  }
  // These kinds need contents that a plain allocation does not supply, such as chars, elements or
  // the represented class. newString, the array functions and mirror create them instead.
  if (cls->isInterface || cls->isArray() || cls->name == "java/lang/String" || cls->name == "java/lang/Class") {
    fail(fn + ": cannot instantiate " + cls->name + " this way");
    return nullptr;
  }
  // Created before runBody pushes its frame, so the reference belongs to the caller and survives
  // the pop.
  jobject obj = local(allocate(cls));
  // java/lang/Object's ()V and its kind do nothing; a body missing elsewhere is reported.
  if (ctor->body || !ctor->params.empty()) runBody(fn, *ctor, obj, args);
  return obj;
}

// ---- exceptions

void Impl::throwNew(ClassData* cls, const std::string& message, bool nullMessage) {
  // Builds the exception without running a constructor body; the message goes straight into
  // Throwable's field. With nullMessage the field stays unset, and messageOf gives an empty string
  // just as it does for an empty message.
  Obj* ex = allocate(cls);
  FieldData* f = findFieldByName(lookup("java/lang/Throwable"), "detailMessage");
  if (!nullMessage) ex->fields[f].ref = newString(utf8ToUtf16(message));
  // Holds the object and not a reference, so the exception outlives the frame it was thrown in. An
  // exception already pending is replaced.
  pending = ex;
}

void Impl::throwNew(std::string_view className, const std::string& message) {
  ClassData* cls = lookup(className);
  if (!cls) {
    fail("throw: exception class " + std::string(className) + " is not declared");
    // Error is declared by the constructor, so this lookup succeeds. An exception is still left
    // pending, and the caller's error path runs even though the class was unknown.
    cls = lookup("java/lang/Error");
  }
  throwNew(cls, message);
}

std::string Impl::messageOf(Obj* throwable) {
  FieldData* f = findFieldByName(lookup("java/lang/Throwable"), "detailMessage");
  if (!throwable || !f) return {};
  // Uses find because operator[] would add an empty cell to an object that is merely being read.
  auto it = throwable->fields.find(f);
  if (it == throwable->fields.end() || !it->second.ref) return {};
  return utf16ToUtf8(it->second.ref->chars);
}

// ---- values

jvalue Impl::toJvalue(const Cell& cell, char type) {
  // Each read of a reference makes a new local in the current frame, which counts in liveLocals
  // until it is deleted or the frame is popped. A null cell gives null and adds none.
  if (type == 'L' || type == '[') return L(local(cell.ref));
  return cell.prim;
}

Cell Impl::toCell(jvalue value, char type, const std::string& fn) {
  Cell c;
  if (type == 'L' || type == '[') {
    // Keeps the object itself, so the cell stays valid after the caller deletes the reference it
    // passed.
    c.ref = deref(value.l, fn);
  } else {
    // Keep only the declared member, so reads of other members see zeros.
    switch (type) {
      case 'Z': c.prim.z = value.z; break;
      case 'B': c.prim.b = value.b; break;
      case 'C': c.prim.c = value.c; break;
      case 'S': c.prim.s = value.s; break;
      case 'I': c.prim.i = value.i; break;
      case 'J': c.prim.j = value.j; break;
      case 'F': c.prim.f = value.f; break;
      case 'D': c.prim.d = value.d; break;
    }
  }
  return c;
}

bool Impl::storable(jvalue value, const std::string& sig, const std::string& fn) {
  // Primitives pass without a check, because a jvalue does not record which member was set. Null
  // passes for a reference field, as it does in Java.
  if (sig[0] != 'L' && sig[0] != '[') return true;
  Obj* obj = deref(value.l, fn);
  ClassData* want = classOfDescriptor(sig);
  if (obj && want && !instanceOf(obj, want)) {
    fail(fn + ": a " + dotted(obj->cls->name) + " cannot be stored in a field of type " + sig);
    return false;
  }
  return true;
}

// ---- pins

void* Impl::pin(Obj* obj, PinKind kind, const std::string& fn, const void* data, std::size_t size) {
  Pin p;
  p.obj = obj;
  p.kind = kind;
  p.takenBy = fn;
  // Numbers the pins in the order they are taken, which is how Vm::Scope tells its own from older
  // ones.
  p.seq = nextPinSeq++;
  // One spare zeroed unit at the end: a real JVM terminates string chars too.
  p.buffer.assign(size + 8, 0);
  // The caller gets a copy, so writing to it does not change the object by itself. The size test
  // avoids handing memcpy a pointer that may be null for empty data.
  if (size) std::memcpy(p.buffer.data(), data, size);
  // Moving a vector passes on its heap block, so this address remains that of the buffer inside
  // the map. The spare bytes guarantee a block even for an empty array, so the key is a distinct
  // non-null pointer.
  void* key = p.buffer.data();
  pins.emplace(key, std::move(p));
  return key;
}

Pin* Impl::findPin(const void* buffer, Obj* obj, PinKind kind, const std::string& fn) {
  auto it = pins.find(buffer);
  if (it == pins.end()) {
    fail(fn + ": " + hex(buffer) + " was not handed out by a matching Get call, or is released twice");
    return nullptr;
  }
  Pin& p = it->second;
  // A release has to pair with its own kind of Get: a buffer from the critical function is refused
  // by the ordinary one, though both hold array elements. The entry stays in the map on success
  // too, and removing it is up to the caller.
  if (p.kind != kind) {
    fail(fn + ": the buffer came from " + p.takenBy);
    return nullptr;
  }
  if (obj && p.obj != obj) {
    fail(fn + ": the buffer belongs to another " + std::string(obj->kind == ObjKind::String ? "string" : "array"));
    return nullptr;
  }
  return &p;
}

void Impl::reportPin(const Pin& p, const char* when) {
  bool array = p.kind == PinKind::ArrayElements || p.kind == PinKind::ArrayCritical;
  fail(std::string(array ? "array elements" : "string chars") + " of a " + dotted(p.obj->cls->name) +
       " taken by " + p.takenBy + " were never released (" + when + ")");
}

}  // namespace detail

// ---- public API

using detail::Impl;
using detail::Obj;
using detail::ObjKind;

Class& Class::field(std::string name, std::string signature) {
  impl_.addField(data_, std::move(name), std::move(signature), false);
  return *this;
}

Class& Class::staticField(std::string name, std::string signature, jvalue initial) {
  detail::FieldData& f = impl_.addField(data_, std::move(name), std::move(signature), true);
  // Runs on a repeated declaration as well, so declaring the field again sets its value back to
  // `initial`.
  f.value = impl_.toCell(initial, f.signature[0], "staticField");
  return *this;
}

Class& Class::method(std::string name, std::string signature, Body body) {
  impl_.addMethod(data_, std::move(name), std::move(signature), false, false, std::move(body));
  return *this;
}

Class& Class::staticMethod(std::string name, std::string signature, Body body) {
  impl_.addMethod(data_, std::move(name), std::move(signature), true, false, std::move(body));
  return *this;
}

Class& Class::constructor(std::string signature, Body body) {
  // runBody would report a constructor with parameters and no body, so an omitted one becomes a
  // body that does nothing. Being a real body, it also replaces one given earlier for the same
  // signature.
  if (!body) body = [](JNIEnv*, jobject, const jvalue*) { return V(); };
  impl_.addMethod(data_, "<init>", std::move(signature), false, true, std::move(body));
  return *this;
}

Class& Class::implements(std::string interfaceName) {
  for (const auto& i : data_.interfaces) {
    if (i == interfaceName) return *this;
  }
  // The name is not checked here, so an interface may be declared after the class that implements
  // it. If it is still missing when assignable gets to it, that is a failure.
  data_.interfaces.push_back(std::move(interfaceName));
  return *this;
}

Class& Class::exceptionConstructors() {
  constructor("()V");
  impl_.addMethod(data_, "<init>", "(Ljava/lang/String;)V", false, true, detail::throwableMessageCtor);
  return *this;
}

const std::string& Class::name() const { return data_.name; }

Vm::Vm() : impl_(std::make_unique<Impl>(*this)) {}

Vm::~Vm() {
  // impl_ is destroyed after this body ends, so the handler can still use the state while the
  // leaks are reported.
  for (auto& [key, pin] : impl_->pins) impl_->reportPin(pin, "at the end of the Vm");
}

JNIEnv* Vm::env() { return &impl_->envBlock.env; }
JavaVM* Vm::javaVm() { return &impl_->vmBlock.vm; }
Vm& Vm::of(JNIEnv* env) { return Impl::of(env).owner; }

Class& Vm::declareClass(std::string name, std::string superclass) {
  return *impl_->declare(std::move(name), std::move(superclass), false).builder;
}

Class& Vm::declareInterface(std::string name) { return *impl_->declare(std::move(name), "", true).builder; }

Class& Vm::declareException(std::string name, std::string superclass) {
  // The default applies to new names alone. Reopening java/lang/Error with java/lang/Exception
  // filled in would make declare report a conflict with its real parent, java/lang/Throwable.
  if (superclass.empty() && !isDeclared(name)) superclass = "java/lang/Exception";
  return declareClass(std::move(name), std::move(superclass)).exceptionConstructors();
}

// Looks in the table without creating anything, so "[I" is not declared until some lookup has
// built it.
bool Vm::isDeclared(std::string_view name) const { return impl_->classes.count(name) != 0; }

void Vm::setFailureHandler(FailureHandler handler) {
  // An empty handler restores the default, which prints the message and aborts the process.
  impl_->handler = handler ? std::move(handler) : FailureHandler(detail::defaultHandler);
}
FailureHandler Vm::failureHandler() const { return impl_->handler; }
void Vm::fail(const std::string& message) { impl_->fail(message); }
std::size_t Vm::failureCount() const { return impl_->failures; }

jclass Vm::findClass(std::string_view name) {
  detail::ClassData* cls = impl_->lookup(name);
  if (!cls) {
    impl_->fail("findClass: " + std::string(name) + " is not declared");
    return nullptr;
  }
  return static_cast<jclass>(impl_->local(impl_->mirror(cls)));
}

jobject Vm::newObject(std::string_view className) {
  detail::ClassData* cls = impl_->lookup(className);
  if (!cls) {
    impl_->fail("newObject: " + std::string(className) + " is not declared");
    return nullptr;
  }
  // No constructor runs, so the fields read as zero or null until they are set.
  return impl_->local(impl_->allocate(cls));
}

jobject Vm::newObject(std::string_view className, std::string_view signature, std::initializer_list<jvalue> args) {
  detail::ClassData* cls = impl_->lookup(className);
  if (!cls) {
    impl_->fail("newObject: " + std::string(className) + " is not declared");
    return nullptr;
  }
  detail::MethodData* ctor = impl_->findMethod(cls, "<init>", signature, false);
  if (!ctor) {
    impl_->fail("newObject: " + cls->name + " has no constructor " + std::string(signature));
    return nullptr;
  }
  std::vector<jvalue> a(args);
  // Missing arguments are padded with zeros: "(II)V" given just 5 becomes 5, 0, 0. The extra slot
  // makes data() point at a real element even when the constructor has no parameters.
  a.resize(ctor->params.size() + 1);
  return impl_->construct("newObject", cls, ctor, a.data());
}

std::string Vm::className(jobject obj) {
  Obj* o = impl_->deref(obj, "className");
  return o ? o->cls->name : std::string();
}

bool Vm::isInstanceOf(jobject obj, std::string_view className) {
  detail::ClassData* cls = impl_->lookup(className);
  if (!cls) {
    impl_->fail("isInstanceOf: " + std::string(className) + " is not declared");
    return false;
  }
  Obj* o = impl_->deref(obj, "isInstanceOf");
  // Null is not an instance of anything here, as with Java's instanceof. Impl::instanceOf accepts
  // null, because it answers whether a value may be passed or stored.
  return o && impl_->instanceOf(o, cls);
}

namespace {
bool fieldTypeFits(detail::Impl& impl, const detail::FieldData& f, char type, const char* fn) {
  // Arrays count as objects, so a field of type "[I" can be read with 'L' but not with 'I'. A type
  // of 0, which the untyped accessors pass, skips the check.
  char declared = f.signature[0] == '[' ? 'L' : f.signature[0];
  if (type == 0 || type == declared) return true;
  impl.fail(std::string(fn) + ": " + f.owner->name + "." + f.name + " is of type " + f.signature + ", not " + type);
  return false;
}
}  // namespace

jvalue Vm::field(jobject obj, std::string_view name) { return typedField(obj, name, 0); }

void Vm::setField(jobject obj, std::string_view name, jvalue value) { setTypedField(obj, name, 0, value); }

jvalue Vm::typedField(jobject obj, std::string_view name, char type) {
  Obj* o = impl_->need(obj, "field", "object");
  if (!o) return V();
  detail::FieldData* f = impl_->findFieldByName(o->cls, name);
  if (!f || f->isStatic) {
    impl_->fail("field: " + o->cls->name + " has no instance field " + std::string(name));
    return V();
  }
  if (!fieldTypeFits(*impl_, *f, type, "field")) return V();
  // Indexing creates a zeroed cell on first use, so a field that was never set reads as 0 or null.
  // allocate can therefore leave the map empty.
  return impl_->toJvalue(o->fields[f], f->signature[0]);
}

void Vm::setTypedField(jobject obj, std::string_view name, char type, jvalue value) {
  Obj* o = impl_->need(obj, "setField", "object");
  if (!o) return;
  detail::FieldData* f = impl_->findFieldByName(o->cls, name);
  if (!f || f->isStatic) {
    impl_->fail("setField: " + o->cls->name + " has no instance field " + std::string(name));
    return;
  }
  if (!fieldTypeFits(*impl_, *f, type, "setField")) return;
  // Checked before the store, so a value of the wrong class leaves the old one in place.
  if (impl_->storable(value, f->signature, "setField")) o->fields[f] = impl_->toCell(value, f->signature[0], "setField");
}

jvalue Vm::staticField(std::string_view className, std::string_view name) {
  detail::ClassData* cls = impl_->lookup(className);
  detail::FieldData* f = cls ? impl_->findFieldByName(cls, name) : nullptr;
  if (!f || !f->isStatic) {
    impl_->fail("staticField: no static field " + std::string(className) + "." + std::string(name));
    return V();
  }
  return impl_->toJvalue(f->value, f->signature[0]);
}

void Vm::setStaticField(std::string_view className, std::string_view name, jvalue value) {
  detail::ClassData* cls = impl_->lookup(className);
  detail::FieldData* f = cls ? impl_->findFieldByName(cls, name) : nullptr;
  if (!f || !f->isStatic) {
    impl_->fail("setStaticField: no static field " + std::string(className) + "." + std::string(name));
    return;
  }
  if (impl_->storable(value, f->signature, "setStaticField")) {
    f->value = impl_->toCell(value, f->signature[0], "setStaticField");
  }
}

jvalue Vm::call(jobject obj, std::string_view name, std::string_view signature, std::initializer_list<jvalue> args) {
  Obj* o = impl_->need(obj, "call", "receiver");
  if (!o) return V();
  detail::MethodData* m = impl_->findMethod(o->cls, name, signature, false);
  if (!m) {
    impl_->fail("call: " + o->cls->name + " has no method " + std::string(name) + std::string(signature));
    return V();
  }
  std::vector<jvalue> a(args);
  a.resize(m->params.size() + 1);
  // Taken from the method itself, so the result check in invoke passes; callers of this function
  // name no return type that could disagree.
  char want = m->result[0] == '[' ? 'L' : m->result[0];
  return impl_->invoke("call", want, Impl::Dispatch::Virtual, obj, nullptr, m, a.data());
}

jvalue Vm::callStatic(std::string_view className, std::string_view name, std::string_view signature,
                      std::initializer_list<jvalue> args) {
  detail::ClassData* cls = impl_->lookup(className);
  detail::MethodData* m = cls ? impl_->findMethod(cls, name, signature, true) : nullptr;
  if (!m) {
    impl_->fail("callStatic: no static method " + std::string(className) + "." + std::string(name) +
                std::string(signature));
    return V();
  }
  std::vector<jvalue> a(args);
  a.resize(m->params.size() + 1);
  char want = m->result[0] == '[' ? 'L' : m->result[0];
  jobject c = impl_->local(impl_->mirror(cls));
  jvalue r = impl_->invoke("callStatic", want, Impl::Dispatch::Static, nullptr, static_cast<jclass>(c), m, a.data());
  // The class reference was needed just for this call. Deleting it leaves localRefCount changed by
  // no more than an object result, which has a reference of its own.
  impl_->deleteRef(c, detail::RefKind::Local, "callStatic");
  return r;
}

jstring Vm::newString(std::string_view utf8) { return newString(utf8ToUtf16(utf8)); }

jstring Vm::newString(std::u16string_view utf16) {
  return static_cast<jstring>(impl_->local(impl_->newString(std::u16string(utf16))));
}

std::string Vm::utf8(jstring str) { return utf16ToUtf8(utf16(str)); }

std::u16string Vm::utf16(jstring str) {
  if (!str) return {};
  Obj* o = impl_->needKind(str, "utf16", ObjKind::String, "string");
  return o ? o->chars : std::u16string();
}

jarray Vm::newArrayOf(char type, const void* data, jsize length) {
  Obj* a = impl_->newPrimitiveArray(type, length);
  if (length) std::memcpy(a->prims.data(), data, a->prims.size());
  return static_cast<jarray>(impl_->local(a));
}

void Vm::readArray(jarray array, char type, void* out, jsize length) {
  Obj* a = impl_->needKind(array, "elements", ObjKind::PrimitiveArray, "array");
  if (!a) return;
  if (a->cls->component[0] != type) {
    impl_->fail("elements: the array is a " + a->cls->name + ", not a [" + type);
    return;
  }
  // Copies the whole array; length merely tells whether there is anything to copy. `out` must have
  // room for arrayLength(array) elements.
  if (length) std::memcpy(out, a->prims.data(), a->prims.size());
}

jsize Vm::arrayLength(jarray array) {
  Obj* a = impl_->need(array, "arrayLength", "array");
  if (!a) return 0;
  if (a->kind == ObjKind::ObjectArray) return static_cast<jsize>(a->elements.size());
  if (a->kind == ObjKind::PrimitiveArray) {
    // Turns bytes back into elements: 12 bytes of 'I' at 4 each make a length of 3.
    return static_cast<jsize>(a->prims.size() / detail::primitiveSize(a->cls->component[0]));
  }
  impl_->fail("arrayLength: a " + a->cls->name + " is not an array");
  return 0;
}

jobjectArray Vm::newObjectArray(std::string_view elementClass, const std::vector<jobject>& values) {
  detail::ClassData* cls = impl_->lookup(elementClass);
  if (!cls) {
    impl_->fail("newObjectArray: " + std::string(elementClass) + " is not declared");
    return nullptr;
  }
  Obj* a = impl_->newObjectArray(cls, static_cast<jsize>(values.size()), nullptr);
  for (std::size_t k = 0; k < values.size(); ++k) {
    Obj* e = impl_->deref(values[k], "newObjectArray");
    if (e && !impl_->instanceOf(e, cls)) impl_->fail("newObjectArray: a " + e->cls->name + " is not a " + cls->name);
    a->elements[k] = e;
  }
  return static_cast<jobjectArray>(impl_->local(a));
}

std::vector<jobject> Vm::elements(jobjectArray array) {
  std::vector<jobject> out;
  Obj* a = impl_->needKind(array, "elements", ObjKind::ObjectArray, "array");
  if (a) {
    // Gives each element a new local in the current frame, and null for a null element, so
    // positions match the array.
    for (Obj* e : a->elements) out.push_back(impl_->local(e));
  }
  return out;
}

bool Vm::exceptionPending() const { return impl_->pending != nullptr; }

std::string Vm::pendingExceptionClass() const { return impl_->pending ? impl_->pending->cls->name : std::string(); }

std::string Vm::pendingExceptionMessage() const { return impl_->messageOf(impl_->pending); }

void Vm::clearException() { impl_->pending = nullptr; }

void Vm::throwNew(std::string_view className, std::string_view message) {
  impl_->throwNew(className, std::string(message));
}

std::size_t Vm::localRefCount() const { return impl_->liveLocals; }
std::size_t Vm::globalRefCount() const { return impl_->liveGlobals; }
std::size_t Vm::weakGlobalRefCount() const { return impl_->liveWeaks; }

std::size_t Vm::outstandingArrayElements() const {
  std::size_t n = 0;
  for (const auto& [key, p] : impl_->pins) {
    n += p.kind == detail::PinKind::ArrayElements || p.kind == detail::PinKind::ArrayCritical;
  }
  return n;
}

// Pins are either array elements or string chars, so the rest must be strings. A new array PinKind
// has to be added to outstandingArrayElements, or it would be counted here.
std::size_t Vm::outstandingStringChars() const { return impl_->pins.size() - outstandingArrayElements(); }

bool Vm::checkReleased() {
  bool clean = impl_->pins.empty();
  for (auto& [key, pin] : impl_->pins) impl_->reportPin(pin, "at the check");
  // Clearing stops the destructor from reporting the same pins again. It also frees the buffers,
  // so pointers still held by native code are invalid from here on.
  impl_->pins.clear();
  return clean;
}

void* Vm::registeredNative(std::string_view className, std::string_view name, std::string_view signature) const {
  detail::ClassData* cls = impl_->lookup(className);
  if (!cls) return nullptr;
  // Looks at the named class alone and not at its superclasses. Null can mean an unknown class, an
  // unknown method or one with no native bound.
  for (const auto& m : cls->methods) {
    if (m.name == name && m.signature == signature) return m.native;
  }
  return nullptr;
}

// Records the depth before its own frame is pushed, and the number the next pin will get. The
// destructor compares against both to find what was left behind during the scope.
Vm::Scope::Scope(Vm& vm) : vm_(vm), depth_(vm.impl_->frames.size()), pinMark_(vm.impl_->nextPinSeq) {
  vm.impl_->pushFrame();
}

Vm::Scope::~Scope() {
  Impl& impl = *vm_.impl_;
  for (auto it = impl.pins.begin(); it != impl.pins.end();) {
    // Pins taken before the scope began are left alone, for checkReleased or the end of the Vm to
    // report.
    if (it->second.seq >= pinMark_) {
      impl.reportPin(it->second, "at the end of the scope");
      it = impl.pins.erase(it);
    } else {
      ++it;
    }
  }
  // depth_ + 1 is the depth with just the scope's own frame. Starting from a depth of 1, a size of
  // 3 here means one forgotten frame: it is reported once, and the loop below pops it along with
  // the scope's own.
  if (impl.frames.size() > depth_ + 1) {
    impl.fail("a local frame pushed in the scope was never popped");
  }
  while (impl.frames.size() > depth_) impl.popFrame(nullptr);
}

}  // namespace jnienv
