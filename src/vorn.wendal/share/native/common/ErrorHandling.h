/*
 * Defines exceptions that remember where they were thrown, and the handlers that log them.
 * WD_THROW captures the position and wraps the given exception in a type derived from both its own
 * class and a common base. Existing handlers for the standard type therefore still match, while
 * what() carries the position and plainMessage() leaves it out. WD_CATCH_ALL follows a try block
 * and ends each path in a log call that does not throw.
 */
#pragma once

#include <stdexcept>
#include <string>

#include "tstrings.h"

// The pointers are borrowed; WD_POS fills them from __FILE__ and __func__, which last for the
// whole program.
struct SourcePosition {
    const char* file;
    const char* function;
    int line;
};

// Has to be a macro, since the position must be that of the place of use.
#define WD_POS (SourcePosition{__FILE__, __func__, __LINE__})

class WdErrorBase {
public:
    virtual ~WdErrorBase() = default;
    virtual std::string plainMessage() const = 0;
};

// "<file base name>(<line>) at <function>(): "
std::string positionText(const SourcePosition& pos);

template <class T>
class WdError : public WdErrorBase, public T {
public:
    // T is copied from e, so T must be copyable and have a what().
    WdError(const T& e, const SourcePosition& pos)
        : T(e), text_(positionText(pos) + e.what()) {}

    const char* what() const noexcept override { return text_.c_str(); }

    std::string plainMessage() const override {
        // The qualified call bypasses the override above and so returns the text without the
        // position.
        const char* own = T::what();
        return own && *own ? std::string(own) : std::string("Unknown exception");
    }

private:
    std::string text_;
};

// T is deduced from the static type, so an exception passed through a reference to its base is
// thrown as WdError of that base.
template <class T>
[[noreturn]] void throwError(const T& e, const SourcePosition& pos) {
    throw WdError<T>(e, pos);
}

#define WD_THROW(e) throwError((e), WD_POS)

std::string joinErrorTexts(const std::string& first, const std::string& second);

void logCaughtError(const SourcePosition& pos, const std::runtime_error& e) noexcept;
void logUnknownError(const SourcePosition& pos) noexcept;

// The catch-all of every JNI export and guard destructor.
#define WD_CATCH_ALL                                                    \
    catch (const std::runtime_error& wdCaught) {                        \
        logCaughtError(WD_POS, wdCaught);                               \
    }                                                                   \
    catch (...) {                                                       \
        logUnknownError(WD_POS);                                        \
    }
