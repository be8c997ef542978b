// wendal.dll through its exports, under Wine: executables edited and read
// back through the Windows API, installer databases, registry and paths.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ico_builder.h"
#include "jnienv/gtest.h"
#include "jnienv/jnienv.h"

namespace fs = std::filesystem;
using namespace icotest;

namespace {

// --- the DLL -------------------------------------------------------------

fs::path exeDir() {
    wchar_t buf[MAX_PATH * 4];
    // A null module handle means the running executable. The DLL and the target program are looked
    // up beside it, so the working directory does not matter.
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    return fs::path(std::wstring(buf, n)).parent_path();
}

// GetProcAddress carries no type information, so these signatures must be kept equal to the
// exports by hand; a wrong one still compiles and passes garbage. The tests give null for the
// jclass argument throughout.
struct Wendal {
    jlong (*lockResource)(JNIEnv*, jclass, jstring);
    jboolean (*unlockResource)(JNIEnv*, jclass, jlong);
    jint (*iconSwap)(JNIEnv*, jclass, jlong, jstring);
    jint (*versionSwap)(JNIEnv*, jclass, jlong, jobjectArray);
    jint (*embedMSI)(JNIEnv*, jclass, jlong, jstring);
    jlong (*openRegistryKey)(JNIEnv*, jclass, jint, jstring);
    void (*closeRegistryKey)(JNIEnv*, jclass, jlong);
    jstring (*enumRegistryValue)(JNIEnv*, jclass, jlong, jint);
    jint (*readDwordValue)(JNIEnv*, jclass, jint, jstring, jstring, jint);
    jboolean (*comparePaths)(JNIEnv*, jclass, jstring, jstring);
    jstring (*getShortPath)(JNIEnv*, jclass, jstring);
};

// Looks up one export and casts it to the type of the field it fills, so the field's declaration
// decides the signature. The step through void* avoids compiler warnings about casts between
// unrelated function types. A missing name is recorded as a failure and leaves the field null.
template <class F>
void bind(HMODULE dll, F& f, const char* name) {
    f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    if (!f) {
        ADD_FAILURE() << "wendal.dll does not export " << name;
    }
}

// The DLL is loaded at the first call and the table is kept for the whole run. If loading fails,
// the same table of null pointers is handed out from then on, without a second try.
const Wendal& wendal() {
    static const Wendal w = [] {
        Wendal r{};
        HMODULE dll = LoadLibraryW((exeDir() / L"wendal.dll").c_str());
        if (!dll) {
            ADD_FAILURE() << "cannot load wendal.dll: " << GetLastError();
            return r;
        }
        const char* p = "Java_vorn_wendal_internal_";
        // The joined name is a temporary that lives until the end of the full bind statement, so
        // passing its c_str() is valid.
        auto n = [&](const char* rest) { return std::string(p) + rest; };
        bind(dll, r.lockResource, n("ExecutableRebrander_lockResource").c_str());
        bind(dll, r.unlockResource, n("ExecutableRebrander_unlockResource").c_str());
        bind(dll, r.iconSwap, n("ExecutableRebrander_iconSwap").c_str());
        bind(dll, r.versionSwap, n("ExecutableRebrander_versionSwap").c_str());
        bind(dll, r.embedMSI, n("WinExeBundler_embedMSI").c_str());
        bind(dll, r.openRegistryKey, n("WindowsRegistry_openRegistryKey").c_str());
        bind(dll, r.closeRegistryKey, n("WindowsRegistry_closeRegistryKey").c_str());
        bind(dll, r.enumRegistryValue, n("WindowsRegistry_enumRegistryValue").c_str());
        bind(dll, r.readDwordValue, n("WindowsRegistry_readDwordValue").c_str());
        bind(dll, r.comparePaths, n("WindowsRegistry_comparePaths").c_str());
        bind(dll, r.getShortPath, n("ShortPathUtils_getShortPath").c_str());
        return r;
    }();
    return w;
}

// --- files and output ----------------------------------------------------

const fs::path fixtureDir = WENDAL_FIXTURE_DIR;
// Tests put their copies, icons and captured output here. The helpers open files in it without
// creating it, so the directory must exist beforehand.
const fs::path editedDir = WENDAL_EDITED_DIR;

// Binary mode keeps line ends and Ctrl-Z bytes as they are, which the comparisons of whole files
// need. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies the target program under a name of the test's own, so that edits do not mix between
// tests. The FALSE lets the copy replace the result of an earlier run.
fs::path freshCopyOfTarget(const std::wstring& name) {
    const fs::path target = editedDir / name;
    EXPECT_TRUE(CopyFileW((exeDir() / L"wendal_fixture_target.exe").c_str(), target.c_str(), FALSE));
    return target;
}

// What the DLL writes to standard output (its log, its printed texts)
// while `body` runs.  The DLL shares the C run-time's stdout with us.
template <class Body>
std::string captureStdout(Body body) {
    // Each capture truncates and reuses this one file, so captures must not be nested.
    const fs::path file = editedDir / L"captured.txt";
    // Text already buffered must go out now, or it would land in the capture file.
    std::fflush(stdout);
    // Without binary mode each \n would be written as \r\n, and searches such as "]\n\tERROR: "
    // would find nothing.
    const int fd = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    const int saved = _dup(1);
    _dup2(fd, 1);
    _close(fd);
    // A failing ASSERT inside the body returns from the body alone, so the descriptor is still
    // restored and the calling test goes on.
    body();
    // The body's last text may still be in the buffer; flushing after the restore would send it to
    // the real standard output.
    std::fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    return readFile(file);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- icons -----------------------------------------------------------------

const std::vector<IcoImage>& newIcons() {
    // Size and colour value differ for each image, so a mixed-up order would show. The order
    // matters: the first image is expected under resource id 1, the last under 3.
    static const std::vector<IcoImage> icons = {
        solidImage(16, 0xFF2040C0), solidImage(32, 0xFFC04020), solidImage(48, 0xFF20C040)};
    return icons;
}

// --- reading an executable back --------------------------------------------

class Module {
public:
    // Loading as a data file gives access to the resources without running the module's code. The
    // file stays in use until the destructor runs, so a Module must be gone before the same file
    // is replaced.
    explicit Module(const fs::path& p) : h_(LoadLibraryExW(p.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~Module() {
        if (h_) FreeLibrary(h_);
    }
    HMODULE get() const { return h_; }

    // The resource's bytes, or nothing when it is not there.
    std::optional<std::string> resource(LPCWSTR type, LPCWSTR name, WORD lang) const {
        HRSRC r = FindResourceExW(h_, type, name, lang);
        if (!r) return std::nullopt;
        // The pointer leads into the loaded module and needs no freeing. The bytes are copied out,
        // so the result may outlive the Module.
        const void* p = LockResource(LoadResource(h_, r));
        return std::string(static_cast<const char*>(p), SizeofResource(h_, r));
    }

private:
    HMODULE h_;
};

// The version resource as read from a file. string() looks names up in the raw block, so the block
// must be kept as long as lookups are made.
struct VersionData {
    VS_FIXEDFILEINFO fixed{};
    std::vector<BYTE> block;
    std::wstring string(const std::wstring& key) const {
        void* p = nullptr;
        UINT len = 0;
        // The table name is the language and the code page in hexadecimal: 0409 for language 1033
        // and 04B0 for code page 1200, which is UTF-16.
        const std::wstring path = L"\\StringFileInfo\\040904B0\\" + key;
        // A marker text stands for an absent entry, so a test can compare for absence the same way
        // as for a value.
        if (!VerQueryValueW(block.data(), path.c_str(), &p, &len) || !p) return L"<missing>";
        return std::wstring(static_cast<const wchar_t*>(p));
    }
};

VersionData versionOf(const fs::path& p) {
    VersionData v;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(p.c_str(), &ignored);
    EXPECT_GT(size, 0u);
    v.block.resize(size);
    EXPECT_TRUE(GetFileVersionInfoW(p.c_str(), 0, size, v.block.data()));
    void* fixed = nullptr;
    UINT len = 0;
    // The path of a single backslash asks for the fixed part, which holds the binary version
    // numbers.
    EXPECT_TRUE(VerQueryValueW(v.block.data(), L"\\", &fixed, &len));
    // Anything shorter than the full structure is not copied, and fixed then keeps its zeros.
    if (fixed && len >= sizeof(VS_FIXEDFILEINFO)) v.fixed = *static_cast<VS_FIXEDFILEINFO*>(fixed);
    return v;
}

// Gives the exit code of the program. 0xFFFFFFFF means it did not start and 0xFFFFFFFE that its
// code could not be read; one still running after 30 seconds yields STILL_ACTIVE, 259. None of
// these equals the 42 that the caller expects.
DWORD runAndWait(const fs::path& exe) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + exe.wstring() + L"\"";
    // CreateProcessW may write to its command line, so it gets the string's own buffer and not a
    // constant.
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return 0xFFFFFFFF;
    }
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 0xFFFFFFFE;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// Adds string conversion to the JVM test base. Strings are copied unit by unit, which loses
// nothing because wchar_t has 16 bits on Windows, so surrogate pairs pass through unchanged.
class WendalTest : public jnienv::VmTest {
protected:
    jstring js(const std::wstring& s) { return vm.newString(std::u16string(s.begin(), s.end())); }
    // Without this overload a wide literal would convert equally well to std::wstring and to
    // fs::path, and the call would be ambiguous.
    jstring js(const wchar_t* s) { return js(std::wstring(s)); }
    jstring js(const fs::path& p) { return js(p.wstring()); }
    std::wstring ws(jstring s) {
        const std::u16string u = vm.utf16(s);
        return std::wstring(u.begin(), u.end());
    }
    jobjectArray strings(const std::vector<std::wstring>& items) {
        std::vector<jobject> refs;
        for (const auto& s : items) refs.push_back(js(s));
        return vm.newObjectArray("java/lang/String", refs);
    }
    // The table is shared by all tests; the first fixture object built loads the DLL.
    const Wendal& w = wendal();
};

// --- rebranding -----------------------------------------------------------

TEST_F(WendalTest, RebrandVersionAndIcons) {
    const fs::path exe = freshCopyOfTarget(L"rebranded.exe");
    const fs::path ico = editedDir / L"new.ico";
    writeFile(ico, makeIco(newIcons()));
    // 0x00090008 is version 9.8 in its upper half. Checking it before the edit proves that the
    // numbers found later come from versionSwap.
    ASSERT_EQ(versionOf(exe).fixed.dwFileVersionMS, 0x00090008u) << "fixture has its own version";

    const std::string out = captureStdout([&] {
        const jlong lock = w.lockResource(env, nullptr, js(exe));
        ASSERT_NE(lock, 0);
        // The array alternates names and values. The two FIXEDFILEINFO_ names fill the binary part
        // and the others become strings; the last name has no value and is expected to be ignored.
        EXPECT_EQ(w.versionSwap(env, nullptr, lock,
                                strings({L"FIXEDFILEINFO_FileVersion", L"1.2.3.4", L"FIXEDFILEINFO_ProductVersion",
                                         L"5.6.7.8", L"CompanyName", L"Vorn \u00c9diteur", L"ProductName",
                                         L"Rebranded", L"FileDescription", L"Edited by wendal", L"Dangling"})),
                  0);
        EXPECT_EQ(w.iconSwap(env, nullptr, lock, js(ico)), 0);
        // Windows writes the collected changes when the update ends, so the file is read back only
        // after the unlock.
        EXPECT_EQ(w.unlockResource(env, nullptr, lock), JNI_TRUE);
    });
    EXPECT_EQ(out, "") << "nothing logged on success";

    const VersionData v = versionOf(exe);
    EXPECT_EQ(v.fixed.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(v.fixed.dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(v.fixed.dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(v.fixed.dwProductVersionMS, 0x00050006u);
    EXPECT_EQ(v.fixed.dwProductVersionLS, 0x00070008u);
    EXPECT_EQ(v.fixed.dwFileOS, 0x00040004u);
    EXPECT_EQ(v.fixed.dwFileType, 1u);
    EXPECT_EQ(v.string(L"CompanyName"), L"Vorn \u00c9diteur");
    EXPECT_EQ(v.string(L"ProductName"), L"Rebranded");
    EXPECT_EQ(v.string(L"FileDescription"), L"Edited by wendal");
    EXPECT_EQ(v.string(L"Dangling"), L"<missing>");

    {
        // The extra block closes the module before the executable is started below.
        const Module m(exe);
        ASSERT_NE(m.get(), nullptr);
        const std::string file = makeIco(newIcons());
        // Resource ids start at 1 and the image list at 0. Language 1033 is 0x0409, the same as in
        // the string table's name.
        for (WORD id = 1; id <= 3; ++id) {
            EXPECT_EQ(m.resource(RT_ICON, MAKEINTRESOURCEW(id), 1033), newIcons()[id - 1].data) << "icon " << id;
        }
        const auto group = m.resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1), 1033);
        ASSERT_TRUE(group);
        // A header of 6 bytes and three entries of 14 bytes: 6 + 3 * 14 = 48.
        ASSERT_EQ(group->size(), 48u);
        EXPECT_EQ(group->substr(0, 6), file.substr(0, 6));
        for (size_t i = 0; i < 3; ++i) {
            // An entry in an .ico file has 16 bytes and ends in a 4-byte file offset; one in a
            // group resource has 14 and ends in a 2-byte icon id. The 12 bytes before that are the
            // same. For i = 1 they start at 20 in the group and at 22 in the file.
            EXPECT_EQ(group->substr(6 + 14 * i, 12), file.substr(6 + 16 * i, 12));
            // This is the low byte of the icon id, which must point to the matching RT_ICON
            // resource.
            EXPECT_EQ(uint8_t((*group)[6 + 14 * i + 12]), i + 1);
        }
        EXPECT_EQ(m.resource(RT_RCDATA, MAKEINTRESOURCEW(7), 0), std::string("original data"))
            << "other resources stay";
        // The icon resource the pixels come from loads as an icon.
        HICON icon = static_cast<HICON>(LoadImageW(m.get(), MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
        EXPECT_NE(icon, nullptr);
        if (icon) DestroyIcon(icon);
    }
    EXPECT_EQ(runAndWait(exe), 42u) << "the edited executable still runs";
}

TEST_F(WendalTest, OnlyFileVersionGivesItAsProductVersion) {
    const fs::path exe = freshCopyOfTarget(L"fileversion.exe");
    const jlong lock = w.lockResource(env, nullptr, js(exe));
    ASSERT_NE(lock, 0);
    EXPECT_EQ(w.versionSwap(env, nullptr, lock,
                            strings({L"FIXEDFILEINFO_FileVersion", L"3.1.4.1", L"FIXEDFILEINFO_ProductVersion", L"bad"})),
              0);
    EXPECT_EQ(w.unlockResource(env, nullptr, lock), JNI_TRUE);
    const VersionData v = versionOf(exe);
    EXPECT_EQ(v.fixed.dwProductVersionMS, 0x00030001u);
    EXPECT_EQ(v.fixed.dwProductVersionLS, 0x00040001u);
    EXPECT_EQ(v.string(L"CompanyName"), L"<missing>") << "the old string table is gone";
}

TEST_F(WendalTest, RebrandFailuresAreLoggedAndLeaveTheFileAlone) {
    const fs::path exe = freshCopyOfTarget(L"failures.exe");
    const fs::path hostile = editedDir / L"hostile.ico";
    std::string huge = makeIco(newIcons());
    // Bytes 4 and 5 of the header hold the number of images, low byte first. Two FF bytes claim
    // 65535 images in a file that holds three.
    huge[4] = char(0xFF);
    huge[5] = char(0xFF);
    writeFile(hostile, huge);
    const fs::path pastEnd = editedDir / L"pastend.ico";
    std::string cut = makeIco(newIcons());
    // The directory stays whole, but the data of the last image now ends 10 bytes past the end of
    // the file, so the message is expected to name image 3.
    cut.resize(cut.size() - 10);
    writeFile(pastEnd, cut);

    jlong lock = 0;
    const std::string out = captureStdout([&] {
        EXPECT_EQ(w.lockResource(env, nullptr, js(editedDir / L"no such.exe")), 0);
        lock = w.lockResource(env, nullptr, js(exe));
        ASSERT_NE(lock, 0);
        // A version needs four parts, and this one has three. The next call has strings but no
        // file version, which is mandatory.
        EXPECT_EQ(w.versionSwap(env, nullptr, lock, strings({L"FIXEDFILEINFO_FileVersion", L"1.2.3"})), 1);
        EXPECT_EQ(w.versionSwap(env, nullptr, lock, strings({L"ProductName", L"x"})), 1);
        EXPECT_EQ(w.iconSwap(env, nullptr, lock, js(hostile)), 1);
        EXPECT_EQ(w.iconSwap(env, nullptr, lock, js(pastEnd)), 1);
        // The refused calls leave the lock usable, and ending the update still succeeds. The
        // checks at the end show that nothing of them reached the file.
        EXPECT_EQ(w.unlockResource(env, nullptr, lock), JNI_TRUE);
    });
    // A Windows failure inside the icon routine prints the system's text
    // instead of logging.
    const std::string printed = captureStdout([&] {
        const jlong lock2 = w.lockResource(env, nullptr, js(exe));
        EXPECT_EQ(w.iconSwap(env, nullptr, lock2, js(editedDir / L"missing.ico")), 1);
        EXPECT_EQ(w.unlockResource(env, nullptr, lock2), JNI_TRUE);
    });
    EXPECT_FALSE(printed.empty());
    EXPECT_FALSE(contains(printed, "ERROR:")) << printed;
    EXPECT_TRUE(contains(out, "\tERROR: Exception with message 'ResourceEditor.cpp(")) << out;
    EXPECT_TRUE(contains(out, "BeginUpdateResource(" + (editedDir / L"no such.exe").string() + ") failed. System error ["))
        << out;
    EXPECT_TRUE(contains(out, "Malformed file version value: [1.2.3]")) << out;
    EXPECT_TRUE(contains(out, "Missing mandatory FILEVERSION property")) << out;
    EXPECT_TRUE(contains(out, "claims 65535 images")) << out;
    EXPECT_TRUE(contains(out, "Icon image 3")) << out;
    // The log line names the export that caught the exception, while the message inside it starts
    // with the place of the throw.
    EXPECT_TRUE(contains(out, " (Java_vorn_wendal_internal_ExecutableRebrander_iconSwap)]\n\tERROR: ")) << out;
    // The original icon and version are still there.
    const Module m(exe);
    // The target starts with a single image: a header of 6 bytes and one entry of 14. An icon with
    // id 2 would mean that part of a refused icon had been written.
    EXPECT_EQ(m.resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1), 1033)->size(), 6u + 14u);
    EXPECT_FALSE(m.resource(RT_ICON, MAKEINTRESOURCEW(2), 1033));
    EXPECT_EQ(versionOf(exe).fixed.dwFileVersionMS, 0x00090008u);
}

// Java may pass null where a string is expected; the virtual machine would
// crash on it, so the exports refuse it like any other failure.
TEST_F(WendalTest, NullArgumentsFailCleanly) {
    const fs::path exe = freshCopyOfTarget(L"nulls.exe");
    const std::string out = captureStdout([&] {
        EXPECT_EQ(w.lockResource(env, nullptr, nullptr), 0);
        const jlong lock = w.lockResource(env, nullptr, js(exe));
        ASSERT_NE(lock, 0);
        EXPECT_EQ(w.versionSwap(env, nullptr, lock, nullptr), 1);
        // Here the array is valid and only the value is null, so the check has to cover the
        // elements as well as the array itself.
        std::vector<jobject> withNull = {js(L"FIXEDFILEINFO_FileVersion"), nullptr};
        EXPECT_EQ(w.versionSwap(env, nullptr, lock, vm.newObjectArray("java/lang/String", withNull)), 1);
        EXPECT_EQ(w.iconSwap(env, nullptr, lock, nullptr), 1);
        EXPECT_EQ(w.embedMSI(env, nullptr, lock, nullptr), 1);
        EXPECT_EQ(w.unlockResource(env, nullptr, lock), JNI_TRUE);
        // A failed read gives back the caller's default, here 5.
        EXPECT_EQ(w.readDwordValue(env, nullptr, 1, js(L"Software"), nullptr, 5), 5);
        EXPECT_EQ(w.comparePaths(env, nullptr, nullptr, js(L"C:\\")), JNI_FALSE);
        EXPECT_EQ(w.getShortPath(env, nullptr, nullptr), nullptr);
    });
    size_t n = 0;
    // Counts the refusals by the source file named in each message; the search resumes one
    // character after each hit. Eight calls above get a null: lockResource, versionSwap twice,
    // iconSwap, embedMSI, readDwordValue, comparePaths and getShortPath.
    for (size_t at = out.find("JniUtils.cpp("); at != std::string::npos; at = out.find("JniUtils.cpp(", at + 1)) ++n;
    EXPECT_EQ(n, 8u) << out;
    EXPECT_TRUE(contains(out, "Null string array")) << out;
}

TEST_F(WendalTest, UnlockOfABadHandleFails) {
    const std::string out = captureStdout([&] {
        // No lockResource call returned this number, so Windows itself has to refuse it when the
        // update is ended.
        EXPECT_EQ(w.unlockResource(env, nullptr, 0x12340), JNI_FALSE);
    });
    EXPECT_TRUE(contains(out, "EndUpdateResource(")) << out;
    EXPECT_TRUE(contains(out, ") failed. System error [")) << out;
}

TEST_F(WendalTest, LogLineFormat) {
    // Key id 2 is not accepted, which makes this a simple way to get exactly one log entry.
    const std::string out = captureStdout([&] { EXPECT_EQ(w.openRegistryKey(env, nullptr, 2, js(L"Software")), 0); });
    // [2026/12/20 21:30:00.123, wendal.dll (PID: 32, TID: 36), wendal.cpp:97 (Java_...)]
    const std::string pid = std::to_string(GetCurrentProcessId());
    const std::string tid = std::to_string(GetCurrentThreadId());
    // The fixed positions below reach up to index 25, and substr throws if its start lies past the
    // end of the text.
    ASSERT_GT(out.size(), 26u) << out;
    EXPECT_EQ(out[0], '[');
    // With the bracket at 0 and the year at 1 to 4, the slashes fall on 5 and 8, the colons on 14
    // and 17 and the point on 20. Three digits of milliseconds follow, then the comma at 24.
    EXPECT_EQ(out.substr(5, 1) + out.substr(8, 1) + out.substr(14, 1) + out.substr(17, 1) + out.substr(20, 1), "//::.") << out;
    EXPECT_EQ(out.substr(24, 2), ", ") << out;
    EXPECT_TRUE(contains(out, ", wendal.dll (PID: " + pid + ", TID: " + tid + "), wendal.cpp:")) << out;
    EXPECT_TRUE(contains(out, " (Java_vorn_wendal_internal_WindowsRegistry_openRegistryKey)]\n\tERROR: Exception with "
                              "message 'WindowsRegistry.cpp("))
        << out;
    EXPECT_TRUE(contains(out, ") at rootKey(): Invalid Windows registry key id' caught\n")) << out;
}

// --- installer databases ----------------------------------------------------

std::string expectedMsiErrorText() {
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    // The text for an installer error comes from this library. Whether it loads here decides which
    // message the DLL can be expected to log, so the tests hold with and without it.
    HMODULE messages = LoadLibraryExW((std::wstring(sys) + L"\\msimsg.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!messages) return "LoadLibraryExW(";
    FreeLibrary(messages);
    return "MSI error [";
}

TEST_F(WendalTest, EmbedMsiWithProductCode) {
    const fs::path exe = freshCopyOfTarget(L"bundle.exe");
    const fs::path msi = fixtureDir / L"with_code.msi";
    const std::string out = captureStdout([&] {
        const jlong lock = w.lockResource(env, nullptr, js(exe));
        ASSERT_NE(lock, 0);
        EXPECT_EQ(w.embedMSI(env, nullptr, lock, js(msi)), 0);
        EXPECT_EQ(w.unlockResource(env, nullptr, lock), JNI_TRUE);
    });
    EXPECT_EQ(out, "");
    const Module m(exe);
    EXPECT_EQ(m.resource(RT_RCDATA, L"msi", 0), readFile(msi));
    // The comparison includes the size: the code is stored as 38 single-byte characters, braces
    // included, with no terminator.
    EXPECT_EQ(m.resource(RT_RCDATA, L"product_code", 0), std::string("{A1B2C3D4-0000-1111-2222-333344445555}"));
}

TEST_F(WendalTest, EmbedMsiFailures) {
    const fs::path notMsi = editedDir / L"not_an_installer.msi";
    writeFile(notMsi, "This is plain text, not a compound file.\n");
    const fs::path withoutCode = fixtureDir / L"without_code.msi";
    const fs::path absent = editedDir / L"absent.msi";
    // In the first two rows the file is readable and the failure comes when the installer database
    // is used; in the last there is no file to read. Error 259 is ERROR_NO_MORE_ITEMS: the query
    // ran but found no row.
    const struct {
        const wchar_t* exe;
        fs::path msi;
        std::vector<std::string> logged;
        bool staged; // steps after the "msi" resource failed
    } cases[] = {
        {L"bundle_nocode.exe", withoutCode,
         {"MsiDb.cpp(", "No more items in [SELECT Value FROM Property WHERE Property = 'ProductCode'] query",
          "MSI error [259]"},
         true},
        {L"bundle_invalid.exe", notMsi, {"MsiDb.cpp(", expectedMsiErrorText()}, true},
        {L"bundle_absent.exe", absent, {"' caught"}, false},
    };
    for (const auto& c : cases) {
        const fs::path exe = freshCopyOfTarget(c.exe);
        const jlong lock = w.lockResource(env, nullptr, js(exe));
        ASSERT_NE(lock, 0);
        const std::string log = captureStdout([&] { EXPECT_EQ(w.embedMSI(env, nullptr, lock, js(c.msi)), 1); });
        // Ending the update writes what was staged before the failure, although embedMSI returned
        // 1.
        EXPECT_EQ(w.unlockResource(env, nullptr, lock), JNI_TRUE);
        EXPECT_TRUE(contains(log, " (Java_vorn_wendal_internal_WinExeBundler_embedMSI)]\n\tERROR: Exception with message '"))
            << log;
        for (const auto& part : c.logged) {
            EXPECT_TRUE(contains(log, part)) << part << " not in " << log;
        }
        // The module is closed at the end of each pass, which lets the code after the loop replace
        // bundle_invalid.exe.
        const Module m(exe);
        // A staged row expects the complete input file under "msi" even after the failure. The
        // product code, which is taken from the database, must be absent in all rows.
        EXPECT_EQ(m.resource(RT_RCDATA, L"msi", 0), c.staged ? std::optional(readFile(c.msi)) : std::nullopt)
            << fs::path(c.exe).string();
        EXPECT_FALSE(m.resource(RT_RCDATA, L"product_code", 0));
    }
    // The full text with the name of the failed call can be expected only where the message
    // library loads; otherwise the failure to load it is logged instead.
    if (expectedMsiErrorText() == "MSI error [") {
        const fs::path exe = freshCopyOfTarget(L"bundle_invalid.exe");
        const jlong lock = w.lockResource(env, nullptr, js(exe));
        const std::string log = captureStdout([&] { w.embedMSI(env, nullptr, lock, js(notMsi)); });
        w.unlockResource(env, nullptr, lock);
        EXPECT_TRUE(contains(log, "MsiOpenDatabase(" + notMsi.string() + ", MSIDBOPEN_READONLY) failed. MSI error ["))
            << log;
    }
}

// Without the message library the installer error becomes a system error
// about loading it.  The library is moved aside in this test's own prefix.
TEST_F(WendalTest, InstallerErrorWithoutMessageLibrary) {
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    const std::wstring library = std::wstring(sys) + L"\\msimsg.dll";
    const std::wstring aside = library + L".wendal-test";
    // The skip has to come before the move, while there is nothing yet to put back.
    if (GetFileAttributesW(library.c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "no msimsg.dll in this system";
    }
    // This comes before the Restore object exists, so a failed move ends the test without trying
    // to undo it. Replacing lets it succeed even if a file from an interrupted run is left under
    // the other name.
    ASSERT_TRUE(MoveFileExW(library.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING));
    // Puts the library back however the test ends, including by a failed ASSERT. It holds
    // references, so both path strings must be declared before it and thus destroyed after it.
    struct Restore {
        const std::wstring &from, &to;
        ~Restore() { MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING); }
    } restore{aside, library};

    const fs::path exe = freshCopyOfTarget(L"bundle_nomsimsg.exe");
    const fs::path notMsi = editedDir / L"not_an_installer_either.msi";
    writeFile(notMsi, "plain text\n");
    const jlong lock = w.lockResource(env, nullptr, js(exe));
    ASSERT_NE(lock, 0);
    const std::string log = captureStdout([&] { EXPECT_EQ(w.embedMSI(env, nullptr, lock, js(notMsi)), 1); });
    EXPECT_EQ(w.unlockResource(env, nullptr, lock), JNI_TRUE);
    EXPECT_TRUE(contains(log, "MsiUtils.cpp(")) << log;
    // The system error about loading replaces the installer error completely, which is why the
    // next check wants no MSI text.
    EXPECT_TRUE(contains(log, "LoadLibraryExW(" + fs::path(library).string() + ") failed. System error [")) << log;
    EXPECT_FALSE(contains(log, "MSI error [")) << log;
}

// --- registry ---------------------------------------------------------------

const std::wstring testKey = L"Software\\Vorn\\WendalTest";

// Creates one key with four values for all tests of the suite and removes it at the end. The tests
// only read the values, so they can run in any order.
class RegistryTest : public WendalTest {
protected:
    static void SetUpTestSuite() {
        // Values left by an interrupted run would upset the count in EnumerateValues.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, testKey.c_str());
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, testKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const DWORD seven = 7;
        RegSetValueExW(key, L"Seven", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4);
        // The low byte comes first, so these two bytes read as 0x1234.
        const BYTE two[2] = {0x34, 0x12};
        RegSetValueExW(key, L"TwoBytes", 0, REG_BINARY, two, 2);
        const ULONGLONG big = 0x1122334455667788ULL;
        RegSetValueExW(key, L"Quad", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&big), 8);
        const std::wstring text = L"x";
        // Four bytes are the letter and the terminator, two bytes each. ReadDword relies on this:
        // 78 00 00 00 read as a number is 0x78, the letter x.
        RegSetValueExW(key, L"Text \u00e9", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), 4);
        RegCloseKey(key);
    }
    static void TearDownTestSuite() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, testKey.c_str()); }
};

TEST_F(RegistryTest, EnumerateValues) {
    // Key id 1 stands for HKEY_LOCAL_MACHINE, where the suite created its key.
    const jlong key = w.openRegistryKey(env, nullptr, 1, js(testKey));
    ASSERT_NE(key, 0);
    std::set<std::wstring> names;
    jint i = 0;
    // The limit of 10 keeps the test from looping forever if the end is not reported. After the
    // break, i equals the number of values.
    for (; i < 10; ++i) {
        jstring name = w.enumRegistryValue(env, nullptr, key, i);
        if (!name) break;
        names.insert(ws(name));
    }
    EXPECT_EQ(i, 4);
    // A set is compared because the registry promises no order for its values.
    EXPECT_EQ(names, (std::set<std::wstring>{L"Seven", L"TwoBytes", L"Quad", L"Text \u00e9"}));
    EXPECT_EQ(w.enumRegistryValue(env, nullptr, key, 100), nullptr);
    w.closeRegistryKey(env, nullptr, key);
}

TEST_F(RegistryTest, KeyIdsAndMissingKeys) {
    std::string log = captureStdout([&] {
        EXPECT_EQ(w.openRegistryKey(env, nullptr, 1, js(testKey + L"\\Missing")), 0);
        EXPECT_EQ(w.readDwordValue(env, nullptr, 1, js(testKey + L"\\Missing"), js(L"Seven"), -3), -3);
    });
    EXPECT_EQ(log, "") << "missing keys are not logged";
    // The last id is the numeric value of the HKEY_LOCAL_MACHINE handle: the exports take their
    // own small ids, not Windows handles.
    for (jint id : {0, 2, -1, jint(0x80000002)}) {
        log = captureStdout([&] {
            EXPECT_EQ(w.openRegistryKey(env, nullptr, id, js(testKey)), 0);
            EXPECT_EQ(w.readDwordValue(env, nullptr, id, js(testKey), js(L"Seven"), 99), 99);
        });
        // Both calls in the capture must log the error, so the text is searched for a second time
        // after its first place.
        size_t first = log.find("Invalid Windows registry key id");
        EXPECT_NE(first, std::string::npos) << id << ": " << log;
        EXPECT_NE(log.find("Invalid Windows registry key id", first + 1), std::string::npos) << log;
    }
}

TEST_F(RegistryTest, ReadDword) {
    // Each default differs from the stored value, so a result shows whether the value was read or
    // the default given back.
    const struct {
        const wchar_t* name;
        jint defaultValue, expected;
    } cases[] = {
        {L"Seven", -1, 7},
        {L"TwoBytes", -1, 0x1234},        // shorter values are zero-extended
        {L"Quad", -1, -1},                 // does not fit in four bytes
        {L"Text \u00e9", -1, 'x'},         // the type is not checked: L"x\0" as bytes
        {L"Absent", 12345, 12345},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(w.readDwordValue(env, nullptr, 1, js(testKey), js(c.name), c.defaultValue), c.expected)
            << std::string(c.name, c.name + wcslen(c.name));
    }
}

// Windows reads a name only up to a U+0000 in it, so a string holding one
// would name the key or value before it.
TEST_F(RegistryTest, NamesHoldingU0000AreRefused) {
    const std::wstring nul(1, L'\0');
    const std::string log = captureStdout([&] {
        EXPECT_EQ(w.openRegistryKey(env, nullptr, 1, js(testKey + nul + L"\\Missing")), 0);
        EXPECT_EQ(w.readDwordValue(env, nullptr, 1, js(testKey + nul + L"\\Missing"), js(L"Seven"), -3), -3);
        EXPECT_EQ(w.readDwordValue(env, nullptr, 1, js(testKey), js(L"Seven" + nul + L"teen"), -3), -3);
    });
    size_t n = 0;
    for (size_t at = log.find("continues after a U+0000"); at != std::string::npos;
         at = log.find("continues after a U+0000", at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 3u) << log;
    EXPECT_TRUE(contains(log, "Path or name [Seven] continues after a U+0000 at index 5")) << log;
}

// --- paths --------------------------------------------------------------------

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = towupper(c);
    return s;
}

TEST_F(WendalTest, ComparePathsAndShortPaths) {
    const fs::path dir = editedDir / L"Long Directory Name With Spaces" / L"another long component";
    // The directory must exist on disk: comparing a missing path with itself is expected to give
    // false, so equal text alone is not enough.
    fs::create_directories(dir);
    const std::wstring d = dir.wstring();
    const std::wstring missing = (editedDir / L"does not exist").wstring();
    const struct {
        std::wstring a, b;
        bool same;
    } cases[] = {
        {d, d, true},
        {d, d + L"\\", true},
        {d + L"\\\\", upper(d), true},
        {d, d + L"/", true},
        {d, dir.parent_path().wstring(), false},
        {missing, missing, false},
        {L"", L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(w.comparePaths(env, nullptr, js(c.a), js(c.b)), c.same ? JNI_TRUE : JNI_FALSE)
            << fs::path(c.a).string() << " vs " << fs::path(c.b).string();
    }

    jstring shortPath = w.getShortPath(env, nullptr, js(d));
    ASSERT_NE(shortPath, nullptr);
    const std::wstring s = ws(shortPath);
    // Short names contain no spaces, and this directory has long components, so the result must
    // also be shorter than the input.
    EXPECT_EQ(s.find(L' '), std::wstring::npos) << fs::path(s).string();
    EXPECT_LT(s.size(), d.size());
    // The short form has to lead to the same directory as the long one, which a check of its text
    // could not show.
    EXPECT_EQ(w.comparePaths(env, nullptr, js(s), js(d)), JNI_TRUE);

    // A path that does not exist gives null and a log entry naming the failed Windows call and the
    // path.
    const std::string log = captureStdout([&] { EXPECT_EQ(w.getShortPath(env, nullptr, js(missing)), nullptr); });
    EXPECT_TRUE(contains(log, "GetShortPathName(" + fs::path(missing).string() + ") failed")) << log;
}

// A path holding U+0000 would reach Windows as the part before it: each
// export refuses it with its failure value and a log line.
TEST_F(WendalTest, PathsHoldingU0000AreRefused) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring nul(1, L'\0');
    const std::wstring systemDir = system;
    const fs::path exe = freshCopyOfTarget(L"nul in paths.exe");
    const fs::path icons = editedDir / L"nul in paths.ico";
    writeFile(icons, makeIco(newIcons()));
    const fs::path msi = fixtureDir / L"with_code.msi";

    jlong lock = 0;
    const std::string log = captureStdout([&] {
        EXPECT_EQ(w.getShortPath(env, nullptr, js(systemDir + nul + L"\\no-such-file.exe")), nullptr);
        EXPECT_EQ(w.comparePaths(env, nullptr, js(systemDir + nul + L"\\no-such-file.exe"), js(systemDir)),
                  JNI_FALSE);
        EXPECT_EQ(w.comparePaths(env, nullptr, js(systemDir), js(systemDir + nul)), JNI_FALSE);
        EXPECT_EQ(w.lockResource(env, nullptr, js(exe.wstring() + nul + L".txt")), 0);
        lock = w.lockResource(env, nullptr, js(exe));
        ASSERT_NE(lock, 0);
        EXPECT_EQ(w.iconSwap(env, nullptr, lock, js(icons.wstring() + nul + L".bak")), 1);
        EXPECT_EQ(w.embedMSI(env, nullptr, lock, js(msi.wstring() + nul + L".bak")), 1);
        EXPECT_EQ(w.unlockResource(env, nullptr, lock), JNI_TRUE);
    });
    size_t n = 0;
    for (size_t at = log.find("continues after a U+0000"); at != std::string::npos;
         at = log.find("continues after a U+0000", at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 6u) << log;
    EXPECT_TRUE(contains(log, "Path or name [" + fs::path(systemDir).string() + "] continues after a U+0000 at index "))
        << log;
    // The executable was left as it was.
    const Module m(exe);
    EXPECT_EQ(m.resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1), 1033)->size(), 6u + 14u);
    EXPECT_FALSE(m.resource(RT_RCDATA, L"msi", 0));
}

} // namespace
