#include "engine/config/statistics_address.h"

#include <string_view>

#include "engine/config/api_address.h"
#include "engine/config/inbounds.h"
#include "engine/config/ports.h"
#include "engine/config/text_scan.h"

namespace morvane {

std::optional<std::string> DetectApiAddressInText(const std::string& text) {
  const std::string_view s(text);
  scan::Member api;
  if (!scan::FindTopLevelMemberNoCase(s, "api", &api) || s[api.value] != '{') return std::nullopt;

  // Every address is parsed and printed anew: the user's text never reaches
  // a command line. An API whose address does not parse cannot be asked
  // (an empty address).
  //
  // Where Xray serves it: its own listen address, or the inbound that
  // routing takes to the API's tag, on that inbound's port as the port step
  // left it and its listen address (an unspecified or absent one asked on
  // 127.0.0.1).
  const config::ServedApi served = config::FindServedApi(s);
  if (served.atListen) return ApiQueryAddress(served.listen).value_or("");
  uint16_t number = 0;
  if (served.viaInbound) {
    const config::Inbound& in = served.inbound;
    if (!in.PortIsDigits(s) || !ParsePort(std::string(in.PortText(s)), &number)) return std::string();
    std::string_view host;
    if (in.listenEnd == in.listenBegin || !scan::StringInner(s, in.listenBegin, in.listenEnd, &host) ||
        host.empty()) {
      host = "127.0.0.1";
    }
    std::optional<ApiEndpoint> at = ParseApiHost(host, number);
    if (at && IsUnspecified(*at)) at = ParseApiHost("127.0.0.1", number);
    return at ? FormatApiEndpoint(*at) : std::string();
  }

  // An "address" and "port" of the API object itself, as earlier versions
  // of this client wrote them; Xray serves nothing there, and nothing is
  // lost by asking.
  auto stringMember = [&](size_t object, std::string_view key) -> std::string {
    scan::Member m;
    std::string_view inner;
    if (!scan::FindDirectMember(s, object, key, &m) || !scan::StringInner(s, m.value, m.valueEnd, &inner)) return "";
    return std::string(inner);
  };
  std::string address = stringMember(api.value, "address");
  std::string port;
  scan::Member portMember;
  if (scan::FindDirectMember(s, api.value, "port", &portMember) &&
      scan::MatchDigits(s, portMember.value) == portMember.valueEnd) {
    port = std::string(s.substr(portMember.value, portMember.valueEnd - portMember.value));
    if (!ParsePort(port, &number)) return std::nullopt;
  }
  if (!address.empty()) {
    // A host alone is asked on the client's default port, 10085.
    if (address.find(':') == std::string::npos) {
      return CanonicalApiAddress(address, port.empty() ? 10085 : number).value_or("");
    }
    return ApiQueryAddress(address).value_or("");
  }
  if (!port.empty()) return CanonicalApiAddress("127.0.0.1", number);
  // Served nowhere: the caller keeps the address it had.
  return std::nullopt;
}

}  // namespace morvane
