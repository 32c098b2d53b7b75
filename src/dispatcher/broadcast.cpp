// `dispatcher broadcast`: asks the local dispatcher to send a notice to every slot.
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "core/event_token.h"
#include "dispatcher/commands.h"
#include "net/http_client.h"

namespace korva::dispatcher {

// The dispatcher delivers to its slots one after the other, up to 5 seconds each; a dispatcher that takes
// longer than this is stuck, and the caller must not wait on it forever.
constexpr std::chrono::minutes kBroadcastLimit{2};

Status runBroadcast(const BroadcastOptions& opts, Io& io) {
  auto token = eventToken(io.env);
  if (!token) return fail(token.error());
  HttpRequest request{.method = "POST",
                      .url = fmt::format("http://127.0.0.1:{}/broadcast", opts.dispatcherPort),
                      .body = json::encode(nlohmann::json{{"event", opts.event}, {"message", opts.message}})};
  request.headers.set("Content-Type", "application/json");
  addEventToken(request.headers, *token);
  auto response = HttpClient(io.env, {.timeout = kBroadcastLimit}).send(request);
  if (!response) return fail(wrapf(response.error(), "posting to dispatcher"));
  const std::string_view answer = trimSpace(response->body);
  if (response->status >= 300) return failf("dispatcher returned HTTP {}: {}", response->status, answer);
  io.out << answer << '\n';
  return {};
}

}  // namespace korva::dispatcher
