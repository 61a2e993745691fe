#include "engine/config/comments.h"

namespace morvane {
namespace {

// Where the filter stands before the next byte.
enum class At {
  kCode,            // outside strings and comments
  kCodeEscape,      // after a backslash outside strings
  kString,          // inside a quoted string (`quote` says which quote)
  kStringEscape,    // after a backslash inside one
  kSlash,           // after a "/" outside strings
  kLineComment,     // after "#" or "//"
  kBlockComment,    // inside "/* */"
  kBlockCommentStar,  // inside it, after a "*" (line feeds since then included)
};

// The one reading. `from`, when given, gets for each byte of the result the
// position of the byte of `s` it came from.
std::string Read(std::string_view s, std::vector<size_t>* from) {
  std::string out;
  out.reserve(s.size());
  if (from) {
    from->clear();
    from->reserve(s.size());
  }
  auto keep = [&](char c, size_t pos) {
    out += c;
    if (from) from->push_back(pos);
  };
  At at = At::kCode;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (at) {
      case At::kCode:
        if (c == '"' || c == '\'') {
          quote = c;
          at = At::kString;
          keep(c, i);
        } else if (c == '\\') {
          at = At::kCodeEscape;
        } else if (c == '#') {
          at = At::kLineComment;
        } else if (c == '/') {
          at = At::kSlash;
        } else {
          keep(c, i);
        }
        break;
      case At::kCodeEscape:
        keep('\\', i - 1);
        keep(c, i);
        at = At::kCode;
        break;
      case At::kString:
        if (c == '\\') {
          at = At::kStringEscape;
        } else {
          if (c == quote) at = At::kCode;
          keep(c, i);
        }
        break;
      case At::kStringEscape:
        keep('\\', i - 1);
        keep(c, i);
        at = At::kString;
        break;
      case At::kSlash:
        if (c == '/') {
          at = At::kLineComment;
        } else if (c == '*') {
          at = At::kBlockComment;
        } else {
          return out;  // a slash that opens no comment: the reading ends here
        }
        break;
      case At::kLineComment:
        if (c == '\n') {
          keep('\n', i);
          at = At::kCode;
        }
        break;
      case At::kBlockComment:
        if (c == '*') {
          at = At::kBlockCommentStar;
        } else if (c == '\n') {
          keep('\n', i);
        }
        break;
      case At::kBlockCommentStar:
        // A "/" after the star closes the comment, even with line feeds
        // between them; more stars keep the state.
        if (c == '/') {
          at = At::kCode;
        } else if (c == '\n') {
          keep('\n', i);
        } else if (c != '*') {
          at = At::kBlockComment;
        }
        break;
    }
  }
  return out;
}

}  // namespace

std::string StripXrayComments(std::string_view text) { return Read(text, nullptr); }

std::string StripXrayComments(std::string_view text, std::vector<size_t>* from) { return Read(text, from); }

}  // namespace morvane
