// The objects of the configuration's top-level "inbounds" array, read the
// way the port code needs them: each object's own tag, protocol, first
// "port" member and "listen" member. Every port search and every port
// rewrite works on these objects only, so that no search can wander into
// a later inbound or into an outbound's server entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/config/text_scan.h"

namespace morvane::config {

// An inbound's protocol as Xray's loader reads it: the name lower-cased as
// Go's strings.ToLower does (A-Z, and U+0130 and U+212A, which it lowers to
// "i" and "k"), its escapes decoded; "mixed" loads as a SOCKS inbound and
// "tunnel" as dokodemo-door.
enum class InboundKind { kOther, kSocks, kDokodemo };
InboundKind KindOfProtocol(std::string_view rawProtocol);
// The raw string text (between its quotes) reads as the lower-case ASCII `word`.
bool ProtocolIs(std::string_view rawProtocol, std::string_view word);

struct Inbound {
  size_t open = 0, end = 0;             // the object, "{" to after "}"
  std::string_view tag, protocol;       // string values of the direct members; empty when absent
  size_t tagKey = scan::npos, protocolKey = scan::npos;
  size_t portKey = scan::npos;          // the first direct "port" member
  size_t portBegin = 0, portEnd = 0;    // its value; the digits inside the quotes of a "10808" string
  size_t listenBegin = 0, listenEnd = 0;  // the first direct "listen" value; equal when absent

  bool HasPort() const { return portKey != scan::npos; }
  InboundKind Kind() const { return KindOfProtocol(protocol); }
  // The port value is a run of digits, bare or quoted (the form the port rule reads).
  bool PortIsDigits(std::string_view s) const;
  std::string_view PortText(std::string_view s) const { return s.substr(portBegin, portEnd - portBegin); }
};

// The "[" of the top-level "inbounds" array; npos when there is none.
size_t InboundsArray(std::string_view s);

// Calls fn(const Inbound&) for each object of the top-level "inbounds"
// array, in order, until fn returns true.
template <class Fn>
void ForEachInbound(std::string_view s, Fn fn);

bool ReadInbound(std::string_view s, size_t open, size_t end, Inbound* out);

// The non-empty string "listen" of the top-level "api" object (its raw text
// between the quotes): Xray then serves the API there and through no inbound.
bool FindApiListen(std::string_view s, std::string_view* listen);

// The tag of the inbound through which the configuration's API is reached:
// the top-level "api" object's "tag" when the object has no listen of its
// own; "api" when there is no top-level "api" (the API the VPN rewriting
// adds). Empty when the API listens by itself or has no tag.
std::string_view ApiInboundTag(std::string_view s);

// Where Xray serves the configuration's statistics API: at the non-empty
// "listen" of the top-level "api" object when it has one; else through the
// first dokodemo-door inbound ("tunnel" included) for which the first
// routing rule (in order) that names its tag in "inboundTag" sends it to the
// API's tag as its "outboundTag" (the rule's other conditions are not looked
// at). Neither when there is no "api" object, or no such inbound.
struct ServedApi {
  bool atListen = false;
  std::string_view listen;  // the listen text, between its quotes
  bool viaInbound = false;
  Inbound inbound;          // the inbound that routing takes to the API
  bool Found() const { return atListen || viaInbound; }
};
ServedApi FindServedApi(std::string_view s);

// The port of a "host:port" listen text ("127.0.0.1:10085", "[::1]:10085",
// "localhost:10085"): the place of its digits in `listen`; false when the
// text is no such address with a port under the port rule.
bool ListenPortDigits(std::string_view listen, size_t* begin, size_t* end);

// True when an object of the top-level array `list` ("inbounds",
// "outbounds") carries `tag`.
bool ListHasTag(std::string_view s, std::string_view list, std::string_view tag);

// The ports the inbounds name: as a number, a string of digits, or a range
// or list ("10808-10810", "10811,10812"); sorted by their first port.
struct PortRange {
  uint16_t first, last;
};
std::vector<PortRange> NamedInboundPorts(std::string_view s);
bool RangesName(const std::vector<PortRange>& ranges, uint16_t port);
// The first port at or above `from` that none of the (sorted) ranges
// names; 0 when there is none.
uint16_t FirstUnnamedPort(const std::vector<PortRange>& ranges, uint16_t from);
// The ports Xray binds for the configuration: those the inbounds name, and
// the port of the API's own listen; sorted by their first port.
std::vector<PortRange> NamedListeningPorts(std::string_view s);
// One flag per port number, set for every port the ranges name.
std::vector<bool> PortBitmap(const std::vector<PortRange>& ranges);

template <class Fn>
void ForEachInbound(std::string_view s, Fn fn) {
  size_t a = InboundsArray(s);
  if (a == scan::npos) return;
  scan::ForEachElement(s, a, [&](size_t b, size_t e) {
    Inbound in;
    if (!ReadInbound(s, b, e, &in)) return false;
    return static_cast<bool>(fn(static_cast<const Inbound&>(in)));
  });
}

}  // namespace morvane::config
