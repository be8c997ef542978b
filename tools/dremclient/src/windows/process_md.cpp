// Starting a debuggee is done on the host build only (the JVM host is a
// Linux program); here every operation reports that it is not available.
#include "process_md.h"

namespace dremclient::md {

bool spawn(const std::vector<std::string>&, bool, const std::string&, Process&, std::string& error) {
    error = "starting a debuggee is not supported on this platform";
    return false;
}

Read readSome(Process&, char*, std::size_t, std::size_t& got, long long, std::string&) {
    got = 0;
    return Read::end;
}

void closeInput(Process&) {}
void closeOutput(Process&) {}

bool waitExit(Process&, long long, int& status) {
    status = -1;
    return true;
}

void kill(Process&) {}

}  // namespace dremclient::md
