// `keycloak add-user` through the binary. The kubectl stand-in runs the script it is given with a real
// bash, as the pod would, with kcadm.sh replaced by a recorder: hostile names must arrive literally.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/recording_kubectl.h"
#include "support/run_korva.h"

namespace korva::testing {
namespace {

const std::string kKcadm = "/opt/bitnami/keycloak/bin/kcadm.sh";

class KeycloakAddUser : public ::testing::Test {
 protected:
  KeycloakAddUser() {
    // Files are numbered by how many exist already: 0000, then 0001. Each argument is closed by a
    // NUL, so spaces, quotes and newlines survive. With user-exists present only `create` fails,
    // and it is recorded first. Doubled braces are fmt's escape for a single one.
    writeFile(
        pod.file("kcadm"),
        fmt::format("#!/bin/sh\n"
                    "n=$(ls '{0}' | wc -l)\n"
                    "for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > '{0}'/$(printf '%04d' \"$n\")\n"
                    "[ -f '{1}' ] && [ \"$1\" = create ] && {{ echo 'User exists with same username' >&2; "
                    "exit 1; }}\n"
                    "exit 0\n",
                    pod.file("kcadm-calls"), pod.file("user-exists")),
        0755);
    std::filesystem::create_directory(pod.file("kcadm-calls"));
    std::filesystem::create_directory(pod.file("work"));
    // kubectl -n <namespace> exec <workload> -- bash -c <script>, run in the "pod".
    kubectl.runInstead(
        fmt::format("#!/bin/sh\n"
                    "for script in \"$@\"; do :; done\n"
                    "script=$(printf '%s' \"$script\" | sed 's#{0}#{1}#g')\n"
                    "cd '{2}' && KEYCLOAK_ADMIN_PASSWORD='pod-held secret' exec bash -c \"$script\"\n",
                    kKcadm, pod.file("kcadm"), pod.file("work")));
  }

  KorvaRun korva(std::vector<std::string> flags) {
    std::vector<std::string> args = {"keycloak", "add-user"};
    args.insert(args.end(), flags.begin(), flags.end());
    return runKorva(
        KorvaInvocation{.args = args, .env = {{"PATH", kubectl.path()}}, .dir = pod.file("work")});
  }

  std::vector<std::vector<std::string>> kcadmCalls() const {
    std::vector<std::string> names;
    // Directory order is unspecified; sorting the zero-padded names restores the order of the
    // calls.
    for (const auto& entry : std::filesystem::directory_iterator(pod.file("kcadm-calls")))
      names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    std::vector<std::vector<std::string>> calls;
    for (const auto& name : names) {
      const std::string bytes = readFile(name);
      std::vector<std::string> args;
      // Splits at each NUL and keeps empty arguments: "a\0\0" gives "a", then "" with start and
      // end both at 2, and stops at 3.
      for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = bytes.find('\0', start);
        args.push_back(bytes.substr(start, end - start));
        start = end + 1;
      }
      calls.push_back(args);
    }
    return calls;
  }

  TempDir pod;
  RecordingKubectl kubectl;
};

TEST_F(KeycloakAddUser, HostileValuesReachKcadmLiterallyAndRunNothing) {
  // Command substitution works even inside double quotes, so both forms are tried here. The other
  // values add quotes, a backslash, a variable, ";" and "&&".
  const std::string email = "x$(touch PWNED)`touch PWNED2`@gmail.com";
  const std::string first = "\"Jo\" \\ $HOME; touch PWNED3";
  KorvaRun run = korva({"--email", email, "--first-name", first, "--last-name", "O'Brien", "--realm",
                        "my realm && touch PWNED4", "--namespace", "idp", "--workload", "pod/keycloak-0"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "user " + email + " created in realm my realm && touch PWNED4\n");
  EXPECT_EQ(run.err, "");

  auto calls = kubectl.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Seven fixed words plus the script; the check also protects the range taken below.
  ASSERT_EQ(calls[0].args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 7),
            (std::vector<std::string>{"-n", "idp", "exec", "pod/keycloak-0", "--", "bash", "-c"}));
  EXPECT_EQ(calls[0].input, "");

  EXPECT_EQ(
      kcadmCalls(),
      (std::vector<std::vector<std::string>>{
          {"config", "credentials", "--config", "/tmp/kcadm.config", "--server", "http://localhost:8080",
           "--realm", "master", "--user", "keycloak", "--password", "pod-held secret"},
          {"create", "users", "--config", "/tmp/kcadm.config", "-r", "my realm && touch PWNED4", "-s",
           "email=" + email, "-s", "username=" + email, "-s", "enabled=true", "-s", "emailVerified=true",
           "-s", "firstName=" + first, "-s", "lastName=O'Brien"},
      }));
  // Each `touch` uses a relative name, so a value that was executed would leave a file in `work`,
  // which must stay empty.
  for (const auto& entry : std::filesystem::directory_iterator(pod.file("work")))
    ADD_FAILURE() << "the script created " << entry.path();
}

TEST_F(KeycloakAddUser, NamesDefaultToEmptyWords) {
  KorvaRun run = korva({"--email", "jane@gmail.com"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "user jane@gmail.com created in realm kube\n");
  auto calls = kubectl.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Index 1 follows "-n" and index 3 follows "exec", so these are the default namespace and
  // workload.
  EXPECT_EQ(calls[0].args[1], "authentication");
  EXPECT_EQ(calls[0].args[3], "statefulset/keycloak");
  auto kcadm = kcadmCalls();
  // Call 0 logs in and call 1 creates the user. Names that were not given are still sent, as empty
  // values.
  ASSERT_EQ(kcadm.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(kcadm[1].end() - 4, kcadm[1].end()),
            (std::vector<std::string>{"-s", "firstName=", "-s", "lastName="}));
}

TEST_F(KeycloakAddUser, Failures) {
  KorvaRun run = korva({"--first-name", "Jane"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.starts_with("Error: --email is required\nUsage:\n  korva keycloak add-user [flags]\n"))
      << run.err;
  // The missing email must be caught before kubectl is started.
  EXPECT_TRUE(kubectl.calls().empty());

  // Switches the recorder to refusing `create`. The pod's own error text must then come through
  // ahead of korva's, with the script's status 1 in the message.
  writeFile(pod.file("user-exists"), "");
  run = korva({"--email", "jane@gmail.com"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(
      run.err.starts_with("User exists with same username\nError: kubectl exec failed: exit status 1\n"))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\nkubectl exec failed: exit status 1\n")) << run.err;
}

}  // namespace
}  // namespace korva::testing
