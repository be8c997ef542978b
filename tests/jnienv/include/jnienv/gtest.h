// GoogleTest adapter: environment failures become test failures.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jnienv/jnienv.h"

namespace jnienv {

inline FailureHandler gtestFailureHandler() {
  return [](const std::string& message) { ADD_FAILURE() << "JNI: " << message; };
}

// A fixture with a fresh Vm whose failures fail the test; at the end it
// also fails the test for array elements or string chars never released.
class VmTest : public ::testing::Test {
 protected:
  VmTest() : env(vm.env()) { vm.setFailureHandler(gtestFailureHandler()); }
  void TearDown() override { vm.checkReleased(); }

  Vm vm;
  JNIEnv* env;
};

// One Vm for the whole test program, for libraries that cache class
// references and IDs for the life of the process (a JNI_OnLoad run once).
// It is never destroyed; each SharedVmTest checks its own leftovers.
inline Vm& sharedVm() {
  static Vm* vm = [] {
    Vm* v = new Vm;
    v->setFailureHandler(gtestFailureHandler());
    return v;
  }();
  return *vm;
}

// A fixture over sharedVm(): each test runs in its own local frame, is failed
// for array elements or string chars it took and never released, and leaves
// no pending exception to the next test.
class SharedVmTest : public ::testing::Test {
 protected:
  SharedVmTest() : vm(sharedVm()), env(vm.env()) {}
  void SetUp() override { scope_.emplace(vm); }
  void TearDown() override {
    scope_.reset();
    vm.clearException();
  }

  Vm& vm;
  JNIEnv* env;

 private:
  std::optional<Vm::Scope> scope_;
};

// Collects the failures reported while it lives, instead of failing, so a
// test can expect one:
//   { jnienv::CaptureFailures caught(vm); ...; EXPECT_TRUE(caught.contains("FindClass")); }
class CaptureFailures {
 public:
  explicit CaptureFailures(Vm& vm) : vm_(vm), previous_(vm.failureHandler()) {
    vm_.setFailureHandler([this](const std::string& m) { messages_.push_back(m); });
  }
  ~CaptureFailures() { vm_.setFailureHandler(previous_); }
  CaptureFailures(const CaptureFailures&) = delete;
  CaptureFailures& operator=(const CaptureFailures&) = delete;

  const std::vector<std::string>& messages() const { return messages_; }
  bool contains(const std::string& part) const {
    for (const auto& m : messages_) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // All messages, for assertion output.
  std::string text() const {
    std::string all;
    for (const auto& m : messages_) all += m + "\n";
    return all;
  }

 private:
  Vm& vm_;
  FailureHandler previous_;
  std::vector<std::string> messages_;
};

}  // namespace jnienv
