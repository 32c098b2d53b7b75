// The operator dashboard (`dispatcher run --dashboard`): one page at /ui that shows the slots and the queue
// from /slots and /queue with the titles of the busy slots' issues from /ui/titles, and follows the
// thoughts of the slot the operator picks through /ui/thoughts/<slot>, a relay of that slot listener's
// /thoughts stream.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/http_api.h"
#include "dispatcher/issue_titles.h"
#include "dispatcher/thought_relay.h"
#include "net/http_server.h"

namespace korva::dispatcher {

inline constexpr std::string_view kDashboardPath = "/ui";
inline constexpr std::string_view kThoughtsPathPrefix = "/ui/thoughts/";
inline constexpr std::string_view kTitlesPath = "/ui/titles";

class Dashboard {
 public:
  // forgejoURL is the base the page links issues and pull requests to, and where titles are looked up
  // with forgejoToken; repo, the dispatcher's repository, stands for pull requests of slots without an
  // assignment. The environment must outlive the dashboard.
  Dashboard(const Environment& env, std::string_view forgejoURL, std::string_view repo,
            std::string forgejoToken, ThoughtRelayLimits limits = {});

  // GET /ui: the page.
  void HandleDashboard(const ServerRequest& request, ServerResponse& response) const;
  // GET /ui/titles: {"<slot>": "<title of its issue>"} for the busy slots whose issue has a title.
  // The slots as the views show them: the acting dispatcher's, or the stored ones on a standby.
  void HandleTitles(const DispatcherSource& source, const ServerRequest& request,
                    ServerResponse& response) const;
  // /ui/thoughts/<slot>: the slot's thought stream.
  void HandleThoughts(const SlotConfig& slot, const ServerRequest& request, ServerResponse& response) const {
    relay_.serve(slot, request, response);
  }

 private:
  std::string page_;  // filled in
  std::string repo_;
  mutable IssueTitles titles_;
  ThoughtRelay relay_;
};

// The page's HTML with the Forgejo base address and the repository filled in (escaped for an attribute
// value).
std::string dashboardPage(std::string_view forgejoURL, std::string_view repo);

// Registers /ui, /ui/titles and one /ui/thoughts/<slot> per configured slot. The dashboard must outlive
// the server.
void registerDashboardRoutes(HttpServer& server, const DispatcherSource& source, const Dashboard& dashboard);

}  // namespace korva::dispatcher
