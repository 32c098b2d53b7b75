// The scaffold's files read by the real tools of their languages, where the machine has them: gofmt for
// Go, jsonnetfmt for jsonnet, Python's json.tool for JSON and its parser for the Starlark build files
// (Starlark is a subset of Python's syntax), esbuild for TSX and CSS. A missing tool skips its check.
// The environments are also evaluated by jsonnet against small stand-ins of the libraries they import.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "cluster/webapp.h"
#include "support/io_capture.h"
#include "support/temp_dir.h"

namespace korva::cluster {
namespace {

// Walks the directories of PATH as a shell would, except that empty entries, which a shell reads
// as the current directory, are passed over. An unset PATH gives false, so the checks skip instead
// of failing.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (const auto& dir : split(path, ":"))
    if (!dir.empty() && ::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Every layout and OIDC choice scaffolded once into its own directory.
class ScaffoldParsers : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since the tests only read the files. The loops
  // fix the order of dirs_: 0 is standard, 1 standard with OIDC, 2 experimental, 3 experimental
  // with OIDC. EnvironmentsEvaluate picks its expectations by that index, so changing the loop
  // order means changing its table.
  static void SetUpTestSuite() {
    dirs_ = new std::vector<std::unique_ptr<testing::TempDir>>;
    for (bool experimental : {false, true}) {
      for (bool oidc : {false, true}) {
        auto& dir = dirs_->emplace_back(std::make_unique<testing::TempDir>());
        testing::CapturedIo io;
        io.env.set("BUILD_WORKSPACE_DIRECTORY", dir->path());
        auto status = runWebappNew({.experimental = experimental, .oidc = oidc}, "my-app", io.io);
        ASSERT_TRUE(status) << status.error().message();
      }
    }
  }
  // Destroying the vector releases the TempDir objects it owns. The pointer is reset so that it
  // does not dangle after the suite.
  static void TearDownTestSuite() {
    delete dirs_;
    dirs_ = nullptr;
  }

  // The scaffold files whose names end with suffix, in every variant.
  static std::vector<std::string> filesEndingWith(const std::string& suffix) {
    std::vector<std::string> files;
    // Directory iteration has no defined order, so callers may rely on the number of files but not
    // on their sequence.
    for (const auto& dir : *dirs_)
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir->path()))
        if (entry.is_regular_file() && entry.path().string().ends_with(suffix)) files.push_back(entry.path());
    return files;
  }

  // Runs argv + file for each file; every run must exit 0 (and print nothing on standard output when
  // quietOutput is set, as gofmt -l does for a formatted file).
  static void expectAccepted(const std::vector<std::string>& argv, const std::string& suffix,
                             size_t wantFiles, bool quietOutput = false) {
    // GTEST_SKIP returns from this helper only, not from the test that called it. That is enough
    // because the callers do nothing after this call.
    if (!onPath(argv[0])) GTEST_SKIP() << argv[0] << " is not installed";
    const auto files = filesEndingWith(suffix);
    // Without the count, a suffix that matches no file would run the loop zero times and pass. The
    // expected number is the files per scaffold times the four variants.
    EXPECT_EQ(files.size(), wantFiles);
    for (const auto& file : files) {
      // Built anew for each file, because the file name is appended to argv and would otherwise
      // pile up from one run to the next.
      process::Command command{
          .argv = argv, .out = process::StdoutTo::capture, .err = process::StderrTo::capture};
      command.argv.push_back(file);
      auto outcome = process::execute(command);
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(outcome->exitCode, 0) << file << ":\n" << outcome->err << testing::readFile(file);
      // gofmt -l names a badly formatted file on standard output but still exits 0, so the exit
      // code alone would miss it.
      if (quietOutput) {
        EXPECT_EQ(outcome->out, "") << file;
      }
    }
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object, while each
  // test gets a fresh one.
  static std::vector<std::unique_ptr<testing::TempDir>>* dirs_;
};

std::vector<std::unique_ptr<testing::TempDir>>* ScaffoldParsers::dirs_ = nullptr;

// Eight files: main.go and main_test.go in four variants.
TEST_F(ScaffoldParsers, GoSourcesAreValidAndGofmtFormatted) {
  expectAccepted({"gofmt", "-l", "-e"}, ".go", 8, true);
}

TEST_F(ScaffoldParsers, JsonnetParses) { expectAccepted({"jsonnetfmt"}, ".jsonnet", 4); }

// Goes beyond parsing: each environment is evaluated to JSON and its fields compared. The
// libraries written here sit under the same paths the environments import, and their functions
// mostly return their arguments, so the result shows what the templates passed in.
TEST_F(ScaffoldParsers, EnvironmentsEvaluate) {
  if (!onPath("jsonnet")) GTEST_SKIP() << "jsonnet is not installed";
  testing::TempDir libs;
  testing::writeFile(
      libs.file("k8s/configs/base.libsonnet"),
      "{ namespace(name):: { apiVersion: 'v1', kind: 'Namespace', metadata: { name: name } } }\n");
  testing::writeFile(libs.file("k8s/configs/cluster.libsonnet"),
                     "{ baseDomain: 'example.org', kubernetesClientId: 'kube' }\n");
  testing::writeFile(libs.file("k8s/configs/environments/network/secrets.jsonnet"),
                     "{ oauth2: { clients: { kube: { clientSecret: 'from-secrets' } } } }\n");
  testing::writeFile(libs.file("k8s/configs/templates/envoy-gateway.libsonnet"), R"({
  gateway(name, namespace, host, certificate, httpListener=true):: { kind: 'Gateway', host: host, certificate: certificate, http: httpListener },
  httpRoute(name, namespace, host, service, port, gateway):: { kind: 'HTTPRoute', service: service, port: port, gateway: gateway },
  oidcClientSecret(name, namespace, secret):: { name: name, secret: secret },
  ssoSecurityPolicy(namespace, name, host):: { namespace: namespace, name: name, host: host },
}
)");
  // One row per entry of dirs_. The keys are in alphabetical order because nlohmann::json keeps
  // object members sorted. Rows 2 and 3 are equal since OIDC adds nothing to an experimental
  // environment.
  const std::vector<std::string> wantKeys[] = {
      {"deployment", "gateway", "namespace", "route", "service"},
      {"deployment", "gateway", "namespace", "route", "secrets", "securityPolicies", "service"},
      {"deployment", "gateway", "route", "service", "subnamespaceAnchor"},
      {"deployment", "gateway", "route", "service", "subnamespaceAnchor"},
  };
  for (size_t i = 0; i < dirs_->size(); ++i) {
    const auto files = [&] {
      std::vector<std::string> found;
      for (const auto& entry : std::filesystem::recursive_directory_iterator((*dirs_)[i]->path()))
        if (entry.path().filename() == "main.jsonnet") found.push_back(entry.path());
      return found;
    }();
    ASSERT_EQ(files.size(), 1u);
    // The -J option adds the temporary directory to the import search path, which is how the
    // k8s/configs imports are found.
    auto outcome = process::execute({.argv = {"jsonnet", "-J", libs.path(), files[0]},
                                     .out = process::StdoutTo::capture,
                                     .err = process::StderrTo::capture});
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_EQ(outcome->exitCode, 0) << outcome->err;
    const auto env = nlohmann::json::parse(outcome->out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : env.items()) keys.push_back(key);
    EXPECT_EQ(keys, wantKeys[i]) << files[0];

    const auto& container = env["deployment"]["spec"]["template"]["spec"]["containers"][0];
    EXPECT_EQ(container["name"], "my-app");
    EXPECT_EQ(container["ports"], nlohmann::json::parse(R"([{"name": "http", "containerPort": 8080}])"));
    EXPECT_EQ(container["env"], nlohmann::json::parse(R"([{"name": "PORT", "value": "8080"}])"));
    EXPECT_EQ(
        container["livenessProbe"],
        nlohmann::json::parse(
            R"({"httpGet": {"path": "/healthz", "port": 8080}, "initialDelaySeconds": 5, "periodSeconds": 30})"));
    EXPECT_EQ(
        container["readinessProbe"],
        nlohmann::json::parse(
            R"({"httpGet": {"path": "/healthz", "port": 8080}, "initialDelaySeconds": 3, "periodSeconds": 10})"));
    EXPECT_EQ(
        container["resources"],
        nlohmann::json::parse(
            R"({"requests": {"cpu": "10m", "memory": "32Mi"}, "limits": {"cpu": "200m", "memory": "128Mi"}})"));
    EXPECT_EQ(env["service"]["spec"]["ports"],
              nlohmann::json::parse(R"([{"name": "http", "port": 80, "targetPort": 8080}])"));
    EXPECT_EQ(env["gateway"]["certificate"], "my-app-cert");
    // The gateway function above defaults httpListener to true, so false here proves that the
    // environment passes it explicitly.
    EXPECT_EQ(env["gateway"]["http"], false);
    // The host is put together during evaluation: "forgejo." plus the baseDomain "example.org" of
    // the cluster library.
    if (i == 0) {
      EXPECT_EQ(container["image"], "forgejo.example.org/opsowner/my-app:latest");
    }
    // The text "from-secrets" occurs only in the secrets library, so finding it here shows that
    // the value came through that import.
    if (i == 1) {
      EXPECT_EQ(env["secrets"]["oidcKube"]["secret"], "from-secrets");
      EXPECT_EQ(env["securityPolicies"]["my_app"]["name"], "my-app");
    }
    if (i >= 2) {
      EXPECT_EQ(env["subnamespaceAnchor"]["metadata"],
                nlohmann::json::parse(R"({"name": "experimental-my-app", "namespace": "experimental"})"));
    }
  }
}

TEST_F(ScaffoldParsers, SpecIsJson) { expectAccepted({"python3", "-m", "json.tool"}, ".json", 4); }

// Twelve files: the backend, the frontend and the environment have one each, in four variants.
// ast.parse only builds a syntax tree, so nothing is executed and the Bazel rules need not exist.
// The file appended by expectAccepted arrives as sys.argv[1].
TEST_F(ScaffoldParsers, BuildFilesAreStarlarkSyntax) {
  expectAccepted({"python3", "-c", "import ast, sys; ast.parse(open(sys.argv[1]).read(), sys.argv[1])"},
                 "BUILD.bazel", 12);
}

// Eight files: index.tsx and App.tsx in four variants.
TEST_F(ScaffoldParsers, TsxParses) { expectAccepted({"esbuild", "--log-level=warning"}, ".tsx", 8); }

TEST_F(ScaffoldParsers, CssParses) { expectAccepted({"esbuild", "--log-level=warning"}, ".css", 4); }

}  // namespace
}  // namespace korva::cluster
