#include "core/event_token.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "net/url.h"

namespace korva {

Result<std::string> eventToken(const Environment& env) {
  std::string token = env.get(kEventTokenVariable);
  const bool sendable =
      std::all_of(token.begin(), token.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  if (!sendable) return failf("{}: the token must be printable ASCII without blanks", kEventTokenVariable);
  return token;
}

bool constantTimeEquals(std::string_view given, std::string_view expected) {
  // Every byte of the expected text is visited whatever the given one holds; only its length shows.
  volatile unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference = difference | (other ^ static_cast<unsigned char>(expected[i]));
  }
  return difference == 0;
}

bool carriesEventToken(const ServerRequest& request, std::string_view token) {
  if (token.empty()) return false;
  bool carried = false;
  for (const auto& [key, value] : request.query) {
    if (key != kEventTokenParameter) continue;
    carried = constantTimeEquals(value, token);
    break;  // the first one counts, as the relay and our clients send only one
  }
  if (auto authorization = request.headers.find("Authorization")) {
    constexpr std::string_view scheme = "bearer ";
    std::string_view value = *authorization;
    if (value.size() > scheme.size() && HttpHeaders::sameName(value.substr(0, scheme.size()), scheme))
      carried = constantTimeEquals(trimSpace(value.substr(scheme.size())), token) || carried;
  }
  return carried;
}

std::string withEventToken(const std::string& url, std::string_view token) {
  if (token.empty()) return url;
  const auto fragment = url.find('#');
  std::string base = url.substr(0, fragment);
  const std::string rest = fragment == std::string::npos ? "" : url.substr(fragment);
  base += base.find('?') == std::string::npos ? '?' : '&';
  return fmt::format("{}{}={}{}", base, kEventTokenParameter, queryEscape(token), rest);
}

void addEventToken(HttpHeaders& headers, std::string_view token) {
  if (!token.empty()) headers.set("Authorization", fmt::format("Bearer {}", token));
}

std::string redactEventToken(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  std::string out;
  // Both the token as written and its query-escaped form (what a URL carries).
  const std::string escaped = queryEscape(token);
  while (!text.empty()) {
    std::size_t length = 0;
    if (text.starts_with(token))
      length = token.size();
    else if (text.starts_with(escaped))
      length = escaped.size();
    if (length) {
      out += "xxxxx";
      text.remove_prefix(length);
    } else {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

bool allowEventSender(const ServerRequest& request, ServerResponse& response, std::string_view token) {
  if (token.empty() || carriesEventToken(request, token)) return true;
  textError(response, 401, "missing or wrong event token");
  return false;
}

}  // namespace korva
