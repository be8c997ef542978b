// Breakpoint conditions that the agent evaluates itself: a condition is
// compiled to the agent's form (dremwire/condition.h) at each place of
// code where its breakpoint is set, when every part of it has one there
// (locals, this and fields, array reads, literals, Java's operators and
// String.equals), and defined through the agent's extension; the hits it
// refuses then never reach the debugger.  Anything else (a method call,
// string concatenation, an agent without the extension) is evaluated by
// the debugger at each hit, as before.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dremdebug/expr.h"
#include "dremdebug/records.h"
#include "dremdebug/target.h"

namespace dremdebug {

// The condition in the agent's encoding at that place; refused, with the
// part that has no agent form, when one has none.  The agent's form
// computes what the debugger's evaluation would, except where that cannot
// complete: there the agent stops the thread.
Expected<std::vector<std::uint8_t>> compileCondition(Target& target, const Expr& condition, const Location& at);

// The agent's conditions, for one session.
class AgentConditions {
public:
    explicit AgentConditions(Target& target) : target_(target) {}

    // Whether the agent has the extension (asked once): a standard agent
    // answers NOT_IMPLEMENTED.
    Expected<bool> available();
    // The new condition's identifier, for a Conditional modifier.
    Expected<std::int32_t> define(const std::vector<std::uint8_t>& code);
    void dispose(std::int32_t id);

private:
    Target& target_;
    std::optional<bool> available_;
};

}  // namespace dremdebug
