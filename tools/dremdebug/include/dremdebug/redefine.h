// Hot code replace: classes whose class files changed on the debuggee's
// class path are given their new definitions, one at a time, so that what
// the virtual machine refuses of one (a new method, a changed field) is
// told for that class and the others are still replaced.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dremdebug/records.h"
#include "dremdebug/target.h"

namespace dremdebug {

struct Redefined {
    std::vector<std::string> replaced;                            // class names
    std::vector<std::pair<std::string, std::string>> refused;     // class name, why
};

// The loaded classes whose class files in the class path's folders changed
// after since, or, when only names some, those classes whatever their time.
Expected<Redefined> redefineChanged(Target& target, std::filesystem::file_time_type since,
                                    const std::vector<std::string>& only);

}  // namespace dremdebug
