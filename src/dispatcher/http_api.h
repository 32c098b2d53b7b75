// The dispatcher's HTTP interface: events from the relay and Matrix bots, reports from slots, the
// operators' views and the broadcast fan-out. Handlers can be called in-process without a socket.
#pragma once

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

// Registers every route on the server; the dispatcher must outlive it.
void registerRoutes(HttpServer& server, Dispatcher& dispatcher);

}  // namespace korva::dispatcher
