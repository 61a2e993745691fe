// Members of a user's Xray configuration that the service never hands on.
//
// The boundary is Windows' own: Xray runs with a restricted copy of the
// rights of the user who asked. These removals and refusals are a second
// wall behind it, and where they judge a value that Xray reads as a file, a
// socket or a device, they take a short list of known forms rather than
// refuse known bad spellings. Before a configuration reaches the engine on
// the service path:
// - "masterKeyLog" (a file Xray creates or appends to) at any depth of every
//   inbound and outbound, the top-level "geodata" (downloads a file over one
//   in the asset folder), "env" (moves the asset and certificate folders)
//   and "metrics" are removed;
// - the user's own "api.services" keeps "StatsService" only (the handler
//   service lets any local process add inbounds while Xray runs);
// - the start is refused when an inbound's "listen" is anything but an IP
//   address or "localhost" (Xray takes a path, "@name" or "path,0666" as a
//   Unix socket to create); when an inbound's "protocol" is "tun" (the
//   service builds the tunnel itself); when a member Xray reads as an
//   address takes it from the environment ("env:NAME"): a "listen",
//   "address", "clientIp" or "rewriteAddress" anywhere, a SOCKS ("socks" or
//   "mixed") inbound's "ip", a top-level DNS server given as a string or a
//   "hosts" value; when a member Xray reads as a port list ("port",
//   "sourcePort", "localPort", "vlessRoute") names "env:" in any of its
//   parts; when an inbound, an outbound or the top-level
//   "transport" names a file or a Unix socket to open: a "certificateFile"
//   or "keyFile" (the certificate and key go inline), a hysteria
//   "masquerade" whose "type" (A-Z lower-cased) is not "", "404", "string"
//   or "proxy" (a "file" one serves a folder over HTTP), a
//   "dsSettings.path", a fallback's or REALITY's "dest"/"target" that is not
//   a port, a host and port, or (a fallback) "serve-ws-none", or a "type" of
//   theirs other than TCP or "serve"; when a routing rule's "webhook.url"
//   does not begin with "http://" or "https://" (the scheme in any letter
//   case); when any string of the
//   configuration (but the engine's own "__morvane_blocked_apps" and
//   "morvaneMeta"), escapes decoded, begins with "\\", "\??\", "/\" or
//   "\/" (another host's share or a device, whatever reads it as a path);
//   and when a routing or DNS "ext:" rule file lies outside Xray's asset
//   folder.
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
