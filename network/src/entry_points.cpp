#include "entry_points.h"

#include "zephrt.h"

namespace winapi {

HMODULE Module::handle() {
    HMODULE h = handle_.load(std::memory_order_acquire);
    if (h == nullptr) {
        // A second load by a racing thread only raises the library's reference count.
        h = static_cast<HMODULE>(RtLoadSystemLibrary(file_));
        if (h != nullptr) {
            handle_.store(h, std::memory_order_release);
        }
    }
    return h;
}

Module iphlpapiModule{"iphlpapi.dll"};
IpHelperTable ipHelper;

Module ws2Module{"ws2_32.dll"};
WinsockTable winsock;

Module secur32Module{"secur32.dll"};
Secur32Table secur32;

Module winhttpModule{"winhttp.dll"};
WinHttpTable winhttp;

Module urlmonModule{"urlmon.dll"};
UrlmonTable urlmon;

}  // namespace winapi
