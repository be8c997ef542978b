/*
 * Turns the agent's option string into the single record that the agent's layers read.
 * debugInit_parseOptions joins its argument with the options from the environment, then parseAll
 * walks the joined text, looks each name up in a table and lets that entry's handler read and
 * store the value. Text values are cut from one shared buffer, so the record's strings live until
 * debugInit_resetOptions, which a new parse also runs first. Handlers answer ok, syntax or failed,
 * and the entry point turns the last two into a printed message and false. Checks that span
 * several options wait until the whole text has been read.
 */
#include "debugInit_options.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "drem_md.h"
#include "error_messages.h"
#include "log_messages.h"
#include "util.h"

namespace {

// Static storage makes every field null, zero or false before the first reset, so resetOptionState
// can test transports for null on its very first run.
DebugOptions options{};
char* valueBuffer = nullptr;  // every textual option value is a piece of it
size_t valueBufferSize = 0;
// Bytes are handed out from the front and never given back one by one; this only grows until a
// reset.
size_t valueBufferUsed = 0;

// Nothing in the agent clears it; a native debugger attached to a paused
// process can, to let start-up go on.
std::atomic<bool> pauseFlag{true};

// Printed before the effective string in failure messages, so the user sees the options in the
// form they take on the command line.
constexpr const char* kAgentOption = "-agentlib:drem";

// ---- Help ----

// Each line is its own message: the table as one text would not fit the
// print buffer and lose its last rows.
constexpr const char* kUsage[] = {
    "               Java Debugger DREM Agent Library",
    "               --------------------------------",
    "",
    "  (See the runtime's debugger documentation for the full description.)",
    "",
    "drem usage: java -agentlib:drem=[help]|[<option>=<value>, ...]",
    "",
    "Option Name and Value            Description                       Default",
    "---------------------            -----------                       -------",
    "suspend=y|n                      wait on startup?                  y",
    "transport=<name>                 transport spec                    none",
    "address=<listen/attach address>  transport spec                    \"\"",
    "server=y|n                       listen for debugger?              n",
    "allow=<IP|IP-list>               If server=y, allows connections only from the IP addresses/subnets specified.",
    "                                 A list of multiple IP entries is separated by '+'.",
    "                                                                   * (allows connection from any address)",
    "launch=<command line>            run debugger on event             none",
    "onthrow=<exception name>         debug on throw                    none",
    "onuncaught=y|n                   debug on any uncaught?            n",
    "timeout=<timeout value>          for listen/attach in milliseconds n",
    "includevirtualthreads=y|n        List of all threads includes virtual threads as well as platform threads.",
    "                                                                   n",
    "mutf8=y|n                        output modified utf-8             n",
    "quiet=y|n                        control over terminal messages    n",
    "",
    "Obsolete Options",
    "----------------",
    "strict=y|n",
    "stdalloc=y|n",
    "",
    "Examples",
    "--------",
    "  - Using sockets connect to a debugger at a specific address:",
    "    java -agentlib:drem=transport=netwire,address=localhost:8000 ...",
    "  - Using sockets listen for a debugger to attach:",
    "    java -agentlib:drem=transport=netwire,server=y,suspend=y ...",
    "",
    "Notes",
    "-----",
    "  - A timeout value of 0 (the default) is no timeout.",
    "",
    "Warnings",
    "--------",
    "  - The older -Xrun form of loading the agent is deprecated; use -agentlib:drem.",
    "",
};

void printUsage() {
    for (const char* line : kUsage) TTY_MESSAGE("%s", line);
}

// ---- Option parsing ----

// Reads up to sep or the end of the string into buf and consumes the
// separator; fails when nothing is consumed or the token does not fit.
bool getToken(const char** str, char* buf, size_t size, char sep) {
    // The caller's cursor moves only on success, because p is a local copy. The end of the string
    // is a failure, but an empty token in front of a separator succeeds and leaves buf empty.
    const char* p = *str;
    if (*p == '\0') return false;
    size_t i = 0;
    while (*p != '\0' && *p != sep) {
        // One byte stays reserved for the terminator: a buffer of 80 takes tokens of up to 79
        // characters.
        if (i + 1 >= size) return false;
        buf[i++] = *p++;
    }
    buf[i] = '\0';
    if (*p == sep) ++p;
    *str = p;
    return true;
}

// Values go into the value buffer, which is as long as the whole option
// string and so holds every value (the option names make room for the two
// characters the onthrow signature adds).
char* takeValue(const char** str, char sep, size_t extra) {
    const char* p = *str;
    // An option that ends the string right after its '=' fails here, while the address in
    // "address=,server=y" is accepted as an empty value.
    if (*p == '\0') return nullptr;
    const char* end = p;
    while (*end != '\0' && *end != sep) ++end;
    size_t len = static_cast<size_t>(end - p);
    // For "netwire," len is 7, so 8 bytes are taken and the next value starts 8 further on. The
    // extra bytes lie behind the terminator for the caller to grow into.
    if (valueBufferUsed + len + 1 + extra > valueBufferSize) return nullptr;
    char* value = valueBuffer + valueBufferUsed;
    // Copied, because terminating the value in place would overwrite a separator in the effective
    // string, which the failure messages still print whole.
    std::memcpy(value, p, len);
    value[len] = '\0';
    valueBufferUsed += len + 1 + extra;
    *str = (*end == sep) ? end + 1 : end;
    return value;
}

// syntax leads to a general message, while failed means that Parser::failure holds a specific
// reason to print.
enum class ParseResult { ok, syntax, failed };

struct Parser {
    const char* cursor;
    const char* effective;
    const char* failure = nullptr;  // message of a failed (non-syntax) parse
    // Set by onthrow and by onuncaught=y; parseAll then clears startupInit and insists on a launch
    // command.
    bool onthrowOrUncaught = false;

    ParseResult fail(const char* message) {
        failure = message;
        return ParseResult::failed;
    }
};

// address, allow and timeout belong to the transport named most recently before them, so transport
// has to come first. Null means that none has been named yet.
TransportEntry* currentTransport() {
    int n = bagSize(options.transports);
    if (n == 0) return nullptr;
    // The bag keeps items contiguous; the latest entry is the last one.
    struct Finder {
        int remaining;
        TransportEntry* found;
    } finder{n, nullptr};
    bagEnumerateOver(
        options.transports,
        [](void* item, void* arg) {
            auto* f = static_cast<Finder*>(arg);
            // Counts down to the last item: with two entries remaining goes to 1, then to 0, and
            // the second entry is kept. Returning true keeps the walk going that far.
            if (--f->remaining == 0) f->found = static_cast<TransportEntry*>(item);
            return true;
        },
        &finder);
    return finder.found;
}

// Accepts exactly y or n in lower case; with other text the target keeps its old value.
ParseResult readYesNo(Parser& p, bool* out) {
    char value[80];
    if (!getToken(&p.cursor, value, sizeof value, ',')) return ParseResult::syntax;
    if (std::strcmp(value, "y") == 0) {
        *out = true;
    } else if (std::strcmp(value, "n") == 0) {
        *out = false;
    } else {
        return ParseResult::syntax;
    }
    return ParseResult::ok;
}

ParseResult readText(Parser& p, char** out) {
    char* value = takeValue(&p.cursor, ',', 0);
    if (value == nullptr) return ParseResult::syntax;
    *out = value;
    return ParseResult::ok;
}

// timeout passes base 10. The flag options pass base 0, with which strtol honours a 0x or leading
// 0 prefix, so "0x10" gives 16. The digits take up room in the value buffer like any other text
// value.
ParseResult readInteger(Parser& p, long* out, int base) {
    char* value = nullptr;
    ParseResult r = readText(p, &value);
    if (r != ParseResult::ok) return r;
    *out = std::strtol(value, nullptr, base);
    return ParseResult::ok;
}

// Called from the pause handler in the middle of parsing, so options that follow pause are still
// unread while the process waits. The flag is looked at every 10 seconds, and after 60 rounds (600
// seconds) start-up goes on by itself.
void doPause() {
    TTY_MESSAGE("DEBUGGING: DREM pause for PID %d, THREAD %d (0x%x)", md_processId(), md_threadId(),
                static_cast<unsigned>(md_threadId()));
    int waited = 0;
    while (pauseFlag) {
        md_sleepSeconds(10);
        waited += 10;
        if (waited >= 600) {
            TTY_MESSAGE("DEBUGGING: DREM pause got tired of waiting and gave up.");
            break;
        }
    }
}

using OptionHandler = ParseResult (*)(Parser&);

// The handlers are lambdas without captures, which convert to plain function pointers and let the
// table be constexpr. A handler is entered with the cursor just past the '='.
struct OptionEntry {
    const char* name;
    OptionHandler handler;
};

ParseResult yesNoInto(Parser& p, bool* target) { return readYesNo(p, target); }

constexpr OptionEntry kOptions[] = {
    {"transport",
     [](Parser& p) {
         char* name = nullptr;
         ParseResult r = readText(p, &name);
         if (r != ParseResult::ok) return r;
         // bagAdd returns a zeroed item, so address and allow stay null and timeout stays 0 unless
         // later options fill them.
         auto* entry = static_cast<TransportEntry*>(bagAdd(options.transports));
         if (entry == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "transport spec");
         entry->name = name;
         return ParseResult::ok;
     }},
    {"address",
     [](Parser& p) {
         TransportEntry* entry = currentTransport();
         if (entry == nullptr) return p.fail("address specified without transport");
         return readText(p, &entry->address);
     }},
    {"allow",
     [](Parser& p) {
         TransportEntry* entry = currentTransport();
         if (entry == nullptr) return p.fail("allow specified without transport");
         return readText(p, &entry->allow);
     }},
    {"timeout",
     [](Parser& p) {
         TransportEntry* entry = currentTransport();
         if (entry == nullptr) return p.fail("timeout specified without transport");
         long value = 0;
         ParseResult r = readInteger(p, &value, 10);
         entry->timeout = static_cast<jint>(value);
         return r;
     }},
    {"server", [](Parser& p) { return yesNoInto(p, &options.isServer); }},
    {"suspend", [](Parser& p) { return yesNoInto(p, &options.suspendOnInit); }},
    {"launch", [](Parser& p) { return readText(p, &options.launchOnInit); }},
    {"onthrow",
     [](Parser& p) {
         // The two extra bytes are for the 'L' and the ';' that are put around the name.
         char* value = takeValue(&p.cursor, ',', 2);
         if (value == nullptr) return ParseResult::syntax;
         size_t len = std::strlen(value);
         // Turns a.B into La/B; in place: the 3 characters move up by one, 'L' goes in front, dots
         // become slashes, ';' lands at index 4 and the terminator at index 5, which fills the 3 +
         // 1 + 2 bytes taken. memmove is needed because source and destination overlap.
         std::memmove(value + 1, value, len);
         value[0] = 'L';
         for (size_t i = 1; i <= len; ++i) {
             if (value[i] == '.') value[i] = '/';
         }
         value[len + 1] = ';';
         value[len + 2] = '\0';
         options.initOnException = value;
         p.onthrowOrUncaught = true;
         return ParseResult::ok;
     }},
    {"onuncaught",
     [](Parser& p) {
         ParseResult r = yesNoInto(p, &options.initOnUncaught);
         // Only y raises the flag; n does not take back what an earlier onthrow has set.
         if (options.initOnUncaught) p.onthrowOrUncaught = true;
         return r;
     }},
    {"includevirtualthreads",
     [](Parser& p) {
         ParseResult r = yesNoInto(p, &options.includeVirtualThreads);
         options.keepVirtualThreadsOnDisconnect = options.includeVirtualThreads;
         return r;
     }},
    {"mutf8", [](Parser& p) { return yesNoInto(p, &options.modifiedUtf8Output); }},
    {"quiet", [](Parser& p) { return yesNoInto(p, &options.quietMode); }},
    {"assert",
     [](Parser& p) {
         char value[80];
         if (!getToken(&p.cursor, value, sizeof value, ',')) return ParseResult::syntax;
         // y reports failed assertions and goes on, fatal also ends the process. Each accepted
         // value writes both fields, so a repeated option fully replaces the earlier one.
         if (std::strcmp(value, "y") == 0) {
             options.assertionsOn = true;
             options.assertionsFatal = false;
         } else if (std::strcmp(value, "fatal") == 0) {
             options.assertionsOn = true;
             options.assertionsFatal = true;
         } else if (std::strcmp(value, "n") == 0) {
             options.assertionsOn = false;
             options.assertionsFatal = false;
         } else {
             return ParseResult::syntax;
         }
         return ParseResult::ok;
     }},
    {"datadump", [](Parser& p) { return yesNoInto(p, &options.dataDumpEnabled); }},
    {"errorexit", [](Parser& p) { return yesNoInto(p, &options.errorExit); }},
    {"coredump", [](Parser& p) { return yesNoInto(p, &options.doCoreDump); }},
    {"pause",
     [](Parser& p) {
         ParseResult r = yesNoInto(p, &options.doPause);
         if (r == ParseResult::ok && options.doPause) doPause();
         return r;
     }},
    {"logfile", [](Parser& p) { return readText(p, &options.logfile); }},
    {"logflags",
     [](Parser& p) {
         long value = 0;
         ParseResult r = readInteger(p, &value, 0);
         options.logflags = static_cast<uint32_t>(value);
         return r;
     }},
    {"debugflags",
     [](Parser& p) {
         long value = 0;
         ParseResult r = readInteger(p, &value, 0);
         options.debugFlags = static_cast<jint>(value);
         return r;
     }},
    {"strict", [](Parser& p) { return yesNoInto(p, &options.strict); }},
    {"stdalloc", [](Parser& p) { return yesNoInto(p, &options.stdalloc); }},
    {"exitpause", [](Parser& p) { return p.fail("The exitpause option removed, use -XX:OnError"); }},
    {"precrash", [](Parser& p) { return p.fail("The precrash option removed, use -XX:OnError"); }},
};

// Names must match exactly, case included; null makes the caller report a syntax error.
const OptionEntry* findOption(const char* name) {
    for (const OptionEntry& e : kOptions) {
        if (std::strcmp(e.name, name) == 0) return &e;
    }
    return nullptr;
}

// The bag and the option string have to be released before the record is overwritten, since the
// record holds the pointers to them. Strings taken from the record earlier must not be used after
// this.
void resetOptionState() {
    if (options.transports != nullptr) bagDestroyBag(options.transports);
    jvmtiDeallocate(valueBuffer);
    valueBuffer = nullptr;
    valueBufferSize = valueBufferUsed = 0;
    jvmtiDeallocate(options.optionString);
    options.optionString = nullptr;
    options = DebugOptions{};
    // These three defaults are true and so cannot come from the zeroed record. No option changes
    // vthreadsSupported.
    options.suspendOnInit = true;
    options.startupInit = true;
    options.vthreadsSupported = true;
}

void closeLogAtExit() { logMessages_finish(); }

ParseResult parseAll(Parser& p) {
    while (*p.cursor != '\0') {
        char name[100];
        // The name runs to the next '=', commas included: "foo,server=y" gives the name
        // "foo,server", which matches no entry, so the whole parse fails.
        if (!getToken(&p.cursor, name, sizeof name, '=')) return ParseResult::syntax;
        const OptionEntry* entry = findOption(name);
        if (entry == nullptr) return ParseResult::syntax;
        ParseResult r = entry->handler(p);
        if (r != ParseResult::ok) return r;
    }

    if (options.logfile != nullptr) {
        // Started after the loop so that logfile and logflags may come in either order. The exit
        // handler closes the log when the process ends through std::exit, as it does in
        // errorMessages_closeAndExit.
        logMessages_start(options.logfile, options.logflags);
        std::atexit(closeLogAtExit);
    }
    int count = bagSize(options.transports);
    if (count == 0) return p.fail("no transport specified");
    if (count > 1) return p.fail("multiple transports are not supported in this release");
    // Tested only now because server=y may come after the transport. A server may go without an
    // address, but the connecting side needs one. The detailed message is printed here because
    // fail takes a fixed text; the caller then adds its own line.
    if (!options.isServer) {
        TransportEntry* entry = currentTransport();
        if (entry->address == nullptr) {
            ERROR_MESSAGE(
                "DREM Non-server transport %s must have a connection address specified through the "
                "'address=' option",
                entry->name);
            return p.fail("invalid option");
        }
    }
    if (p.onthrowOrUncaught) {
        options.startupInit = false;
        if (options.launchOnInit == nullptr) {
            return p.fail("Specify launch=<command line> when using onthrow or onuncaught suboption");
        }
    }
    return ParseResult::ok;
}

}  // namespace

bool debugInit_parseOptions(const char* optionText) {
    if (optionText == nullptr) optionText = "";
    // Only an argument that is exactly "help" counts, and the environment is not consulted for it.
    // errorMessages_closeAndExit ends in std::exit, so nothing below runs.
    if (std::strcmp(optionText, "help") == 0) {
        printUsage();
        errorMessages_closeAndExit(0);
    }
    // Has to come before the allocations below: it frees those of an earlier parse and sets the
    // used count back to 0.
    debugInit_resetOptions();

    const char* extra = std::getenv("_JAVA_DREM_OPTIONS");
    size_t len = std::strlen(optionText);
    // The 1 is for the joining comma. "server=y" and "quiet=y" need 8 + 8 + 1 = 17 bytes, with the
    // terminator at index 16. The environment's options come last, so they win where both give the
    // same yes/no option.
    size_t extraLen = extra != nullptr ? std::strlen(extra) + 1 : 0;
    auto* effective = static_cast<char*>(jvmtiAllocate(static_cast<jint>(len + extraLen + 1)));
    if (effective == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "options");
    std::memcpy(effective, optionText, len);
    if (extra != nullptr) {
        effective[len] = ',';
        std::memcpy(effective + len + 1, extra, extraLen - 1);
    }
    effective[len + extraLen] = '\0';
    options.optionString = effective;

    valueBufferSize = len + extraLen + 1;
    valueBuffer = static_cast<char*>(jvmtiAllocate(static_cast<jint>(valueBufferSize)));
    if (valueBuffer == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "options");
    // The 3 is only initial room. Entries beyond the first are still collected, so that parseAll
    // can count them and reject them with a clear message.
    options.transports = bagCreateBag(sizeof(TransportEntry), 3);
    if (options.transports == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "transports");

    Parser parser{effective, effective};
    switch (parseAll(parser)) {
        case ParseResult::ok:
            return true;
        case ParseResult::syntax:
            ERROR_MESSAGE("DREM option syntax error: %s=%s", kAgentOption, effective);
            return false;
        case ParseResult::failed:
            ERROR_MESSAGE("DREM %s: %s=%s", parser.failure, kAgentOption, effective);
            return false;
    }
    return false;
}

// The reference is to the one static record, so it stays valid across resets and parses while the
// contents change.
const DebugOptions& debugInit_options() { return options; }

DebugOptions& debugInit_mutableOptions() { return options; }

void debugInit_resetOptions() { resetOptionState(); }
