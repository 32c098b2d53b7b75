// Forgejo signs each webhook with the hook's secret: the hex HMAC-SHA256 of the raw body, sent as
// "X-Forgejo-Signature" (and the same value as "X-Gitea-Signature").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_headers.h"

namespace korva::relay {

// Loads the digest library; the functions below give "" (and no signature passes) where it is missing.
Status loadDigests();

// Lower-case hex HMAC-SHA256 of `body` under `secret`.
std::string hmacSha256Hex(std::string_view secret, std::string_view body);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

// Whether the headers carry the body's signature under `secret`, compared in constant time. A request
// without either signature header is unsigned and fails.
bool hasValidSignature(const HttpHeaders& headers, std::string_view body, std::string_view secret);

}  // namespace korva::relay
