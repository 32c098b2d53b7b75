/*
 * Answers the metrics and probe requests of a daemon. Registration moves the endpoint data into
 * one shared object that the metrics and readiness handlers read, while liveness needs no data.
 * Metrics requests pass a method check and then the token check before the registry is scraped.
 */
#include "core/service_endpoints.h"

#include <memory>

#include "core/event_token.h"

namespace korva {
namespace {

// On false the 405 answer is already written, and the caller just returns.
bool isGet(const ServerRequest& request, ServerResponse& response) {
  if (request.method == "GET") return true;
  textError(response, 405, "method not allowed");
  return false;
}

}  // namespace

void HandleMetrics(const ServiceEndpoints& endpoints, const ServerRequest& request,
                   ServerResponse& response) {
  if (!isGet(request, response)) return;
  if (!allowEventSender(request, response, endpoints.eventToken)) return;
  response.status = 200;
  response.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.body = endpoints.metrics->scrape();
}

// The probes answer any method, as /healthz does. Plain-text answers share textError's headers.
void HandleLivez(const ServerRequest&, ServerResponse& response) { textError(response, 200, "ok"); }

// Without a check the daemon counts as ready; otherwise the reason the check returns becomes the
// body of the 503.
void HandleReadyz(const ServiceEndpoints& endpoints, const ServerRequest&, ServerResponse& response) {
  const std::string reason = endpoints.notReady ? endpoints.notReady() : std::string();
  if (reason.empty()) return textError(response, 200, "ok");
  textError(response, 503, reason);
}

void registerServiceEndpoints(HttpServer& server, ServiceEndpoints endpoints) {
  // Both handlers hold this copy, so it lives as long as either does. The Metrics it points to is
  // not owned and must outlive them.
  auto shared = std::make_shared<const ServiceEndpoints>(std::move(endpoints));
  server.handle(
      "/metrics", [shared](const ServerRequest& q, ServerResponse& r) { HandleMetrics(*shared, q, r); }, 0);
  server.handle("/livez", HandleLivez, 0);
  server.handle(
      "/readyz", [shared](const ServerRequest& q, ServerResponse& r) { HandleReadyz(*shared, q, r); }, 0);
}

}  // namespace korva
