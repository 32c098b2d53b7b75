/*
 * Checks the two Forgejo clients against a fake HTTPS server, and the functions for post requests,
 * remote URLs and repository references without one. The fixture owns the server and the
 * environment; a test registers responses, builds a client from that environment, makes calls,
 * then looks at the requests the server recorded or at the error that came back. Results test
 * false on failure and then hold an error, so each is asserted before its value or error is read.
 */
#include "core/forgejo_client.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/test_ca.h"

namespace korva {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

struct Thing {
  std::string name;
};
// The key is asked for in lower case, yet the decoding test below sends "NAME" and expects it to
// land here, so the match ignores case.
void readJson(json::Reader& reader, Thing& out) { reader.field("name", out.name); }

class ForgejoClients : public ::testing::Test {
 protected:
  ForgejoClients() : forge(FakeHttpServer::Scheme::https) {
    // The fake server speaks https, so the client needs a CA file to check its certificate
    // against. This has to be set before a client makes its first call.
    env.set("SSL_CERT_FILE", testing::TestCa::get().caFile());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(forge.port()); }

  FakeHttpServer forge;
  MapEnvironment env;
};

TEST_F(ForgejoClients, DoBuildsTheUrlAndHeaders) {
  forge.on("", "/api/v1/repos/o/r/issues/1", FakeResponse{200, "{}"});
  forge.on("POST", "/api/v1/repos/o/r/issues", FakeResponse{201, "{}"});
  // The base ends in two slashes, and the first path below begins with a slash while the second
  // does not. Both must reach the server as the same path, with /api/v1 added by the client and no
  // doubled slash.
  forgejoClient client(env, "https://" + host() + "//", "tok");
  ASSERT_TRUE(client.Get("/repos/o/r/issues/1"));
  ASSERT_TRUE(client.Get("repos/o/r/issues/1"));
  ASSERT_TRUE(client.Post("repos/o/r/issues", "{\"title\":\"t\"}"));
  auto requests = forge.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/v1/repos/o/r/issues/1");
  EXPECT_EQ(requests[1].path, "/api/v1/repos/o/r/issues/1");
  EXPECT_EQ(requests[0].headers.get("Authorization"), "token tok");
  EXPECT_EQ(requests[0].headers.get("Accept"), "application/json");
  // Content-Type goes with a body, so the GET has none and the POST at index 2 does.
  EXPECT_FALSE(requests[0].headers.has("Content-Type"));
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].body, "{\"title\":\"t\"}");
}

TEST_F(ForgejoClients, ErrorStatusesAreJudgedDifferentlyByTheTwoClients) {
  // The blanks and the newline around the body tell the clients apart: forgejoClient trims them
  // from its message, ciLogsClient keeps them.
  forge.on("GET", "/api/v1/missing", FakeResponse{404, "  {\"message\":\"not found\"}\n"});
  forge.on("GET", "/api/v1/unchanged", FakeResponse{304, ""});

  forgejoClient client(env, "https://" + host(), "tok");
  auto missing = client.Get("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Forgejo returned HTTP 404: {\"message\":\"not found\"}");
  EXPECT_TRUE(missing.error().is<ForgejoHttpError>());
  auto unchanged = client.Get("unchanged");
  // forgejoClient counts 304 as an error too, and with an empty body its message ends right after
  // the colon and the space.
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().message(), "Forgejo returned HTTP 304: ");

  ciLogsClient ci(env, host(), "o/r", "tok");
  Thing thing;
  auto status = ci.get("/missing", thing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "HTTP 404:   {\"message\":\"not found\"}\n");
  EXPECT_FALSE(ci.get("unchanged", thing));  // success, but an empty body does not decode
  // One request came from each client, which shows that ci.get failed on the reply and not before
  // sending.
  EXPECT_EQ(forge.requestsTo("GET", "/api/v1/unchanged").size(), 2u);
}

TEST_F(ForgejoClients, CiClientDecodesTheFirstValue) {
  // Decoding stops after the first JSON value, so the text behind the closing brace does no harm.
  forge.on("GET", "/api/v1/repos/o/r/actions/tasks", FakeResponse{200, "{\"NAME\":\"build\"} trailing"});
  ciLogsClient ci(env, host(), "o/r", "tok");
  Thing thing;
  ASSERT_TRUE(ci.get("repos/o/r/actions/tasks", thing));
  EXPECT_EQ(thing.name, "build");
  EXPECT_FALSE(forge.requests()[0].headers.has("Content-Type"));
}

TEST(ForgejoRequests, PostRequestCarriesTheThreeHeaders) {
  auto request = newPostRequest("https://forge.example/api/v1/x", "tok", "{}");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->headers.get("Authorization"), "token tok");
  EXPECT_EQ(request->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(request->headers.get("Accept"), "application/json");
  // A port that is not a number makes the call fail instead of giving a request.
  EXPECT_FALSE(newPostRequest("https://forge.example:port/x", "tok", "{}"));
}

TEST(ForgejoRequests, RemoteUrlsGiveOwnerAndName) {
  // The last two path parts are the result, whatever stands before them: "group/sub/tool" gives
  // "sub/tool". A final ".git" is dropped, and a trailing slash leaves an empty name, as in
  // "team/".
  const std::pair<std::string, std::string> cases[] = {
      {"forge:team/tool.git", "team/tool"},
      {"https://forge.example/team/tool.git", "team/tool"},
      {"ssh://git@forge.example:2222/team/tool", "team/tool"},
      {"git@forge.example:team/tool.git", "team/tool"},
      {"forge:group/sub/tool", "sub/tool"},
      {"https://forge.example/team/", "team/"},
  };
  for (const auto& [remote, repo] : cases) {
    auto parsed = parseRemoteURL(remote);
    ASSERT_TRUE(parsed) << remote;
    EXPECT_EQ(*parsed, repo) << remote;
  }
  EXPECT_EQ(parseRemoteURL("tool").error().message(), "cannot parse repo from remote URL \"tool\"");
  // ".git" is gone before the error text is made, so both messages name "tool".
  EXPECT_EQ(parseRemoteURL("tool.git").error().message(), "cannot parse repo from remote URL \"tool\"");
}

TEST(ForgejoRequests, RepoReferenceIsOwnerSlashNameOfPlainCharacters) {
  // Dots may begin or end a name; only a part that is exactly "." or ".." is refused, as the next
  // list shows.
  for (std::string good : {"opsowner/korva", "A-b_c.d/x.y-z_9", "o/.hidden", "o/name.."}) {
    EXPECT_TRUE(checkRepoReference(good)) << good;
  }
  for (std::string bad : {"", "korva", "/korva", "opsowner/", "a/b/c", "../../admin/users?x=", "../x", "o/..",
                          "./x", "o/r?x=1", "o/r#f", "o%2F/r", "o r/x", "ø/r"}) {
    auto status = checkRepoReference(bad);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().message(), "invalid repo \"" + bad + "\": expected owner/name") << bad;
  }
}

}  // namespace
}  // namespace korva
