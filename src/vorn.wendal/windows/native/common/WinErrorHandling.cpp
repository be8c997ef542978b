/*
 * Builds the text of Windows errors. The address of the failing API identifies the module whose
 * message table is tried for a description, with the system table as the fallback. The description
 * is cleaned to fit on one line and joined to the label, code and caller's message.
 */
#include "WinErrorHandling.h"

#include "Log.h"

SysError::SysError(const std::string& message, const void* api, DWORD code, const char* label)
    : std::runtime_error(makeMessage(message, label, api, code)) {}

std::string makeMessage(const std::string& message, const char* label, const void* api, DWORD code) {
    std::string text = std::string(label ? label : "Some error") + " [" + std::to_string(code) + "]";
    bool describe = true;
    HMODULE module = nullptr;
    if (api) {
        // The unchanged reference count means the module need not be freed here. With a null api
        // the module stays null and system messages are used.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<LPCWSTR>(api), &module)) {
            // Without the module, the text keeps the label and code but has no description.
            describe = false;
            const AppLogger& logger = appLogger();
            if (logger.isLoggable(LOG_WARNING)) {
                logger.log(LOG_WARNING, WD_POS,
                           tstrings::formatWide(L"GetModuleHandleEx() failed for %p address.", api));
            }
        }
    }
    if (describe) {
        text += "(" + tstrings::toUtf8(systemErrorText(code, module)) + ")";
    }
    return joinErrorTexts(message, text);
}

// Code 5 gives "system error 5 (Access is denied)" on an English system.
tstring systemErrorText(DWORD code, HMODULE module) {
    return L"system error " + tstrings::toWide(code) + L" (" + errorDescription(code, module) + L")";
}

tstring errorDescription(DWORD code, HMODULE module) {
    // Windows allocates the buffer, so it must go back through LocalFree. Inserts are ignored
    // because no arguments are supplied for placeholders such as %1.
    constexpr DWORD baseFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    LPWSTR buffer = nullptr;
    DWORD length = FormatMessageW(baseFlags | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0), module, code, 0,
                                  reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    // A module may have no usable message table, so the system table is then asked alone.
    if (length == 0 && module) {
        length = FormatMessageW(baseFlags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    }
    if (length == 0 || buffer == nullptr) {
        return L"No description available";
    }
    tstring text(buffer, length);
    LocalFree(buffer);
    // Messages usually end in a line break; control characters become spaces here and the loop
    // below trims them with the final full stops.
    for (auto& c : text) {
        if (c < 0x20) {
            c = L' ';
        }
    }
    size_t end = text.size();
    // Stopping at one character keeps the result from becoming empty: a message of just "." stays.
    while (end > 1 && (text[end - 1] <= 0x20 || text[end - 1] == L'.')) {
        --end;
    }
    text.resize(end);
    return text;
}
