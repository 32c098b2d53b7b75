// URL pieces the way Go's net/url writes and reads them: path-segment and query escaping,
// sorted query encoding, and a small parser for absolute and relative URLs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korva {

// Query parameters in the order they were added; a key may repeat.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Escapes text for use as one path segment: unreserved characters and $ & + : = @ stay,
// everything else (/ ; , ? included) becomes %XX with upper-case hex digits.
std::string pathSegmentEscape(std::string_view text);

// Escapes text for a query key or value: unreserved characters stay, a space becomes "+",
// everything else becomes %XX.
std::string queryEscape(std::string_view text);

// Reverses queryEscape ("+" is a space); a malformed escape is an error.
Result<std::string> queryUnescape(std::string_view text);

// "k=v&k2=v2", keys in ascending byte order, values of one key in the order given.
std::string encodeQuery(const QueryValues& values);

// Splits a raw query into its key/value pairs in order; a malformed pair is an error.
Result<QueryValues> parseQuery(std::string_view rawQuery);

struct Url {
  std::string scheme;    // lower-cased, "" for a relative reference
  std::string userInfo;  // raw, without the "@"
  std::string host;      // host name: no port, no IPv6 brackets
  std::string port;      // "" when absent
  std::string opaque;    // what follows "scheme:" when it does not begin with "/" (mailto:x)
  std::string path;      // raw (still escaped), "" when absent
  std::string rawQuery;  // without the "?"
  std::string fragment;  // raw, without the "#"
  bool hasAuthority = false;

  // "host", "host:port" or "[v6]:port" as written in a URL.
  std::string hostPort() const;
  // The URL written back out.
  std::string toString() const;
};

// url with the password of its user information replaced by "xxxxx" (Go's URL.Redacted), for every URL
// that is shown to a user; works on text that does not parse too. A URL without a password is unchanged.
std::string redactUrl(std::string_view url);
// redactUrl for text that may also be a bare "user:password@host[:port]", as flags are given.
std::string redactCredentials(std::string_view text);

// Whether text is "host[:port]": a DNS name (letters, digits and hyphens in dot-separated labels), an IPv4
// address, or an IPv6 address in brackets, then optionally ":" and a port number.
bool isHostPort(std::string_view text);

// A --host value as users type or paste it: "host[:port]", or an https URL of the host alone
// ("https://forge.example/"), which gives its host. Anything else fails with "takes a host name, not a URL".
Result<std::string> hostFromFlag(std::string_view text);

// The base URL of a service given as "https://host[:port][/path]" or "http://…"; a bare "host[:port]" means
// https (credentials never go out in clear unless plain HTTP was asked for). Trailing "/" are removed.
// Other text fails with "<text> is not an http(s) URL or a host name".
Result<std::string> serviceBaseUrl(std::string_view text);

// Parses an absolute URL or a relative reference. Errors read like Go's:
// parse "<text>": <reason>.
Result<Url> parseUrl(std::string_view text);

}  // namespace korva
