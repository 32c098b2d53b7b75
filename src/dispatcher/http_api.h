// The dispatcher's HTTP interface: events from the relay and Matrix bots, reports from slots, the
// operators' views and the broadcast fan-out. Handlers can be called in-process without a socket.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "net/http_server.h"

namespace korva::dispatcher {

// Bodies of /wakeup and /broadcast are cut after this many bytes; so are the slots' small reports
// (/slot/free, /slot/opened-pr). Other paths read no body at all.
inline constexpr std::size_t kEventBodyLimit = 65536;

void HandleWakeup(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response);
void HandleSlotFree(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response);
void HandleSlotOpenedPR(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response);
void HandleSlots(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response);
void HandleQueue(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response);
void HandleBroadcast(Dispatcher& dispatcher, const ServerRequest& request, ServerResponse& response);
void HandleHealthz(const ServerRequest& request, ServerResponse& response);

// What the routes act through. With a state file: the one dispatcher, acting for the life of the process.
// With several dispatchers over one store: the one acting here, or none while another one acts; events
// and slot reports are then answered 503 with Retry-After (their senders try again, or elsewhere), and
// the views show the stored state.
class DispatcherSource {
 public:
  virtual ~DispatcherSource() = default;
  virtual std::shared_ptr<Dispatcher> acting() const = 0;
  // The stored state, for the views while none acts here.
  virtual Result<std::optional<dispatcherState>> stored() const = 0;
  virtual const std::vector<SlotConfig>& slotConfigs() const = 0;
  virtual const std::string& eventToken() const = 0;
};

// The answer of a dispatcher that does not act: 503, with when to try again.
void notActing(ServerResponse& response);
// The slot table (and the queue's length) as the views show them: the acting dispatcher's, or what the
// stored state says on a dispatcher that does not act.
Result<std::map<std::string, slotState>> shownSlots(const DispatcherSource& source,
                                                    std::size_t* queueLength = nullptr);
// The slot table as the views show it: the configured slots with what the stored state says of them.
std::map<std::string, slotState> storedSlotTable(const std::vector<SlotConfig>& slots,
                                                 const dispatcherState& state);

// The one dispatcher of a state file, acting always; it must outlive this.
class SoleDispatcher : public DispatcherSource {
 public:
  explicit SoleDispatcher(Dispatcher& dispatcher);
  std::shared_ptr<Dispatcher> acting() const override { return dispatcher_; }
  Result<std::optional<dispatcherState>> stored() const override { return std::optional<dispatcherState>(); }
  const std::vector<SlotConfig>& slotConfigs() const override { return slots_; }
  const std::string& eventToken() const override;

 private:
  const std::shared_ptr<Dispatcher> dispatcher_;  // not owned
  const std::vector<SlotConfig> slots_;
};

// Registers every route on the server; the source must outlive it.
void registerRoutes(HttpServer& server, const DispatcherSource& source);

}  // namespace korva::dispatcher
