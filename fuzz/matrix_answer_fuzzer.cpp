// Matrix answers: a sync answer as the follower reads it, and the room events of a messages answer.
#include <vector>

#include "fuzz_input.h"
#include "matrix/room_api.h"
#include "matrix/sync.h"

namespace {

// A content member is kept as text that is read again later: it must be one JSON value (or nothing).
void requireReadable(const korva::json::RawJson& content) {
  korva::fuzz::require(content.empty() || korva::json::RawJson::from(content.bytes()).has_value(),
                       "an event's content is not JSON");
}

struct messagesAnswer {
  std::vector<korva::matrix::roomEvent> Chunk;
};
void readJson(korva::json::Reader& reader, messagesAnswer& answer) { reader.field("chunk", answer.Chunk); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = korva::fuzz::asText(data, size);
  if (auto sync = korva::matrix::parseSyncResponse(body)) {
    for (const auto& [room, events] : sync->Join)
      for (const auto& event : events) requireReadable(event.Content);
  }
  messagesAnswer messages;
  if (korva::json::decode(body, messages))
    for (const auto& event : messages.Chunk) requireReadable(event.Content);
  return 0;
}
