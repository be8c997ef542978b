#pragma once

#include <windows.h>

#include <istream>

#include "Resources.h"
#include "tstrings.h"

class VersionInfo;

class ResourceEditor {
public:
    class FileLock {
    public:
        explicit FileLock(const tstring& executable);  // owns the update
        explicit FileLock(HANDLE handle);              // borrows it
        FileLock(const FileLock&) = delete;
        FileLock& operator=(const FileLock&) = delete;
        ~FileLock(); // ends an owned update; never throws

        HANDLE get() const { return handle_; }
        FileLock& ownHandle(bool v) {
            ownsHandle_ = v;
            return *this;
        }
        FileLock& setStatusOut(bool* failed) {
            statusOut_ = failed;
            return *this;
        }

    private:
        HANDLE handle_;
        bool ownsHandle_;
        bool discard_ = false;
        bool* statusOut_ = nullptr;
    };

    ResourceEditor& setName(const ResourceId& name) {
        name_ = name;
        return *this;
    }
    ResourceEditor& setType(const ResourceId& type) {
        type_ = type;
        return *this;
    }

    void apply(const FileLock& lock, std::istream& data) const;
    void apply(const FileLock& lock, const tstring& file) const;
    void apply(const FileLock& lock, const void* data, size_t size) const;

private:
    WORD language_ = 0;
    ResourceId name_;
    ResourceId type_;
};

void applyVersionInfo(const VersionInfo& info, const ResourceEditor::FileLock& lock);

// Replaces the icon group 1 and icons 1..n with those of an .ico file.
// Windows failures print their text and give false; a malformed icon file
// raises WdError<std::runtime_error> before anything is staged.
bool replaceIcons(HANDLE update, const tstring& iconFile);
