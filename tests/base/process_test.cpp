/*
 * Runs real child processes, mostly small shell scripts, and checks what comes back from them.
 * execute returns an outcome for a child that started, however it ended, and an error when it
 * could not be started. run also turns a bad exit status or a signal into an error. Several tests
 * change state of the whole process, such as environment, signal handling or limits, and restore
 * it before their first assertion on the outcome, because a failed ASSERT leaves the test at once.
 */
#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/open_file_limit.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

using process::Command;
using process::StderrTo;
using process::StdoutTo;

// Captures both streams by default; tests that need something else change the returned command
// before running it.
Command shell(std::string script) {
  return Command{
      .argv = {"/bin/sh", "-c", std::move(script)}, .out = StdoutTo::capture, .err = StderrTo::capture};
}

TEST(ProcessTest, CapturesOutputAndErrorSeparately) {
  auto outcome = process::execute(shell("printf out; printf err >&2"));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exitCode, 0);
  EXPECT_EQ(outcome->out, "out");
  EXPECT_EQ(outcome->err, "err");
}

TEST(ProcessTest, MergesErrorIntoOutput) {
  Command command = shell("echo one; echo two >&2; echo three");
  // The expected order one, two, three holds only if both streams share a single destination; two
  // separate captures joined later would lose it.
  command.err = StderrTo::mergedIntoStdout;
  auto outcome = process::execute(command);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "one\ntwo\nthree\n");
  EXPECT_EQ(outcome->err, "");
}

TEST(ProcessTest, DiscardsOutput) {
  Command command = shell("echo gone; echo gone too >&2");
  command.out = StdoutTo::discard;
  command.err = StderrTo::discard;
  auto outcome = process::execute(command);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "");
  EXPECT_EQ(outcome->err, "");
}

TEST(ProcessTest, FeedsLargeInputWhileCapturingLargeOutput) {
  // More than any pipe buffer in both directions: a sequential write-then-read would deadlock.
  std::string input;
  for (int i = 0; input.size() < 4'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  // cat sends the input back while it is still being fed, and the message on standard error shows
  // that the third stream is served as well.
  Command command = shell("cat; echo done >&2");
  command.input = input;
  auto outcome = process::execute(command);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, input);
  EXPECT_EQ(outcome->err, "done\n");
}

TEST(ProcessTest, ChildThatIgnoresItsInputDoesNotHang) {
  // The script closes its standard input at once, so about 4 MB can never be delivered. The broken
  // pipe must end the feeding quietly and still leave a normal outcome with the child's output.
  Command command = shell("exec 0<&-; echo ignored");
  command.input = std::string(4'000'000, 'x');
  auto outcome = process::execute(command);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "ignored\n");
}

TEST(ProcessTest, WithoutInputTheChildReadsNothing) {
  // wc reads until end of file, so it would hang here if the child had been given an input that
  // stays open.
  auto outcome = process::execute(shell("wc -c"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "0\n");
}

TEST(ProcessTest, ReportsExitStatus) {
  // A non-zero status is still a successful execute. check() turns the outcome into an error on
  // request, while run below does so itself.
  auto outcome = process::execute(shell("exit 3"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exitCode, 3);
  EXPECT_EQ(outcome->check().error().message(), "exit status 3");

  auto failed = process::run(shell("exit 2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 2");
  EXPECT_TRUE(process::run(shell("true")));
}

TEST(ProcessTest, ReportsDeathBySignal) {
  // $$ is the shell's own process id, so the child itself dies by the signal.
  auto outcome = process::execute(shell("kill -TERM $$"));
  ASSERT_TRUE(outcome);
  // -1 lies outside the range of real exit statuses (0 to 255), so death by a signal cannot be
  // mistaken for an exit.
  EXPECT_EQ(outcome->exitCode, -1);
  EXPECT_EQ(outcome->signal, SIGTERM);
  EXPECT_EQ(outcome->check().error().message(), "signal: terminated");
  auto killed = process::run(shell("kill -KILL $$"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: killed");
}

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  // The test blocks and ignores signals the way daemons do; the child must not inherit that.
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  // The two kinds of state cover different ground: the mask belongs to this thread, the ignored
  // SIGINT below to the whole process. Both would pass through fork and exec if nothing reset
  // them.
  pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previous);

  auto outcome = process::execute(shell("grep -E '^(SigBlk|SigIgn)' /proc/self/status"));

  sigaction(SIGINT, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(outcome);
  unsigned long long blockedMask = 0, ignoredMask = 0;
  // A blank in the format matches any white space, so it covers the tab after each name and the
  // line break between the two lines. The masks are hexadecimal without a prefix.
  ASSERT_EQ(std::sscanf(outcome->out.c_str(), "SigBlk: %llx SigIgn: %llx", &blockedMask, &ignoredMask), 2)
      << outcome->out;
  // The C library keeps a few real-time signals of its own; the classic ones must all be at their defaults.
  constexpr unsigned long long classic = (1ull << 31) - 1;
  // Bit n-1 stands for signal n, so the mask covers signals 1 to 31. SIGTERM, number 15, would
  // show as bit 14.
  EXPECT_EQ(blockedMask & classic, 0u);
  EXPECT_EQ(ignoredMask & classic, 0u);  // SIGPIPE too, which the test program ignores
}

TEST(ProcessTest, AddsEnvironmentEntries) {
  setenv("KORVA_PROCESS_TEST_KEEP", "kept", 1);
  setenv("KORVA_PROCESS_TEST_REPLACE", "old", 1);
  // The second part counts the entries of that name. Two entries in the child's environment, old
  // and new, would give 2 even if the shell happened to pick the new one.
  Command command = shell(R"(echo "$KORVA_PROCESS_TEST_KEEP $KORVA_PROCESS_TEST_REPLACE $DISPATCH_INTENT"; )"
                          "env | grep -c '^KORVA_PROCESS_TEST_REPLACE='");
  command.env = {"KORVA_PROCESS_TEST_REPLACE=new", "DISPATCH_INTENT=fix the build"};
  auto outcome = process::execute(command);
  unsetenv("KORVA_PROCESS_TEST_KEEP");
  unsetenv("KORVA_PROCESS_TEST_REPLACE");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "kept new fix the build\n1\n");
}

// Children do not need korva's tokens; a command that starts an agent session asks for them.
TEST(ProcessTest, KorvasSecretsReachOnlyAChildThatAsks) {
  // With the same value in each secret variable, counting the lines that contain it tells how many
  // reached the child.
  for (std::string_view name : process::kSecretVariables) setenv(std::string(name).c_str(), "SECRET", 1);
  setenv("KORVA_PROCESS_TEST_KEEP", "kept", 1);
  Command command = shell("env | grep -c SECRET; echo \"$KORVA_PROCESS_TEST_KEEP $FORGEJO_TOKEN\"");
  auto withheld = process::execute(command);
  command.passSecrets = true;
  auto passed = process::execute(command);
  command.passSecrets = false;
  command.env = {"FORGEJO_TOKEN=given"};  // an entry the caller adds on purpose stays
  auto added = process::execute(command);
  for (std::string_view name : process::kSecretVariables) unsetenv(std::string(name).c_str());
  unsetenv("KORVA_PROCESS_TEST_KEEP");
  ASSERT_TRUE(withheld && passed && added);
  // grep -c prints 0 when nothing matches, and the script goes on to the echo, where the missing
  // token leaves only the blank.
  EXPECT_EQ(withheld->out, "0\nkept \n");
  EXPECT_EQ(passed->out, fmt::format("{}\nkept SECRET\n", std::size(process::kSecretVariables)));
  EXPECT_EQ(added->out, "0\nkept given\n");
}

// Descriptors the program holds open without close-on-exec (libcurl's socket pair, say) and a raised
// limit on open files stay with the program.
TEST(ProcessTest, ChildGetsOnlyTheStandardDescriptorsAndTheStartingOpenFileLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Below the hard limit, so that raising shows (it may already be the hard one here).
  rlimit start = before;
  // A soft limit already below 512 is kept, since the test must not depend on being able to raise
  // it.
  start.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  // Descriptors 0 to 2 are expected in the child anyway, so a leak can only be seen on a higher
  // number.
  ASSERT_GE(inherited, 3);
  raiseOpenFileLimit();
  originalOpenFileLimit(start);  // the limit this process had when it first raised it
  // /proc/$$/fd lists the shell's descriptors. Listing /proc/self/fd would show those of ls,
  // including the one it opens to read the directory.
  auto outcome = process::execute(shell("ls /proc/$$/fd; ulimit -Sn"));
  setrlimit(RLIMIT_NOFILE, &before);
  ::close(inherited);
  ASSERT_TRUE(outcome) << outcome.error().message();
  const std::string limit = start.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(start.rlim_cur);
  EXPECT_EQ(outcome->out, "0\n1\n2\n" + limit + "\n");
}

TEST(ProcessTest, RunsInTheGivenDirectory) {
  testing::TempDir dir;
  Command command = shell("pwd -P");
  command.dir = dir.path();
  auto outcome = process::execute(command);
  ASSERT_TRUE(outcome);
  char resolved[PATH_MAX];
  // pwd -P prints the path with symbolic links resolved, so the expected path is resolved the same
  // way.
  ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
  EXPECT_EQ(outcome->out, std::string(resolved) + "\n");

  // The child never gets to run its program here, so the failure arrives as an error from execute
  // and not as an exit status.
  command.dir = dir.file("missing");
  auto missing = process::execute(command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chdir " + dir.file("missing") + ": no such file or directory");
}

TEST(ProcessTest, FindsProgramsOnPath) {
  // "a b" stays one argument because no shell splits the list.
  auto outcome = process::run(Command{.argv = {"echo", "a b", "c"}, .out = StdoutTo::capture});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->out, "a b c\n");
}

TEST(ProcessTest, ProgramThatCannotStartIsAnError) {
  // A name without a slash is looked up on PATH and fails with its own message. The paths below
  // contain a slash, so they are tried directly and report the system's error.
  auto missing = process::execute(Command{.argv = {"korva-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            R"(exec: "korva-no-such-program": executable file not found in $PATH)");

  testing::TempDir dir;
  auto absent = process::execute(Command{.argv = {dir.file("absent")}});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "fork/exec " + dir.file("absent") + ": no such file or directory");

  // Mode 0644 has no execute bit, so the file is found but cannot be started.
  testing::writeFile(dir.file("script"), "#!/bin/sh\n", 0644);
  auto notExecutable = process::execute(Command{.argv = {dir.file("script")}});
  ASSERT_FALSE(notExecutable);
  EXPECT_EQ(notExecutable.error().message(), "fork/exec " + dir.file("script") + ": permission denied");
}

}  // namespace
}  // namespace korva
