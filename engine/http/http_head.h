// The HTTP/1.1 text of the client: the request it sends and the response
// head it waits for.
#pragma once

#include <string>

#include "engine/http/http_url.h"

namespace morvane::http {

// The request text: request line, Host, User-Agent, Accept, Connection: close.
std::string BuildHttpRequest(const std::string& method, const HttpUrl& url,
                             const std::string& userAgent);

// When `data` holds a complete response head: true, with the status code
// (0 when the status line is malformed).
bool ParseResponseHead(const std::string& data, int* status);

}  // namespace morvane::http
