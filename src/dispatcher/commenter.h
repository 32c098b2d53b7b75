// Acknowledgement comments on Forgejo issues: the interface the routing uses, and its implementation over
// Forgejo's REST API.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "net/http_client.h"

namespace korva::dispatcher {

class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  // Posts body as a comment on issue (or pull request) `issue` of repo (owner/name); abandoned when `stop`
  // is requested.
  virtual Status PostComment(const std::string& repo, std::int64_t issue, const std::string& body,
                             std::stop_token stop = {}) = 0;
};

// POSTs to BaseURL + "/api/v1/repos/<repo>/issues/<issue>/comments" as the account of Token; a status of
// 300 or more fails with "Forgejo returned HTTP %d: %s". A repo that is not a plain owner/name is refused
// without a request.
class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<const HttpClient> client)
      : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(std::move(client)) {}

  Status PostComment(const std::string& repo, std::int64_t issue, const std::string& body,
                     std::stop_token stop = {}) override;

  const std::string BaseURL;
  const std::string Token;
  const std::shared_ptr<const HttpClient> Client;
};

}  // namespace korva::dispatcher
