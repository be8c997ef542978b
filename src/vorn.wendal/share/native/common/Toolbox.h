#pragma once

#include <functional>
#include <utility>

#include "ErrorHandling.h"

// Runs a callback when the scope ends; never lets an exception out.
class AtEndOfScope {
public:
    explicit AtEndOfScope(std::function<void()> callback) : callback_(std::move(callback)) {}
    AtEndOfScope(const AtEndOfScope&) = delete;
    AtEndOfScope& operator=(const AtEndOfScope&) = delete;

    ~AtEndOfScope() {
        try {
            if (callback_) {
                callback_();
            }
        }
        WD_CATCH_ALL
    }

    void cancel() { callback_ = nullptr; }

private:
    std::function<void()> callback_;
};
