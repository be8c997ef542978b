// Starting a debuggee is done on the host build only (the JVM host is a
// Linux program); here every operation reports that it is not available.
#include "process_md.h"

namespace dremclient::md {

bool spawn(const std::vector<std::string>&, bool, bool, const std::string&, Process&, std::string& error) {
    error = "starting a debuggee is not supported on this platform";
    return false;
}

Read readSome(Process&, Stream, char*, std::size_t, std::size_t& got, long long, std::string&) {
    got = 0;
    return Read::end;
}

unsigned ready(Process&, long long) { return 0; }
std::size_t pending(Process&) { return 0; }

void closeInput(Process&) {}
void close(Process&, Stream) {}

bool waitExit(Process&, long long, int& status) {
    status = -1;
    return true;
}

void signalEnd(Process&) {}

}  // namespace dremclient::md
