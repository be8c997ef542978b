/*
 * Starts windowed builds, taking the arguments from the run-time library's globals.
 */
#include <windows.h>

#include <cstdlib>

#include "launcher.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return launcher::run(__argc, __argv);
}
