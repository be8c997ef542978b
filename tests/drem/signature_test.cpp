// Signature helpers and the nested-type test, without a JVM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signature.h"
#include "util_info.h"

namespace {

// Feeds literal JVM signatures to the signature helpers and compares the class names, argument
// tags, tag kinds and nesting answers with tables of expected values. className and argumentTags
// wrap the in-place converter and the cursor so that the table loops can compare plain strings.
// The converter edits its buffer, so className works on its own copy and returns the text up to
// the first NUL. One test switches the shared assertion option on and must switch it off again for
// the tests after it.
std::string className(std::string signature) {
    convertSignatureToClassname(signature.data());
    return signature.c_str();
}

TEST(Signature, ClassNameFromSignature) {
    // Slashes become dots, and the dot before a hidden class's suffix becomes a slash:
    // "Lp/q/Lambda$$Lambda.0x10;" gives "p.q.Lambda$$Lambda/0x10". A missing semicolon costs no
    // character of the name, and "L;" gives an empty one.
    const std::pair<const char*, const char*> cases[] = {
        {"Lp/Outer;", "p.Outer"},
        {"Ljava/lang/String;", "java.lang.String"},
        {"Lp/Outer$Inner;", "p.Outer$Inner"},
        {"LHidden.0x0000000801001234;", "Hidden/0x0000000801001234"},
        {"Lp/q/Lambda$$Lambda.0x10;", "p.q.Lambda$$Lambda/0x10"},
        {"LNoSemicolon", "NoSemicolon"},
        {"L;", ""},
    };
    for (auto [signature, name] : cases) EXPECT_EQ(className(signature), name) << signature;
}

TEST(Signature, ComponentAndReturnTags) {
    EXPECT_STREQ(componentTypeSignature("[I"), "I");
    EXPECT_STREQ(componentTypeSignature("[[Ljava/lang/String;"), "[Ljava/lang/String;");
    EXPECT_EQ(methodSignatureReturnTag("(IJ)V"), 'V');
    EXPECT_EQ(methodSignatureReturnTag("()[I"), '[');
    EXPECT_EQ(methodSignatureReturnTag("(Ljava/lang/String;)Ljava/lang/Object;"), 'L');
    // Without a closing parenthesis there is no return type, which is answered with 0.
    EXPECT_EQ(methodSignatureReturnTag("broken"), 0);
}

std::string argumentTags(const char* signature) {
    MethodSignatureCursor cursor(signature);
    std::string tags;
    // Left unset because it is read only after next() has returned true.
    jbyte tag;
    while (cursor.next(&tag)) tags += static_cast<char>(tag);
    return tags;
}

TEST(Signature, MethodArgumentWalk) {
    // An array argument yields a single '[' whatever its dimensions and element type, so
    // "([[I[Ljava/lang/Object;D)V" walks as "[[D": one bracket per array, then the double.
    const std::pair<const char*, const char*> cases[] = {
        {"()V", ""},
        {"(IJZ)V", "IJZ"},
        {"(Ljava/lang/String;I)V", "LI"},
        {"([[I[Ljava/lang/Object;D)V", "[[D"},
        {"(BCSFDZ)I", "BCSFDZ"},
        {"(L;J)V", "LJ"},
    };
    for (auto [signature, tags] : cases) EXPECT_EQ(argumentTags(signature), tags) << signature;
}

// Under the assert option a misused helper reports the check it failed and
// goes on (assertions are not fatal here).
TEST(Signature, AssertionsNameTheirChecks) {
    debugInit_mutableOptions().assertionsOn = true;
    struct Case {
        const char* text;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*misuse)();
    };
    const Case cases[] = {
        {"isArrayTag(typeKey)", [] { componentTypeSignature("I"); }},
        {"signature[0] == SIGNATURE_BEGIN_ARGS", [] { MethodSignatureCursor cursor("I)V"); }},
        {"tagPtr", [] { EXPECT_FALSE(MethodSignatureCursor("(I)V").next(nullptr)); }},
        {"Tag is not a JVM basic type", [] {
             jbyte tag;
             EXPECT_TRUE(MethodSignatureCursor("(X)V").next(&tag));
         }},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        c.misuse();
        std::string printed = ::testing::internal::GetCapturedStderr();
        // Position 0 means that nothing is printed before the failure report. The text between
        // this prefix and the " - " checked next is not compared.
        EXPECT_EQ(printed.find("ASSERT FAILED: signature.cpp : "), 0u) << printed;
        EXPECT_NE(printed.find(std::string(" - ") + c.text + "\n"), std::string::npos) << printed;
    }
    // Sound input passes every check.
    ::testing::internal::CaptureStderr();
    componentTypeSignature("[I");
    EXPECT_EQ(argumentTags("([[I[Ljava/lang/Object;DZ)V"), "[[DZ");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    debugInit_mutableOptions().assertionsOn = false;
}

TEST(Signature, TagKindsAndWidths) {
    const std::pair<char, int> widths[] = {{'B', 1}, {'C', 2}, {'S', 2}, {'I', 4}, {'J', 8},
                                           {'F', 4}, {'D', 8}, {'Z', 1}, {'V', 0}};
    for (auto [tag, width] : widths) {
        EXPECT_EQ(primitiveTagWidth(tag), width) << tag;
        EXPECT_FALSE(isReferenceTag(tag)) << tag;
    }
    // Besides 'L' and '[', these are the wire protocol's tags for strings, threads, thread groups,
    // class loaders and class objects. They have no primitive width, hence 0.
    for (char tag : std::string("L[stglc")) {
        EXPECT_TRUE(isObjectTag(tag)) << tag;
        EXPECT_EQ(primitiveTagWidth(tag), 0) << tag;
    }
    EXPECT_FALSE(isObjectTag('X'));
}

TEST(NestedTypes, SignatureMatching) {
    // What follows the separator may begin with digits but not consist of them: "$12Named"
    // matches, "$12" does not. A second separator of the same kind means deeper nesting and is
    // refused, while a '$' after '#' counts as part of the name.
    const std::pair<const char*, bool> cases[] = {
        {"Lp/Outer$Inner;", true},       {"Lp/Outer$1Local;", true},     {"Lp/Outer$1;", false},
        {"Lp/Outer$Inner$Deep;", false}, {"Lp/Outer;", false},           {"Lp/OuterX$Inner;", false},
        {"Lp/Outer#Inner;", true},       {"Lp/Outer#In$ner;", true},     {"Lp/Outer#In#ner;", false},
        {"Lq/Outer$Inner;", false},      {"Lp/Outer$12;", false},        {"Lp/Outer$12Named;", true},
    };
    for (auto [candidate, nested] : cases) {
        EXPECT_EQ(util_isNestedSignature("Lp/Outer;", candidate), nested) << candidate;
    }
}

}  // namespace
