// `secret generate` and `secret grant` through the binary, against a kubectl that records its arguments
// and the bytes of its standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <regex>

#include "base/process.h"
#include "support/recording_kubectl.h"
#include "support/run_korva.h"
#include "support/wait.h"

namespace korva::testing {
namespace {

// GoogleTest builds a new fixture object for each test, so every test has its own recording
// kubectl and the calls it counts are its own.
class SecretCommands : public ::testing::Test {
 protected:
  // PATH holds only the recording kubectl's entry, so a kubectl installed on the machine is not
  // picked up.
  KorvaRun korva(std::vector<std::string> args, std::string input = "") {
    return runKorva(std::move(args), {{"PATH", kubectl.path()}}, std::move(input));
  }

  // The frame's error output after whatever prompts came first.
  static void expectFailure(const KorvaRun& run, const std::string& verb, const std::string& message,
                            const std::string& prompts = "") {
    // A failure shows its message twice on standard error: after "Error: " ahead of the usage
    // text, and again alone on the last line. Both are checked, along with an empty standard
    // output. With no prompts given, the output must begin directly with "Error: ".
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(prompts + "Error: " + message + "\nUsage:\n  korva secret " + verb))
        << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
  }

  RecordingKubectl kubectl;
};

TEST_F(SecretCommands, GenerateHandsRandomValuesOnlyToKubectl) {
  // This text must come back as the first line of korva's own output, which shows that kubectl's
  // output is passed on.
  kubectl.replyWith("secret/db-creds configured\n");
  // The second key shows how a variable name is made: letters become capitals, and the dash and
  // the dot become underscores, so api-key.v2 turns into API_KEY_V2.
  KorvaRun run = korva(
      {"secret", "generate", "experimental-myapp/db-creds", "--key", "username", "--key", "api-key.v2"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(
      run.out,
      "secret/db-creds configured\n"
      "\n"
      "Secret experimental-myapp/db-creds applied. Jsonnet snippet:\n"
      "\n"
      "// In your container spec:\n"
      "env+: [\n"
      "  { name: \"USERNAME\", valueFrom: { secretKeyRef: { name: \"db-creds\", key: \"username\" } } },\n"
      "  { name: \"API_KEY_V2\", valueFrom: { secretKeyRef: { name: \"db-creds\", key: \"api-key.v2\" } } "
      "},\n"
      "],\n");
  auto calls = kubectl.calls();
  ASSERT_EQ(calls.size(), 1u);
  // With "-f -" kubectl reads the manifest from standard input, so the secret values do not appear
  // among its arguments.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"apply", "-f", "-"}));
  std::smatch values;
  // regex_match must cover the whole input, so extra lines would fail. The keys come sorted, not
  // in the order of the flags. The matches point into calls[0].input, so calls has to stay
  // unchanged while values is in use.
  ASSERT_TRUE(std::regex_match(calls[0].input, values,
                               std::regex("apiVersion: v1\nkind: Secret\nmetadata:\n  name: \"db-creds\"\n"
                                          "  namespace: \"experimental-myapp\"\ntype: Opaque\nstringData:\n"
                                          "  \"api-key.v2\": \"([A-Za-z0-9_-]{43})\"\n"
                                          "  \"username\": \"([A-Za-z0-9_-]{43})\"\n")))
      << calls[0].input;
  // Each key needs its own random value; one value used for both would still match the pattern.
  EXPECT_NE(values[1].str(), values[2].str());
}

TEST_F(SecretCommands, GrantPromptsOnStandardErrorAndAppliesTheTypedValues) {
  // The first line ends in \r\n and both characters must go. The second has blanks at both ends,
  // and those belong to the value and must stay.
  KorvaRun run = korva({"secret", "grant", "experimental-app/api", "--key", "token", "--key", "note"},
                       "s3cr\"et <&>\r\n  spaced value \n");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The prompts follow each other on one line because the input comes from a pipe and no typed
  // line end is shown between them.
  EXPECT_EQ(run.err, "Value for \"token\": Value for \"note\": ");
  // This message keeps the order of the flags, token before note, while the manifest below has
  // them sorted.
  EXPECT_EQ(run.out, "Secret experimental-app/api applied with key(s): token, note\n");
  auto calls = kubectl.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"apply", "-f", "-"}));
  EXPECT_EQ(calls[0].input,
            "apiVersion: v1\n"
            "kind: Secret\n"
            "metadata:\n"
            "  name: \"api\"\n"
            "  namespace: \"experimental-app\"\n"
            "type: Opaque\n"
            "stringData:\n"
            "  \"note\": \"  spaced value \"\n"
            "  \"token\": \"s3cr\\\"et \\u003c\\u0026\\u003e\"\n");
}

TEST_F(SecretCommands, RefusalsRunNoKubectl) {
  const std::string restricted =
      " does not begin with \"experimental-\"; this command is restricted to experimental namespaces (see "
      "CLAUDE.md)";
  // Cases without prompts leave the last field empty, which makes the check stricter: a bad
  // namespace or a missing key must be refused before anything is asked, even when input is
  // waiting. The long value has (1 << 20) + 1 = 1048577 bytes, one more than the limit.
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string message;
    std::string prompts;
  } cases[] = {
      {{"generate", "default/x", "--key", "k"}, "", "namespace \"default\"" + restricted},
      {{"grant", "experimental-/x", "--key", "k"}, "v\n", "namespace \"experimental-\"" + restricted},
      {{"generate", "ns/", "--key", "k"}, "", "expected namespace/name, got \"ns/\""},
      {{"grant", "/name", "--key", "k"}, "v\n", "expected namespace/name, got \"/name\""},
      {{"generate", "experimental-a/x"}, "", "required flag(s) \"key\" not set"},
      {{"grant", "experimental-a/x", "--key", "a", "--key", "b"},
       "only one\n",
       "reading value for \"b\": unexpected EOF",
       "Value for \"a\": Value for \"b\": "},
      {{"grant", "experimental-a/x", "--key", "a"},
       "",
       "reading value for \"a\": unexpected EOF",
       "Value for \"a\": "},
      {{"grant", "experimental-a/x", "--key", "a"},
       std::string((1 << 20) + 1, 'v') + "\n",
       "reading value for \"a\": value longer than 1048576 bytes (a Kubernetes Secret holds at most 1 MiB)",
       "Value for \"a\": "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"secret"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The first argument is also the verb expected in the usage line.
    expectFailure(korva(args, c.input), c.args[0], c.message, c.prompts);
  }
  // Checked once after all the cases. It includes the one where the first value was read and the
  // second was missing: a partial secret must not be applied.
  EXPECT_TRUE(kubectl.calls().empty());
}

TEST_F(SecretCommands, KubectlFailures) {
  kubectl.failWith("error: namespaces \"experimental-gone\" not found\n");
  KorvaRun run = korva({"secret", "generate", "experimental-gone/x", "--key", "k"});
  EXPECT_EQ(run.exitStatus, 1);
  // kubectl's own error text comes first, then korva's line with the exit status.
  EXPECT_TRUE(
      run.err.starts_with("error: namespaces \"experimental-gone\" not found\nError: kubectl apply: exit "
                          "status 1\n"))
      << run.err;

  // Calls runKorva directly because the fixture's helper would put the recording kubectl on PATH.
  run = runKorva({"secret", "generate", "experimental-a/x", "--key", "k"}, {{"PATH", "/nonexistent"}});
  expectFailure(run, "generate", "kubectl apply: exec: \"kubectl\": executable file not found in $PATH");
}

TEST_F(SecretCommands, UnreadableStandardInputAppliesNothing) {
  // The shell opens the directory / as standard input, which succeeds, so the failure comes only
  // when korva reads. korvaBinary() is $0 for sh -c, and exec puts korva in the shell's place, so
  // the exit code is korva's own.
  auto run = process::execute(
      {.argv = {"/bin/sh", "-c", "exec \"$0\" secret grant experimental-a/x --key k < /", korvaBinary()},
       .out = process::StdoutTo::capture,
       .err = process::StderrTo::capture,
       .env = {"PATH=" + kubectl.path()}});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exitCode, 1);
  EXPECT_EQ(run->out, "");
  const std::string message = "reading value for \"k\": read /dev/stdin: is a directory";
  // The prompt is already out when the read fails, so the error follows it on the same line.
  EXPECT_TRUE(run->err.starts_with("Value for \"k\": Error: " + message + "\nUsage:\n")) << run->err;
  EXPECT_TRUE(run->err.ends_with("\n" + message + "\n")) << run->err;
  EXPECT_TRUE(kubectl.calls().empty());
}

// Also gives false when the settings cannot be read, so false alone does not prove that echo is
// off.
bool echoOn(int fd) {
  termios settings{};
  return ::tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

// Typing at a terminal: the value is not shown, and Ctrl-C during the prompt gives the echo back.
TEST_F(SecretCommands, TerminalEchoComesBackWhenInterrupted) {
  // The arrays below hold pointers into these strings, so the strings must stay alive and
  // unchanged until the child has called execve.
  const std::string pathEntry = "PATH=" + kubectl.path();
  std::vector<std::string> argv = {korvaBinary(), "secret", "grant", "experimental-a/x", "--key", "k"};
  // Built before the fork so that the child has nothing to do but execve. Both arrays must end in
  // a null pointer.
  std::vector<char*> args, env;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::string home = "HOME=/nonexistent";
  env = {home.data(), const_cast<char*>(pathEntry.c_str()), nullptr};

  int master = -1;
  // The child gets a new terminal as its standard input, output and error, and the parent keeps
  // the other end in master.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  bool reaped = false;
  // A failed ASSERT returns from the test at once; this then kills and collects the child. It
  // holds reaped by reference, so once the child has been collected it does nothing and cannot hit
  // a reused process id.
  struct Reaper {
    pid_t pid;
    bool& reaped;
    ~Reaper() {
      if (!reaped) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid, reaped};
  // Opens the child's side of the terminal to read its settings, also after the child has ended.
  // O_NOCTTY keeps it from becoming the test's own controlling terminal.
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::string shown;
  // The zero poll timeout keeps a try from blocking, so waitUntil's own limit holds. The text is
  // gathered across tries because the prompt may arrive in pieces.
  const bool prompted = waitUntil([&] {
    pollfd ready{master, POLLIN, 0};
    char chunk[256];
    if (::poll(&ready, 1, 0) == 1) {
      const ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n > 0) shown.append(chunk, static_cast<size_t>(n));
    }
    // Echo must be off before the interrupt is sent. Otherwise finding it on at the end would
    // prove nothing.
    return shown.find("Value for \"k\": ") != std::string::npos && !echoOn(terminal);
  });
  EXPECT_TRUE(prompted) << shown;
  ::kill(pid, SIGINT);
  // WNOHANG makes each try return at once, so a korva that ignores the signal fails the test
  // instead of hanging it.
  reaped = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  ASSERT_TRUE(reaped) << "korva did not end";
  // korva has to die of SIGINT itself, not exit with a code, so that its parent can tell it was
  // interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(echoOn(terminal));
  EXPECT_TRUE(kubectl.calls().empty());
  ::close(terminal);
  ::close(master);
}

}  // namespace
}  // namespace korva::testing
