/*
 * Turns command ids and error codes into message text: a command as set.name, a code as its name
 * with the number in parentheses.
 */
#include "dremclient/protocol.h"

namespace dremclient {

std::string qualifiedName(const CommandId& id) {
    std::string s(id.setName);
    s += '.';
    s += id.name;
    return s;
}

std::string_view errorName(std::uint16_t code) { return dremproto::errorName(static_cast<dremproto::Error>(code)); }

std::string describeError(std::uint16_t code) {
    return std::string(errorName(code)) + " (" + std::to_string(code) + ")";
}

}  // namespace dremclient
