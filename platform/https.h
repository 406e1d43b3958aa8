// The HTTPS GET beside platform.h's POST, for the one lookup that needs it
// (kept apart so that only its users see it).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace kes::platform {

// Extra request headers, name and value.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// GETs an https:// address with `headers`, under the same certificate
// checks and whole-request deadline as httpsPost. At most `maxBody` bytes of
// the answer's body are read; past them the connection is given up and the
// answer carries what was read.
std::expected<HttpsAnswer, Error> httpsGet(const std::string& url, const HttpHeaders& headers,
                                           std::chrono::milliseconds timeout, std::size_t maxBody,
                                           const std::string& caFile = {});

}  // namespace kes::platform
