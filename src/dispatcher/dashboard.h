// The operator dashboard (`dispatcher run --dashboard`): one page at /ui that shows the slots and the queue
// from /slots and /queue, and follows the thoughts of the slot the operator picks through
// /ui/thoughts/<slot>, a relay of that slot listener's /thoughts stream.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/http_api.h"
#include "dispatcher/thought_relay.h"
#include "net/http_server.h"

namespace korva::dispatcher {

inline constexpr std::string_view kDashboardPath = "/ui";
inline constexpr std::string_view kThoughtsPathPrefix = "/ui/thoughts/";

class Dashboard {
 public:
  // forgejoURL is the base the page links issues and pull requests to; repo, the dispatcher's repository,
  // stands for pull requests of slots without an assignment. The environment must outlive the dashboard.
  Dashboard(const Environment& env, std::string_view forgejoURL, std::string_view repo,
            ThoughtRelayLimits limits = {});

  // GET /ui: the page.
  void HandleDashboard(const ServerRequest& request, ServerResponse& response) const;
  // /ui/thoughts/<slot>: the slot's thought stream.
  void HandleThoughts(const SlotConfig& slot, const ServerRequest& request, ServerResponse& response) const {
    relay_.serve(slot, request, response);
  }

 private:
  std::string page_;  // filled in
  ThoughtRelay relay_;
};

// The page's HTML with the Forgejo base address and the repository filled in (escaped for an attribute
// value).
std::string dashboardPage(std::string_view forgejoURL, std::string_view repo);

// Registers /ui and one /ui/thoughts/<slot> per configured slot. The dashboard must outlive the server.
void registerDashboardRoutes(HttpServer& server, const DispatcherSource& source, const Dashboard& dashboard);

}  // namespace korva::dispatcher
