// The server's request reader: a head parsed whole or in part, then its body fed in pieces.
#include <algorithm>

#include "fuzz_input.h"
#include "net/request_head.h"

namespace {

using korva::BodyReader;
using korva::HeadParse;
using korva::fuzz::require;

struct BodyOutcome {
  size_t taken = 0;
  bool done = false;
  bool broken = false;
  bool tooLarge = false;
  std::string body;
};

// Feeds `input` to a reader of the head's body, `step` bytes at a time (0: all at once).
BodyOutcome readBody(const korva::RequestHead& head, std::string_view input, size_t step) {
  BodyReader reader(head, 64);
  BodyOutcome outcome;
  while (outcome.taken < input.size() && !reader.done() && !reader.broken() && !reader.tooLarge()) {
    size_t offered = step == 0 ? input.size() - outcome.taken : std::min(step, input.size() - outcome.taken);
    size_t used = reader.feed(input.substr(outcome.taken, offered));
    require(used <= offered, "the body reader took more than it was given");
    if (used == 0) break;
    outcome.taken += used;
  }
  require(reader.body().size() <= 64, "the body reader kept more than its limit");
  outcome.done = reader.done();
  outcome.broken = reader.broken();
  outcome.tooLarge = reader.tooLarge();
  outcome.body = reader.body();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = korva::fuzz::asText(data, size);
  HeadParse whole = korva::parseRequestHead(input);
  if (whole.outcome == HeadParse::Outcome::rejected)
    require(whole.answer.starts_with("HTTP/1.1 "), "a rejection without an answer");
  if (whole.outcome != HeadParse::Outcome::complete) return 0;
  require(whole.consumed <= input.size(), "the head took more than the buffer");
  // A head arrives in any number of reads: before its end it is never complete nor rejected.
  HeadParse part = korva::parseRequestHead(input.substr(0, whole.consumed - 1));
  require(part.outcome == HeadParse::Outcome::incomplete, "a head judged before its end arrived");
  require(korva::parseRequestHead(input.substr(0, whole.consumed)).consumed == whole.consumed,
          "the head's length depends on what follows it");
  // Read a byte at a time, as a slow client sends it, the head ends at the same byte.
  korva::HeadReader reader;
  HeadParse bytewiseHead;
  for (size_t received = 1; bytewiseHead.outcome == HeadParse::Outcome::incomplete; ++received)
    bytewiseHead = reader.read(input.substr(0, received));
  require(bytewiseHead.outcome == HeadParse::Outcome::complete && bytewiseHead.consumed == whole.consumed,
          "the head reads differently in pieces");

  // The body reads the same whichever pieces it arrives in.
  std::string_view rest = input.substr(whole.consumed);
  BodyOutcome atOnce = readBody(whole.head, rest, 0);
  BodyOutcome bytewise = readBody(whole.head, rest, 1);
  require(atOnce.done == bytewise.done && atOnce.broken == bytewise.broken && atOnce.tooLarge == bytewise.tooLarge,
          "framing depends on the pieces");
  require(!atOnce.done || (atOnce.body == bytewise.body && atOnce.taken == bytewise.taken),
          "the body depends on the pieces it came in");
  return 0;
}
