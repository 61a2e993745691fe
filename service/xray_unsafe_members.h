// Members of a user's Xray configuration that the service never hands on.
//
// Xray runs for the service with a low-integrity token, so it can write
// nothing of ours; these removals stand behind that. Before a configuration
// reaches the engine on the service path:
// - "masterKeyLog" (in streamSettings.tlsSettings and realitySettings of every
//   inbound and outbound: a file Xray creates or appends to), the top-level
//   "geodata" (downloads a file over one in the asset folder), "env" (moves
//   the asset and certificate folders) and "metrics" are removed;
// - the user's own "api.services" keeps "StatsService" only (the handler
//   service lets any local process add inbounds while Xray runs);
// - an inbound whose "listen" is anything but an IP address or "localhost"
//   (Xray takes a path, "@name" or "path,0666" as a Unix socket to create)
//   refuses the whole start.
// Everything else stays as it is. The text is read as Xray reads it (see
// xray_json_reader.h); a top level that is not an object comes back
// unchanged (the engine refuses it).
#pragma once

#include <string>
#include <vector>

struct UnsafeMemberResult {
  std::string config;                  // the configuration to hand on
  std::vector<std::string> log_lines;  // one per kind of removal, fixed texts and counts
  std::string refusal;                 // not empty: refuse the start with this text
};

UnsafeMemberResult RemoveUnsafeXrayMembers(const std::string& config);

// Whether `text` is what an inbound may listen on: an IPv4 address in
// dotted decimal, an IPv6 address (in brackets or not), or "localhost".
bool IsAllowedListenAddress(const std::string& text);
