// What the portable modules need of the platform; each platform folder
// implements all of it (linker_md for libraries and processes, utf_md for
// text, proc_md for process facts).
#pragma once

#include <cstddef>
#include <cstdio>

// Library path building and loading.

// Builds the file name of library `name` in the first directory of `paths`
// (separated by md_pathSeparator) where it exists, or "" when none has it.
// false when a directory list or a candidate does not fit the buffers.
bool md_buildLibraryName(char* holder, size_t holderLen, const char* paths, const char* name);
// The plain platform file name of `name` ("lib%s.so", "%s.dll"); false when too long.
bool md_buildPlainLibraryName(char* holder, size_t holderLen, const char* name);
// Null on failure, with a diagnostic text in err.
void* md_loadLibrary(const char* fileName, char* err, size_t errLen);
// The running program itself, for statically linked runtimes.
void* md_loadRunningProgram(char* err, size_t errLen);
void md_unloadLibrary(void* handle);
void* md_findLibraryEntry(void* handle, const char* name);
bool md_isStaticallyLinked();
char md_pathSeparator();

// Starts the debugger command with the transport name and address as its
// last two arguments, all in the platform encoding, without waiting; false
// when it could not start.  Each platform quotes by its own rules.
bool md_launch(const char* command, const char* name, const char* address);

// Text conversion between UTF-8 and the platform encoding.  The output is
// always terminated; outputSize must exceed len.  Returns the output length.
int md_utf8ToPlatform(const char* utf8, int len, char* output, int outputSize);
int md_platformToUtf8(const char* str, int len, char* output, int outputSize);
// Prints prefix, text (UTF-8) and suffix on stream in one write, the text
// converted as the stream needs: the platform encoding, or for a console
// its own output code page.  The converted text is cut to 1032 bytes.
void md_printMessage(std::FILE* stream, const char* prefix, const char* utf8Text, const char* suffix);

// Files named in UTF-8 (the log file); null on failure.
std::FILE* md_fopen(const char* utf8Name, const char* mode);

// Process facts.
int md_processId();
int md_threadId();
void md_sleepSeconds(int seconds);
// Gives the memory the C library holds free back to the system, where it
// keeps free memory in pools of the threads that freed it: a session's
// thread frees into its own, which the next session's thread does not use.
void md_releaseFreeMemory();
