// Which proxy a request goes through, decided from the environment the way Go's HTTP client
// decides it (libcurl's own rules differ: no CIDR, no port-specific entries, loopback proxied).
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"

namespace korva {

// The proxy URL for a request to `url`, or "" for a direct connection.
//  - https URLs use HTTPS_PROXY (else https_proxy), http URLs HTTP_PROXY (else http_proxy);
//    other schemes never use a proxy. A value without a scheme means http://.
//  - NO_PROXY (else no_proxy) is a comma-separated list of "*", host names (matching the host and
//    its subdomains), ".domain" / "*.domain" (subdomains only), IP addresses, CIDR ranges, and any of
//    the host or IP forms with ":port" to match only that port.
//  - "localhost" and loopback addresses always connect directly.
// A proxy variable that cannot be read as a URL is an error.
Result<std::string> proxyForUrl(std::string_view url, const Environment& env);

}  // namespace korva
