// Who may send events: an optional shared token that the daemons demand on every request that changes
// their state. Unset, both daemons accept anyone who can reach their port, as before.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "net/http_headers.h"
#include "net/http_server.h"

namespace korva {

// The environment variable that holds the shared token; empty or unset turns the check off.
inline constexpr std::string_view kEventTokenVariable = "KORVA_EVENT_TOKEN";
// The query parameter that carries it in URLs registered with the relay.
inline constexpr std::string_view kEventTokenParameter = "token";

// The token, "" when off. A token that cannot travel in a header (blanks, control bytes, non-ASCII) is
// refused, so a daemon never starts with a token its clients could not send.
Result<std::string> eventToken(const Environment& env);

// Whether the request carries the token as the query parameter "token" or as "Authorization: Bearer
// <token>". Compared in constant time.
bool carriesEventToken(const ServerRequest& request, std::string_view token);

// Compares without stopping at the first difference, so the time taken tells nothing of the contents.
bool constantTimeEquals(std::string_view given, std::string_view expected);

// The URL with the token appended as the query parameter; unchanged when the token is empty.
std::string withEventToken(const std::string& url, std::string_view token);

// Adds "Authorization: Bearer <token>" when the token is set.
void addEventToken(HttpHeaders& headers, std::string_view token);

// The text with every occurrence of the token replaced by "xxxxx", for log lines and error messages that
// may quote a URL carrying it (an answer from the relay, say).
std::string redactEventToken(std::string_view text, std::string_view token);

// Answers 401 and returns false when the token is set and the request does not carry it.
bool allowEventSender(const ServerRequest& request, ServerResponse& response, std::string_view token);

}  // namespace korva
