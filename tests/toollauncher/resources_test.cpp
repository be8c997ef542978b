// Each shipped build's file: version resource, manifest and PE form, read
// back through the Windows API and the file's own headers.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "shipped_tools.h"
#include "process.h"

namespace {

// Widens char by char, which is right for ASCII, and the names in kTools are ASCII.
std::wstring wide(const char* s) { return std::wstring(s, s + std::strlen(s)); }

// A file that cannot be opened gives an empty vector, which readPe then reports as not valid.
std::vector<unsigned char> readFile(const std::wstring& path) {
    std::vector<unsigned char> data;
    if (FILE* f = _wfopen(path.c_str(), L"rb")) {
        unsigned char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
        fclose(f);
    }
    return data;
}

// Owns a copy of a file's version resource and answers queries from it. An empty block means the
// resource is absent or could not be read, so callers check for that before they query. The
// pointer from fixed points into block and lives as long as this object.
struct VersionInfo {
    std::vector<unsigned char> block;

    explicit VersionInfo(const std::wstring& path) {
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        if (size == 0) return;
        block.resize(size);
        if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) block.clear();
    }

    const VS_FIXEDFILEINFO* fixed() {
        void* p = nullptr;
        UINT len = 0;
        if (!VerQueryValueW(block.data(), L"\\", &p, &len) || len < sizeof(VS_FIXEDFILEINFO)) return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(p);
    }

    // Looks the name up under the first language and code page the resource lists; nullopt when
    // there is no translation or no such string.
    std::optional<std::wstring> string(const std::wstring& name) {
        struct Translation {
            WORD language;
            WORD codePage;
        };
        void* p = nullptr;
        UINT len = 0;
        if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &p, &len) ||
            len < sizeof(Translation)) {
            return std::nullopt;
        }
        auto* t = static_cast<const Translation*>(p);
        wchar_t path[128];
        // Language 0x0409 with code page 0x04b0 makes the path
        // \StringFileInfo\040904b0\FileVersion; the four-digit padding is part of the key.
        swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", t->language, t->codePage, name.c_str());
        if (!VerQueryValueW(block.data(), path, &p, &len)) return std::nullopt;
        auto* s = static_cast<const wchar_t*>(p);
        // The length reported can include the terminating null, so the text is cut at the first
        // null within it.
        return std::wstring(s, wcsnlen(s, len));
    }
};

// Maps the build as data, so none of its code runs and its imports are not loaded. The destructor
// frees the module, hence no copies.
struct Module {
    HMODULE h;
    explicit Module(const std::wstring& path)
        : h(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~Module() {
        if (h != nullptr) FreeLibrary(h);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
};

// Counts the resources of type 24, RT_MANIFEST. The callback has no captures, as a plain function
// pointer requires, so the counter travels through the LONG_PTR parameter; returning TRUE keeps
// the enumeration going.
int countManifests(HMODULE h) {
    int count = 0;
    EnumResourceNamesW(
        h, MAKEINTRESOURCEW(24),
        [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR param) -> BOOL {
            ++*reinterpret_cast<int*>(param);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&count));
    return count;
}

// Fetches the manifest under name 1, the one Windows applies to an executable. The length comes
// from SizeofResource because resource data need not end in a null. The text is copied, so it
// outlives the module; a failed step gives an empty string.
std::string manifestOf(HMODULE h) {
    HRSRC r = FindResourceW(h, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(h, r);
    DWORD size = SizeofResource(h, r);
    const void* data = g != nullptr ? LockResource(g) : nullptr;
    return data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string();
}

// The parts of a PE file the launcher's form depends on.
struct PeFacts {
    // Set as the last step of readPe, so a return halfway leaves it false even when the header
    // fields are already filled.
    bool valid = false;
    WORD machine = 0;
    WORD magic = 0;
    WORD subsystem = 0;
    std::vector<std::string> exports;
    // Lower-cased by readPe; the exports keep their case.
    std::vector<std::string> imports;  // DLL names
};

// Reads a 64-bit PE image straight from the file's bytes. Structures are copied out with memcpy,
// since an offset in a file need not be aligned, and a copy is made only after fits has accepted
// its range.
PeFacts readPe(const std::vector<unsigned char>& f) {
    PeFacts pe;
    // Compared by subtraction so that a huge offset cannot wrap around: for 100 bytes, offset 90
    // and length 20, 20 <= 10 fails. The SIZE_MAX from offsetOf fails the first comparison.
    auto fits = [&](size_t off, size_t n) { return off <= f.size() && n <= f.size() - off; };
    if (!fits(0, sizeof(IMAGE_DOS_HEADER))) return pe;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, f.data(), sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || !fits(dos.e_lfanew, sizeof(IMAGE_NT_HEADERS64))) return pe;
    IMAGE_NT_HEADERS64 nt;
    std::memcpy(&nt, f.data() + dos.e_lfanew, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE) return pe;
    pe.machine = nt.FileHeader.Machine;
    pe.magic = nt.OptionalHeader.Magic;
    pe.subsystem = nt.OptionalHeader.Subsystem;

    // The section table follows the optional header, whose size is taken from the file header and
    // not from the structure.
    size_t sections = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                      nt.FileHeader.SizeOfOptionalHeader;
    // Turns an address in the loaded image into a file offset. With a section at 0x1000 whose data
    // starts at 0x400 in the file, 0x1010 becomes 0x410. The range is bounded by SizeOfRawData
    // because bytes beyond it have no place in the file.
    auto offsetOf = [&](DWORD rva) -> size_t {
        for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER s;
            if (!fits(sections + i * sizeof s, sizeof s)) break;
            std::memcpy(&s, f.data() + sections + i * sizeof s, sizeof s);
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData) {
                return rva - s.VirtualAddress + s.PointerToRawData;
            }
        }
        return SIZE_MAX;
    };
    auto stringAt = [&](DWORD rva) {
        size_t off = offsetOf(rva);
        // An address outside the sections gives SIZE_MAX, so the loop does not start and the name
        // is empty.
        std::string s;
        while (off < f.size() && f[off] != 0) s += static_cast<char>(f[off++]);
        return s;
    };

    const IMAGE_DATA_DIRECTORY& ex = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A zero address means there is no export table, a valid form that leaves the list empty.
    if (ex.VirtualAddress != 0) {
        IMAGE_EXPORT_DIRECTORY dir;
        size_t off = offsetOf(ex.VirtualAddress);
        if (!fits(off, sizeof dir)) return pe;
        std::memcpy(&dir, f.data() + off, sizeof dir);
        for (DWORD i = 0; i < dir.NumberOfNames; ++i) {
            DWORD nameRva;
            // AddressOfNames leads to an array of 4-byte addresses, so each name takes two
            // translations: one for the array slot, one for the string it points to.
            size_t at = offsetOf(dir.AddressOfNames + i * sizeof(DWORD));
            if (!fits(at, sizeof nameRva)) return pe;
            std::memcpy(&nameRva, f.data() + at, sizeof nameRva);
            pe.exports.push_back(stringAt(nameRva));
        }
    }
    const IMAGE_DATA_DIRECTORY& im = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The import table carries no count; a descriptor without a name ends it. Reaching the end of
    // the file first returns with valid still false.
    for (size_t off = offsetOf(im.VirtualAddress); im.VirtualAddress != 0; off += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR d;
        if (!fits(off, sizeof d)) return pe;
        std::memcpy(&d, f.data() + off, sizeof d);
        if (d.Name == 0) break;
        std::string name = stringAt(d.Name);
        // DLL names are case-insensitive on Windows, so they are compared in lower case. The cast
        // matters because tolower is undefined for negative values.
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        pe.imports.push_back(name);
    }
    pe.valid = true;
    return pe;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Resources, VersionResourceOfEachBuild) {
    for (const ExpectedTool& t : kTools) {
        SCOPED_TRACE(t.name);
        std::wstring file = wide(t.name) + L".exe";
        VersionInfo info(exePath(wide(t.name)));
        // An ASSERT leaves the whole test, so the tools after this one go unchecked; the EXPECTs
        // below let the loop go on.
        ASSERT_FALSE(info.block.empty()) << "no version resource";
        const VS_FIXEDFILEINFO* fixed = info.fixed();
        ASSERT_NE(fixed, nullptr);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        // Each DWORD packs two 16-bit parts: 25 and 0 here, 5 and 1 in the next, together
        // 25.0.5.1.
        EXPECT_EQ(fixed->dwFileVersionMS, (25u << 16) | 0u);
        EXPECT_EQ(fixed->dwFileVersionLS, (5u << 16) | 1u);
        EXPECT_EQ(fixed->dwProductVersionMS, (25u << 16) | 0u);
        EXPECT_EQ(fixed->dwProductVersionLS, (5u << 16) | 1u);
        EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

        // Compares an optional with a text, so an absent string fails like a wrong one.
        EXPECT_EQ(info.string(L"FileVersion"), L"25.0.5.1");
        EXPECT_EQ(info.string(L"ProductVersion"), L"25.0.5.1");
        EXPECT_EQ(info.string(L"Full Version"), L"25.0.5.1+2-LTS");
        EXPECT_EQ(info.string(L"InternalName"), wide(t.name));
        EXPECT_EQ(info.string(L"OriginalFilename"), file);
        for (const wchar_t* name : {L"FileDescription", L"ProductName", L"CompanyName", L"LegalCopyright"}) {
            auto v = info.string(name);
            EXPECT_TRUE(v.has_value() && !v->empty()) << narrow(name);
        }
    }
}

TEST(Resources, ManifestOfEachBuild) {
    // Matched as plain text, so the manifest must keep this attribute order, spacing and quoting
    // even where other XML would mean the same.
    const char* required[] = {
        R"(version="25.0.5.1" type="win32")",
        R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
        R"(processorArchitecture="*")",
        R"(language="*")",
        R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
        ">true/PM</dpiAware>",
        ">PerMonitorV2, PerMonitor, system</dpiAwareness>",
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10
        "<description>",
    };
    for (const ExpectedTool& t : kTools) {
        SCOPED_TRACE(t.name);
        Module m(exePath(wide(t.name)));
        ASSERT_NE(m.h, nullptr) << GetLastError();
        EXPECT_EQ(countManifests(m.h), 1);
        std::string manifest = manifestOf(m.h);
        ASSERT_FALSE(manifest.empty());
        EXPECT_NE(manifest.find("<assemblyIdentity name=\"" + std::string(t.name) + ".exe\""), std::string::npos)
            << manifest;
        for (const char* r : required) EXPECT_NE(manifest.find(r), std::string::npos) << r;
    }
}

TEST(Resources, ExecutableFormOfEachBuild) {
    for (const ExpectedTool& t : kTools) {
        SCOPED_TRACE(t.name);
        PeFacts pe = readPe(readFile(exePath(wide(t.name))));
        ASSERT_TRUE(pe.valid);
        EXPECT_EQ(pe.machine, IMAGE_FILE_MACHINE_AMD64);
        EXPECT_EQ(pe.magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
        // A windowed build must export nothing, a console build exactly main; an additional export
        // fails the comparison too.
        if (t.windowed) {
            EXPECT_EQ(pe.subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
            EXPECT_TRUE(pe.exports.empty());
        } else {
            EXPECT_EQ(pe.subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
            EXPECT_EQ(pe.exports, std::vector<std::string>{"main"});
        }
        EXPECT_TRUE(contains(pe.imports, "trel.dll"));
        EXPECT_TRUE(contains(pe.imports, "msvcrt.dll") || contains(pe.imports, "ucrtbase.dll"))
            << "no dynamic C run-time";
    }
}

}  // namespace
