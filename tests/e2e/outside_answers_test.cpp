// Every command family against what it must not trust, through the binary: answers with control
// characters, direction overrides and line breaks; error pages of megabytes; redirects that would carry
// credentials to another origin or over plain HTTP; and standard output that cannot be written.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/child_process.h"
#include "support/fake_forgejo.h"
#include "support/fake_http_server.h"
#include "support/fake_loki.h"
#include "support/fake_matrix.h"
#include "support/fake_sourcebot.h"
#include "support/fake_typesense.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace korva::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOps = "!ops:korva.internal";

std::int64_t nanosAgo(std::chrono::minutes ago) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::system_clock::now() - ago).time_since_epoch())
      .count();
}

// The first byte a terminal would obey rather than show: a control character other than line break and
// tab, DEL, a C1 control, or a direction override or isolate. npos when there is none.
size_t firstObeyed(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return i;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return i;
    if (c == 0xE2 && next == 0x80 && third >= 0xAA && third <= 0xAE) return i;
    if (c == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xA9) return i;
  }
  return std::string_view::npos;
}

// One of each service, and the environment that reaches them all.
class OutsideAnswers : public ::testing::Test {
 protected:
  OutsideAnswers() { matrix.joinRoom(kOps); }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()},
            {"SSL_CERT_FILE", TestCa::get().caFile()},
            {"FORGEJO_TOKEN", FakeForgejo::kToken},
            {"MATRIX_TOKEN", FakeMatrix::kDefaultToken},
            {"TYPESENSE_API_KEY", FakeTypesense::kApiKey},
            {"SOURCEBOT_TOKEN", FakeSourcebot::kApiKey},
            {"TZ", "UTC"}};
  }
  // One command of each family, with the flags that point it at its fake.
  std::vector<std::string> issueView() const {
    return {"issue", "view", "7", "--repo", "team/tool", "--host", forge.host()};
  }
  std::vector<std::string> issueList() const {
    return {"issue", "list", "--repo", "team/tool", "--host", forge.host()};
  }
  std::vector<std::string> matrixRooms() const { return {"matrix-rooms", "--homeserver", matrix.url()}; }
  std::vector<std::string> matrixRead() const { return {"matrix-read", kOps, "--homeserver", matrix.url()}; }
  std::vector<std::string> logs() const { return {"logs", "-n", "agents", "--loki-url", loki.url()}; }
  std::vector<std::string> search() const {
    return {"search", "forged", "--forgejo", "--host", typesense.hostPort()};
  }
  std::vector<std::string> codesearchRepos() const {
    return {"codesearch", "repos", "--host", sourcebot.host()};
  }

  KorvaRun korva(std::vector<std::string> args) { return runKorva(KorvaInvocation{std::move(args), env()}); }
  // korva with standard output redirected by the shell (">/dev/full", ">&-"), or unread.
  KorvaRun korvaWithOutput(const std::string& redirect, const std::vector<std::string>& args) {
    ChildSpec spec{.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, korvaBinary()},
                   .outputUnread = redirect.empty()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    for (auto& [name, value] : env()) spec.env.push_back(name + "=" + value);
    spec.env.push_back("PATH=/usr/bin:/bin");
    ChildProcess child(spec);
    KorvaRun run;
    run.exitStatus = child.wait(30s).value_or(-1);
    run.err = child.err();
    return run;
  }

  TempDir home;
  FakeForgejo forge;
  FakeMatrix matrix;
  FakeLoki loki;
  FakeTypesense typesense;
  FakeSourcebot sourcebot;
};

// What came from outside is shown, never obeyed: control characters in caret notation, direction
// overrides as <U+…>, a line break inside one record shown too, so it cannot forge a second one; error
// pages quoted in messages the same way and cut at 4 KiB. Machine output stays exact.
TEST_F(OutsideAnswers, TextFromOutsideIsShownNotObeyed) {
  const std::string big(1200 * 1024, 'x');
  const struct {
    std::string name;
    std::function<void()> answer;
    std::function<std::vector<std::string>()> args;
    int exitStatus;
    std::string shown;  // in standard output for a success, standard error for a failure
  } cases[] = {
      {"Forgejo issue",
       [&] {
         forge.on("GET", "repos/team/tool/issues/7",
                  jsonResponse(200, issueJson({.number = 7, .title = "T\x1b]0;owned\a\u202Eevil\bX"})));
       },
       [&] { return issueView(); }, 0, "# #7 T^[]0;owned^G<U+202E>evil^HX (open)\n"},
      {"Matrix room names", [&] { matrix.setRoomName(kOps, "Ops\n!fake:x  Forged\x1b[2J"); },
       [&] { return matrixRooms(); }, 0, "!ops:korva.internal  Ops^J!fake:x  Forged^[[2J\n"},
      {"Matrix messages",
       [&] {
         matrix.pushEventAt(
             kOps, "m.room.message", "@alice:korva.internal",
             R"({"msgtype":"m.text","body":"ok\n[09:00:00] @admin:test: approved\u001b[2J\u2067"})",
             1714521907000);
       },
       [&] { return matrixRead(); }, 0,
       "[00:05:07] @alice:korva.internal: ok^J[09:00:00] @admin:test: approved^[[2J<U+2067>\n"},
      {"Loki lines and labels",
       [&] {
         loki.push({{"namespace", "agents"}, {"pod", "p\x1b[2J"}, {"container", "c\nforged"}}, nanosAgo(1min),
                   "line\rover\x1b]0;t\a\u202Ex\ttab\u0085");
       },
       [&] { return logs(); }, 0, "[p^[[2J][c^Jforged] line^Mover^[]0;t^G<U+202E>x\ttab^[E\n"},
      {"Typesense documents",
       [&] {
         typesense.add("forgejo_issues", {{{"repo", "team/tool"},
                                           {"kind", "issue"},
                                           {"title", "a\x1b[2J\u202Eb\nforged"},
                                           {"state", "open"},
                                           {"url", "https://x/\r1"}}});
       },
       [&] { return search(); }, 0, "  [team/tool/issue] a^[[2J<U+202E>b^Jforged (open)\n  https://x/^M1\n"},
      {"Sourcebot repositories",
       [&] {
         sourcebot.addRepo({"team/\x1b[2Jtool\nforged", "https://forge.example/\u202Et"});
       },
       [&] { return codesearchRepos(); }, 0,
       "team/^[[2Jtool^Jforged" + std::string(50 - 22, ' ') + "  https://forge.example/<U+202E>t\n"},
      {"Forgejo error page",
       [&] {
         forge.on("GET", "repos/team/tool/issues/7", FakeResponse{502, "\x1b[2J\u202E" + big});
       },
       [&] { return issueView(); }, 1, "Forgejo returned HTTP 502: ^[[2J<U+202E>xxx"},
      {"Matrix error page",
       [&] {
         matrix.script("GET", "/_matrix/client/v3/joined_rooms", FakeResponse{502, "\x1b]0;t\a" + big});
       },
       [&] { return matrixRooms(); }, 1, "Matrix returned HTTP 502: ^[]0;t^Gxxx"},
      {"Loki error page",
       [&] {
         loki.answerNext({FakeResponse{500, "\x1b[2J" + big}});
       },
       [&] { return logs(); }, 1, "loki HTTP 500: ^[[2Jxxx"},
      {"Typesense error page",
       [&] {
         typesense.answer("forgejo_issues", FakeResponse{500, "\x1b[2J" + big});
       },
       [&] { return search(); }, 1, "Typesense returned HTTP 500: ^[[2Jxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer();
    KorvaRun run = korva(c.args());
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err.substr(0, 2000);
    EXPECT_EQ(firstObeyed(run.out), std::string::npos) << run.out;
    EXPECT_EQ(firstObeyed(run.err), std::string::npos) << run.err.substr(0, 2000);
    const std::string& shown = c.exitStatus == 0 ? run.out : run.err;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown.substr(0, 2000);
    if (c.exitStatus != 0) {
      // The page is quoted at most twice (after "Error: " and on the last line), each time cut at 4 KiB.
      EXPECT_NE(run.err.find(" bytes in all, cut at 4096]"), std::string::npos) << run.err.substr(0, 200);
      EXPECT_LT(run.err.size(), 16u * 1024);
    }
  }

  // JSON stays exact.
  forge.on("GET", "repos/team/tool/issues",
           jsonResponse(200, jsonArray({issueJson({.number = 8, .title = "a\u202Eb\u0085c"})})));
  KorvaRun json = korva({"issue", "list", "--repo", "team/tool", "--json", "--host", forge.host()});
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_NE(json.out.find("\"title\": \"a\u202Eb\u0085c\""), std::string::npos) << json.out;
}

// A write to standard output that fails ends every command with exit 1 and its cause; a reader that went
// away ends it quietly with 0, in follow mode too.
TEST_F(OutsideAnswers, FailedWritesAreReportedAndABrokenPipeEndsQuietly) {
  forge.on("GET", "repos/team/tool/issues",
           jsonResponse(200, jsonArray({issueJson({.number = 8, .title = "t"})})));
  matrix.setRoomName(kOps, "Operations");
  loki.push({{"namespace", "agents"}, {"pod", "p"}}, nanosAgo(1min), "ready");
  typesense.add("forgejo_issues", {{{"repo", "team/tool"}, {"kind", "issue"}, {"title", "forged"}}});
  sourcebot.addRepo({"team/tool", "https://forge.example/team/tool"});
  std::vector<std::string> follow = logs();
  follow.push_back("--follow");
  const std::vector<std::string> commands[] = {issueList(), issueView(), matrixRooms(),    logs(),
                                               follow,      search(),    codesearchRepos()};
  forge.on("GET", "repos/team/tool/issues/7", jsonResponse(200, issueJson({.number = 7, .title = "t"})));
  const struct {
    std::string redirect;  // "" for a pipe nobody reads
    int exitStatus;
    std::string err;
  } sinks[] = {
      {">/dev/full", 1,
       "Error: writing output: no space left on device\nwriting output: no space left on device\n"},
      {">&-", 1, "Error: writing output: bad file descriptor\nwriting output: bad file descriptor\n"},
      {"", 0, ""},
  };
  for (const auto& args : commands) {
    for (const auto& sink : sinks) {
      SCOPED_TRACE(args[0] + " " + args.back() + " " + sink.redirect);
      KorvaRun run = korvaWithOutput(sink.redirect, args);
      EXPECT_EQ(run.exitStatus, sink.exitStatus);
      EXPECT_EQ(run.err, sink.err);
    }
  }
}

// Every client stops reading an answer at the same bound, with the same error.
TEST_F(OutsideAnswers, AnswersAreBoundedForEveryClient) {
  const std::string huge((64 << 20) + 1, ' ');
  forge.on("GET", "repos/team/tool/issues/7", FakeResponse{200, huge});
  matrix.script("GET", "/_matrix/client/v3/joined_rooms", FakeResponse{200, huge});
  for (const auto& args : {issueView(), matrixRooms()}) {
    KorvaRun run = korva(args);
    EXPECT_EQ(run.exitStatus, 1) << args[0];
    EXPECT_TRUE(run.err.ends_with(": answer larger than 67108864 bytes\n")) << run.err.substr(0, 500);
  }
}

// Credentials go only to the origin they were meant for: a redirect to another origin is followed without
// them, and one from HTTPS to plain HTTP is refused, for each command family's credential header.
TEST_F(OutsideAnswers, CredentialsNeverFollowARedirectElsewhere) {
  FakeHttpServer moved(FakeHttpServer::Scheme::https);
  FakeHttpServer elsewhere(FakeHttpServer::Scheme::https);
  FakeHttpServer plain(FakeHttpServer::Scheme::http);
  const std::string movedHost = "127.0.0.1:" + std::to_string(moved.port());
  const struct {
    std::string header;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } clients[] = {
      {"Authorization", {"issue", "view", "7", "--repo", "team/tool", "--host", movedHost}, {}},
      {"Authorization", {"matrix-rooms", "--homeserver", moved.url()}, {}},
      {"X-Typesense-Api-Key", {"search", "q", "--forgejo"}, {{"TYPESENSE_URL", moved.url()}}},
      {"X-Sourcebot-Api-Key", {"codesearch", "repos", "--host", movedHost}, {}},
  };
  for (const auto& client : clients) {
    for (const FakeHttpServer* target : {&elsewhere, &plain}) {
      SCOPED_TRACE(client.args[0] + " to " + target->url());
      moved.setHandler([target](const ServerRequest& request, ServerResponse& response) {
        response.status = 302;
        response.headers.set("Location", target->url() + request.path);
      });
      auto environment = env();
      for (const auto& [name, value] : client.env) environment[name] = value;
      const size_t before = target->requests().size();
      KorvaRun run = runKorva(KorvaInvocation{client.args, environment});
      ASSERT_FALSE(moved.requests().empty());
      EXPECT_TRUE(moved.requests().back().headers.has(client.header));
      if (target == &plain) {
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find("refusing to follow the 302 redirect to \"" + plain.url() + "/"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("the request carries credentials, which never leave HTTPS for plain HTTP"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(target->requests().size(), before);
      } else {
        auto followed = target->requests();
        ASSERT_GT(followed.size(), before) << run.err;
        for (size_t i = before; i < followed.size(); ++i)
          for (const char* header : {"Authorization", "Cookie", "X-Typesense-Api-Key", "X-Sourcebot-Api-Key"})
            EXPECT_FALSE(followed[i].headers.has(header)) << header << " reached " << followed[i].path;
      }
    }
  }
}

}  // namespace
}  // namespace korva::testing
