// Loading the transport library by file name, as the agent does.
#pragma once

#include <string>

namespace netwiretest {

std::string transportLibraryPath();
// The export's address, or null with a reason.
void* findExport(const std::string& library, const char* name, std::string& error);

}  // namespace netwiretest
