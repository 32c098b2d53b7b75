/*
 * Sends rounds of GET requests from a thread started in the constructor and reduces them to atomic
 * counters and a maximum, which the test may read while the probe runs. stop() sets a flag and
 * joins the thread; a second call finds nothing to join.
 */
#include "support/latency_probe.h"

#include <fmt/format.h>

#include "base/environment.h"
#include "net/http_client.h"

namespace korva::testing {

LatencyProbe::LatencyProbe(std::string base, std::vector<std::string> paths,
                           std::chrono::milliseconds deadline)
    : thread_([this, base = std::move(base), paths = std::move(paths), deadline] {
        static const MapEnvironment env;
        const HttpClient client(env, {.timeout = deadline});
        // The flag is read between rounds, so stop() may have to wait for the remaining paths,
        // each up to the deadline.
        while (!stopping_) {
          for (const auto& path : paths) {
            const auto start = std::chrono::steady_clock::now();
            auto answer = client.send({.method = "GET", .url = base + path});
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            ++calls_;
            if (!answer || answer->status != 200) ++failures_;
            // Only this thread writes the maximum, so a separate compare and store loses no
            // update.
            if (took.count() > slowestMicros_) slowestMicros_ = took.count();
          }
          // A pause between rounds, so the probe itself does not load the daemon.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

void LatencyProbe::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string LatencyProbe::describe() const {
  return fmt::format("{} calls, {} failed, slowest {:.1f} ms", calls(), failures(),
                     slowest().count() / 1000.0);
}

}  // namespace korva::testing
