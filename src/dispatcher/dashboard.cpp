/*
 * Serves the operator page and the data it fetches. The page is rendered once, in the constructor,
 * and the same text answers each GET; titles are put together per request from the slot table and
 * the title lookup, and thought streams are handed to the relay. The titles and thoughts routes
 * check the event token before they reach the dashboard. The handlers are const and share the one
 * Dashboard, whose page and repository stay as constructed.
 */
#include "dispatcher/dashboard.h"

#include <utility>

#include "base/json.h"
#include "core/event_token.h"
#include "dispatcher/embedded_ui.h"

namespace korva::dispatcher {
namespace {

constexpr std::string_view kPageFile = "ui/dashboard.html";
// Must match the text in the page letter for letter: a placeholder that is not found is left
// unfilled without an error.
constexpr std::string_view kForgejoPlaceholder = "__KORVA_FORGEJO_URL__";
constexpr std::string_view kRepoPlaceholder = "__KORVA_REPO__";

// An empty view when the page is not among the embedded files; the dashboard then serves an empty
// body.
std::string_view embeddedPage() {
  for (const EmbeddedFile& file : embeddedUi())
    if (file.path == kPageFile) return file.content;
  return {};
}

// Works byte by byte on the input, so an ampersand it has written is not escaped again, and UTF-8
// text passes unchanged. For example, a"b&c becomes a&quot;b&amp;c. Both kinds of quote are
// covered, so the value fits an attribute quoted either way.
std::string escapeAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Replaces the first occurrence and no other, so the page should hold each placeholder once.
void fillIn(std::string& page, std::string_view placeholder, std::string_view value) {
  if (auto at = page.find(placeholder); at != std::string::npos)
    page.replace(at, placeholder.size(), escapeAttribute(value));
}

}  // namespace

std::string dashboardPage(std::string_view forgejoURL, std::string_view repo) {
  std::string page(embeddedPage());
  fillIn(page, kForgejoPlaceholder, forgejoURL);
  fillIn(page, kRepoPlaceholder, repo);
  return page;
}

// The token goes to the title lookup alone and is not written into the page.
Dashboard::Dashboard(const Environment& env, std::string_view forgejoURL, std::string_view repo,
                     std::string forgejoToken, ThoughtRelayLimits limits)
    : page_(dashboardPage(forgejoURL, repo)),
      repo_(repo),
      titles_(env, std::string(forgejoURL), std::move(forgejoToken)),
      relay_(env, limits) {}

void Dashboard::HandleDashboard(const ServerRequest& request, ServerResponse& response) const {
  if (request.method != "GET") return textError(response, 405, "method not allowed");
  response.status = 200;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  // A browser may keep the page but must ask again before using it, so a restart with another
  // repository shows up.
  response.headers.set("Cache-Control", "no-cache");
  response.headers.set("X-Content-Type-Options", "nosniff");
  // Nothing from outside the dispatcher is loaded or framed, and links out carry no address of ours.
  response.headers.set("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
                       "frame-ancestors 'none'");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.body = page_;
}

void Dashboard::HandleTitles(const DispatcherSource& source, const ServerRequest& request,
                             ServerResponse& response) const {
  if (request.method != "GET") return textError(response, 405, "method not allowed");
  // Titles are a help, not the view itself: without the slot table there are none.
  auto shown = shownSlots(source);
  // On an error the map is empty, and the answer is an empty object with status 200.
  const auto slots = shown ? std::move(*shown) : std::map<std::string, slotState>{};
  auto titles = nlohmann::ordered_json::object();
  for (const auto& [name, slot] : slots) {
    // A busy slot can be without an issue number, and then there is nothing to look up.
    if (slot.Status != kStatusBusy || slot.AssignedIssue <= 0) continue;
    std::string title =
        titles_.title(slot.AssignedRepo.empty() ? repo_ : slot.AssignedRepo, slot.AssignedIssue);
    // A slot without a title is left out rather than listed with an empty one.
    if (!title.empty()) titles[name] = std::move(title);
  }
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  response.headers.set("Cache-Control", "no-store");
  response.body = json::encodeLine(titles);
}

void registerDashboardRoutes(HttpServer& server, const DispatcherSource& source, const Dashboard& dashboard) {
  server.handle(std::string(kDashboardPath),
                [&dashboard](const ServerRequest& request, ServerResponse& response) {
                  dashboard.HandleDashboard(request, response);
                },
                0);
  server.handle(std::string(kTitlesPath),
                [&dashboard, &source](const ServerRequest& request, ServerResponse& response) {
                  // Asked on each request, before the slot table is read; on a refusal the handler
                  // adds nothing to the response.
                  if (allowEventSender(request, response, source.eventToken()))
                    dashboard.HandleTitles(source, request, response);
                },
                0);
  // The slot table never changes after start-up, so every stream has an exact path of its own.
  for (const SlotConfig& slot : source.slotConfigs()) {
    // The slot is captured by value, because the vector from slotConfigs() is gone after the loop,
    // while dashboard and source are references that must outlive the server. A slot named slot-1
    // gets /ui/thoughts/slot-1.
    server.handle(std::string(kThoughtsPathPrefix) + slot.Name,
                  [&dashboard, &source, slot](const ServerRequest& request, ServerResponse& response) {
                    if (allowEventSender(request, response, source.eventToken()))
                      dashboard.HandleThoughts(slot, request, response);
                  },
                  0);
  }
}

}  // namespace korva::dispatcher
