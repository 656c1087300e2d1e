#pragma once
// Checks on values that end up as arguments of iptables.
#include <string_view>

namespace firewall {

// An IPv4 address in dotted-decimal form or an IPv6 address, optionally
// followed by "/" and a prefix length of its family (0-32, 0-128; decimal,
// no sign, no leading zero). Nothing else: no blanks, zones or host names.
bool ValidBlockAddress(std::string_view text);

// A protocol iptables can read only as a protocol name or number: a letter
// or digit first, then letters, digits, '-', '_', '.', '+' (at most 32).
// Everything else ("!", "-x", blanks) is kept out of the command line.
bool PlainProtocol(std::string_view text);

}  // namespace firewall
