// Hot code replace: the class files of the class path's folders are noted
// when the session starts, and a redefinition replaces the loaded classes
// whose files have changed since, with what the VM accepted, what it
// refused and which frames still run the code replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dremdebug/breakpoints.h"
#include "dremdebug/inspect.h"
#include "dremdebug/records.h"
#include "dremdebug/target.h"

namespace dremdebug {

struct Redefinition {
    std::vector<std::string> replaced;                          // class names
    std::vector<std::pair<std::string, std::string>> refused;   // class name, what the VM said
    std::vector<std::string> notLoaded;                         // changed, not loaded: they load as they are now
    // Frames of suspended threads that run a method replaced: they go on
    // in the old code until they return or are popped.
    std::vector<std::pair<std::uint64_t, std::int32_t>> obsolete;  // thread, depth
};

class Redefiner {
public:
    Redefiner(Target& target, Inspector& inspector, Breakpoints& breakpoints)
        : target_(target), inspector_(inspector), breakpoints_(breakpoints) {}

    // Notes the class files of the folders now; without folders, those of
    // the debuggee's class path.
    Status snapshot(std::vector<std::string> folders = {});
    // Replaces the loaded classes whose files changed since they were noted.
    // progress hears how many of how many classes were sent.
    Expected<Redefinition> redefine(const std::function<void(std::size_t, std::size_t)>& progress = {});
    // Whether the frame's method was replaced since it began.
    Expected<bool> obsolete(const Location& at);

private:
    struct Noted {
        std::uint64_t hash = 0;
        std::uintmax_t size = 0;
    };

    Target& target_;
    Inspector& inspector_;
    Breakpoints& breakpoints_;
    std::vector<std::string> folders_;
    std::map<std::string, Noted> files_;  // path -> what it held
    std::vector<std::uint64_t> redefined_;  // classes replaced in this session
};

}  // namespace dremdebug
