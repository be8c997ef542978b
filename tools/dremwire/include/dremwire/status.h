// The one result type of the debugger tools: a status that is true on
// success, and a value or the status that kept it from being made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <dremProtocol.h>

namespace dremwire {

enum class Outcome {
    ok,
    timeout,     // no answer in time
    closed,      // the peer closed the connection
    failed,      // the transport failed
    errorReply,  // the agent answered with an error code
    malformed,   // the agent's answer does not parse
    refused,     // the debugger itself says no: a bad request, a missing name
};

struct [[nodiscard]] Status {
    Outcome outcome = Outcome::ok;
    std::string message;
    std::uint16_t code = 0;  // the protocol error code of an errorReply

    static Status success() { return {}; }
    static Status refused(std::string message) { return {Outcome::refused, std::move(message)}; }

    bool ok() const { return outcome == Outcome::ok; }
    explicit operator bool() const { return ok(); }
    // The connection can no longer be used: it broke, or a deadline left it
    // in a state nobody knows.
    bool lost() const {
        return outcome == Outcome::timeout || outcome == Outcome::closed || outcome == Outcome::failed;
    }
    bool isError(dremproto::Error e) const {
        return outcome == Outcome::errorReply && code == dremproto::errorValue(e);
    }
    // The same failure, its message after a prefix that says what was being done.
    Status within(std::string_view what) const { return {outcome, std::string(what) + ": " + message, code}; }
};

// A value, or what kept it from being made.  E is Status unless a caller
// needs more than a message (a parse error's position, for example).
template <typename T, typename E = Status>
class [[nodiscard]] Expected {
public:
    Expected(T value) : value_(std::move(value)) {}
    Expected(E error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // The failure; for a Status, success when there is a value.
    const E& error() const { return error_; }
    const E& status() const { return error_; }
    T valueOr(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

private:
    std::optional<T> value_;
    E error_{};
};

// A reference into something that outlives the call (a cache, for example).
template <typename T, typename E>
class [[nodiscard]] Expected<T&, E> {
public:
    Expected(T& value) : value_(&value) {}
    Expected(E error) : error_(std::move(error)) {}

    bool ok() const { return value_ != nullptr; }
    explicit operator bool() const { return ok(); }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    const E& error() const { return error_; }
    const E& status() const { return error_; }

private:
    T* value_ = nullptr;
    E error_{};
};

}  // namespace dremwire
