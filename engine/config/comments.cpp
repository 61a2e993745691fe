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

}  // namespace

std::string StripXrayComments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  At at = At::kCode;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (at) {
      case At::kCode:
        if (c == '"' || c == '\'') {
          quote = c;
          at = At::kString;
          out += c;
        } else if (c == '\\') {
          at = At::kCodeEscape;
        } else if (c == '#') {
          at = At::kLineComment;
        } else if (c == '/') {
          at = At::kSlash;
        } else {
          out += c;
        }
        break;
      case At::kCodeEscape:
        out += '\\';
        out += c;
        at = At::kCode;
        break;
      case At::kString:
        if (c == '\\') {
          at = At::kStringEscape;
        } else {
          if (c == quote) at = At::kCode;
          out += c;
        }
        break;
      case At::kStringEscape:
        out += '\\';
        out += c;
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
          out += '\n';
          at = At::kCode;
        }
        break;
      case At::kBlockComment:
        if (c == '*') {
          at = At::kBlockCommentStar;
        } else if (c == '\n') {
          out += '\n';
        }
        break;
      case At::kBlockCommentStar:
        // A "/" after the star closes the comment, even with line feeds
        // between them; more stars keep the state.
        if (c == '/') {
          at = At::kCode;
        } else if (c == '\n') {
          out += '\n';
        } else if (c != '*') {
          at = At::kBlockComment;
        }
        break;
    }
  }
  return out;
}

}  // namespace morvane
