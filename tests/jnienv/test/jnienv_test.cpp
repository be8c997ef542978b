/*
 * These tests drive a mock JNI environment through the same JNIEnv and JavaVM calls that native
 * code makes, then compare the results with what the Vm object reports. A fixture declares a few
 * Java classes whose method bodies are C++ lambdas; tests look up IDs against those declarations,
 * call through them, and read back fields, strings, arrays, references and the pending exception.
 * Misuse of JNI shows up as a report rather than a return value, so tests that provoke it hold a
 * CaptureFailures and search its text. Table-driven loops clear the pending exception between
 * cases, because most JNI calls made with one pending are themselves reported.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jnienv/gtest.h"
#include "jnienv/jnienv.h"

namespace {

using jnienv::CaptureFailures;
using jnienv::I;
using jnienv::J;
using jnienv::L;
using jnienv::V;
using jnienv::Vm;

// A small hierarchy that most tests share:
//   test/Animal { int legs; long weight; String owner; static long count = 7;
//                 String name(); void sleep() (no body); static long add(int, long, String) }
//   test/Dog extends test/Animal implements test/Pet { Dog(int legs); String name() (override) }
class JniEnvTest : public jnienv::VmTest {
 protected:
  // gtest builds a new fixture object for each test, so classes a test declares or extends do not
  // reach the next one. Pet and Animal are declared ahead of Dog, which names both.
  JniEnvTest() {
    vm.declareInterface("test/Pet").method("name", "()Ljava/lang/String;");
    vm.declareClass("test/Animal")
        .field("legs", "I")
        .field("weight", "J")
        .field("owner", "Ljava/lang/String;")
        .staticField("count", "J", J(7))
        .constructor("()V")
        .method("sleep", "()V")
        .method("name", "()Ljava/lang/String;",
                [](JNIEnv* e, jobject, const jvalue*) { return L(e->NewStringUTF("animal")); })
        .staticMethod("add", "(IJLjava/lang/String;)J", [](JNIEnv* e, jobject, const jvalue* a) {
          // The string counts by its length in UTF-16 units: add(1, 2, "abc") gives 1 + 2 + 3 = 6.
          // The jlong operand widens the sum to 64 bits.
          return J(a[0].i + a[1].j + e->GetStringLength(static_cast<jstring>(a[2].l)));
        });
    vm.declareClass("test/Dog", "test/Animal")
        .implements("test/Pet")
        .constructor("(I)V",
                     [](JNIEnv* e, jobject self, const jvalue* a) {
                       // The lookup starts from the receiver's own class, test/Dog, and finds legs
                       // by inheritance from test/Animal.
                       jclass c = e->GetObjectClass(self);
                       e->SetIntField(self, e->GetFieldID(c, "legs", "I"), a[0].i);
                       return V();
                     })
        .method("name", "()Ljava/lang/String;",
                [](JNIEnv* e, jobject, const jvalue*) { return L(e->NewStringUTF("dog")); });
    // Declared with a superclass so that tests can check a thrown BadThing as a RuntimeException
    // too.
    vm.declareException("test/BadThing", "java/lang/RuntimeException");
  }

  // Goes through the Vm rather than env->FindClass, so a misspelt class name is reported as a
  // failure of the test instead of raising a Java exception.
  jclass cls(const char* name) { return vm.findClass(name); }
};

// ---- the tables

TEST_F(JniEnvTest, EveryTableSlotIsFilled) {
  // The slots after the four reserved ones, as far as jni.h declares them.
  const auto* table = env->functions;
  // Walks the function table as a plain array of pointers. This holds because the members from
  // GetVersion on are function pointers of one size, laid out in order.
  const void* const* first = reinterpret_cast<const void* const*>(&table->GetVersion);
  // One past the struct is also one past its last slot, so end - first is the number of slots.
  const void* const* end = reinterpret_cast<const void* const*>(table + 1);
  int empty = 0;
  for (const void* const* slot = first; slot < end; ++slot) empty += *slot == nullptr;
  EXPECT_EQ(empty, 0);
  // Guards against a walk that covers too little and so finds no empty slot. It is a lower bound
  // because later versions of jni.h append functions.
  EXPECT_GE(end - first, 230);
}

TEST_F(JniEnvTest, UnimplementedFunctionNamesItself) {
  // While this object lives, reports are gathered in it instead of failing the test, which is what
  // lets a test provoke them and then search the text.
  CaptureFailures caught(vm);
  // A function without an implementation still returns, here with null, so the second call runs
  // and both reports can be checked together.
  EXPECT_EQ(env->GetModule(cls("java/lang/Object")), nullptr);
  EXPECT_EQ(env->NewDirectByteBuffer(nullptr, 0), nullptr);
  EXPECT_TRUE(caught.contains("GetModule is not implemented")) << caught.text();
  EXPECT_TRUE(caught.contains("NewDirectByteBuffer is not implemented")) << caught.text();
}

TEST_F(JniEnvTest, GtestAdapterTurnsReportsIntoFailures) {
  // EXPECT_NONFATAL_FAILURE wants exactly one failure containing the given text, so a call that
  // reported twice would fail here as well.
  EXPECT_NONFATAL_FAILURE(env->GetModule(nullptr), "JNI: GetModule is not implemented");
  EXPECT_NONFATAL_FAILURE(vm.findClass("test/Cat"), "findClass: test/Cat is not declared");
}

TEST_F(JniEnvTest, JavaVmHandsOutTheEnv) {
  JavaVM* jvm = nullptr;
  ASSERT_EQ(env->GetJavaVM(&jvm), JNI_OK);
  EXPECT_EQ(jvm, vm.javaVm());
  struct Case {
    jint version;
    jint status;
  };
  // GetEnv must refuse a version it does not know instead of falling back to one it does, and a
  // refusal must leave the out pointer null.
  for (Case c : {Case{JNI_VERSION_1_2, JNI_OK}, Case{JNI_VERSION_1_8, JNI_OK}, Case{JNI_VERSION_24, JNI_OK},
                 Case{0x30190000, JNI_EVERSION}, Case{0x7fff0000, JNI_EVERSION}}) {
    void* out = nullptr;
    EXPECT_EQ(jvm->GetEnv(&out, c.version), c.status) << std::hex << c.version;
    EXPECT_EQ(out, c.status == JNI_OK ? env : nullptr);
  }
  void* attached = nullptr;
  EXPECT_EQ(jvm->AttachCurrentThread(&attached, nullptr), JNI_OK);
  EXPECT_EQ(attached, env);
  // The way back from an env to its Vm. Method bodies receive just the JNIEnv and use this to
  // reach helpers such as setField.
  EXPECT_EQ(&jnienv::Vm::of(env), &vm);
  EXPECT_GE(env->GetVersion(), JNI_VERSION_21);
}

// ---- lookups against the declarations

TEST_F(JniEnvTest, FindClassKnowsDeclaredAndArrayClassesOnly) {
  struct Case {
    const char* name;
    bool found;
  };
  // Array names are resolved through their element: "[Ltest/Animal;" is found because test/Animal
  // is declared, "[Ltest/Cat;" fails because test/Cat is not, and "[Q" has no such primitive type.
  // Dots in place of slashes make a different, unknown name.
  const Case cases[] = {
      {"test/Dog", true},          {"java/lang/String", true},    {"java/io/IOException", true},
      {"[B", true},                {"[[I", true},                 {"[Ltest/Animal;", true},
      {"test/Cat", false},         {"java.lang.String", false},   {"[Ltest/Cat;", false},
      {"[Q", false},               {"", false},
  };
  for (const Case& c : cases) {
    jclass found = env->FindClass(c.name);
    EXPECT_EQ(found != nullptr, c.found) << c.name;
    // pendingExceptionClass returns an empty string when nothing is pending, so one comparison
    // serves both outcomes.
    EXPECT_EQ(vm.pendingExceptionClass(), c.found ? "" : "java/lang/NoClassDefFoundError") << c.name;
    if (!c.found) {
      EXPECT_EQ(vm.pendingExceptionMessage(), c.name);
    }
    // Without this the next FindClass would run with an exception pending, which is reported as a
    // failure, and the next case would see the old exception.
    env->ExceptionClear();
  }
}

TEST_F(JniEnvTest, MemberLookupsFollowDeclarations) {
  enum Kind { Field, StaticField, Method, StaticMethod };
  struct Case {
    const char* cls;
    Kind kind;
    const char* name;
    const char* sig;
    const char* error;  // "" when found
  };
  // A lookup matches on name, signature and staticness together. Asking for legs as "J" fails
  // although the field exists as "I", and so does asking for the static count through GetFieldID.
  // Interface lookups also reach the methods of java/lang/Object, as toString on test/Pet shows.
  const Case cases[] = {
      {"test/Dog", Field, "legs", "I", ""},  // inherited
      {"test/Dog", StaticField, "count", "J", ""},
      {"test/Dog", Method, "name", "()Ljava/lang/String;", ""},
      {"test/Dog", Method, "<init>", "(I)V", ""},
      {"test/Dog", Method, "<init>", "()V", "java/lang/NoSuchMethodError"},  // constructors are not inherited
      {"test/Dog", StaticMethod, "add", "(IJLjava/lang/String;)J", ""},
      {"test/Pet", Method, "name", "()Ljava/lang/String;", ""},
      {"test/Pet", Method, "toString", "()Ljava/lang/String;", ""},
      {"java/lang/Throwable", Method, "getMessage", "()Ljava/lang/String;", ""},
      {"test/Animal", Field, "legs", "J", "java/lang/NoSuchFieldError"},
      {"test/Animal", Field, "count", "J", "java/lang/NoSuchFieldError"},  // static, asked as instance
      {"test/Animal", StaticField, "legs", "I", "java/lang/NoSuchFieldError"},
      {"test/Animal", Field, "tail", "Z", "java/lang/NoSuchFieldError"},
      {"test/Animal", Method, "name", "()V", "java/lang/NoSuchMethodError"},
      {"test/Animal", Method, "add", "(IJLjava/lang/String;)J", "java/lang/NoSuchMethodError"},
      {"test/Animal", StaticMethod, "name", "()Ljava/lang/String;", "java/lang/NoSuchMethodError"},
      {"test/Animal", StaticMethod, "bark", "()V", "java/lang/NoSuchMethodError"},
  };
  for (const Case& c : cases) {
    jclass k = cls(c.cls);
    bool found = false;
    switch (c.kind) {
      case Field: found = env->GetFieldID(k, c.name, c.sig) != nullptr; break;
      case StaticField: found = env->GetStaticFieldID(k, c.name, c.sig) != nullptr; break;
      case Method: found = env->GetMethodID(k, c.name, c.sig) != nullptr; break;
      case StaticMethod: found = env->GetStaticMethodID(k, c.name, c.sig) != nullptr; break;
    }
    std::string what = std::string(c.cls) + "." + c.name + " " + c.sig;
    // Whether the ID should be found is derived from the error column, so a case cannot expect
    // both an ID and an exception.
    EXPECT_EQ(found, *c.error == '\0') << what;
    EXPECT_EQ(vm.pendingExceptionClass(), c.error) << what;
    env->ExceptionClear();
  }
}

TEST_F(JniEnvTest, ClassRelations) {
  jclass object = cls("java/lang/Object");
  jclass animal = cls("test/Animal");
  jclass dog = cls("test/Dog");
  jclass pet = cls("test/Pet");
  struct Case {
    jclass sub, sup;
    bool expected;
  };
  // JNI takes the subclass first, the reverse of Class.isAssignableFrom in Java. Arrays follow
  // their element types: Dog[] fits Animal[] but not the other way round, and int[] does not fit
  // long[]. An int[][] fits Object[] because its elements, int arrays, are objects.
  for (Case c : {Case{dog, animal, true}, Case{dog, pet, true}, Case{animal, dog, false}, Case{animal, pet, false},
                 Case{pet, object, true}, Case{cls("[Ltest/Dog;"), cls("[Ltest/Animal;"), true},
                 Case{cls("[Ltest/Animal;"), cls("[Ltest/Dog;"), false}, Case{cls("[I"), cls("[J"), false},
                 Case{cls("[I"), object, true}, Case{cls("[[I"), cls("[Ljava/lang/Object;"), true}}) {
    EXPECT_EQ(env->IsAssignableFrom(c.sub, c.sup), c.expected) << vm.className(c.sub);
  }
  jobject d = vm.newObject("test/Dog", "(I)V", {I(4)});
  EXPECT_TRUE(env->IsInstanceOf(d, pet));
  EXPECT_FALSE(env->IsInstanceOf(vm.newObject("test/Animal"), dog));
  // JNI lets a null reference be cast to any class, so this is true, unlike instanceof in Java.
  EXPECT_TRUE(env->IsInstanceOf(nullptr, dog));
  EXPECT_TRUE(env->IsSameObject(env->GetObjectClass(d), dog));
  EXPECT_TRUE(env->IsSameObject(env->GetSuperclass(dog), animal));
  EXPECT_EQ(env->GetSuperclass(object), nullptr);
  // An interface has no superclass to return, even though the table above shows it is assignable
  // to java/lang/Object.
  EXPECT_EQ(env->GetSuperclass(pet), nullptr);
}

// ---- calls and fields

TEST_F(JniEnvTest, VirtualCallsDispatchToTheOverride) {
  jobject dog = vm.newObject("test/Dog", "(I)V", {I(3)});
  // Both IDs are taken from a supertype on purpose: the body that runs must follow the receiver's
  // class, not the class the ID was looked up in.
  jmethodID animalName = env->GetMethodID(cls("test/Animal"), "name", "()Ljava/lang/String;");
  jmethodID petName = env->GetMethodID(cls("test/Pet"), "name", "()Ljava/lang/String;");
  auto text = [&](jobject s) { return vm.utf8(static_cast<jstring>(s)); };
  EXPECT_EQ(text(env->CallObjectMethod(dog, animalName)), "dog");
  EXPECT_EQ(text(env->CallObjectMethodA(dog, petName, nullptr)), "dog");
  // The nonvirtual form runs the body of the named class, so the same Dog receiver and the same ID
  // now answer "animal".
  EXPECT_EQ(text(env->CallNonvirtualObjectMethod(dog, cls("test/Animal"), animalName)), "animal");
  EXPECT_EQ(text(env->CallObjectMethod(vm.newObject("test/Animal"), animalName)), "animal");
  EXPECT_EQ(vm.get<jint>(dog, "legs"), 3);
}

TEST_F(JniEnvTest, AllCallFormsPassArguments) {
  jclass animal = cls("test/Animal");
  jmethodID add = env->GetStaticMethodID(animal, "add", "(IJLjava/lang/String;)J");
  jstring abc = vm.newString("abc");
  // 1LL << 40 does not fit in 32 bits, so a long cut to an int on the way would change the sum.
  jvalue args[] = {I(1), J(1LL << 40), L(abc)};
  // By the body of add this is 1 + 1099511627776 + 3 = 1099511627780, the 3 being the length of
  // "abc".
  const jlong expected = 1 + (1LL << 40) + 3;
  // jni.h's C++ members forward `...` to the V slot; the `...` slot itself
  // is what C callers reach.
  EXPECT_EQ(env->functions->CallStaticLongMethod(env, animal, add, 1, jlong(1) << 40, abc), expected);
  EXPECT_EQ(env->CallStaticLongMethod(animal, add, 1, jlong(1) << 40, abc), expected);
  EXPECT_EQ(env->CallStaticLongMethodA(animal, add, args), expected);

  // Every primitive through C varargs, with their promotions.
  vm.declareClass("test/Sum").staticMethod("sum", "(ZBCSIJFD)D", [](JNIEnv*, jobject, const jvalue* a) {
    return jnienv::D(a[0].z + a[1].b + a[2].c + a[3].s + a[4].i + static_cast<double>(a[5].j) + a[6].f + a[7].d);
  });
  jclass sum = cls("test/Sum");
  jmethodID m = env->GetStaticMethodID(sum, "sum", "(ZBCSIJFD)D");
  // In C varargs the small integers arrive as int and the float as double, so the mock has to read
  // the promoted type and narrow it by the signature. 0xFFFF must come back as 65535 and not -1.
  // The total is 1 - 2 + 65535 - 4 + 5 + 6000000000 + 0.5 + 0.25 = 6000065535.75.
  EXPECT_DOUBLE_EQ(env->functions->CallStaticDoubleMethod(env, sum, m, JNI_TRUE, jbyte(-2), jchar(0xFFFF), jshort(-4), jint(5),
                                               jlong(6000000000LL), 0.5f, 0.25),
                   1 - 2 + 65535 - 4 + 5 + 6000000000.0 + 0.75);
}

TEST_F(JniEnvTest, NewObjectRunsTheConstructorInEveryForm) {
  jclass dog = cls("test/Dog");
  jmethodID ctor = env->GetMethodID(dog, "<init>", "(I)V");
  jvalue four = I(4);
  // Calling through env->functions reaches the `...` slot; the member call below goes to the V
  // slot, and NewObjectA takes a jvalue array.
  jobject byDots = env->functions->NewObject(env, dog, ctor, 4);
  jobject byList = env->NewObject(dog, ctor, 4);
  jobject byArray = env->NewObjectA(dog, ctor, &four);
  for (jobject d : {byDots, byList, byArray}) {
    EXPECT_TRUE(vm.isInstanceOf(d, "test/Dog"));
    EXPECT_EQ(vm.get<jint>(d, "legs"), 4);
  }
  // Equal field values do not make two objects the same: identity is per construction.
  EXPECT_FALSE(env->IsSameObject(byDots, byArray));
  // AllocObject runs no constructor, so legs keeps its zero default instead of a value set by the
  // Dog body.
  jobject blank = env->AllocObject(dog);
  EXPECT_EQ(vm.get<jint>(blank, "legs"), 0);
}

TEST_F(JniEnvTest, FieldsKeepTheirDeclaredTypes) {
  jclass animal = cls("test/Animal");
  jobject a = vm.newObject("test/Animal");
  jfieldID legs = env->GetFieldID(animal, "legs", "I");
  jfieldID weight = env->GetFieldID(animal, "weight", "J");
  jfieldID owner = env->GetFieldID(animal, "owner", "Ljava/lang/String;");
  jfieldID count = env->GetStaticFieldID(animal, "count", "J");
  env->SetIntField(a, legs, -5);
  env->SetLongField(a, weight, 1LL << 50);
  env->SetObjectField(a, owner, vm.newString("Ann"));
  EXPECT_EQ(env->GetIntField(a, legs), -5);
  EXPECT_EQ(env->GetLongField(a, weight), 1LL << 50);
  // Asking for std::string makes the helper read the Java string held by the field as UTF-8, so no
  // jstring has to be handled here.
  EXPECT_EQ(vm.get<std::string>(a, "owner"), "Ann");
  EXPECT_EQ(env->GetStaticLongField(animal, count), 7);
  // A static field has one value for the class that declares it. The write names test/Dog, yet the
  // 9 is read back from test/Animal.
  env->SetStaticLongField(cls("test/Dog"), count, 9);  // through a subclass
  EXPECT_EQ(vm.staticField("test/Animal", "count").j, 9);

  // set accepts plain C++ values: the text becomes a Java string for owner and the 2 goes into the
  // int field. JNI reads below confirm both.
  vm.set(a, "owner", "Bob");
  vm.set(a, "legs", 2);
  EXPECT_EQ(vm.utf8(static_cast<jstring>(env->GetObjectField(a, owner))), "Bob");
  EXPECT_EQ(env->GetIntField(a, legs), 2);
  EXPECT_EQ(vm.get<jlong>(vm.newObject("test/Animal"), "weight"), 0);  // per object
}

TEST_F(JniEnvTest, WrongTypesAreCaught) {
  jclass animal = cls("test/Animal");
  jobject a = vm.newObject("test/Animal");
  jmethodID name = env->GetMethodID(animal, "name", "()Ljava/lang/String;");
  jmethodID add = env->GetStaticMethodID(animal, "add", "(IJLjava/lang/String;)J");
  jfieldID weight = env->GetFieldID(animal, "weight", "J");
  jfieldID owner = env->GetFieldID(animal, "owner", "Ljava/lang/String;");
  jfieldID count = env->GetStaticFieldID(animal, "count", "J");
  // expected is a fragment searched for in the reports, so a case need not spell out the whole
  // message.
  struct Case {
    const char* expected;
    std::function<void()> call;
  };
  // The function named in a report is the table slot that was reached. The jni.h members forward
  // `...` calls to the V slot, hence CallStaticObjectMethodV; the first case uses env->functions
  // to get plain CallIntMethod. The lambdas capture by reference, so the IDs and the object above
  // must outlive the loop.
  const Case cases[] = {
      {"CallIntMethod on test/Animal.name()Ljava/lang/String;, which returns Ljava/lang/String;",
       [&] { env->functions->CallIntMethod(env, a, name); }},
      {"CallIntMethodA on test/Animal.name()", [&] { env->CallIntMethodA(a, name, nullptr); }},
      {"CallStaticObjectMethodV on test/Animal.add", [&] { env->CallStaticObjectMethod(animal, add, 1, 2LL, nullptr); }},
      {"CallStaticObjectMethodV on the instance method", [&] { env->CallStaticObjectMethod(animal, name); }},
      {"CallLongMethodV on the static method", [&] { env->CallLongMethod(a, add, 1, 2LL, nullptr); }},
      {"receiver is a java.lang.String", [&] { env->CallObjectMethod(vm.newString("x"), name); }},
      {"GetIntField on test/Animal.weight, which is of type J", [&] { env->GetIntField(a, weight); }},
      {"GetLongField on the static field", [&] { env->GetLongField(a, count); }},
      {"a test.Animal cannot be stored in a field of type Ljava/lang/String;",
       [&] { env->SetObjectField(a, owner, a); }},
      {"GetIntArrayElements on a [B array", [&] { env->GetIntArrayElements(reinterpret_cast<jintArray>(env->NewByteArray(1)), nullptr); }},
      {"field: test/Animal.legs is of type I, not J", [&] { vm.get<jlong>(a, "legs"); }},
      {"setField: test/Animal.owner is of type Ljava/lang/String;, not I", [&] { vm.set(a, "owner", 3); }},
      {"is not a field ID", [&] { env->GetIntField(a, reinterpret_cast<jfieldID>(name)); }},
      {"test/Animal.sleep()V is declared without a body",
       [&] { env->CallVoidMethod(a, env->GetMethodID(animal, "sleep", "()V")); }},
  };
  for (const Case& c : cases) {
    // Opened afresh per case, so a report left by an earlier case cannot satisfy this one.
    CaptureFailures caught(vm);
    c.call();
    EXPECT_TRUE(caught.contains(c.expected)) << c.expected << "\ngot:\n" << caught.text();
  }
}

TEST_F(JniEnvTest, RegisterNativesBindsDeclaredMethods) {
  // run is declared without a body; RegisterNatives binds to a declaration and does not create the
  // method.
  vm.declareClass("test/Native").staticMethod("run", "()I");
  // The unary plus turns the captureless lambda into a plain function pointer, which is what can
  // be cast to void* for the table below.
  static constexpr auto run = +[](JNIEnv*, jclass) -> jint { return 42; };
  // The name and signature members of JNINativeMethod are char*, so string literals need the
  // const_cast.
  JNINativeMethod good[] = {{const_cast<char*>("run"), const_cast<char*>("()I"), reinterpret_cast<void*>(run)}};
  JNINativeMethod bad[] = {{const_cast<char*>("walk"), const_cast<char*>("()I"), reinterpret_cast<void*>(run)}};
  EXPECT_EQ(env->RegisterNatives(cls("test/Native"), good, 1), JNI_OK);
  EXPECT_EQ(vm.registeredNative("test/Native", "run", "()I"), reinterpret_cast<void*>(run));
  // walk was not declared on test/Native, so registration fails with JNI_ERR and also leaves
  // NoSuchMethodError pending.
  EXPECT_EQ(env->RegisterNatives(cls("test/Native"), bad, 1), JNI_ERR);
  EXPECT_EQ(vm.pendingExceptionClass(), "java/lang/NoSuchMethodError");
  env->ExceptionClear();
}

TEST_F(JniEnvTest, DeclarationsExtendPredeclaredClasses) {
  // Declaring a known class again without naming a superclass adds members to it and keeps what
  // was there.
  vm.declareClass("java/lang/String").method("isEmpty", "()Z", [](JNIEnv* e, jobject self, const jvalue*) {
    return jnienv::Z(e->GetStringLength(static_cast<jstring>(self)) == 0);
  });
  vm.declareException("java/lang/IllegalStateException").field("code", "I");
  vm.declareClass("java/io/IOException").field("path", "Ljava/lang/String;");
  // Checked before CaptureFailures starts below, so it shows that the three redeclarations above
  // caused no report.
  EXPECT_EQ(vm.failureCount(), 0u);
  EXPECT_FALSE(vm.call(vm.newString("x"), "isEmpty", "()Z").z);
  EXPECT_NE(env->GetFieldID(cls("java/lang/IllegalStateException"), "code", "I"), nullptr);
  // The receiver is the class object itself, which answers as a java/lang/Class. getName gives the
  // dotted form, not the slashed one used in lookups.
  EXPECT_EQ(vm.utf8(static_cast<jstring>(vm.call(cls("test/Dog"), "getName", "()Ljava/lang/String;").l)),
            "test.Dog");

  CaptureFailures caught(vm);
  // Dog already extends test/Animal, so naming a different superclass is a conflict and not an
  // extension.
  vm.declareClass("test/Dog", "java/lang/Object");
  EXPECT_TRUE(caught.contains("test/Dog is declared again with superclass java/lang/Object")) << caught.text();
  // The return type is spelled out because a lambda that just throws would otherwise be deduced to
  // return void and not fit the body type.
  vm.declareClass("test/Oops").staticMethod("go", "()V", [](JNIEnv*, jobject, const jvalue*) -> jvalue {
    throw std::runtime_error("bad body");
  });
  // The C++ exception does not reach this caller. It is caught around the body and turned into a
  // report that names the method and carries what().
  vm.callStatic("test/Oops", "go", "()V");
  EXPECT_TRUE(caught.contains("test/Oops.go()V: the body threw a C++ exception: bad body")) << caught.text();
}

// How a library test reads: JNI_OnLoad caches IDs, a native builds a result.
namespace fakelib {
// These three are filled in by onLoad and read by lookup, so onLoad has to succeed first. The
// class is held by a global reference because a local one would not last; method and field IDs are
// not references and need no such care.
jclass hostClass;
jmethodID hostInit;
jfieldID hostAddress;

// Follows the JNI_OnLoad contract: return the JNI version the library needs, or JNI_ERR to refuse
// loading.
jint JNICALL onLoad(JavaVM* jvm, void*) {
  JNIEnv* env = nullptr;
  if (jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK) return JNI_ERR;
  jclass local = env->FindClass("test/Host");
  if (!local) return JNI_ERR;
  // The global reference is made before the local one is deleted, and the ID lookups after that
  // use the global one.
  hostClass = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  hostInit = env->GetMethodID(hostClass, "<init>", "(Ljava/lang/String;)V");
  hostAddress = env->GetFieldID(hostClass, "address", "[B");
  // && binds tighter than ?:, so a version is returned when both IDs were found and JNI_ERR
  // otherwise.
  return hostInit && hostAddress ? JNI_VERSION_1_8 : JNI_ERR;
}

jobject JNICALL lookup(JNIEnv* env, jclass, jstring name) {
  // Hands out a buffer that must be given back with ReleaseStringUTFChars. Null means the chars
  // could not be had, and there is then nothing to release.
  const char* text = env->GetStringUTFChars(name, nullptr);
  if (!text) return nullptr;
  bool known = std::strcmp(text, "localhost") == 0;
  // Released right after the comparison, ahead of the branch, so the success and the failure path
  // share one release. text must not be read after this point.
  env->ReleaseStringUTFChars(name, text);
  if (!known) {
    // ThrowNew just marks the exception as pending and C++ execution goes on, so the function has
    // to return by itself.
    env->ThrowNew(env->FindClass("java/net/UnknownHostException"), "unknown");
    return nullptr;
  }
  jobject host = env->NewObject(hostClass, hostInit, name);
  jbyteArray address = env->NewByteArray(4);
  const jbyte loopback[] = {127, 0, 0, 1};
  env->SetByteArrayRegion(address, 0, 4, loopback);
  env->SetObjectField(host, hostAddress, address);
  // The array stays alive through the address field of host; just the extra local handle is
  // dropped, which the reference count in the test relies on.
  env->DeleteLocalRef(address);
  return host;
}
}  // namespace fakelib

TEST_F(JniEnvTest, LibraryStyleNativeCall) {
  // IOException is named as the superclass so that code catching the broader type can be checked
  // below.
  vm.declareException("java/net/UnknownHostException", "java/io/IOException");
  vm.declareClass("test/Host")
      .field("name", "Ljava/lang/String;")
      .field("address", "[B")
      .constructor("(Ljava/lang/String;)V", [](JNIEnv* e, jobject self, const jvalue* a) {
        // a[0] is already a jvalue holding the string reference, so it can be stored in the field
        // as it is.
        Vm::of(e).setField(self, "name", a[0]);
        return V();
      });
  // test/Host must be declared before this call, since onLoad looks up the class, its constructor
  // and its address field.
  ASSERT_EQ(fakelib::onLoad(vm.javaVm(), nullptr), JNI_VERSION_1_8);
  EXPECT_EQ(vm.globalRefCount(), 1u);

  const std::size_t locals = vm.localRefCount();
  // lookup is called as a plain C++ function and not through the Vm, so its local references are
  // not freed on return. The count of three below therefore also proves that it deleted its
  // address array.
  jobject host = fakelib::lookup(env, nullptr, vm.newString("localhost"));
  ASSERT_FALSE(vm.exceptionPending()) << vm.pendingExceptionClass();
  EXPECT_EQ(vm.get<std::string>(host, "name"), "localhost");
  EXPECT_EQ(vm.elements<jbyte>(vm.get<jbyteArray>(host, "address")), (std::vector<jbyte>{127, 0, 0, 1}));
  EXPECT_EQ(vm.localRefCount(), locals + 3);  // the argument, the result, the read array

  // The same native on its failure path: the null result comes with a pending exception, and a
  // caller has to look at both.
  EXPECT_EQ(fakelib::lookup(env, nullptr, vm.newString("nowhere")), nullptr);
  EXPECT_EQ(vm.pendingExceptionClass(), "java/net/UnknownHostException");
  EXPECT_TRUE(vm.isInstanceOf(env->ExceptionOccurred(), "java/io/IOException"));
  vm.clearException();
}

// ---- strings

TEST_F(JniEnvTest, StringsRoundTrip) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
    // Modified UTF-8 differs from standard UTF-8 in two places. U+1F600 is the surrogate pair D83D
    // DE00 in UTF-16, and each half is written as three bytes, ed a0 bd and ed b8 80, instead of
    // one four-byte sequence. A NUL is written as c0 80.
    std::string modified;
  };
  // Literals such as "\x80" "b" are split because b is a hex digit and would be read as part of
  // the escape. The strings with an embedded NUL pass a length of 3, since construction from a
  // bare pointer would stop at the NUL.
  const Case cases[] = {
      {"empty", u"", "", ""},
      {"ascii", u"host", "host", "host"},
      {"two-byte", u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"three-byte", u"\u20ac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"non-BMP", u"a\U0001F600b", "a\xf0\x9f\x98\x80" "b", "a\xed\xa0\xbd\xed\xb8\x80" "b"},
      {"embedded NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3), "a\xc0\x80" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jnienv::utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(jnienv::utf16ToUtf8(c.utf16), c.utf8);
    EXPECT_EQ(jnienv::toModifiedUtf8(c.utf16), c.modified);

    // Three routes must give the same string: the helper takes standard UTF-8, NewStringUTF takes
    // the modified form, and NewString takes UTF-16 units with an explicit length.
    jstring fromHelper = vm.newString(c.utf8);
    jstring fromModified = env->NewStringUTF(c.modified.c_str());
    jstring fromChars = env->NewString(reinterpret_cast<const jchar*>(c.utf16.data()),
                                       static_cast<jsize>(c.utf16.size()));
    for (jstring s : {fromHelper, fromModified, fromChars}) {
      EXPECT_EQ(vm.utf16(s), c.utf16);
      EXPECT_EQ(vm.utf8(s), c.utf8);
    }
    const jsize length = static_cast<jsize>(c.utf16.size());
    EXPECT_EQ(env->GetStringLength(fromHelper), length);
    // The byte length refers to the modified form. For the non-BMP case that is 1 + 3 + 3 + 1 = 8
    // bytes, against 4 UTF-16 units and 6 bytes of standard UTF-8.
    EXPECT_EQ(env->GetStringUTFLength(fromHelper), static_cast<jsize>(c.modified.size()));
    EXPECT_EQ(env->GetStringUTFLengthAsLong(fromHelper), static_cast<jlong>(c.modified.size()));

    jboolean isCopy = JNI_FALSE;
    const char* utf = env->GetStringUTFChars(fromHelper, &isCopy);
    EXPECT_EQ(std::string(utf), c.modified);  // modified UTF-8 holds no NUL byte
    env->ReleaseStringUTFChars(fromHelper, utf);
    const jchar* chars = env->GetStringChars(fromHelper, nullptr);
    // Built with an explicit length because GetStringChars does not promise a terminator, and the
    // text may contain a NUL itself.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(chars), c.utf16.size()), c.utf16);
    env->ReleaseStringChars(fromHelper, chars);
    const jchar* critical = env->GetStringCritical(fromHelper, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(critical), c.utf16.size()), c.utf16);
    env->ReleaseStringCritical(fromHelper, critical);

    // The spare element keeps the buffer non-empty for the empty string.
    std::vector<jchar> region(c.utf16.size() + 1, 0xAAAA);
    env->GetStringRegion(fromHelper, 0, length, region.data());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(region.data()), c.utf16.size()), c.utf16);
    // The room beyond the text is for the terminating NUL. Filling with 'x' makes a missing
    // terminator visible, because the buffer is read back as a C string.
    std::vector<char> utfRegion(c.modified.size() + 1, 'x');
    // Start and length count UTF-16 units of the source, not bytes of the output, so length is
    // passed and not the size of the modified form.
    env->GetStringUTFRegion(fromHelper, 0, length, utfRegion.data());
    EXPECT_EQ(std::string(utfRegion.data()), c.modified);
    // The three Get calls above were paired with their releases, and the region calls copy into
    // the caller's buffer, so nothing may remain on loan.
    EXPECT_EQ(vm.outstandingStringChars(), 0u);
  }
}

TEST_F(JniEnvTest, StringRegionsAreBoundsChecked) {
  jstring s = vm.newString("abcdef");
  char utf[8] = {};
  env->GetStringUTFRegion(s, 2, 3, utf);
  EXPECT_STREQ(utf, "cde");
  struct Case {
    jsize start, len;
  };
  // The string has 6 units, so 0+7 and 6+1 both end at 7, one too far. A negative start or length
  // is refused on its own.
  for (Case c : {Case{-1, 1}, Case{0, 7}, Case{6, 1}, Case{3, -1}}) {
    jchar buf[8];
    env->GetStringRegion(s, c.start, c.len, buf);
    EXPECT_EQ(vm.pendingExceptionClass(), "java/lang/StringIndexOutOfBoundsException") << c.start << "+" << c.len;
    env->ExceptionClear();
  }
}

TEST_F(JniEnvTest, StandardUtf8IntoNewStringUTFIsCaught) {
  CaptureFailures caught(vm);
  // Byte 0 is 'a', so the four-byte sequence starts at byte 1, the position the report gives.
  jstring s = env->NewStringUTF("a\xf0\x9f\x98\x80");
  EXPECT_TRUE(caught.contains("NewStringUTF: a 4-byte UTF-8 sequence at byte 1")) << caught.text();
  // The text is still decoded as the caller meant it, so one wrong encoding is reported once and
  // does not spoil later checks.
  EXPECT_EQ(vm.utf16(s), u"a\U0001F600");
}

// ---- arrays

TEST_F(JniEnvTest, ReleaseModesCopyBackAsAsked) {
  struct Case {
    const char* name;
    jint mode;
    // The array starts with 1 and the buffer is changed to 99, so 99 here means the buffer was
    // copied back and 1 means it was dropped.
    jint firstAfter;
    bool stillOutstanding;
  };
  const Case cases[] = {
      {"0 copies back and frees", 0, 99, false},
      {"JNI_COMMIT copies back and keeps", JNI_COMMIT, 99, true},
      {"JNI_ABORT frees without copying", JNI_ABORT, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jintArray array = vm.newArray<jint>({1, 2, 3});
    jboolean isCopy = JNI_FALSE;
    jint* elems = env->GetIntArrayElements(array, &isCopy);
    ASSERT_NE(elems, nullptr);
    EXPECT_EQ(elems[2], 3);
    elems[0] = 99;
    EXPECT_EQ(vm.elements<jint>(array)[0], 1);  // a copy until released
    env->ReleaseIntArrayElements(array, elems, c.mode);
    EXPECT_EQ(vm.elements<jint>(array)[0], c.firstAfter);
    EXPECT_EQ(vm.outstandingArrayElements(), c.stillOutstanding ? 1u : 0u);
    // After JNI_COMMIT the buffer is still on loan and must be released once more, or the next
    // case would count it as outstanding. JNI_ABORT frees it without a second copy.
    if (c.stillOutstanding) env->ReleaseIntArrayElements(array, elems, JNI_ABORT);
  }
}

TEST_F(JniEnvTest, PrimitiveArraysOfEveryType) {
  jbyteArray bytes = env->NewByteArray(4);
  const jbyte in[] = {1, -2, 3, -4};
  env->SetByteArrayRegion(bytes, 0, 4, in);
  EXPECT_EQ(vm.elements<jbyte>(bytes), (std::vector<jbyte>{1, -2, 3, -4}));
  EXPECT_EQ(env->GetArrayLength(bytes), 4);
  jdoubleArray doubles = env->NewDoubleArray(2);
  const jdouble d[] = {0.5, -1.5};
  // Writes one element at index 1, taken from d + 1. Element 0 keeps the zero a new array starts
  // with, hence {0.0, -1.5}.
  env->SetDoubleArrayRegion(doubles, 1, 1, d + 1);
  EXPECT_EQ(vm.elements<jdouble>(doubles), (std::vector<jdouble>{0.0, -1.5}));
  jcharArray chars = vm.newArray<jchar>({u'x', u'y'});
  jchar out[2] = {};
  env->GetCharArrayRegion(chars, 0, 2, out);
  EXPECT_EQ(out[1], u'y');
  jlongArray longs = vm.newArray<jlong>({1LL << 60});
  void* critical = env->GetPrimitiveArrayCritical(longs, nullptr);
  // The critical buffer is an untyped pointer; the cast has to match the array's element type. The
  // change reaches the array when the release below copies back with mode 0.
  static_cast<jlong*>(critical)[0] += 1;
  env->ReleasePrimitiveArrayCritical(longs, critical, 0);
  EXPECT_EQ(vm.elements<jlong>(longs)[0], (1LL << 60) + 1);
  // Left unreleased on purpose: the checks below expect one outstanding buffer, and expect
  // checkReleased to return false and name the function that handed it out.
  jboolean* flags = env->GetBooleanArrayElements(env->NewBooleanArray(3), nullptr);
  EXPECT_EQ(flags[2], JNI_FALSE);
  EXPECT_EQ(vm.outstandingArrayElements(), 1u);
  CaptureFailures caught(vm);
  EXPECT_FALSE(vm.checkReleased());
  EXPECT_TRUE(caught.contains("array elements of a [Z taken by GetBooleanArrayElements were never released"))
      << caught.text();
  EXPECT_EQ(env->NewIntArray(-1), nullptr);
  EXPECT_EQ(vm.pendingExceptionClass(), "java/lang/NegativeArraySizeException");
  env->ExceptionClear();
}

TEST_F(JniEnvTest, ArrayRegionsAreBoundsChecked) {
  jshortArray array = env->NewShortArray(5);
  struct Case {
    jsize start, len;
    bool ok;
  };
  // The array has 5 elements. An empty region at index 5 is allowed, but at 6 it is not. For 1 +
  // 0x7fffffff a 32-bit sum would wrap to a negative number and look in range, so the check must
  // not depend on that sum.
  for (Case c : {Case{0, 5, true}, Case{5, 0, true}, Case{4, 1, true}, Case{4, 2, false}, Case{-1, 1, false},
                 Case{0, -1, false}, Case{6, 0, false}, Case{1, 0x7fffffff, false}}) {
    jshort buf[8] = {};
    env->GetShortArrayRegion(array, c.start, c.len, buf);
    EXPECT_EQ(vm.pendingExceptionClass(), c.ok ? "" : "java/lang/ArrayIndexOutOfBoundsException")
        << "get " << c.start << "+" << c.len;
    env->ExceptionClear();
    env->SetShortArrayRegion(array, c.start, c.len, buf);
    EXPECT_EQ(vm.pendingExceptionClass(), c.ok ? "" : "java/lang/ArrayIndexOutOfBoundsException")
        << "set " << c.start << "+" << c.len;
    env->ExceptionClear();
  }
}

TEST_F(JniEnvTest, ObjectArraysCheckIndexAndElementType) {
  jobject dog = vm.newObject("test/Dog");
  // The initial value goes into both slots as the same object, which the check on slot 1 confirms.
  jobjectArray animals = env->NewObjectArray(2, cls("test/Animal"), dog);
  EXPECT_TRUE(env->IsSameObject(env->GetObjectArrayElement(animals, 1), dog));
  env->SetObjectArrayElement(animals, 0, nullptr);
  EXPECT_EQ(env->GetObjectArrayElement(animals, 0), nullptr);
  EXPECT_EQ(vm.className(animals), "[Ltest/Animal;");

  struct Case {
    const char* name;
    jsize index;
    jobject value;
    const char* exception;
  };
  // The store check uses the class of the value against the array's element type: a Dog fits an
  // Animal array, a String does not. The valid indexes are 0 and 1.
  const Case cases[] = {
      {"subclass element", 1, vm.newObject("test/Dog"), ""},
      {"foreign element", 1, vm.newString("no"), "java/lang/ArrayStoreException"},
      {"index past the end", 2, dog, "java/lang/ArrayIndexOutOfBoundsException"},
      {"negative index", -1, dog, "java/lang/ArrayIndexOutOfBoundsException"},
  };
  for (const Case& c : cases) {
    env->SetObjectArrayElement(animals, c.index, c.value);
    EXPECT_EQ(vm.pendingExceptionClass(), c.exception) << c.name;
    env->ExceptionClear();
  }
  EXPECT_EQ(env->GetObjectArrayElement(animals, 5), nullptr);
  EXPECT_EQ(vm.pendingExceptionClass(), "java/lang/ArrayIndexOutOfBoundsException");
  EXPECT_EQ(vm.pendingExceptionMessage(), "Index 5 out of bounds for length 2");
  env->ExceptionClear();
}

TEST_F(JniEnvTest, ReleaseMistakesAreCaught) {
  jbyteArray a = env->NewByteArray(2);
  jbyteArray b = env->NewByteArray(2);
  struct Case {
    const char* expected;
    std::function<void()> run;
  };
  // In the cases with a wrong release, a proper one follows so that nothing stays outstanding,
  // which the loop checks after the run.
  const Case cases[] = {
      {"released twice",
       [&] {
         jbyte* e = env->GetByteArrayElements(a, nullptr);
         env->ReleaseByteArrayElements(a, e, 0);
         env->ReleaseByteArrayElements(a, e, 0);
       }},
      {"belongs to another array",
       [&] {
         jbyte* e = env->GetByteArrayElements(a, nullptr);
         env->ReleaseByteArrayElements(b, e, 0);
         env->ReleaseByteArrayElements(a, e, 0);
       }},
      {"the buffer came from GetPrimitiveArrayCritical",
       [&] {
         void* e = env->GetPrimitiveArrayCritical(a, nullptr);
         env->ReleaseByteArrayElements(a, static_cast<jbyte*>(e), 0);
         env->ReleasePrimitiveArrayCritical(a, e, 0);
       }},
      {"string chars of a java.lang.String taken by GetStringUTFChars were never released (at the end of the scope)",
       [&] {
         // The leak is found when this scope object is destroyed, so the report arrives before the
         // lambda returns and within the loop's capture.
         jnienv::Vm::Scope scope(vm);
         env->GetStringUTFChars(vm.newString("leak"), nullptr);
       }},
  };
  for (const Case& c : cases) {
    CaptureFailures caught(vm);
    c.run();
    EXPECT_TRUE(caught.contains(c.expected)) << c.expected << "\ngot:\n" << caught.text();
    EXPECT_EQ(vm.outstandingArrayElements() + vm.outstandingStringChars(), 0u) << c.expected;
  }
}

TEST(JniEnvLifetime, UnreleasedElementsAreReportedWhenTheVmEnds) {
  // Declared outside the inner block because the handler is called while the Vm is being destroyed
  // and still writes to this vector.
  std::vector<std::string> reports;
  {
    jnienv::Vm vm;
    vm.setFailureHandler([&](const std::string& m) { reports.push_back(m); });
    JNIEnv* env = vm.env();
    // The buffer is dropped without a release, and the end of the block below ends the Vm, which
    // must then report it exactly once.
    env->GetIntArrayElements(env->NewIntArray(3), nullptr);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("GetIntArrayElements were never released (at the end of the Vm)"), std::string::npos)
      << reports[0];
}

// ---- references

TEST_F(JniEnvTest, LocalFramesFreeTheirReferences) {
  // Counts are compared with this starting value, so the test does not depend on references that
  // exist before it begins.
  const std::size_t base = vm.localRefCount();
  ASSERT_EQ(env->PushLocalFrame(4), JNI_OK);
  jstring kept = vm.newString("kept");
  vm.newString("dropped");
  EXPECT_EQ(vm.localRefCount(), base + 2);
  // Popping frees both strings' handles and returns a new reference to the kept string in the
  // outer frame, so the count goes from base + 2 to base + 1. The old handle kept is invalid from
  // here on; survivor replaces it.
  jobject survivor = env->PopLocalFrame(kept);
  EXPECT_EQ(vm.localRefCount(), base + 1);
  EXPECT_EQ(vm.utf8(static_cast<jstring>(survivor)), "kept");
  EXPECT_EQ(env->GetObjectRefType(kept), JNIInvalidRefType);

  EXPECT_EQ(env->EnsureLocalCapacity(100), JNI_OK);
  {
    jnienv::Vm::Scope scope(vm);
    vm.newObject("test/Animal");
    env->NewLocalRef(survivor);
    // survivor, the new object and the second reference to the string make three. Leaving the
    // scope frees the last two.
    EXPECT_EQ(vm.localRefCount(), base + 3);
  }
  EXPECT_EQ(vm.localRefCount(), base + 1);
  env->DeleteLocalRef(survivor);
  EXPECT_EQ(vm.localRefCount(), base);

  // A body's locals are freed on return; its result lives on in the caller.
  jmethodID name = env->GetMethodID(cls("test/Animal"), "name", "()Ljava/lang/String;");
  // Taken after the class and method lookups, so that references they may create are not counted.
  const std::size_t before = vm.localRefCount();
  jobject result = env->CallObjectMethod(vm.newObject("test/Dog"), name);
  EXPECT_EQ(env->GetObjectRefType(result), JNILocalRefType);
  // Two references are added: the Dog passed as receiver and the returned string.
  EXPECT_EQ(vm.localRefCount(), before + 2);
}

TEST_F(JniEnvTest, GlobalAndWeakReferences) {
  jobject local = vm.newObject("test/Animal");
  jobject global = env->NewGlobalRef(local);
  jweak weak = env->NewWeakGlobalRef(local);
  struct Case {
    jobject ref;
    jobjectRefType type;
  };
  for (Case c : {Case{local, JNILocalRefType}, Case{global, JNIGlobalRefType}, Case{weak, JNIWeakGlobalRefType},
                 Case{nullptr, JNIInvalidRefType}}) {
    EXPECT_EQ(env->GetObjectRefType(c.ref), c.type);
  }
  EXPECT_TRUE(env->IsSameObject(local, global));
  EXPECT_TRUE(env->IsSameObject(weak, global));
  // A weak reference compares equal to null once its object is gone, so false here means the
  // object is still alive.
  EXPECT_FALSE(env->IsSameObject(weak, nullptr));
  EXPECT_FALSE(env->IsSameObject(local, vm.newObject("test/Animal")));
  EXPECT_EQ(vm.globalRefCount(), 1u);
  EXPECT_EQ(vm.weakGlobalRefCount(), 1u);
  env->DeleteGlobalRef(global);
  env->DeleteWeakGlobalRef(weak);
  EXPECT_EQ(vm.globalRefCount(), 0u);
  EXPECT_EQ(vm.weakGlobalRefCount(), 0u);
}

TEST_F(JniEnvTest, DeletedAndForeignReferencesAreCaught) {
  // A second Vm supplies a reference that is valid in its own environment but unknown to this one.
  jnienv::Vm other;
  jobject foreign = other.newObject("java/lang/Object");
  jobject stale = vm.newObject("test/Animal");
  // stale and global keep their old handle values after deletion on purpose; the cases below use
  // them as dead references.
  env->DeleteLocalRef(stale);
  jobject global = env->NewGlobalRef(vm.newObject("test/Animal"));
  env->DeleteGlobalRef(global);
  // This one is alive and is used to show that the kind of a reference is checked as well as its
  // lifetime.
  jobject local = vm.newObject("test/Animal");
  struct Case {
    const char* expected;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"GetObjectClass: local reference", [&] { env->GetObjectClass(stale); }},
      {"to a test.Animal is used after it was deleted", [&] { env->GetObjectClass(stale); }},
      {"IsSameObject: global reference", [&] { env->IsSameObject(global, nullptr); }},
      {"deleted twice", [&] { env->DeleteLocalRef(stale); }},
      {"is a local reference, not a global one", [&] { env->DeleteGlobalRef(local); }},
      {"not a reference of this environment", [&] { env->GetObjectClass(foreign); }},
  };
  for (const Case& c : cases) {
    CaptureFailures caught(vm);
    c.run();
    EXPECT_TRUE(caught.contains(c.expected)) << c.expected << "\ngot:\n" << caught.text();
  }
}

// ---- exceptions

TEST_F(JniEnvTest, ExceptionsAreRaisedCheckedAndCleared) {
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(env->ExceptionOccurred(), nullptr);
  ASSERT_EQ(env->ThrowNew(cls("test/BadThing"), "it broke"), JNI_OK);
  EXPECT_TRUE(env->ExceptionCheck());
  EXPECT_EQ(vm.pendingExceptionClass(), "test/BadThing");
  EXPECT_EQ(vm.pendingExceptionMessage(), "it broke");
  // Fetched before ExceptionClear, since afterwards there would be nothing to fetch. The reference
  // stays usable and is thrown again below.
  jthrowable ex = env->ExceptionOccurred();
  env->ExceptionClear();
  EXPECT_FALSE(env->ExceptionCheck());

  EXPECT_TRUE(env->IsInstanceOf(ex, cls("java/lang/RuntimeException")));
  jmethodID getMessage = env->GetMethodID(cls("java/lang/Throwable"), "getMessage", "()Ljava/lang/String;");
  EXPECT_EQ(vm.utf8(static_cast<jstring>(env->CallObjectMethod(ex, getMessage))), "it broke");

  ASSERT_EQ(env->Throw(ex), JNI_OK);
  EXPECT_EQ(vm.pendingExceptionMessage(), "it broke");
  env->ExceptionDescribe();  // prints and clears, as a JVM does
  EXPECT_FALSE(env->ExceptionCheck());

  // A body's exception stays pending for the caller.
  vm.declareClass("test/Thrower").staticMethod("go", "()I", [](JNIEnv* e, jobject, const jvalue*) {
    // Throwing does not end the body, so it goes on to return -1. The caller gets that value and
    // the pending exception together, as with a real native method.
    e->ThrowNew(e->FindClass("java/io/IOException"), "no disk");
    return I(-1);
  });
  jclass thrower = cls("test/Thrower");
  EXPECT_EQ(env->CallStaticIntMethod(thrower, env->GetStaticMethodID(thrower, "go", "()I")), -1);
  EXPECT_EQ(vm.pendingExceptionClass(), "java/io/IOException");
  EXPECT_EQ(vm.pendingExceptionMessage(), "no disk");
  env->ExceptionClear();
}

TEST_F(JniEnvTest, PredeclaredExceptionsAreThrowables) {
  const char* const names[] = {
      "java/lang/Throwable", "java/lang/Exception", "java/lang/RuntimeException", "java/lang/Error",
      "java/lang/NullPointerException", "java/lang/OutOfMemoryError", "java/lang/InternalError",
      "java/lang/IllegalArgumentException", "java/lang/IllegalStateException",
      "java/lang/ArrayIndexOutOfBoundsException", "java/lang/ArrayStoreException",
      "java/lang/NoClassDefFoundError", "java/lang/NoSuchFieldError", "java/lang/NoSuchMethodError",
      "java/lang/ClassCastException", "java/io/IOException"};
  for (const char* name : names) {
    // ThrowNew needs a Throwable with a constructor taking a String, so success here proves both
    // for the named class.
    ASSERT_EQ(env->ThrowNew(cls(name), "m"), JNI_OK) << name;
    EXPECT_EQ(vm.pendingExceptionClass(), name);
    EXPECT_EQ(vm.pendingExceptionMessage(), "m");
    env->ExceptionClear();
  }
  // A null message is accepted and reads back as empty text.
  ASSERT_EQ(env->ThrowNew(cls("java/lang/IllegalStateException"), nullptr), JNI_OK);
  EXPECT_EQ(vm.pendingExceptionMessage(), "");
  env->ExceptionClear();
}

TEST_F(JniEnvTest, ThrowNewNeedsAMessageConstructor) {
  // declareClass adds no message constructor, unlike declareException, so ThrowNew has nothing to
  // call even though the class is a Throwable.
  vm.declareClass("test/Bare", "java/lang/Exception");
  CaptureFailures caught(vm);
  EXPECT_EQ(env->ThrowNew(cls("test/Bare"), "x"), JNI_ERR);
  EXPECT_TRUE(caught.contains("declares no constructor (Ljava/lang/String;)V")) << caught.text();
  EXPECT_EQ(vm.pendingExceptionClass(), "java/lang/NoSuchMethodError");
  // Clears the NoSuchMethodError left by the failed ThrowNew, so that the next call is judged by
  // its own mistake.
  env->ExceptionClear();
  EXPECT_EQ(env->ThrowNew(cls("test/Animal"), "x"), JNI_ERR);
  EXPECT_TRUE(caught.contains("test.Animal is not a java.lang.Throwable")) << caught.text();
}

TEST_F(JniEnvTest, OnlyTheAllowedCallsPassAnExceptionPending) {
  // These resources are taken before the exception is raised, because taking them afterwards would
  // itself be reported. They give the release and delete calls below something valid to act on.
  jbyteArray array = env->NewByteArray(1);
  jstring str = vm.newString("s");
  jobject global = env->NewGlobalRef(str);
  jobject local = vm.newObject("test/Animal");
  jbyte* elems = env->GetByteArrayElements(array, nullptr);
  const char* utf = env->GetStringUTFChars(str, nullptr);
  vm.throwNew("java/lang/IllegalStateException", "boom");

  {
    CaptureFailures caught(vm);
    // These are the calls native code needs to clean up on its way out with an exception pending:
    // checks, releases, deletions and local frames. None may produce a report.
    env->ExceptionCheck();
    env->ExceptionOccurred();
    env->ReleaseByteArrayElements(array, elems, 0);
    env->ReleaseStringUTFChars(str, utf);
    env->DeleteGlobalRef(global);
    env->DeleteLocalRef(local);
    env->PushLocalFrame(2);
    env->PopLocalFrame(nullptr);
    EXPECT_TRUE(caught.messages().empty()) << caught.text();
  }
  struct Case {
    const char* function;
    std::function<void()> call;
  };
  const Case forbidden[] = {
      {"FindClass", [&] { env->FindClass("test/Animal"); }},
      {"GetMethodID", [&] { env->GetMethodID(cls("test/Animal"), "name", "()Ljava/lang/String;"); }},
      {"NewStringUTF", [&] { env->NewStringUTF("x"); }},
      {"GetArrayLength", [&] { env->GetArrayLength(array); }},
      {"CallStaticLongMethodV",
       [&] {
         jclass a = cls("test/Animal");
         env->CallStaticLongMethod(a, nullptr);
       }},
      {"NewGlobalRef", [&] { env->NewGlobalRef(str); }},
  };
  for (const Case& c : forbidden) {
    CaptureFailures caught(vm);
    c.call();
    // The report shows the Java form of the class name, with dots, while pendingExceptionClass
    // returns it with slashes.
    std::string expected = std::string(c.function) +
                           " called with an exception pending (java.lang.IllegalStateException: boom)";
    EXPECT_TRUE(caught.contains(expected)) << expected << "\ngot:\n" << caught.text();
  }
  // The refused calls must not replace or clear the exception that was pending when they were
  // made.
  EXPECT_EQ(vm.pendingExceptionClass(), "java/lang/IllegalStateException");
  env->ExceptionClear();
}

class SharedVm : public jnienv::SharedVmTest {};

TEST_F(SharedVm, EachTestRunsInItsOwnFrame) {
  EXPECT_EQ(&vm, &jnienv::sharedVm());
  vm.newString("local");
  env->GetStringUTFChars(vm.newString("leak"), nullptr);
  vm.throwNew("java/lang/IllegalStateException", "left pending");
  {
    CaptureFailures caught(vm);
    // Called by hand inside the capture, so the leak reported when the test's frame closes can be
    // checked instead of failing the test.
    TearDown();  // as between two tests
    EXPECT_TRUE(caught.contains("GetStringUTFChars were never released (at the end of the scope)"))
        << caught.text();
  }
  EXPECT_EQ(vm.localRefCount(), 0u);
  EXPECT_FALSE(vm.exceptionPending());
  // gtest calls TearDown again after this body, so the frame closed above has to be opened once
  // more.
  SetUp();
}

#if GTEST_HAS_DEATH_TEST
TEST(JniEnvDefaults, FailuresAreLoudWithoutAHandler) {
  // The threadsafe style runs the test binary again for the child process instead of just forking,
  // so threads in the parent do not disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process that must die, and the pattern is matched against its
  // stderr. With no handler set, a report therefore prints its message and ends the process.
  EXPECT_DEATH(
      {
        jnienv::Vm vm;
        vm.env()->GetModule(nullptr);
      },
      "jnienv: GetModule is not implemented");
}
#endif

}  // namespace
