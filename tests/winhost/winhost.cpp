// drem_winhost: a Windows program that loads drem.dll into the stand-in VM
// of vm.h, as a JVM started with -agentpath would, and then lives the VM's
// life from commands on its standard input.
//
//   drem_winhost [-D<name>=<value>]... -agentpath:<dll>[=<options>]
//
// The agent's options reach it in UTF-8.  After VM initialisation the host
// prints "winhost: VM initialized" and reads commands, one per line:
//
//   throw <class> caught|uncaught   the main thread throws a new <class>
//                                   (java/io/IOException form)
//   property <name>                 prints an agent property
//   module <file name>              prints where a loaded DLL came from
//   exit [<status>]                 VM death, then the process ends
//
// Each command answers with one line beginning "winhost: "; the end of
// input is "exit 0".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "vm.h"

using namespace winhost;

namespace {

// The first call, with no output buffer, only asks how many bytes are needed; the second fills a
// string of that size. The length is passed explicitly, so n counts no terminator and the view
// need not have one. An empty view returns early because the conversion call rejects a length of
// zero.
std::string utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The reverse of utf8(), with the same two passes and the same early return for empty text.
std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// stderr is flushed before the answer and stdout after it, so earlier diagnostics are pushed out
// first and a driver reading through a pipe gets the line at once instead of waiting for a full
// buffer.
void say(const std::string& line) {
    std::fflush(stderr);
    std::printf("winhost: %s\n", line.c_str());
    std::fflush(stdout);
}

// On success n is the length without the terminator, which is why the view is built from dir and
// n.
std::string currentDirectory() {
    wchar_t dir[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, dir);
    return utf8(std::wstring_view(dir, n));
}

// A null module handle names the running program itself. The path is cut before its last
// backslash, so C:\t\host.exe gives C:\t with no trailing separator.
std::string programDirectory() {
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring_view p(path, n);
    return utf8(p.substr(0, p.find_last_of(L'\\')));
}

// The lock is held until the result string has been built, so the value is copied out of the table
// before another holder of the lock can change it.
std::string agentProperty(const std::string& name) {
    VmLock lock;
    auto& table = vm().agentProperties->properties;
    auto it = table.find(name);
    return it == table.end() ? name + " unset" : name + "=" + it->second;
}

std::string moduleOrigin(const std::string& name) {
    // This looks the DLL up among those already loaded. It neither loads it nor adds a reference,
    // so asking does not change the answer.
    HMODULE module = GetModuleHandleW(wide(name).c_str());
    if (module == nullptr) return name + " not loaded";
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH * 4);
    return name + " " + utf8(std::wstring_view(path, n));
}

// Takes the next word off the front of rest and leaves the remainder for the next call. "throw a/B
// caught" yields "throw" and leaves " a/B caught". For the last word find gives npos, so substr
// takes everything and rest becomes empty; further calls return an empty string.
std::string word(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t end = rest.find(' ');
    std::string w(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return w;
}

// The VM's life after initialisation; returns the exit status.
int runCommands() {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        // fgets keeps the line end, so a trailing LF or CR LF is stripped; otherwise it would
        // become part of the last word.
        std::string_view line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        std::string_view rest = line;
        std::string command = word(rest);
        if (command == "throw") {
            std::string className = word(rest);
            // Only the exact word "caught" counts as caught; another word, or none, means
            // uncaught.
            bool caught = word(rest) == "caught";
            vm_postException(vm_newThrowable(className.c_str()), caught);
            vm_safepoint();
            // The answer is sent only after the event has been posted and the safepoint call has
            // returned, so a driver that reads it knows both are done.
            say("thrown " + className);
        } else if (command == "property") {
            say("property " + agentProperty(word(rest)));
        } else if (command == "module") {
            say("module " + moduleOrigin(word(rest)));
        } else if (command == "exit") {
            std::string status = word(rest);
            // "exit" alone gives 0, and so does a status that does not start with a number, since
            // atoi then returns 0.
            return status.empty() ? 0 : std::atoi(status.c_str());
        } else if (!command.empty()) {
            // A blank line has an empty command word and is skipped without an answer.
            say("unknown command " + command);
        }
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // These defaults go in before the arguments are read, so a -D option of the same name replaces
    // them.
    std::map<std::string, std::string> properties = {
        {"java.version", "25.0.5"},
        {"java.vm.name", "Winhost Stand-in VM"},
        {"java.vm.info", "stand-in mode"},
        {"java.class.path", ""},
        {"path.separator", ";"},
        {"user.dir", currentDirectory()},
        {"zeph.boot.library.path", programDirectory()},
    };
    std::wstring agentPath;
    std::string options;
    bool hasOptions = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring_view a = argv[i];
        if (a.starts_with(L"-D")) {
            std::string p = utf8(a.substr(2));
            std::size_t eq = p.find('=');
            // Only the first equals sign separates name from value: -Da=b=c sets a to "b=c", and
            // -Da alone sets it to the empty string.
            properties[p.substr(0, eq)] = eq == std::string::npos ? "" : p.substr(eq + 1);
        } else if (a.starts_with(L"-agentpath:")) {
            std::wstring_view agent = a.substr(std::wcslen(L"-agentpath:"));
            // The path ends at the first equals sign and the rest is left whole: d.dll=x=1,y=2
            // gives the path d.dll and the options "x=1,y=2". The path itself therefore cannot
            // contain an equals sign.
            std::size_t eq = agent.find(L'=');
            agentPath = agent.substr(0, eq);
            // Remembered apart from the text, because "d.dll=" passes the agent an empty string
            // while "d.dll" passes it a null pointer.
            hasOptions = eq != std::wstring_view::npos;
            if (hasOptions) options = utf8(agent.substr(eq + 1));
        } else {
            std::fprintf(stderr, "usage: drem_winhost [-D<name>=<value>]... -agentpath:<dll>[=<options>]\n");
            return 2;
        }
    }
    if (agentPath.empty()) {
        std::fprintf(stderr, "drem_winhost: no -agentpath\n");
        return 2;
    }

    // The VM has to exist before the agent is loaded, since Agent_OnLoad is handed its JavaVM.
    // From here on a failure to start the agent returns 1, while a bad command line returned 2.
    vm_create(properties);
    HMODULE agent = LoadLibraryW(agentPath.c_str());
    if (agent == nullptr) {
        std::fprintf(stderr, "Error occurred during initialization of VM\nCould not find agent library %s (error %lu)\n",
                     utf8(agentPath).c_str(), GetLastError());
        return 1;
    }
    using OnLoad = jint(JNICALL*)(JavaVM*, char*, void*);
    using OnUnload = void(JNICALL*)(JavaVM*);
    auto onLoad = reinterpret_cast<OnLoad>(reinterpret_cast<void*>(GetProcAddress(agent, "Agent_OnLoad")));
    // Agent_OnUnload is optional and checked before its call at the end; a missing Agent_OnLoad
    // ends the start.
    auto onUnload = reinterpret_cast<OnUnload>(reinterpret_cast<void*>(GetProcAddress(agent, "Agent_OnUnload")));
    if (onLoad == nullptr) {
        std::fprintf(stderr, "Error occurred during initialization of VM\nagent library has no Agent_OnLoad\n");
        return 1;
    }
    jint loaded = onLoad(&vm().javaVm, hasOptions ? options.data() : nullptr, nullptr);
    if (loaded != JNI_OK) {
        std::fprintf(stderr, "Error occurred during initialization of VM\nagent library failed Agent_OnLoad: %d\n",
                     static_cast<int>(loaded));
        return 1;
    }

    // The phase changes before the initialisation event is posted, so the VM is already live while
    // that event is handled.
    vm().phase = JVMTI_PHASE_LIVE;
    vm_postVMInit();
    vm_safepoint();
    say("VM initialized");

    int status = runCommands();

    // The death event is posted while the phase is still live; only then does the phase become
    // dead, and the unload function runs last.
    vm_postVMDeath();
    vm().phase = JVMTI_PHASE_DEAD;
    if (onUnload != nullptr) onUnload(&vm().javaVm);
    say("VM ended");
    return status;
}
