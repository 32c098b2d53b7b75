// Forgejo as the relay's catch-up and the dispatcher meet it while comments are being written: the
// comments written so far, listed as GET /api/v1/repos/{owner}/{repo}/issues/comments lists them (only
// those updated at or after "since", oldest first, by "page" and "limit"), each issue at
// GET .../issues/{n}, an empty list of closed pull requests, and the comments the dispatcher posts
// (POST .../issues/{n}/comments) kept per issue.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_forgejo_webhooks.h"
#include "support/fake_http_server.h"

namespace korva::testing {

class FakeForgejoComments {
 public:
  explicit FakeForgejoComments(std::string repo = "opsowner/korva");
  std::string url() const { return server_.url(); }

  // Writes the comment now (its createdAt becomes this moment) and returns it as written.
  ForgejoComment write(ForgejoComment comment);
  // The bodies posted on the issue through the API, in order.
  std::vector<std::string> posted(std::int64_t issue) const;
  // How often the comments were listed.
  std::size_t commentListings() const {
    std::lock_guard lock(mu_);
    return listings_;
  }

 private:
  struct written {
    ForgejoComment comment;
    std::chrono::sys_seconds at;
  };
  void serve(const ServerRequest& request, ServerResponse& response);
  void listComments(const ServerRequest& request, ServerResponse& response);

  const std::string repo_;
  const std::string apiRoot_;  // "/api/v1/repos/<repo>"
  mutable std::mutex mu_;
  std::vector<written> comments_;                            // guarded by mu_; oldest first
  std::map<std::int64_t, std::vector<std::string>> posted_;  // guarded by mu_
  std::size_t listings_ = 0;                                 // guarded by mu_
  FakeHttpServer server_;                                    // last: stops before the rest goes
};

}  // namespace korva::testing
