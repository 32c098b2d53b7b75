#include "net/request_head.h"

#include <gtest/gtest.h>

namespace korva {
namespace {

using Outcome = HeadParse::Outcome;

TEST(RequestHead, ParsesRequestLineHeadersAndFraming) {
  const std::string text =
      "\r\nPOST /a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: h\r\nX-Two:  spaced value \t\r\nx-two: again\r\n"
      "Content-Length: 5\r\n\r\nhello";
  HeadParse parse = parseRequestHead(text);
  ASSERT_EQ(parse.outcome, Outcome::complete) << parse.answer;
  EXPECT_EQ(text.substr(parse.consumed), "hello");
  const RequestHead& head = parse.head;
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.rawPath, "/a%20b/c");
  EXPECT_EQ(head.path, "/a b/c");
  EXPECT_EQ(head.rawQuery, "x=1&y=%2F");
  EXPECT_EQ(head.headers.values("X-Two"), (std::vector<std::string>{"spaced value", "again"}));
  EXPECT_EQ(head.contentLength, 5u);
  EXPECT_FALSE(head.chunked);
  EXPECT_TRUE(head.keepAlive);
}

TEST(RequestHead, WaitsForTheWholeHead) {
  for (std::string part : {"", "GET", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: x\r\n"})
    EXPECT_EQ(parseRequestHead(part).outcome, Outcome::incomplete) << part;
}

TEST(RequestHead, AHeadArrivingInPiecesReadsAsAWholeOne) {
  const std::string text = "\r\n\nGET /p?q HTTP/1.1\r\nHost: h\r\nX: 1\n\r\nBODY";
  for (size_t piece : {1u, 2u, 3u, 7u}) {
    HeadReader reader;
    HeadParse parse;
    size_t received = 0;
    while (parse.outcome == Outcome::incomplete && received < text.size()) {
      received = std::min(text.size(), received + piece);
      parse = reader.read(std::string_view(text).substr(0, received));
    }
    ASSERT_EQ(parse.outcome, Outcome::complete) << piece;
    EXPECT_EQ(text.substr(parse.consumed), "BODY") << piece;
    EXPECT_EQ(parse.head.rawQuery, "q");
    EXPECT_EQ(parse.head.headers.get("X"), "1");
  }
}

TEST(RequestHead, KeepAliveFollowsVersionAndConnectionHeader) {
  struct Case {
    std::string head;
    bool keepAlive;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      // An HTTP/1.0 request framed in chunks ends the connection after its answer.
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    HeadParse parse = parseRequestHead(c.head);
    ASSERT_EQ(parse.outcome, Outcome::complete) << c.head;
    EXPECT_EQ(parse.head.keepAlive, c.keepAlive) << c.head;
  }
}

std::string repeated(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(RequestHead, MalformedRequestsGetGosAnswers) {
  struct Case {
    std::string head;
    std::string statusLine;
    std::string body;
  };
  const Case cases[] = {
      {"GET /\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: invalid header name"},
      {"GET / HTTP/1.1\r\nHost: x\r\nNo-Colon\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: invalid header value"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented",
       "Unsupported transfer encoding"},
      // Several codings, in one field or several: a proxy reading another field than we do would frame
      // the body differently.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"GET / HTTP/1.1\r\nHost: a b/c@d\"<>\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + repeated("a: b\r\n", kMaxHeaderFields) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      // Empty lines before the request line count against the head's size.
      {std::string(kMaxRequestHead + 1, '\n'), "HTTP/1.1 431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417 Expectation Failed",
       "417 Expectation Failed"},
      {"GET /" + std::string(kMaxRequestLine, 'a') + " HTTP/1.1\r\n", "HTTP/1.1 414 Request URI Too Long",
       "414 URI Too Long\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxRequestHead, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    HeadParse parse = parseRequestHead(c.head);
    ASSERT_EQ(parse.outcome, Outcome::rejected) << c.head.substr(0, 80);
    EXPECT_TRUE(parse.answer.starts_with(c.statusLine + "\r\n")) << parse.answer;
    EXPECT_TRUE(parse.answer.ends_with("\r\n\r\n" + c.body)) << parse.answer;
    EXPECT_NE(parse.answer.find("\r\nConnection: close\r\n"), std::string::npos) << parse.answer;
    EXPECT_NE(parse.answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  }
}

TEST(RequestHead, ChunkedFramingWinsOverALengthAndEndsTheConnection) {
  HeadParse parse = parseRequestHead(
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_EQ(parse.outcome, Outcome::complete);
  EXPECT_TRUE(parse.head.chunked);
  EXPECT_FALSE(parse.head.keepAlive);
  EXPECT_FALSE(parse.head.headers.has("Content-Length"));
}

RequestHead chunkedHead() {
  return parseRequestHead("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n").head;
}

TEST(BodyReader, DecodesChunksArrivingInAnyPieces) {
  const std::string wire = "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nTrailer: t\r\n\r\nNEXT";
  for (size_t piece : {1u, 3u, 100u}) {
    BodyReader reader(chunkedHead(), 100);
    size_t used = 0;
    while (used < wire.size() && !reader.done() && !reader.broken())
      used += reader.feed(std::string_view(wire).substr(used, piece));
    ASSERT_TRUE(reader.done()) << piece;
    EXPECT_EQ(reader.body(), "hello, world") << piece;
    EXPECT_EQ(wire.substr(used), "NEXT") << piece;
  }
}

TEST(BodyReader, ABodyOverTheLimitIsRefusedAndALimitOfZeroDropsIt) {
  BodyReader chunked(chunkedHead(), 4);
  chunked.feed("4\r\nhell\r\n1\r\no\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.tooLarge());

  RequestHead sized = parseRequestHead("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n").head;
  EXPECT_TRUE(BodyReader(sized, 5).tooLarge());
  BodyReader exact(sized, 6);
  EXPECT_EQ(exact.feed("abc"), 3u);
  EXPECT_FALSE(exact.done());
  EXPECT_EQ(exact.feed("defGET"), 3u);
  EXPECT_TRUE(exact.done());
  EXPECT_EQ(exact.body(), "abcdef");

  BodyReader dropped(sized, 0);
  EXPECT_EQ(dropped.feed("abcdefGET"), 6u);
  EXPECT_TRUE(dropped.done());
  EXPECT_EQ(dropped.body(), "");
}

TEST(BodyReader, BrokenChunkFramingIsNoticed) {
  // Beside the plainly broken, what a lenient reader accepts and a proxy may read otherwise: a space
  // before the size, a bare CR in an extension, a trailer that is not a field (the next request).
  for (std::string wire : {std::string("zz\r\n"), std::string("5\r\nhelloXX\r\n"), std::string(5000, '1'),
                           std::string(" 5\r\nhello\r\n"), std::string("5;a\rb\r\nhello\r\n"),
                           std::string("0\r\nGET / HTTP/1.1\r\n\r\n")}) {
    BodyReader reader(chunkedHead(), 100);
    reader.feed(wire);
    EXPECT_TRUE(reader.broken()) << wire.substr(0, 20);
  }
}

}  // namespace
}  // namespace korva
