// Runs under Wine: loads a DLL of the build and calls into it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>

namespace {

TEST(WindowsBuild, LoadsTheVmStandIn) {
    HMODULE vm = LoadLibraryA("zephvm.dll");
    ASSERT_NE(vm, nullptr) << "error " << GetLastError();
    using TimeFn = long long(__stdcall*)(void*, void*);
    auto now = reinterpret_cast<TimeFn>(reinterpret_cast<void*>(GetProcAddress(vm, "VmCurrentTimeMillis")));
    ASSERT_NE(now, nullptr) << "the export must be undecorated";
    long long t = now(nullptr, nullptr);
    // 2020-01-01 and 2100-01-01 in milliseconds since 1970.
    EXPECT_GT(t, 1577836800000LL);
    EXPECT_LT(t, 4102444800000LL);
    EXPECT_NE(GetProcAddress(vm, "vmIsStaticallyLinked"), nullptr);
    EXPECT_TRUE(FreeLibrary(vm));
}

}  // namespace
