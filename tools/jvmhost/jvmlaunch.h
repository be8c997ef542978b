// Starting a JVM in this process through the invocation API.
#pragma once

#include <string>
#include <vector>

namespace jvmlaunch {

struct LaunchSettings {
    std::vector<std::string> jvmOptions;  // passed through as JavaVMOption strings
    std::string mainClass;                // "pkg.Main" or "pkg/Main"
    std::vector<std::string> args;        // the main method's arguments
};

// Loads the VM library, creates the JVM on a thread with a launcher-sized
// stack, runs mainClass.main(args) and destroys the JVM.  Returns 0 after a
// normal end and 1 after an uncaught exception or a start-up failure (with a
// message on standard error).  System.exit ends the process with its code.
int runMain(const std::string& libjvm, const LaunchSettings& settings);

// Compiles Java sources through the class library's compiler API with the
// given javac-style arguments; returns the compiler's status.
int compile(const std::string& libjvm, const std::vector<std::string>& javacArgs);

// Turns a java-launcher-like argument vector into a LaunchSettings: leading
// arguments that start with '-' are JVM options, where "-cp X" and
// "-classpath X" become -Djava.class.path=X; the next is the main class and
// the rest its arguments.  Returns false with a message when no main class
// is given.
bool parseCommandLine(const std::vector<std::string>& argv, LaunchSettings& settings, std::string& error);

}  // namespace jvmlaunch
