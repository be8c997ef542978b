// The agent's option string, as -agentpath:...=<options> hands it over.
// Properties: a parse that succeeds leaves exactly one transport with a
// name, an address whenever the agent is to attach, and a launch command
// whenever start-up waits for an exception; every parse, good or bad,
// gives back all it allocated once the options are reset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bag.h"
#include "debugInit_options.h"
#include "fake_jvmti.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useFakeJvmti();
    ::unsetenv("_JAVA_DREM_OPTIONS");
    std::string options(fuzz::text(data, size));
    options.resize(std::strlen(options.c_str()));  // what a C string of it holds
    // By design "help" prints and exits, logfile= opens the file it names,
    // pause=y waits for a native debugger.
    if (options == "help" || options.find("logfile") != std::string::npos ||
        options.find("pause") != std::string::npos) {
        return 0;
    }

    long before = fuzz::liveBlocks();
    if (debugInit_parseOptions(options.c_str())) {
        const DebugOptions& o = debugInit_options();
        fuzz::check(bagSize(o.transports) == 1, "a successful parse has one transport");
        const auto* t = static_cast<const TransportEntry*>(bagItemAt(o.transports, 0));
        fuzz::check(t->name != nullptr, "the transport has a name");
        fuzz::check(o.isServer || t->address != nullptr, "an attaching agent has an address");
        fuzz::check(o.startupInit || o.launchOnInit != nullptr, "waiting for an exception needs launch=");
        fuzz::check(o.optionString != nullptr && std::strncmp(o.optionString, options.c_str(), options.size()) == 0,
                    "the effective option string starts with the given one");
    }
    debugInit_resetOptions();
    fuzz::check(fuzz::liveBlocks() == before, "a reset gives back every block of the parse");
    return 0;
}
