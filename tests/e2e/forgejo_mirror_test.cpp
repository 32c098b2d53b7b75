// `forgejo mirror-repo` through the binary, against a fake Forgejo over HTTPS.
#include <gtest/gtest.h>

#include "support/fake_forgejo.h"
#include "support/fake_forgejo_migrate.h"
#include "support/run_korva.h"

namespace korva::testing {
namespace {

class MirrorCli : public ::testing::Test {
 protected:
  KorvaRun korva(std::vector<std::string> args, std::map<std::string, std::string> env) {
    args.insert(args.begin(), {"forgejo", "mirror-repo"});
    args.insert(args.end(), {"--host", forge.host()});
    return runKorva(std::move(args), std::move(env));
  }
  KorvaRun korva(std::vector<std::string> args) { return korva(std::move(args), forge.clientEnv()); }

  FakeForgejo forge;
  FakeMigrations migrations{forge};
};

TEST_F(MirrorCli, CreatesTheMirrorAndPrintsTheConfigmapLine) {
  KorvaRun run =
      korva({"https://github.com/google/re2.git", "--owner", "mirrors", "--mirror-interval", "10m"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "Mirrored: https://forge.example/mirrors/re2\n"
            "Add to sourcebot configmap: \"opsowner/re2\"\n");
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(forge.requests().size(), 1u);
  EXPECT_EQ(forge.requests()[0].body,
            R"({"clone_addr":"https://github.com/google/re2.git","repo_name":"re2","repo_owner":"mirrors",)"
            R"("mirror":true,"mirror_interval":"10m","private":false})");

  KorvaRun named =
      korva({"https://github.com/fmtlib/fmt.git", "--owner", "opsowner", "--name", "libfmt", "--private"});
  EXPECT_EQ(named.exitStatus, 0) << named.err;
  EXPECT_EQ(named.out,
            "Mirrored: https://forge.example/opsowner/libfmt\n"
            "Add to sourcebot configmap: \"opsowner/libfmt\"\n");
  EXPECT_EQ(
      forge.requests().at(1).body,
      R"({"clone_addr":"https://github.com/fmtlib/fmt.git","repo_name":"libfmt","repo_owner":"opsowner",)"
      R"("mirror":true,"mirror_interval":"8h0m0s","private":true})");
}

TEST_F(MirrorCli, ErrorsAreReportedWithUsage) {
  migrations.addExisting("opsowner/re2");
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{"https://github.com/google/re2.git", "--owner", "opsowner"},
       forge.clientEnv(),
       "repository already exists on Forgejo"},
      {{"https://github.com/google/re2/", "--owner", "opsowner"},
       forge.clientEnv(),
       R"(Forgejo returned HTTP 422: {"message":"[RepoName]: Required","url":"https://forge.example/api/swagger"})"},
      {{"https://github.com/google/re2.git"}, forge.clientEnv(), "--owner is required"},
      {{"https://github.com/google/re2.git"}, {}, "no token found; set FORGEJO_TOKEN or configure tea"},
      {{}, forge.clientEnv(), "accepts 1 arg(s), received 0"},
      {{"a", "b", "--owner", "o"}, forge.clientEnv(), "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    KorvaRun run = korva(c.args, c.env);
    EXPECT_EQ(run.exitStatus, 1) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(
        run.err.starts_with("Error: " + c.message + "\nUsage:\n  korva forgejo mirror-repo <remote-url>"))
        << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + c.message + "\n")) << run.err;
  }
  EXPECT_EQ(forge.requests().size(), 2u);
  EXPECT_TRUE(migrations.created().empty());
}

}  // namespace
}  // namespace korva::testing
