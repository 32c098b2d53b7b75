// Event messages as the dispatcher and the listeners read them: the event record (also inside the
// state file's queue), the slots' notices, a posted broadcast, and an event shown to a session.
#include "agent/session_delivery.h"
#include "base/json.h"
#include "core/events.h"
#include "dispatcher/state_file.h"
#include "fuzz_input.h"

namespace {

using korva::fuzz::require;

// A record that was read must read back the same from what the program writes for it.
template <class Record>
void readBack(std::string_view bytes) {
  Record record;
  if (!korva::json::decode(bytes, record)) return;
  std::string written = korva::json::encode(toJson(record));
  Record again;
  require(korva::json::decode(written, again).has_value(), "a written record does not read");
  require(again == record, "a record changed through writing and reading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = korva::fuzz::asText(data, size);
  readBack<korva::wakeupEvent>(bytes);
  readBack<korva::queuedWork>(bytes);
  readBack<korva::slotFreeNotice>(bytes);
  readBack<korva::slotOpenedPRNotice>(bytes);
  readBack<korva::identityAnswer>(bytes);

  if (auto message = korva::broadcastMessage(bytes))
    require(korva::json::parse(*message).has_value(), "a broadcast message is not JSON");

  if (auto state = korva::dispatcher::decodeState(bytes)) {
    auto again = korva::dispatcher::decodeState(korva::dispatcher::encodeState(*state));
    require(again.has_value(), "a written state file does not read");
    require(again->queue == state->queue, "the queue changed through the state file");
  }

  std::string line = korva::agent::formatStreamJSONMessage(
      korva::agent::parseEventRecord(std::string(bytes)));
  require(line.ends_with('\n') && korva::json::parse(line).has_value(),
          "a session message is not one JSON line");
  return 0;
}
