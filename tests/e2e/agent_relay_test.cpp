// `agent register` and `agent deregister` against a fake relay.
#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/run_korva.h"

namespace korva::testing {
namespace {

TEST(AgentRelay, RegisterAndDeregisterSendTheSameRecord) {
  FakeHttpServer relay;
  relay.on("POST", "/register", FakeResponse{201, ""});
  relay.on("DELETE", "/register", FakeResponse{204, ""});
  // Both commands get the same flags, since a deregistration has to name the record that was
  // registered.
  const std::vector<std::string> flags = {
      "--relay", relay.url(), "--repo", "team/tool", "--issue",
      "5",       "--branch",  "main",   "--url",     "http://10.0.0.2:19999/wakeup"};

  std::vector<std::string> args = {"agent", "register"};
  args.insert(args.end(), flags.begin(), flags.end());
  KorvaRun registered = runKorva(args);
  EXPECT_EQ(registered.exitStatus, 0) << registered.err;
  EXPECT_EQ(registered.out,
            "registered: relay=" + relay.url() + " repo=team/tool url=http://10.0.0.2:19999/wakeup\n");
  EXPECT_EQ(registered.err, "");

  // Only the subcommand changes, so a difference between the two requests could come only from the
  // commands themselves.
  args[1] = "deregister";
  KorvaRun deregistered = runKorva(args);
  EXPECT_EQ(deregistered.exitStatus, 0) << deregistered.err;
  EXPECT_EQ(deregistered.out,
            "deregistered: relay=" + relay.url() + " repo=team/tool url=http://10.0.0.2:19999/wakeup\n");

  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "DELETE");
  // The bodies are compared as text, which fixes the order of the keys and sends the issue as the
  // number 5, not as a string. The DELETE carries a body too.
  for (auto& request : requests) {
    EXPECT_EQ(request.path, "/register");
    EXPECT_EQ(request.body,
              R"({"repo":"team/tool","issue":5,"branch":"main","url":"http://10.0.0.2:19999/wakeup"})");
    EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
  }
}

TEST(AgentRelay, BranchOnlyRecordLeavesOutTheIssue) {
  FakeHttpServer relay;
  relay.on("POST", "/register", FakeResponse{200, "ok"});
  // Issue 0 counts as not given, so the record has no issue key at all instead of "issue":0.
  // Without --repo the record still names a repository.
  KorvaRun run = runKorva(
      {"agent", "register", "--relay", relay.url(), "--issue", "0", "--branch", "feat/x", "--url", "u"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].body, R"({"repo":"opsowner/korva","branch":"feat/x","url":"u"})");
}

TEST(AgentRelay, RefusesWhatItCannotSend) {
  FakeHttpServer relay;
  // The first case has a URL but neither issue nor branch, and --all does not stand in for them.
  // The other two lack the URL, and the message names the subcommand in use.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"agent", "register", "--relay", relay.url(), "--all", "--url", "u"},
       "one of --issue or --branch is required"},
      {{"agent", "register", "--relay", relay.url(), "--issue", "3"}, "--url is required for register"},
      {{"agent", "deregister", "--relay", relay.url(), "--branch", "b"}, "--url is required for deregister"},
  };
  for (const auto& [args, message] : cases) {
    KorvaRun run = runKorva(args);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    // The message is printed twice, before the usage text and again as the last line, where it is
    // easy to see. args[1] is the subcommand in the usage line.
    EXPECT_TRUE(
        run.err.starts_with("Error: " + message + "\nUsage:\n  korva agent " + args[1] + " [flags]\n"))
        << run.err;
    EXPECT_TRUE(run.err.ends_with("\n\n" + message + "\n")) << run.err;
  }
  // The flags are checked before anything is sent, so the relay sees no request from any case.
  EXPECT_TRUE(relay.requests().empty());
}

TEST(AgentRelay, RelayFailuresAreWrapped) {
  FakeHttpServer relay;
  // The newline that ends the relay's answer is kept in the message, which is why a blank line
  // follows it in the output.
  relay.on("DELETE", "/register", FakeResponse{404, "no such registration\n"});
  KorvaRun run = runKorva({"agent", "deregister", "--relay", relay.url(), "--issue", "9", "--url", "u"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(
      run.err.starts_with("Error: deregistering: relay returned HTTP 404: no such registration\n\nUsage:"))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\nderegistering: relay returned HTTP 404: no such registration\n\n"))
      << run.err;

  // The URL keeps its port after the stop, so the next call fails to connect. Only the start of
  // the message is compared, as the cause after it depends on the system.
  relay.stop();
  KorvaRun unreachable =
      runKorva({"agent", "register", "--relay", relay.url(), "--issue", "9", "--url", "u"});
  EXPECT_EQ(unreachable.exitStatus, 1);
  EXPECT_TRUE(unreachable.err.starts_with("Error: registering: Post \"" + relay.url() + "/register\": "))
      << unreachable.err;
}

}  // namespace
}  // namespace korva::testing
