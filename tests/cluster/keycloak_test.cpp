/*
 * Checks the kcadm script that creates a Keycloak user and the kubectl call that carries it.
 * addUserScript() joins a login and a create command with &&, so the user is created only after a
 * successful login. runAddUser() passes that script to bash -c in the workload through a runner
 * function. The tests supply runners that record the call or fail, so no cluster is needed.
 */
#include "cluster/keycloak.h"

#include <gtest/gtest.h>

#include "support/io_capture.h"

namespace korva::cluster {
namespace {

using testing::CapturedIo;

const std::string kKcadm = "/opt/bitnami/keycloak/bin/kcadm.sh";
// The password stays a variable name in double quotes; the bash in the workload expands it, so its
// value is not part of the kubectl arguments.
const std::string kLogin = kKcadm +
                           " config credentials --config /tmp/kcadm.config --server http://localhost:8080 "
                           "--realm master --user keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\"";

// Inside single quotes the shell expands nothing, so only the quote itself needs work: close the
// word, add \', open again. O'Brien becomes 'O' then \' then 'Brien', which the shell joins into
// one word.
TEST(ShellQuote, EveryTextIsOneSingleQuotedWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"O'Brien", "'O'\\''Brien'"},
      {"''", "''\\'''\\'''"},
      {"$(touch X) `id` \"q\" \\ ; &&", "'$(touch X) `id` \"q\" \\ ; &&'"},
      {"two\nlines", "'two\nlines'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(shellQuote(text), quoted) << text;
}

// The email doubles as the username, and names not given are sent as empty values. A realm with a
// semicolon remains one quoted word and does not start a second command.
TEST(AddUserScript, LogsInThenCreatesTheUser) {
  AddUserOptions opts;
  opts.email = "jane@gmail.com";
  EXPECT_EQ(addUserScript(opts),
            kLogin + " && " + kKcadm +
                " create users --config /tmp/kcadm.config -r 'kube' -s email='jane@gmail.com'"
                " -s username='jane@gmail.com' -s enabled=true -s emailVerified=true"
                " -s firstName='' -s lastName=''");
  opts.firstName = "Seán";
  opts.lastName = "O'Brien";
  opts.realm = "my realm; rm -rf /";
  EXPECT_EQ(addUserScript(opts), kLogin + " && " + kKcadm +
                                     " create users --config /tmp/kcadm.config -r 'my realm; rm -rf /'"
                                     " -s email='jane@gmail.com' -s username='jane@gmail.com' -s enabled=true"
                                     " -s emailVerified=true -s firstName='Seán' -s lastName='O'\\''Brien'");
}

struct Recorded {
  std::optional<std::string> input;
  std::vector<std::string> args;
};

TEST(AddUser, RunsTheScriptInTheWorkloadThroughKubectlExec) {
  CapturedIo io;
  std::vector<Recorded> calls;
  AddUserOptions opts{.email = "a@b.c", .namespaceName = "idp", .workload = "pod/keycloak-0"};
  auto status =
      runAddUser(opts, io.io, [&](const std::optional<std::string>& input, const auto& args) -> Status {
        calls.push_back({input, args});
        return {};
      });
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(calls.size(), 1u);
  // No standard input is passed, as the script travels as an argument.
  EXPECT_FALSE(calls[0].input);
  // The script is a single list element, so bash in the workload is the one shell that parses it;
  // "--" ends kubectl's own options.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", "idp", "exec", "pod/keycloak-0", "--", "bash",
                                                     "-c", addUserScript(opts)}));
  EXPECT_EQ(io.out.str(), "user a@b.c created in realm kube\n");
}

TEST(AddUser, FailuresEndTheCommand) {
  int runs = 0;
  auto failing = [&](const std::optional<std::string>&, const std::vector<std::string>&) -> Status {
    ++runs;
    return failf("exit status 1");
  };
  CapturedIo io;
  auto status = runAddUser({}, io.io, failing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "--email is required");
  // The email is checked before the runner is called.
  EXPECT_EQ(runs, 0);

  status = runAddUser({.email = "a@b.c"}, io.io, failing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "kubectl exec failed: exit status 1");
  EXPECT_EQ(runs, 1);
  // The success line is printed only after the runner succeeds, so neither failure leaves output.
  EXPECT_EQ(io.out.str(), "");
}

}  // namespace
}  // namespace korva::cluster
