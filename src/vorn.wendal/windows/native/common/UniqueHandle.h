/*
 * Gives a raw handle a single owner that closes it on destruction or replacement. Ownership moves
 * by release, which leaves the source holding the invalid value, so a handle is not closed twice.
 * The close function and invalid value are template arguments, which lets pointer and integer
 * handles share the code.
 */
#pragma once

#include <windows.h>

#include <cstdint>
#include <type_traits>
#include <utility>

// One owner per Windows handle kind: the handle type, its close function and
// its invalid value.  Closing keeps the caller's last-error code.
template <class H, auto Close, intptr_t Invalid>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(H h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        // release() runs before reset(), so moving an object onto itself keeps its handle open.
        reset(o.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    H get() const { return h_; }
    explicit operator bool() const { return h_ != invalid(); }
    H release() { return std::exchange(h_, invalid()); }
    void reset(H h = invalid()) {
        if (h_ != invalid()) {
            // Close may overwrite the last-error code, which an error path may still need to read.
            const DWORD err = GetLastError();
            Close(h_);
            SetLastError(err);
        }
        h_ = h;
    }

private:
    // The invalid value arrives as an integer because a pointer made from -1 cannot be a template
    // argument; it becomes a handle here.
    static H invalid() {
        if constexpr (std::is_pointer_v<H>) {
            return reinterpret_cast<H>(Invalid);
        } else {
            return static_cast<H>(Invalid);
        }
    }
    H h_ = invalid();
};

// These wrappers discard the close result to give a plain function of one handle. A failed
// CreateFile returns -1, hence the different invalid value for file handles.
inline void closeFileHandle(HANDLE h) { CloseHandle(h); }
inline void freeModule(HMODULE h) { FreeLibrary(h); }
inline void closeRegKey(HKEY h) { RegCloseKey(h); }

using FileHandle = UniqueHandle<HANDLE, closeFileHandle, -1>;
using ModuleHandle = UniqueHandle<HMODULE, freeModule, 0>;
using RegKeyHandle = UniqueHandle<HKEY, closeRegKey, 0>;
