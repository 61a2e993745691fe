// The service's rule for where Xray's own API may listen: the "listen" of
// the configuration's top-level "api" object is a loopback address or
// "localhost", with a port (as "127.0.0.1:10085" or "[::1]:10085"). Xray
// serves its API there to anyone who can reach it, and the address is where
// the statistics are asked: a LAN address, a socket path or a text that is
// no address is refused.
#pragma once

#include <string>

// Empty when the configuration (its comments already gone) may start; the
// refusal text otherwise. Every top-level member Xray reads as "api" and
// every member of it Xray reads as "listen" is checked, as Xray reads them
// (letter case folded, escapes decoded).
std::string ApiListenRefusal(const std::string& config);
