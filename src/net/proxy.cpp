/*
 * Decides which proxy, if any, a URL is fetched through, based on environment variables.
 * proxyForUrl picks the variable by the URL's scheme, lets loopback hosts and NO_PROXY matches go
 * direct, and normalizes what remains into a full proxy URL. An empty string as a successful
 * result means no proxy; an error is returned only when the proxy setting itself cannot be parsed.
 * Addresses of both families are compared in one 16-byte form.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "net/url.h"

namespace korva {
namespace {

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form so both families compare alike.
using IpAddress = std::array<unsigned char, 16>;

std::optional<IpAddress> parseIp(const std::string& text) {
  IpAddress ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::copy_n(reinterpret_cast<const unsigned char*>(&v4), 4, ip.begin() + 12);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isMappedV4(const IpAddress& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](unsigned char b) { return b == 0; }) && ip[10] == 0xff &&
         ip[11] == 0xff;
}

bool isLoopback(const IpAddress& ip) {
  if (isMappedV4(ip)) return ip[12] == 127;
  IpAddress v6Loopback{};
  v6Loopback[15] = 1;
  return ip == v6Loopback;
}

struct Cidr {
  IpAddress network;
  int prefixBits;  // over the 128-bit form

  bool contains(const IpAddress& ip) const {
    for (int bit = 0; bit < prefixBits; ++bit) {
      // Bits are counted from the most significant one: bit 9 is in byte 1 under mask 0x40. A
      // prefix of 0 compares nothing and contains every address.
      int mask = 0x80 >> (bit % 8);
      if ((ip[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = parseIp(text.substr(0, slash));
  std::string bitsText = text.substr(slash + 1);
  // At most three digits are let through, so stoi below can neither throw nor overflow.
  if (!ip || bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int bits = std::stoi(bitsText);
  bool v4 = text.find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4 ? bits + 96 : bits};
}

// "host:port" or "[v6]:port" into its parts; nullopt when there is no port part.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& text) {
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return std::pair{text.substr(1, close - 1), text.substr(close + 2)};
  }
  auto colon = text.rfind(':');
  // More than one colon without brackets is taken as a bare IPv6 address, so "::1" is not split
  // into a host and a port.
  if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

std::string lowerTrimmed(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string_view::npos) return "";
  auto end = text.find_last_not_of(" \t\n\r\f\v");
  std::string out(text.substr(begin, end - begin + 1));
  std::transform(out.begin(), out.end(), out.begin(), ::tolower);
  return out;
}

// The first of the variables that is set and not empty.
std::string firstSet(const Environment& env, std::string_view upper, std::string_view lower) {
  std::string value = env.get(upper);
  return value.empty() ? env.get(lower) : value;
}

class NoProxyList {
 public:
  explicit NoProxyList(std::string_view list) {
    while (!list.empty()) {
      // Without a further comma, substr takes the whole rest and the list then becomes empty,
      // which ends the loop.
      auto comma = list.find(',');
      add(lowerTrimmed(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }

  bool bypasses(const std::string& host, const std::string& port) const {
    if (all_) return true;
    auto ip = parseIp(host);
    if (ip) {
      for (const auto& m : ips_)
        if (m.ip == *ip && (m.port.empty() || m.port == port)) return true;
      // CIDR entries carry no port, so they match on every port.
      for (const auto& cidr : cidrs_)
        if (cidr.contains(*ip)) return true;
    }
    for (const auto& m : domains_) {
      // The suffix keeps its leading dot, so "example.com" covers "api.example.com" but not
      // "notexample.com". The bare host has no dot to match and is compared separately.
      bool matches = host.ends_with(m.suffix) || (m.matchBareHost && host == m.suffix.substr(1));
      if (matches && (m.port.empty() || m.port == port)) return true;
    }
    return false;
  }

 private:
  struct IpEntry {
    IpAddress ip;
    std::string port;
  };
  struct DomainEntry {
    std::string suffix;  // always begins with "."
    std::string port;
    bool matchBareHost;
  };

  void add(const std::string& entry) {
    if (entry.empty()) return;
    if (entry == "*") {
      all_ = true;
      return;
    }
    // Ranges are tried before the host and port split, since an IPv6 range contains colons.
    if (auto cidr = parseCidr(entry)) {
      cidrs_.push_back(*cidr);
      return;
    }
    std::string host = entry;
    std::string port;
    if (auto split = splitHostPort(entry)) {
      // An entry such as ":8080" names no host and is dropped.
      if (split->first.empty()) return;
      std::tie(host, port) = *split;
    }
    if (auto ip = parseIp(host)) {
      ips_.push_back({*ip, port});
      return;
    }
    // "*.example.com" becomes ".example.com", which matches subdomains but not example.com itself.
    // Without a leading dot or star, an entry matches both.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool matchBareHost = !host.starts_with('.');
    if (matchBareHost) host = "." + host;
    domains_.push_back({host, port, matchBareHost});
  }

  bool all_ = false;
  std::vector<IpEntry> ips_;
  std::vector<Cidr> cidrs_;
  std::vector<DomainEntry> domains_;
};

Result<std::string> normalizedProxy(const std::string& proxy) {
  auto parsed = parseUrl(proxy);
  bool knownScheme = parsed && (parsed->scheme == "http" || parsed->scheme == "https" ||
                                parsed->scheme == "socks5" || parsed->scheme == "socks5h");
  // An unknown scheme is retried too, because the text before the colon in "host:port" can be read
  // as a scheme.
  if (!knownScheme) {
    // "proxy.example:3128" and other scheme-less forms mean an HTTP proxy.
    auto withScheme = parseUrl("http://" + proxy);
    if (!withScheme) {
      return fail(wrapf(withScheme.error(), "invalid proxy address {}", goQuote(proxy)));
    }
    parsed = std::move(withScheme);
  }
  return parsed->toString();
}

}  // namespace

Result<std::string> proxyForUrl(std::string_view url, const Environment& env) {
  auto target = parseUrl(url);
  // A URL that cannot be parsed gives no proxy instead of an error.
  if (!target) return std::string();
  std::string proxy;
  if (target->scheme == "https") {
    proxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (target->scheme == "http") {
    proxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::string();

  std::string host = lowerTrimmed(target->host);
  std::string port = target->port.empty() ? (target->scheme == "https" ? "443" : "80") : target->port;
  // Local targets go direct whatever NO_PROXY says.
  if (host == "localhost") return std::string();
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return std::string();
  if (NoProxyList(firstSet(env, "NO_PROXY", "no_proxy")).bypasses(host, port)) return std::string();
  return normalizedProxy(proxy);
}

}  // namespace korva
