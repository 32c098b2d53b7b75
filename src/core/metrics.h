// The numbers a daemon shows at /metrics, in Prometheus' text format: one registry per process (each
// daemon is a process of its own), filled by the parts of the daemon where things happen. Counting goes
// through small handles, so that no other file sees the library behind them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace korva {

using MetricLabels = std::map<std::string, std::string>;

class CounterHandle {
 public:
  explicit CounterHandle(prometheus::Counter& counter) : counter_(&counter) {}
  void increment(double by = 1) const;
  double value() const;

 private:
  prometheus::Counter* counter_;
};

class GaugeHandle {
 public:
  explicit GaugeHandle(prometheus::Gauge& gauge) : gauge_(&gauge) {}
  void set(double value) const;
  double value() const;

 private:
  prometheus::Gauge* gauge_;
};

class HistogramHandle {
 public:
  explicit HistogramHandle(prometheus::Histogram& histogram) : histogram_(&histogram) {}
  void observe(double value) const;
  void observe(std::chrono::nanoseconds duration) const {
    observe(std::chrono::duration<double>(duration).count());
  }

 private:
  prometheus::Histogram* histogram_;
};

// Bucket bounds in seconds for waits from ten milliseconds to an hour (picking up queued work), and for
// short operations from a tenth of a millisecond to ten seconds (requests, file writes).
inline const std::vector<double> kWaitBuckets{0.01, 0.05, 0.1, 0.5, 1, 5, 15, 30, 60, 300, 900, 1800, 3600};
inline const std::vector<double> kOperationBuckets{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                                   0.1,    0.25,   0.5,   1,     2.5,  10};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The series of the name and labels, made on first use; later calls return the same one. A name is
  // of one type with one help text.
  CounterHandle counter(std::string_view name, std::string_view help, const MetricLabels& labels = {});
  GaugeHandle gauge(std::string_view name, std::string_view help, const MetricLabels& labels = {});
  HistogramHandle histogram(std::string_view name, std::string_view help, const std::vector<double>& buckets,
                            const MetricLabels& labels = {});

  // Called at each scrape before the values are read, until the returned hook is destroyed: sets gauges
  // whose values live elsewhere.
  class ScrapeHook {
   public:
    ScrapeHook(Metrics* metrics, std::uint64_t id) : metrics_(metrics), id_(id) {}
    ScrapeHook(ScrapeHook&& other) noexcept
        : metrics_(std::exchange(other.metrics_, nullptr)), id_(other.id_) {}
    ScrapeHook& operator=(ScrapeHook&&) = delete;
    ~ScrapeHook();

   private:
    Metrics* metrics_;
    std::uint64_t id_;
  };
  [[nodiscard]] ScrapeHook beforeScrape(std::function<void()> refresh);

  // Every series in the text exposition format (version 0.0.4).
  std::string scrape() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's registry; korva_build_info is in it from the start.
Metrics& processMetrics();

}  // namespace korva
