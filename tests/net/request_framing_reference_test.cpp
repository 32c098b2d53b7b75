// The request reader against a strict reference parser (Python's h11, from Debian): generated requests
// with every framing the two may read differently, each followed by a second request. Where both take
// a request, they must end it at the same byte, or a proxy in front could see a smuggled request.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "net/request_head.h"
#include "support/child_process.h"

namespace korva {
namespace {

// Our reading of the first request: "end N", "error" or "incomplete".
std::string ourEnd(std::string_view input) {
  HeadParse head = parseRequestHead(input);
  if (head.outcome == HeadParse::Outcome::rejected) return "error";
  if (head.outcome == HeadParse::Outcome::incomplete) return "incomplete";
  BodyReader body(head.head, 0);
  size_t used = body.feed(input.substr(head.consumed));
  if (body.broken()) return "error";
  if (!body.done()) return "incomplete";
  return "end " + std::to_string(head.consumed + used);
}

std::vector<std::string> generatedRequests() {
  const std::string framings[] = {
      "",
      "Content-Length: 5\r\n",
      "Content-Length: 0\r\n",
      "Content-Length: 7\r\n",
      "Content-Length: 5\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: +5\r\n",
      "Content-Length: 5, 5\r\n",
      "Content-Length:  5 \r\n",
      "Transfer-Encoding: chunked\r\n",
      "Transfer-Encoding: CHUNKED\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding : chunked\r\n",
      "Transfer-Encoding: \x0b" "chunked\r\n",
  };
  const std::string bodies[] = {
      "",
      "hello",
      "hello, world",
      "5\r\nhello\r\n0\r\n\r\n",
      "5;ext=1\r\nhello\r\n0\r\n\r\n",
      "5;ext=\"q\"\r\nhello\r\n0\r\n\r\n",
      "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
      "5\r\nhello\r\n0\r\nnot a field\r\n\r\n",
      " 5\r\nhello\r\n0\r\n\r\n",
      "5 \r\nhello\r\n0\r\n\r\n",
      "05\r\nhello\r\n0\r\n\r\n",
      "0x5\r\nhello\r\n0\r\n\r\n",
      "-5\r\nhello\r\n0\r\n\r\n",
      "5;a\rb\r\nhello\r\n0\r\n\r\n",
      "5\r\nhelloXX\r\n0\r\n\r\n",
      "5\r\nhello\r\n0\r\n",
      "a\r\n0123456789\r\n0\r\n\r\n",
      "A\r\n0123456789\r\n0\r\n\r\n",
      "ffffffffffffffffff\r\nhello\r\n0\r\n\r\n",
      "0\r\n\r\n",
  };
  const std::string heads[] = {"POST / HTTP/1.1\r\nHost: x\r\n", "POST / HTTP/1.0\r\n"};
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::string> requests;
  for (const auto& head : heads)
    for (const auto& framing : framings)
      for (const auto& body : bodies) requests.push_back(head + framing + "\r\n" + body + next);
  return requests;
}

TEST(RequestFramingReference, EndsEveryRequestWhereTheReferenceParserDoes) {
  // This file's name is relative to the build directory when the build gave it so.
  std::filesystem::path source(__FILE__);
  if (source.is_relative()) source = std::filesystem::path(KORVA_TOOLS_DIR) / source;
  const std::filesystem::path script = source.parent_path() / "h11_framing.py";
  std::vector<std::string> requests = generatedRequests();
  std::string input;
  for (const auto& request : requests) input += json::encode(nlohmann::json(request)) + "\n";
  testing::ChildProcess reference(
      testing::ChildSpec{.argv = {"/usr/bin/python3", script.string()}, .env = {"LANG=C.UTF-8"}, .input = input});
  ASSERT_EQ(reference.wait(std::chrono::seconds(60)), 0) << reference.err();
  std::istringstream answers(reference.out());
  int agreed = 0;
  for (const auto& request : requests) {
    std::string theirs;
    ASSERT_TRUE(std::getline(answers, theirs)) << "the reference answered fewer requests";
    std::string ours = ourEnd(request);
    if (ours == theirs) {
      ++agreed;
      continue;
    }
    // Refusing what the reference takes is safe; ending a request elsewhere, or taking one it refuses,
    // is not.
    EXPECT_EQ(ours, "error") << "h11: " << theirs << "\n" << json::encode(nlohmann::json(request));
  }
  RecordProperty("agreed", agreed);
}

}  // namespace
}  // namespace korva
