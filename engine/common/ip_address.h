// Address literals: the one reading of an IPv4 or IPv6 address text and the
// one canonical text of each. Every place that must tell an address from a
// name, or put an address on a command line, reads it here: the route and
// netsh values, the statistics API's address, the service's listen and host
// checks, and the SOCKS client's hosts. Plain text work, no Windows call
// (the configuration code and its native fuzz build use it).
//
// The rule is strict, so that only one text reads as a given address and
// every reader of what we pass on (route, netsh, Xray, the resolver) reads
// it as we did: ASCII only, no blank, sign, zone ("%12"), prefix length or
// brackets; anything else is no address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// Four decimal parts 0..255 separated by single dots, each "0" or without a
// leading zero, and nothing else; the bytes in network order.
bool ParseIpv4Address(std::string_view text, uint8_t (&out)[4]);

// Eight colon-separated groups of 1 to 4 hexadecimal digits (either case),
// or fewer around one "::" standing for at least one zero group; the last
// two groups may be written as a dotted IPv4 tail under the rule above
// ("::ffff:192.0.2.1", "64:ff9b::192.0.2.33"). The bytes in network order.
bool ParseIpv6Address(std::string_view text, uint8_t (&out)[16]);

bool IsIpv4Address(std::string_view text);
bool IsIpv6Address(std::string_view text);

// Dotted decimal without leading zeros: the one text ParseIpv4Address takes
// for these bytes.
std::string FormatIpv4Address(const uint8_t (&ip)[4]);

// The shortest text of an IPv6 address: lower-case hexadecimal groups
// without leading zeros, the first of the longest runs of two or more zero
// groups written "::", and never a dotted tail.
std::string FormatIpv6Address(const uint8_t (&ip)[16]);

}  // namespace morvane
