// Credential saves killed mid-way: processes that save in a loop are killed with SIGKILL at random
// moments; after every kill the file must parse and hold every record whose save had returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "core/credentials.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

// A saver: saves "<prefix>-<n>" for n = 0, 1, … and writes each name and a newline to `ack` once its
// save has returned.
[[noreturn]] void saveForever(const Environment& env, const std::string& prefix, int ack) {
  for (int n = 0;; ++n) {
    const std::string slot = prefix + "-" + std::to_string(n);
    if (!saveSlotCredentials(env, slot, "token-" + slot, "", "", "")) _exit(3);
    const std::string line = slot + "\n";
    if (::write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  }
}

// Every complete line read from fd until it reaches end of file.
std::vector<std::string> readLines(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(bytes.substr(start, end - start));
  return lines;
}

TEST(CredentialsCrash, SavesKilledMidWayLoseNothingAcknowledged) {
  constexpr int kRounds = 25;
  constexpr int kSavers = 3;
  testing::TempDir home;
  MapEnvironment env{{"HOME", home.path()}};
  std::mt19937 random(std::random_device{}());
  std::set<std::string> acknowledged;
  size_t records = 0;

  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<pid_t, int>> savers;
    for (int s = 0; s < kSavers; ++s) {
      int pipeFds[2];
      ASSERT_EQ(::pipe(pipeFds), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(pipeFds[0]);
        saveForever(env, "r" + std::to_string(round) + "s" + std::to_string(s), pipeFds[1]);
      }
      ::close(pipeFds[1]);
      savers.emplace_back(pid, pipeFds[0]);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 80000)(random)));
    for (auto [pid, fd] : savers) ::kill(pid, SIGKILL);
    for (auto [pid, fd] : savers) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status)) << "a saver failed on its own: " << status;
      for (auto& name : readLines(fd)) acknowledged.insert(std::move(name));
      ::close(fd);
    }

    auto table = loadAllCredentials(env);
    ASSERT_TRUE(table) << "round " << round << ": " << table.error().message();
    for (const auto& name : acknowledged) {
      auto it = table->find(name);
      ASSERT_NE(it, table->end()) << "round " << round << ": acknowledged save of " << name << " lost";
      EXPECT_EQ(it->second.ForgejoToken, "token-" + name);
    }
    records = table->size();  // beyond the acknowledged: saved, then killed before it could say so
  }
  EXPECT_GT(acknowledged.size(), 0u);
  const std::string path = credentialsPath(env);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Temporary files of killed saves are owner-only too: they hold the same tokens.
  int leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path();
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++leftovers;
  }
  // A save clears what killed saves left behind; only the last round's victim can have left one.
  EXPECT_LE(leftovers, 1);
  RecordProperty("acknowledged_saves", static_cast<int>(acknowledged.size()));
  RecordProperty("records", static_cast<int>(records));
  RecordProperty("leftover_temporary_files", leftovers);
}

}  // namespace
}  // namespace korva
