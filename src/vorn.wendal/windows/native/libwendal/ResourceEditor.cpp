/*
 * Writes resources into an executable through the Win32 update calls: begin, stage any number of
 * resources, end. FileLock holds the update handle and either owns it, ending the update in its
 * destructor, or borrows it. The stream and file forms of apply gather their bytes and pass them
 * to the one that takes a pointer and size. Icons bypass ResourceEditor and go straight to
 * UpdateResourceW on the same kind of handle.
 */
#include "ResourceEditor.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>

#include "IconFile.h"
#include "UniqueHandle.h"
#include "VersionInfo.h"
#include "WinErrorHandling.h"

// FALSE keeps the resources already in the executable; TRUE would delete them.
ResourceEditor::FileLock::FileLock(const tstring& executable)
    : handle_(BeginUpdateResourceW(executable.c_str(), FALSE)), ownsHandle_(true) {
    if (handle_ == nullptr) {
        WD_THROW_SYS("BeginUpdateResource(" + tstrings::toUtf8(executable) + ") failed", &BeginUpdateResourceW);
    }
}

ResourceEditor::FileLock::FileLock(HANDLE handle) : handle_(handle), ownsHandle_(false) {}

ResourceEditor::FileLock::~FileLock() {
    bool failed = false;
    if (ownsHandle_) {
        try {
            if (!EndUpdateResourceW(handle_, discard_)) {
                // Set before the throw, because the throw leaves this block at once and is caught
                // below, inside the destructor.
                failed = true;
                WD_THROW_SYS(tstrings::toUtf8(tstrings::formatWide(L"EndUpdateResource(%p) failed.", handle_)),
                             &EndUpdateResourceW);
            }
        }
        // An exception that left a destructor would end the process, so it stops here and the
        // caller learns of the failure through statusOut_.
        WD_CATCH_ALL
    }
    if (statusOut_) {
        *statusOut_ = failed;
    }
}

void ResourceEditor::apply(const FileLock& lock, const void* data, size_t size) const {
    // The API takes a DWORD size; a larger value would be cut by the cast and store only part of
    // the data.
    if (size > MAXDWORD) {
        WD_THROW(std::runtime_error("Resource data of " + std::to_string(size) + " bytes is too large"));
    }
    if (!UpdateResourceW(lock.get(), type_.win(), name_.win(), language_, const_cast<void*>(data),
                         static_cast<DWORD>(size))) {
        WD_THROW_SYS("UpdateResource() failed", &UpdateResourceW);
    }
}

void ResourceEditor::apply(const FileLock& lock, std::istream& in) const {
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    apply(lock, bytes.data(), bytes.size());
}

void ResourceEditor::apply(const FileLock& lock, const tstring& file) const {
    std::ifstream in;
    // Set before open, so that a missing file raises instead of yielding an empty resource.
    // Reading to the end does not raise, since the buffer iterators leave the stream's state flags
    // alone.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(std::filesystem::path(file), std::ios::binary);
    apply(lock, in);
}

void applyVersionInfo(const VersionInfo& info, const ResourceEditor::FileLock& lock) {
    std::istringstream in(info.resourceBytes(), std::ios::binary);
    ResourceEditor().setName(1u).setType(16u /* RT_VERSION */).apply(lock, in);
}

namespace {

constexpr WORD iconLanguage = 0x0409;

void printLastErrorText() {
    // Read first, before another call can replace the thread's last error.
    const DWORD code = GetLastError();
    LPWSTR text = nullptr;
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, code, 0x0400, reinterpret_cast<LPWSTR>(&text), 0, nullptr)
        && text) {
        std::printf("%S", text);
        std::fflush(stdout);
    }
    if (text) {
        LocalFree(text);
    }
}

// The whole file: what it holds, not what its directory claims.
std::string readWholeFile(HANDLE file, const tstring& path) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        WD_THROW_SYS("GetFileSizeEx(" + tstrings::toUtf8(path) + ") failed", &GetFileSizeEx);
    }
    std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        // ReadFile counts in a DWORD, so large files go in pieces of at most 1 GiB: 2.5 GiB takes
        // reads of 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + done, chunk, &got, nullptr)) {
            WD_THROW_SYS("ReadFile(" + tstrings::toUtf8(path) + ") failed", &ReadFile);
        }
        // A successful read of zero bytes means the file ended before its reported size; without
        // this check the loop would never finish.
        if (got == 0) {
            WD_THROW(std::runtime_error("Short read of icon file " + tstrings::toUtf8(path) + ": "
                                        + std::to_string(done) + " of " + std::to_string(bytes.size()) + " bytes"));
        }
        done += got;
    }
    return bytes;
}

} // namespace

bool replaceIcons(HANDLE update, const tstring& iconFile) {
    FileHandle file(CreateFileW(iconFile.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    if (!file) {
        printLastErrorText();
        return false;
    }
    std::string bytes;
    IconSet icons;
    try {
        bytes = readWholeFile(file.get(), iconFile);
        // Images are offsets into bytes, so bytes must stay alive and unchanged until the last one
        // is staged.
        icons = parseIconFile(bytes);
    } catch (const std::bad_alloc&) {
        file.reset();
        std::printf("Error: Failed to allocate memory\n");
        std::fflush(stdout);
        return false;
    }
    file.reset();

    for (size_t i = 0; i < icons.images.size(); ++i) {
        const IconSet::Image& image = icons.images[i];
        // Resource ids start at 1, so images[0] becomes icon 1.
        if (!UpdateResourceW(update, MAKEINTRESOURCEW(3) /* RT_ICON */, MAKEINTRESOURCEW(i + 1), iconLanguage,
                             bytes.data() + image.offset, image.size)) {
            printLastErrorText();
            return false;
        }
    }
    if (!UpdateResourceW(update, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, MAKEINTRESOURCEW(1), iconLanguage,
                         icons.groupDirectory.data(), static_cast<DWORD>(icons.groupDirectory.size()))) {
        printLastErrorText();
        return false;
    }
    return true;
}
