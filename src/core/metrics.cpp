/*
 * Keeps a prometheus-cpp registry behind small handles and renders it as text on request. Making a
 * series registers its family under the name, adds the labels and wraps the library's object in a
 * handle that points into the registry. Code that keeps values elsewhere registers a refresh
 * function, which a scrape runs before it collects the registry. The process-wide instance is
 * built on first use and also observes the HTTP client, so requests sent from then on land in a
 * histogram.
 */
#include "core/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>

#include "core/settings.h"
#include "net/http_client.h"

namespace korva {
namespace {

// The status class ("2xx" ...) of an answer, or "error" for a request that got none.
std::string requestOutcome(int status) {
  // Integer division keeps the first digit: 204 gives 2 and so "2xx", while 0 or 600 gives
  // "error".
  if (status < 100 || status > 599) return "error";
  return std::to_string(status / 100) + "xx";
}

}  // namespace

void CounterHandle::increment(double by) const { counter_->Increment(by); }
double CounterHandle::value() const { return counter_->Value(); }
void GaugeHandle::set(double value) const { gauge_->Set(value); }
double GaugeHandle::value() const { return gauge_->Value(); }
void HistogramHandle::observe(double value) const { histogram_->Observe(value); }

// The registry owns the counters, gauges and histograms the handles point to, so a handle must not
// be used after its Metrics is gone.
struct Metrics::Impl {
  prometheus::Registry registry;  // merges a family registered again under its name
  mutable std::mutex mu;
  std::map<std::uint64_t, std::function<void()>> refreshers;  // by hook; guarded by mu
  std::uint64_t nextHook = 0;                                 // guarded by mu
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
Metrics::~Metrics() = default;

CounterHandle Metrics::counter(std::string_view name, std::string_view help, const MetricLabels& labels) {
  auto& family =
      prometheus::BuildCounter().Name(std::string(name)).Help(std::string(help)).Register(impl_->registry);
  return CounterHandle(family.Add(labels));
}

GaugeHandle Metrics::gauge(std::string_view name, std::string_view help, const MetricLabels& labels) {
  auto& family =
      prometheus::BuildGauge().Name(std::string(name)).Help(std::string(help)).Register(impl_->registry);
  return GaugeHandle(family.Add(labels));
}

HistogramHandle Metrics::histogram(std::string_view name, std::string_view help,
                                   const std::vector<double>& buckets, const MetricLabels& labels) {
  auto& family =
      prometheus::BuildHistogram().Name(std::string(name)).Help(std::string(help)).Register(impl_->registry);
  // The bounds count when the series is first made; a later call with the same name and labels
  // gets the existing histogram, whatever buckets it passes.
  return HistogramHandle(family.Add(labels, buckets));
}

Metrics::ScrapeHook Metrics::beforeScrape(std::function<void()> refresh) {
  std::lock_guard lock(impl_->mu);
  // Numbers are not reused, so destroying a hook removes its own refresher and no later one. The
  // map is ordered by number, which makes refreshers run in the order they were registered.
  const std::uint64_t id = impl_->nextHook++;
  impl_->refreshers.emplace(id, std::move(refresh));
  return ScrapeHook(this, id);
}

Metrics::ScrapeHook::~ScrapeHook() {
  // A moved-from hook holds null and removes nothing, so the refresher goes away once, with the
  // last owner.
  if (!metrics_) return;
  // Waits for a running scrape to finish its refreshers, so what the function captured may be
  // freed once the hook is destroyed. The hook itself must go before its Metrics.
  std::lock_guard lock(metrics_->impl_->mu);
  metrics_->impl_->refreshers.erase(id_);
}

std::string Metrics::scrape() const {
  {
    // Held while the refreshers run. They may make and set series, which does not take this mutex,
    // but one that calls beforeScrape, destroys a hook or scrapes again would lock it twice.
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, refresh] : impl_->refreshers) refresh();
  }
  return prometheus::TextSerializer().Serialize(impl_->registry.Collect());
}

Metrics& processMetrics() {
  // Never destroyed: daemon threads may still count while the process exits.
  static Metrics& metrics = []() -> Metrics& {
    auto* made = new Metrics;
    // Every request of every client counts, whoever made it.
    setRequestObserver([made](const RequestRecord& request) {
      // Looks the series up for each request, as target and outcome are known only now: a 503 from
      // the relay counts under target "relay", outcome "5xx".
      made->histogram("korva_http_client_request_duration_seconds",
                      "Requests this daemon sent, by the service they went to and how they ended",
                      kOperationBuckets,
                      {{"target", std::string(request.target)}, {"outcome", requestOutcome(request.status)}})
          .observe(request.duration);
    });
    made->gauge("korva_build_info", "The program's version and the commit it was built from; always 1",
                {{"version", std::string(programVersion())}, {"commit", std::string(programCommit())}})
        .set(1);
    return *made;
  }();
  return metrics;
}

}  // namespace korva
