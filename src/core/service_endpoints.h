// What every daemon serves for its operators and its supervisor besides its own routes: /metrics in
// Prometheus' text format (behind the event token when one is set, like the dispatcher's /slots), /livez
// (the process serves) and /readyz (it can do its work), both open and in plain text as Kubernetes'
// probes expect.
#pragma once

#include <functional>
#include <string>

#include "core/metrics.h"
#include "net/http_server.h"

namespace korva {

// Why the daemon cannot do its work yet (or any more); empty when it can.
using ReadinessCheck = std::function<std::string()>;

struct ServiceEndpoints {
  Metrics* metrics = &processMetrics();
  std::string eventToken;  // empty: /metrics is open
  ReadinessCheck notReady;
};

void HandleMetrics(const ServiceEndpoints& endpoints, const ServerRequest& request, ServerResponse& response);
void HandleLivez(const ServerRequest& request, ServerResponse& response);
void HandleReadyz(const ServiceEndpoints& endpoints, const ServerRequest& request, ServerResponse& response);

// Routes the three paths; register before bind().
void registerServiceEndpoints(HttpServer& server, ServiceEndpoints endpoints);

}  // namespace korva
