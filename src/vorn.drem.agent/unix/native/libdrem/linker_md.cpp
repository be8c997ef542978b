// Libraries and processes on the Linux host build.
#include <jni.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drem_md.h"

extern char** environ;

namespace {

using StaticQuery = jboolean (*)();

bool fileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// dlerror() hands out the text of the latest dl failure and clears it, so this must run straight
// after the failed dlopen, with no other dl call between.
void copyError(char* err, size_t errLen) {
    const char* text = dlerror();
    std::snprintf(err, errLen, "%s", text == nullptr ? "unknown error" : text);
}

}  // namespace

char md_pathSeparator() { return ':'; }

// snprintf returns the length without the terminator, so n must stay below holderLen: "net" gives
// "libnet.so", 9 characters, and needs a holder of 10.
bool md_buildPlainLibraryName(char* holder, size_t holderLen, const char* name) {
    int n = std::snprintf(holder, holderLen, "lib%s.so", name);
    return n >= 0 && static_cast<size_t>(n) < holderLen;
}

// There are three outcomes: true with a path, true with an empty holder when no directory has the
// library, and false when the list or a candidate is too long. A caller has to look at holder[0]
// as well as the result.
bool md_buildLibraryName(char* holder, size_t holderLen, const char* paths, const char* name) {
    holder[0] = '\0';
    char list[PATH_MAX * 4];
    size_t pathsLen = std::strlen(paths);
    if (pathsLen >= sizeof list) return false;
    // strtok_r writes into its input, so the search runs on this converted copy and leaves paths
    // untouched.
    md_utf8ToPlatform(paths, static_cast<int>(pathsLen), list, static_cast<int>(sizeof list));
    char* saveptr = nullptr;
    // strtok_r skips empty entries, so "/a::/b" yields just "/a" and "/b".
    for (char* dir = strtok_r(list, ":", &saveptr); dir != nullptr; dir = strtok_r(nullptr, ":", &saveptr)) {
        char candidate[PATH_MAX];
        int n = std::snprintf(candidate, sizeof candidate, "%s/lib%s.so", dir, name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof candidate || static_cast<size_t>(n) >= holderLen) {
            return false;
        }
        if (fileExists(candidate)) {
            std::memcpy(holder, candidate, static_cast<size_t>(n) + 1);
            return true;
        }
    }
    return true;
}

void* md_loadLibrary(const char* fileName, char* err, size_t errLen) {
    // RTLD_NOW resolves undefined symbols during the load, so a missing one fails here, where the
    // message can be reported, and not at a later call.
    void* handle = dlopen(fileName, RTLD_NOW);
    if (handle == nullptr) copyError(err, errLen);
    return handle;
}

void* md_loadRunningProgram(char* err, size_t errLen) {
    void* handle = dlopen(nullptr, RTLD_NOW);
    if (handle == nullptr) copyError(err, errLen);
    return handle;
}

void md_unloadLibrary(void* handle) { dlclose(handle); }

void* md_findLibraryEntry(void* handle, const char* name) { return dlsym(handle, name); }

// The host JVM does not know the query; its absence means a runtime of
// separate libraries.
bool md_isStaticallyLinked() {
    auto query = reinterpret_cast<StaticQuery>(dlsym(RTLD_DEFAULT, "vmIsStaticallyLinked"));
    return query != nullptr && query() == JNI_TRUE;
}

// The command is split at blanks and started directly, as a Windows
// command line would be, with the name and the address as two more words:
// no shell sees the transport's address.
bool md_launch(const char* command, const char* name, const char* address) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = command;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    if (words.empty()) return false;
    words.emplace_back(name);
    words.emplace_back(address);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
}
