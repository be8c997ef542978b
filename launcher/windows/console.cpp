/*
 * Exports a console main that forwards its arguments to launcher::run.
 */
#include "launcher.h"

extern "C" __declspec(dllexport) int main(int argc, char** argv) {
    return launcher::run(argc, argv);
}
