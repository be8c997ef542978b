#include "library.h"

#include <dlfcn.h>

namespace netwiretest {

std::string transportLibraryPath() { return VORN_NETWIRE_PATH; }

void* findExport(const std::string& library, const char* name, std::string& error) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = dlerror();
        return nullptr;
    }
    void* symbol = dlsym(handle, name);
    if (!symbol) error = dlerror();
    return symbol;  // the library stays loaded, as it does in the agent
}

}  // namespace netwiretest
