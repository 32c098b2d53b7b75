// The `relay` command group: `relay run`, the daemon that takes Forgejo's webhooks and delivers them to
// the registered listeners.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "core/settings.h"

namespace korva::cli {
class Command;
}

namespace korva::relay {

// Where the webhook secret may come from besides --webhook-secret-file (never a flag value: `ps` shows
// those).
inline constexpr std::string_view kWebhookSecretVariable = "KORVA_WEBHOOK_SECRET";

struct RunOptions {
  int port = 18080;
  std::string listenAddress = "0.0.0.0";
  std::string dataDir;  // empty: ~/.local/state/korva/relay
  std::string webhookSecretFile;
  bool insecureUnsigned = false;
  std::string forgejoUrl = std::string("https://") + deploymentSettings().forgejoHost;
  std::chrono::nanoseconds reconcileInterval = std::chrono::seconds(60);  // 0: no catch-up
};

void registerRelayCommands(cli::Command& root);

// `relay run`: serves until SIGINT or SIGTERM.
Status runRelay(const RunOptions& opts, Io& io);

}  // namespace korva::relay
