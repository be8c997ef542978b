/*
 * Supports the MSI wrappers with error texts, handle closing and string reading. An error text
 * combines the caller's message, the code and a description taken from the string resources of
 * msimsg.dll. Closing reports failures to the log instead of throwing, and string reading retries
 * with a larger buffer until the value fits.
 */
#include "MsiUtils.h"

#include "FileUtils.h"
#include "Log.h"
#include "Resources.h"
#include "UniqueHandle.h"
#include "WinErrorHandling.h"
#include "WinSysInfo.h"

namespace msi {

std::string makeMessage(const std::string& message, UINT code) {
    std::string text = "MSI error [" + std::to_string(code) + "]";
    const tstring path = FileUtils::joinPath(SysInfo::systemDirectory(), L"msimsg.dll");
    // Mapping the library as a data file gives access to its resources without running its code.
    ModuleHandle messages(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!messages) {
        WD_THROW_SYS("LoadLibraryExW(" + tstrings::toUtf8(path) + ") failed", &LoadLibraryExW);
    }
    tstring description;
    try {
        // The mask keeps the id within the 16 bits that ResourceId accepts. The text is copied
        // into description before the module is released.
        description = Resource(code & 0xFFFF, 6 /* RT_STRING */, messages.get()).asText();
    } catch (const std::exception&) {
        // A failed lookup must not hide the MSI error being reported.
        description = L"No description";
    }
    text += "(" + tstrings::toUtf8(description) + ")";
    return joinErrorTexts(message, text);
}

Error::Error(const std::string& message, UINT code)
    : std::runtime_error(makeMessage(message, code)), code_(code) {}

void closeMSIHANDLE(MSIHANDLE h) {
    if (h == 0) {
        return;
    }
    const UINT status = MsiCloseHandle(h);
    if (status != ERROR_SUCCESS) {
        // This runs from Handle's destructor, possibly during unwinding, where an escaping
        // exception would end the process; logging errors are therefore swallowed.
        try {
            const AppLogger& logger = appLogger();
            if (logger.isLoggable(LOG_WARNING)) {
                logger.log(LOG_WARNING, WD_POS,
                           tstrings::formatWide(L"MsiCloseHandle(%lu) failed with error=%u",
                                                static_cast<unsigned long>(h), status));
            }
        } catch (...) {
        }
    }
}

// On ERROR_MORE_DATA the length excludes the terminating null, hence the extra element: from 20
// elements, a reported length of 100 leads to max(40, 101) = 101.
tstring getProperty(StringGetter getter, const char* getterName, MSIHANDLE handle, UINT field) {
    tstring buf(20, L'\0');
    for (;;) {
        DWORD length = static_cast<DWORD>(buf.size());
        const UINT status = getter(handle, field, buf.data(), &length);
        if (status == ERROR_MORE_DATA) {
            // The getter may ask for more than double; give it what it asks.
            buf.resize(std::max<size_t>(buf.size() * 2, static_cast<size_t>(length) + 1));
            continue;
        }
        if (status != ERROR_SUCCESS) {
            WD_THROW(Error(std::string(getterName) + "(" + std::to_string(handle) + ", " + std::to_string(field)
                               + ") failed",
                           status));
        }
        // On success length is the number of characters without the null; the minimum keeps resize
        // from growing the string.
        buf.resize(std::min<size_t>(length, buf.size()));
        return buf;
    }
}

} // namespace msi
