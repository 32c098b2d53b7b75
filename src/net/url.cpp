/*
 * Escapes, splits, redacts and checks URL text. parseUrl cuts a text from the outside in:
 * fragment, scheme, query, then authority, and what is left is the path; Url::toString joins the
 * pieces in the reverse sense. Components stay in their raw, escaped form, and only parseQuery
 * decodes, after it has split. isHostPort is the stricter check behind hostFromFlag and
 * serviceBaseUrl, which accept user-typed addresses. Parse errors quote their input through
 * redactUrl, which works on plain text and so needs no successful parse.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace korva {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: é (C3 A9) gives %C3%A9.
// The loop variable is unsigned because c >> 4 indexes hex and must stay within 0 to 15.
template <typename KeepPredicate>
std::string percentEscape(std::string_view text, bool spaceAsPlus, KeepPredicate keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // keep is asked first, so a predicate that kept the space would override spaceAsPlus.
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text is redacted before it is quoted, since a URL that fails to parse can still carry a
// password.
Error parseError(std::string_view text, std::string reason) {
  return errorf("parse {}: {}", goQuote(redactUrl(text)), reason);
}

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control bytes
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Splits "scheme:rest"; a text whose first colon is not preceded by a valid scheme has none.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A leading colon is an error, not a missing scheme: ":x" fails, while "/a:b" stops at the
      // "/" and comes back with an empty scheme.
      if (i == 0) return failf("missing protocol scheme");
      std::string scheme(text.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
      return std::pair{scheme, text.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string(), text};
}

// Takes the port with its colon. Nothing at all and a lone ":" both pass, so "host:" parses with
// an empty port, and toString then drops the colon.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Fills url as it goes, so a failure leaves it half written; parseUrl discards it then.
// "bob:pw@[::1]:80" gives userInfo "bob:pw", host "::1" and port "80".
Status parseAuthority(std::string_view authority, Url& url) {
  // The last "@" ends the user information, so one inside a password stays there. redactUrl
  // searches the same way and must keep agreeing with this.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view colonPort;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return failf("missing ']' in host");
    url.host = std::string(authority.substr(1, close - 1));
    // Whatever follows "]" counts as the port, so "[::1]x" is refused for not starting with a
    // colon.
    colonPort = authority.substr(close + 1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    url.host = std::string(authority.substr(0, colon));
    colonPort = authority.substr(colon);
  } else {
    url.host = std::string(authority);
  }
  if (!validOptionalPort(colonPort)) return failf("invalid port {} after host", goQuote(colonPort));
  if (!colonPort.empty()) url.port = std::string(colonPort.substr(1));
  return {};
}

}  // namespace

std::string redactUrl(std::string_view url) {
  // The authority follows "//" (after the scheme, or at the start of a relative reference) and ends at the
  // first "/", "?" or "#".
  size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  std::string_view before = url.substr(0, slashes);
  // A "//" that comes after a path, query or fragment has begun, as in "/a//b", does not introduce
  // an authority.
  if (before.find_first_of("/?#") != std::string_view::npos) return std::string(url);
  size_t start = slashes + 2;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

std::string redactCredentials(std::string_view text) {
  if (text.find("//") != std::string_view::npos) return redactUrl(text);
  // The "//" put in front makes redactUrl see bare text as an authority; it is cut off again
  // afterwards.
  return redactUrl("//" + std::string(text)).substr(2);
}

std::string pathSegmentEscape(std::string_view text) {
  return percentEscape(text, false, [](unsigned char c) {
    return isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

// "+" is not in the unreserved set, so a literal one becomes %2B and cannot be confused with a
// space: "a b+c" gives "a+b%2Bc".
std::string queryEscape(std::string_view text) { return percentEscape(text, true, isUnreserved); }

Result<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text; an escape cut short, as in "100%" or "%4", yields -1
      // and fails like a bad digit. "%2F" gives 2 * 16 + 15 = 47, which is "/".
      int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return failf("invalid URL escape {}", goQuote(text.substr(i, 3)));
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string encodeQuery(const QueryValues& values) {
  // Sorts a copy, leaving the caller's order alone. The sort must be stable, or repeated values of
  // one key could change places.
  QueryValues sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : sorted) {
    if (!out.empty()) out += '&';
    out += queryEscape(key) + "=" + queryEscape(value);
  }
  return out;
}

// Splits on "&" and "=" before unescaping, so an escaped %26 or %3D stays part of its key or
// value. "a=1&&b" gives a with "1" and b with an empty value; one bad pair fails the whole query.
Result<QueryValues> parseQuery(std::string_view rawQuery) {
  QueryValues values;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return failf("invalid semicolon separator in query");
    auto eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair as the key.
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key) return fail(key.error());
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return fail(value.error());
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

std::string Url::hostPort() const {
  // host is stored without brackets, so a colon in it marks an IPv6 address, which needs them back
  // to keep the port apart.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority) {
      out += "//";
      if (!userInfo.empty()) out += userInfo + "@";
      out += hostPort();
    }
    out += path;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  if (hasControlByte(text)) return fail(parseError(text, "net/url: invalid control character in URL"));
  Url url;
  std::string_view rest = text;
  // The fragment goes first, so that a "?", ":" or "/" inside it cannot be taken for a delimiter
  // of the other parts.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto scheme = splitScheme(rest);
  if (!scheme) return fail(parseError(text, scheme.error().message()));
  url.scheme = scheme->first;
  rest = scheme->second;
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // With a scheme, a rest without a leading "/" is opaque: "mailto:x" ends here, and so does
  // "localhost:8080", with scheme "localhost". Without one, a colon in the first segment is
  // refused because it would read as a scheme.
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail(parseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    if (auto status = parseAuthority(rest.substr(0, slash), url); !status) {
      return fail(parseError(text, status.error().message()));
    }
    url.hasAuthority = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  url.path = std::string(rest);
  return url;
}

namespace {

bool isDnsLabel(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool isPort(std::string_view port) {
  return !port.empty() && port.size() <= 5 &&
         std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// An IPv4 address needs no case of its own, since its numbers pass as labels. IPv6 without
// brackets fails: "fe80::1" splits into port "1" and host "fe80:", whose colon no label allows.
bool isHostPort(std::string_view text) {
  std::string_view host = text;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view inside = text.substr(1, close - 1);
    if (!std::ranges::all_of(inside, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return false;
    const std::string_view rest = text.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
  }
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (!isPort(text.substr(colon + 1))) return false;
    host = text.substr(0, colon);
  }
  if (host.empty()) return false;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    // For the last label dot is npos, and substr clamps the huge count to the end. A trailing or
    // doubled dot leaves an empty label, which fails.
    if (!isDnsLabel(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<std::string> hostFromFlag(std::string_view text) {
  std::string_view host = text;
  if (host.starts_with("https://")) {
    host.remove_prefix(8);
    while (host.ends_with('/')) host.remove_suffix(1);
  }
  if (!isHostPort(host)) return failf("takes a host name, not a URL");
  return std::string(host);
}

Result<std::string> serviceBaseUrl(std::string_view text) {
  std::string url(text);
  while (url.ends_with('/')) url.pop_back();
  std::string_view rest = url;
  const bool withScheme = rest.starts_with("https://") || rest.starts_with("http://");
  if (withScheme) rest.remove_prefix(rest.find("//") + 2);
  const std::string_view authority = withScheme ? rest.substr(0, rest.find('/')) : rest;
  const bool valid = isHostPort(authority) && rest.find_first_of("?# ") == std::string_view::npos &&
                     parseUrl(withScheme ? url : "https://" + url).has_value();
  if (!valid) return failf("{} is not an http(s) URL or a host name", goQuote(redactCredentials(text)));
  return withScheme ? url : "https://" + url;
}

}  // namespace korva
