// Where the statistics of a configuration are asked: the one reading of
// where Xray serves the configuration's API, used by both modes (the VPN
// session on the text it runs, proxy mode on its prepared file).
#pragma once

#include <optional>
#include <string>

namespace morvane {

// The address at which the configuration's "api" object is asked, in its
// canonical form ("127.0.0.1:10085", "[::1]:10085"), where Xray serves it
// (config::FindServedApi): its listen value (an unspecified address asked
// on 127.0.0.1), or the dokodemo-door inbound that routing takes to the
// API's tag; else the object's own address and port members. Nothing when
// there is no API or it is served nowhere (the caller keeps the address it
// had); an empty text when the API's address is none that can be asked (a
// socket path, a name, a port range): no statistics query then.
std::optional<std::string> DetectApiAddressInText(const std::string& text);

}  // namespace morvane
