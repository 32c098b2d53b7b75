// The shipped service definitions: the systemd units verify and start the built daemon as they
// would run it, and the Kubernetes manifests agree with themselves and with the program's flags.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/child_process.h"
#include "support/fake_slot.h"
#include "support/free_port.h"
#include "support/relay_daemon.h"
#include "support/run_korva.h"
#include "support/temp_dir.h"

namespace korva::testing {
namespace {

namespace fs = std::filesystem;

// The checkout this test was built from: the directory holding deploy/.
std::string sourceRoot() {
  const fs::path candidates[] = {fs::path(__FILE__).parent_path() / ".." / "..",
                                 fs::path(KORVA_TOOLS_DIR) / "..", fs::path(KORVA_TOOLS_DIR)};
  for (const auto& candidate : candidates) {
    std::error_code ignored;
    if (fs::exists(candidate / "deploy" / "systemd" / "korva-dispatcher.service", ignored))
      return fs::weakly_canonical(candidate).string();
  }
  ADD_FAILURE() << "deploy/ not found beside " << __FILE__ << " or " << KORVA_TOOLS_DIR;
  return "";
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The value of the first "Key=" line of a unit file.
std::string unitSetting(const std::string& unit, const std::string& key) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return "";
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

ProgramRun runProgram(std::vector<std::string> argv, std::string input = "") {
  ChildProcess child(ChildSpec{
      .argv = std::move(argv), .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, .input = std::move(input)});
  auto status = child.wait(std::chrono::seconds(60));
  return {status.value_or(-1), child.out(), child.err()};
}

// The korva arguments of a unit's ExecStart as systemd would run them: the specifier filled in and the
// argument variable replaced by the given words.
std::vector<std::string> unitArguments(const std::string& unit, const std::string& argsVariable,
                                       const std::vector<std::string>& argsWords, const std::string& specifier,
                                       const std::string& value) {
  std::vector<std::string> command = words(unitSetting(unit, "ExecStart"));
  EXPECT_GE(command.size(), 3u);
  EXPECT_EQ(command.at(0), "/usr/bin/korva");
  std::vector<std::string> args;
  for (auto it = command.begin() + 1; it != command.end(); ++it) {
    if (*it == argsVariable)
      args.insert(args.end(), argsWords.begin(), argsWords.end());
    else
      args.push_back(replaceAll(*it, specifier, value));
  }
  return args;
}

const char* kUnits[] = {"korva-dispatcher.service", "korva-wakeup@.service", "korva-relay.service"};

TEST(DeployUnits, VerifyWithoutWarningsAgainstTheBuiltBinary) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!fs::exists(analyze))
    GTEST_SKIP() << "systemd-analyze is not installed: the units cannot be verified here";
  std::string root = sourceRoot();
  ASSERT_FALSE(root.empty());
  TempDir dir;
  std::vector<std::string> argv = {analyze, "verify", "--man=no"};
  for (const char* name : kUnits) {
    std::string unit =
        replaceAll(readFile(root + "/deploy/systemd/" + name), "/usr/bin/korva", korvaBinary());
    // A template verifies through an instance of it.
    std::string file = dir.file(replaceAll(name, "@.", "@korva-slot-1."));
    writeFile(file, unit);
    argv.push_back(file);
  }
  ProgramRun run = runProgram(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  // verify reports unknown keys and bad values as warnings with status 0: none is allowed.
  EXPECT_EQ(run.err, "");
}

TEST(DeployUnits, KeepTokensOffTheCommandLine) {
  std::string root = sourceRoot();
  ASSERT_FALSE(root.empty());
  for (const char* name : kUnits) {
    std::string unit = readFile(root + "/deploy/systemd/" + name);
    EXPECT_NE(unitSetting(unit, "EnvironmentFile"), "") << name;
    EXPECT_EQ(unitSetting(unit, "ExecStart").find("token"), std::string::npos) << name;
    EXPECT_EQ(unitSetting(unit, "Restart"), "on-failure") << name;
  }
  // The slot's session follows the wakeup log in the shared /tmp.
  EXPECT_EQ(unitSetting(readFile(root + "/deploy/systemd/korva-wakeup@.service"), "PrivateTmp"), "");
}

// The dispatcher started with the unit's own command line (specifiers and the argument variable
// filled in as systemd would) serves /healthz, keeps its state file in the state directory and
// ends with status 0 on SIGTERM, which Restart=on-failure takes as a clean stop.
TEST(DeployUnits, DispatcherRunsWithTheUnitsCommandLine) {
  std::string root = sourceRoot();
  ASSERT_FALSE(root.empty());
  std::string unit = readFile(root + "/deploy/systemd/korva-dispatcher.service");
  std::string stateDirectory = unitSetting(unit, "StateDirectory");
  ASSERT_NE(stateDirectory, "");
  TempDir stateRoot;
  FakeSlot slot("korva-slot-1");
  int port = freePort();
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args =
      unitArguments(unit, "$KORVA_DISPATCHER_ARGS",
                    {"--no-relay", "--port", std::to_string(port), "--self-url", self, "--slot",
                     "korva-slot-1=" + slot.url()},
                    "%S", stateRoot.path());
  fs::create_directories(stateRoot.file(stateDirectory));
  KorvaProcess dispatcher(
      KorvaInvocation{.args = args, .env = {{"FORGEJO_TOKEN", "from-the-environment-file"}}});
  ASSERT_TRUE(dispatcher->waitForErr("dispatcher: listening on :" + std::to_string(port)))
      << dispatcher->err();
  EXPECT_EQ(httpCall("GET", self + "/healthz").status, 200);
  // Marking the slot busy and free again writes the state file.
  EXPECT_EQ(httpCall("POST", self + "/slot/free", R"({"slot":"korva-slot-1"})").status, 200);
  EXPECT_TRUE(fs::exists(stateRoot.file(stateDirectory + "/state.json"))) << dispatcher->err();
  dispatcher->signal(SIGTERM);
  EXPECT_EQ(dispatcher->wait(std::chrono::seconds(10)), 0) << dispatcher->err();
}

// One slot's listener started with the template's command line for the instance korva-slot-1
// takes its slot name from the instance, registers with the relay, and leaves it on SIGTERM with
// status 0.
TEST(DeployUnits, WakeupListenerRunsWithTheTemplatesCommandLine) {
  std::string root = sourceRoot();
  ASSERT_FALSE(root.empty());
  std::string unit = readFile(root + "/deploy/systemd/korva-wakeup@.service");
  RelayDaemon relayDaemon;
  const std::string relay = relayDaemon.url();
  TempDir logs;
  int port = freePort();
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = unitArguments(unit, "$KORVA_WAKEUP_ARGS",
                                                {"--port", std::to_string(port), "--relay", relay, "--url",
                                                 self + "/wakeup", "--log-file", logs.file("wakeup.log")},
                                                "%i", "korva-slot-1");
  KorvaProcess listener(KorvaInvocation{.args = args, .dir = logs.path()});
  ASSERT_TRUE(listener->waitForErr("wakeup listener ready on :" + std::to_string(port))) << listener->err();
  EXPECT_EQ(httpCall("GET", self + "/healthz").body, "{\"slot\":\"korva-slot-1\",\"status\":\"ok\"}\n");
  EXPECT_NE(httpCall("GET", relay + "/registrations").body.find(self + "/wakeup"), std::string::npos);
  listener->signal(SIGTERM);
  EXPECT_EQ(listener->wait(std::chrono::seconds(10)), 0) << listener->err();
  EXPECT_NE(listener->err().find("deregistered\n"), std::string::npos) << listener->err();
}

TEST(DeployManifests, PassTheFieldCheck) {
  std::string root = sourceRoot();
  ASSERT_FALSE(root.empty());
  ProgramRun run =
      runProgram({"/usr/bin/python3", root + "/tests/e2e/check_manifests.py", root + "/deploy/kubernetes"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
}

// The check finds each kind of fault it is there for, in a copy of the manifests with one change.
TEST(DeployManifests, FieldCheckFindsBrokenManifests) {
  std::string root = sourceRoot();
  ASSERT_FALSE(root.empty());
  struct Case {
    std::string file, from, to, problem;
  };
  const Case cases[] = {
      {"deployment.yaml", "replicas: 1", "replicas: 2", "replicas is 2"},
      {"deployment.yaml", "type: Recreate", "type: RollingUpdate", "strategy is not Recreate"},
      {"service.yaml", "  selector:\n    app.kubernetes.io/name: korva-dispatcher",
       "  selector:\n    app.kubernetes.io/name: korva", "Service selector does not match"},
      {"deployment.yaml", "path: /readyz", "path: /healthz", "readinessProbe does not GET /readyz"},
      {"deployment.yaml", "path: /livez", "path: /healthz", "livenessProbe does not GET /livez"},
      {"deployment.yaml", "key: forgejo-token", "key: forgejo_token", "key 'forgejo_token'"},
      {"deployment.yaml", "korva-dispatcher.$(POD_NAMESPACE)", "korva.$(POD_NAMESPACE)", "--self-url is"},
      {"deployment.yaml", "/var/lib/korva-dispatcher/state.json", "/tmp/state.json", "not on the Persistent"},
      {"deployment.yaml", "memory: 32Mi", "memory: 256Mi", "memory request and limit"},
      {"kustomization.yaml", "  - pvc.yaml\n", "", "pvc.yaml is not listed"},
  };
  for (const auto& c : cases) {
    TempDir copy;
    for (const auto& entry : fs::directory_iterator(root + "/deploy/kubernetes")) {
      std::string name = entry.path().filename().string();
      std::string text = readFile(entry.path().string());
      if (name == c.file) {
        ASSERT_NE(text.find(c.from), std::string::npos) << c.from;
        text = replaceAll(text, c.from, c.to);
      }
      writeFile(copy.file(name), text);
    }
    ProgramRun run = runProgram({"/usr/bin/python3", root + "/tests/e2e/check_manifests.py", copy.path()});
    EXPECT_EQ(run.status, 1) << c.problem << "\n" << run.err;
    EXPECT_NE(run.out.find(c.problem), std::string::npos) << c.problem << " not in:\n" << run.out;
  }
}

// The alert rules load in Prometheus and fire as their tests (promtool test rules) say.
TEST(DeployAlerts, RulesLoadAndFireAsTheirTestsSay) {
  if (::access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP()
        << "promtool is not installed (Debian package prometheus): the alert rules cannot be checked";
  const std::string dir = sourceRoot() + "/deploy/prometheus";
  ProgramRun check = runProgram({"/usr/bin/promtool", "check", "rules", dir + "/korva-alerts.yml"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  ProgramRun tests = runProgram({"/usr/bin/promtool", "test", "rules", dir + "/korva-alerts.test.yml"});
  EXPECT_EQ(tests.status, 0) << tests.out << tests.err;
}

// Every query of the Grafana dashboard is valid PromQL: promtool checks them as recording rules.
TEST(DeployDashboard, QueriesAreValidPromQL) {
  if (::access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the queries cannot be checked";
  const auto dashboard =
      nlohmann::json::parse(readFile(sourceRoot() + "/deploy/grafana/korva-dashboard.json"));
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  int queries = 0;
  for (const auto& panel : dashboard.at("panels"))
    for (const auto& target : panel.at("targets"))
      rules += fmt::format("      - record: korva:panel_query_{}\n        expr: {}\n", ++queries,
                           target.at("expr").dump());
  ASSERT_GT(queries, 0);
  TempDir dir;
  writeFile(dir.file("dashboard-rules.yml"), rules);
  ProgramRun check = runProgram({"/usr/bin/promtool", "check", "rules", dir.file("dashboard-rules.yml")});
  EXPECT_EQ(check.status, 0) << check.out << check.err << rules;
}

// The Kubernetes API schemas of the kubernetes-models package (npm), where it is installed.
TEST(DeployManifests, ValidateAgainstTheApiSchemas) {
  std::string models;
  for (const char* dir :
       {"/usr/lib/node_modules/kubernetes-models", "/usr/local/lib/node_modules/kubernetes-models"})
    if (fs::exists(dir)) models = dir;
  if (models.empty() || !fs::exists("/usr/bin/node"))
    GTEST_SKIP() << "node or the kubernetes-models package (npm install -g kubernetes-models) is missing: "
                    "the manifests cannot be checked against the API schemas here";
  std::string root = sourceRoot();
  ASSERT_FALSE(root.empty());
  const std::vector<std::string> validate = {"/usr/bin/node", root + "/tests/e2e/validate_manifests.mjs",
                                             models};
  std::string single;  // the single dispatcher's objects
  for (const char* dir : {"/deploy/kubernetes", "/deploy/kubernetes/several-dispatchers"}) {
    ProgramRun objects =
        runProgram({"/usr/bin/python3", root + "/tests/e2e/check_manifests.py", "--json", root + dir});
    ASSERT_EQ(objects.status, 0) << objects.out << objects.err;
    ProgramRun run = runProgram(validate, objects.out);
    EXPECT_EQ(run.status, 0) << dir << run.out << run.err;
    EXPECT_EQ(run.out, "") << dir;
    if (single.empty()) single = objects.out;
  }
  // A value of the wrong type is refused.
  ProgramRun broken = runProgram(validate, replaceAll(single, "\"replicas\": 1", "\"replicas\": \"1\""));
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("replicas must be integer"), std::string::npos) << broken.out << broken.err;
}

}  // namespace
}  // namespace korva::testing
