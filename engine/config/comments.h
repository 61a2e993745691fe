// The one reading of comments in a configuration text.
//
// Xray reads its JSON configuration through a filter that drops comments
// before the JSON decoder sees a byte: "//" and "#" up to the end of the
// line, "/*" up to "*/", each only outside strings. The engine removes them
// the same way once, when a configuration arrives, and from then on every
// search, rewrite and removal, and Xray itself, reads the same text: the
// scanners of engine/config treat the text as plain JSON.
//
// Where a configuration arrives: VpnController::Start and TestConfigDelay
// (both paths), the service's dispatcher before its removals, the plugin's
// own reading of the SOCKS port (ExtractSocksPort).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The text as Xray's comment filter passes it to the JSON decoder:
// - outside strings, "#" and "//" drop everything up to the line feed,
//   which stays; "/*" drops everything up to the next "/" that follows a
//   "*" with nothing but stars and line feeds between them, keeping only
//   the line feeds; an unclosed comment runs to the end of the text;
// - a double-quoted string, and (as the filter has it) a single-quoted one,
//   is copied whole, a backslash keeping the byte after it;
// - a backslash outside strings keeps the byte after it too.
// A "/" outside strings that opens no comment ends the text there: the
// filter then passes every later byte with a "/" in front of it, so
// Xray's JSON reading has ended or failed at that point; cutting the text
// there keeps the result a text that the filter passes unchanged, so it
// may be read again any number of times.
std::string StripXrayComments(std::string_view text);

// The same reading, and where each byte of it stands in `text`: (*from)[k]
// is the position in `text` of the result's byte k. For a change that must
// land in the user's own text at a place Xray reads.
std::string StripXrayComments(std::string_view text, std::vector<size_t>* from);

}  // namespace morvane
