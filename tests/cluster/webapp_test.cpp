/*
 * Checks the web app scaffold from its parameters to the files on disk. A name, host name and two
 * flags become parameters, these select a list of template and output pairs, and each template is
 * rendered and written below the output root. The earlier tests look at each of these steps alone,
 * using the compiled-in templates; the later ones run the whole command in temporary directories
 * and compare its messages, files and refusals. Two rules recur: bad input is refused before the
 * first write, and a file that differs from the scaffold is never replaced.
 */
#include "cluster/webapp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "support/io_capture.h"
#include "support/temp_dir.h"

namespace korva::cluster {
namespace {

using testing::CapturedIo;
using testing::TempDir;

// Taken from the build configuration, so the expectations follow whatever host and domain the
// binary was built with.
const std::string kForgejo = buildConfig::forgejoHost;
const std::string kDomain = buildConfig::baseDomain;

// Runs `webapp new` with the output root in a temporary directory.
struct Scaffold {
  TempDir root;
  CapturedIo io;

  // May be called repeatedly on one object: the directory keeps its files and io.out keeps its
  // text, so a test that compares the output of a second run must clear the stream first.
  Status run(const std::string& name, WebappNewOptions opts = {}) {
    io.env.set("BUILD_WORKSPACE_DIRECTORY", root.path());
    return runWebappNew(opts, name, io.io);
  }
  std::string file(const std::string& relative) const { return testing::readFile(root.file(relative)); }
  bool exists(const std::string& relative) const { return std::filesystem::exists(root.file(relative)); }
};

// The text of one scaffold file, rendered straight from the compiled-in templates.
std::string rendered(const webappParams& params, const std::string& tmpl) {
  // EXPECT is used because ASSERT needs a function that returns void. After a failure the caller
  // gets an empty string; the test is already marked as failed, so a later check that some text is
  // absent cannot hide the error.
  auto text = renderWebappText(embeddedTemplates(), tmpl, "out", params);
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whole structs are compared, and fields left out of an initializer have their defaults, so a flag
// that is set by mistake shows up. The hyphen becomes an underscore only in BazelName. An empty
// host name yields the app name plus the base domain, while a given one is taken as it is. The
// experimental layout moves both directories and prefixes the namespace, but leaves ImageRepo
// alone.
TEST(WebappParams, DeriveFromNameAndLayout) {
  EXPECT_EQ(buildWebappParams("my-app", "", false, false),
            (webappParams{.Name = "my-app",
                          .BazelName = "my_app",
                          .ImportPath = kForgejo + "/opsowner/korva/tools/my-app/backend",
                          .AppDir = "tools/my-app",
                          .K8sDir = "k8s/configs/environments/my-app",
                          .Hostname = "my-app." + kDomain,
                          .Namespace = "my-app",
                          .ImageRepo = kForgejo + "/opsowner/my-app"}));
  EXPECT_EQ(
      buildWebappParams("my-app", "app.example", true, true),
      (webappParams{.Name = "my-app",
                    .BazelName = "my_app",
                    .ImportPath = kForgejo + "/opsowner/korva/experimental/users/opsowner/my-app/backend",
                    .AppDir = "experimental/users/opsowner/my-app",
                    .K8sDir = "experimental/users/opsowner/k8s/configs/environments/my-app",
                    .Hostname = "app.example",
                    .Namespace = "experimental-my-app",
                    .ImageRepo = kForgejo + "/opsowner/my-app",
                    .IsExperimental = true,
                    .WithOIDC = true}));
}

// The order is part of the contract: files are written, reported and listed in refusals in this
// sequence. The experimental layout takes its own main.jsonnet and BUILD.bazel templates, yet the
// output names stay the same in both layouts.
TEST(WebappFileSpecs, ElevenFilesInWritingOrder) {
  const auto experimental = webappFileSpecs(buildWebappParams("a-b", "", true, false));
  const std::string app = "experimental/users/opsowner/a-b/";
  const std::string env = "experimental/users/opsowner/k8s/configs/environments/a-b/";
  EXPECT_EQ(experimental, (std::vector<tmplSpec>{
                              {"backend/main.go.tmpl", app + "backend/main.go"},
                              {"backend/BUILD.bazel.tmpl", app + "backend/BUILD.bazel"},
                              {"backend/main_test.go.tmpl", app + "backend/main_test.go"},
                              {"frontend/BUILD.bazel.tmpl", app + "frontend/BUILD.bazel"},
                              {"frontend/src/index.html.tmpl", app + "frontend/src/index.html"},
                              {"frontend/src/index.tsx.tmpl", app + "frontend/src/index.tsx"},
                              {"frontend/src/App.tsx.tmpl", app + "frontend/src/App.tsx"},
                              {"frontend/src/style.css.tmpl", app + "frontend/src/style.css"},
                              {"k8s/spec.json.tmpl", env + "spec.json"},
                              {"k8s/main_experimental.jsonnet.tmpl", env + "main.jsonnet"},
                              {"k8s/BUILD_experimental.bazel.tmpl", env + "BUILD.bazel"},
                          }));
  // Spot checks for the standard layout: the first entry shows the app directory, and entries 9
  // and 10 are the two whose templates depend on the layout.
  const auto standard = webappFileSpecs(buildWebappParams("a-b", "", false, true));
  ASSERT_EQ(standard.size(), 11u);
  EXPECT_EQ(standard[0], (tmplSpec{"backend/main.go.tmpl", "tools/a-b/backend/main.go"}));
  EXPECT_EQ(standard[9], (tmplSpec{"k8s/main.jsonnet.tmpl", "k8s/configs/environments/a-b/main.jsonnet"}));
  EXPECT_EQ(standard[10], (tmplSpec{"k8s/BUILD.bazel.tmpl", "k8s/configs/environments/a-b/BUILD.bazel"}));
}

// The set is compared in byte order of the paths, where capitals sort before small letters. It has
// 13 templates while a scaffold has 11 files, because main.jsonnet and the environment's
// BUILD.bazel each exist in a standard and an experimental form. A new template has to be added to
// this list.
TEST(WebappTemplates, TheCompiledInSetIsTheTemplatesFolder) {
  std::vector<std::string> paths;
  for (const auto& file : embeddedTemplates()) {
    paths.emplace_back(file.path);
    EXPECT_FALSE(file.content.empty()) << file.path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "templates/backend/BUILD.bazel.tmpl",
                       "templates/backend/main.go.tmpl",
                       "templates/backend/main_test.go.tmpl",
                       "templates/frontend/BUILD.bazel.tmpl",
                       "templates/frontend/src/App.tsx.tmpl",
                       "templates/frontend/src/index.html.tmpl",
                       "templates/frontend/src/index.tsx.tmpl",
                       "templates/frontend/src/style.css.tmpl",
                       "templates/k8s/BUILD.bazel.tmpl",
                       "templates/k8s/BUILD_experimental.bazel.tmpl",
                       "templates/k8s/main.jsonnet.tmpl",
                       "templates/k8s/main_experimental.jsonnet.tmpl",
                       "templates/k8s/spec.json.tmpl",
                   }));
}

// Checks the fragments that must agree across files. The name bundle_tar.tar appears both in the
// go:embed line of main.go and as an output in BUILD.bazel, and the embed finds nothing if only
// one is renamed. The route /api/v1/hello likewise appears in the server, in its test and in the
// fetch call of the frontend.
TEST(WebappTemplates, BackendFiles) {
  const auto params = buildWebappParams("my-app", "", false, false);
  const std::string main = rendered(params, "backend/main.go.tmpl");
  for (const std::string& part : std::vector<std::string>{
           "package main\n",
           "//go:embed bundle_tar.tar\n",
           "\"" + kForgejo + "/opsowner/korva/lib/go/serve\"",
           "serve.EnvOr(\"PORT\", \"8080\")",
           "log.Fatalf(\"load frontend bundle: %v\", err)",
           "mux.HandleFunc(\"/healthz\", healthzHandler)",
           "mux.Handle(\"/api/v1/hello\", serve.CORS(http.HandlerFunc(helloHandler)))",
           "w.Header().Set(\"Content-Type\", \"application/json\")",
           "map[string]string{\"message\": \"hello from my-app\"}",
           "log.Printf(\"my-app listening on :%s\", port)",
       })
    EXPECT_TRUE(contains(main, part)) << part;

  const std::string build = rendered(params, "backend/BUILD.bazel.tmpl");
  for (const std::string& part : std::vector<std::string>{
           "\"//tools/my-app/frontend:bundle.js\"",
           "out = \"bundle_tar.tar\"",
           "package_dir = \"dist\"",
           "name = \"my_app_lib\"",
           "importpath = \"" + kForgejo + "/opsowner/korva/tools/my-app/backend\"",
           "name = \"my_app\"",
           "embed = [\":my_app_lib\"]",
           "name = \"my_app_test\"",
           "repository = \"" + kForgejo + "/opsowner/my-app\"",
       })
    EXPECT_TRUE(contains(build, part)) << part;

  const std::string test = rendered(params, "backend/main_test.go.tmpl");
  EXPECT_TRUE(contains(test, "func TestHealthz(t *testing.T)")) << test;
  EXPECT_TRUE(contains(test, "\"/api/v1/hello\"")) << test;
}

// Rendered with the experimental layout, so the visibility line proves that the package path
// follows AppDir and is not fixed to tools/.
TEST(WebappTemplates, FrontendFiles) {
  const auto params = buildWebappParams("my-app", "", true, false);
  EXPECT_TRUE(
      contains(rendered(params, "frontend/BUILD.bazel.tmpl"),
               "package(default_visibility = [\"//experimental/users/opsowner/my-app:__subpackages__\"])"));
  const std::string page = rendered(params, "frontend/src/index.html.tmpl");
  EXPECT_TRUE(contains(page, "<title>my-app</title>")) << page;
  EXPECT_TRUE(contains(page, "<div id=\"root\"></div>")) << page;
  const std::string app = rendered(params, "frontend/src/App.tsx.tmpl");
  EXPECT_TRUE(contains(app, "<h1>my-app</h1>")) << app;
  EXPECT_TRUE(contains(app, "fetch(\"/api/v1/hello\")")) << app;
}

// Two different things are called namespace here: the one under metadata is the path of the
// environment's main.jsonnet, the one under spec is the Kubernetes namespace. Parsing throws on
// malformed JSON, which also fails the test.
TEST(WebappTemplates, TankaSpecIsJsonNamingTheEnvironment) {
  const auto spec =
      nlohmann::json::parse(rendered(buildWebappParams("my-app", "", true, false), "k8s/spec.json.tmpl"));
  EXPECT_EQ(spec["kind"], "Environment");
  EXPECT_EQ(spec["apiVersion"], "tanka.dev/v1alpha1");
  EXPECT_EQ(spec["metadata"]["name"], "environments/my-app");
  EXPECT_EQ(spec["metadata"]["namespace"], "environments/my-app/main.jsonnet");
  EXPECT_EQ(spec["spec"]["apiServer"], buildConfig::clusterApiServer);
  EXPECT_EQ(spec["spec"]["namespace"], "experimental-my-app");
  EXPECT_EQ(spec["spec"]["resourceDefaults"], nlohmann::json::object());
  EXPECT_EQ(spec["spec"]["injectLabels"], true);
}

// Dropping the OIDC sections must remove their surrounding line breaks as well. Three newlines in
// a row would mean that a section left an extra blank line behind, and the fragments that run
// across the places of the dropped sections pin the exact spacing there.
TEST(WebappTemplates, StandardEnvironmentWithoutOidcLeavesNoTrace) {
  const auto params = buildWebappParams("my-app", "app.example", false, false);
  const std::string env = rendered(params, "k8s/main.jsonnet.tmpl");
  EXPECT_FALSE(contains(env, "secrets")) << env;
  EXPECT_FALSE(contains(env, "securityPolicies")) << env;
  EXPECT_FALSE(contains(env, "\n\n\n")) << env;
  EXPECT_TRUE(contains(env,
                       "envoy-gateway.libsonnet';\n\nlocal namespace = 'my-app';\n"
                       "local host = 'app.example';\n"))
      << env;
  // The closing brace comes straight after the route, which is where the securityPolicies block
  // stands when OIDC is on.
  EXPECT_TRUE(contains(env, "gateway='main'),\n}\n")) << env;
  EXPECT_TRUE(contains(env, "image: 'forgejo.' + cluster.baseDomain + '/opsowner/my-app:latest'")) << env;
  EXPECT_TRUE(contains(env, "namespace: base.namespace(namespace),")) << env;

  EXPECT_TRUE(contains(rendered(params, "k8s/BUILD.bazel.tmpl"),
                       "    deps = [\n        \"//k8s/configs/templates\",\n    ],\n"));
}

// The counterpart of the previous test: the same places in the file, now with the import, the
// secret and the policy block filled in. The policy's key uses the underscore form my_app, whereas
// its argument keeps the real name my-app.
TEST(WebappTemplates, StandardEnvironmentWithOidc) {
  const auto params = buildWebappParams("my-app", "", false, true);
  const std::string env = rendered(params, "k8s/main.jsonnet.tmpl");
  EXPECT_TRUE(contains(env,
                       "envoy-gateway.libsonnet';\n"
                       "local secrets = import 'k8s/configs/environments/network/secrets.jsonnet';\n\n"
                       "local namespace"))
      << env;
  EXPECT_TRUE(contains(env, "'oidc-kube-secret',")) << env;
  EXPECT_TRUE(contains(env,
                       "  securityPolicies: {\n"
                       "    'my_app': gateway.ssoSecurityPolicy(namespace, 'my-app', host),\n  },\n}\n"))
      << env;
  EXPECT_TRUE(contains(env, "local host = 'my-app." + kDomain + "';")) << env;
  // With OIDC the environment imports the network secrets, so its build target has to list them as
  // a dependency too.
  EXPECT_TRUE(contains(rendered(params, "k8s/BUILD.bazel.tmpl"),
                       "    deps = [\n        \"//k8s/configs/environments/network:secrets\",\n"
                       "        \"//k8s/configs/templates\",\n    ],\n"));
}

TEST(WebappTemplates, ExperimentalEnvironmentUsesAnAnchorAndIgnoresOidc) {
  const auto params = buildWebappParams("my-app", "", true, false);
  const std::string env = rendered(params, "k8s/main_experimental.jsonnet.tmpl");
  EXPECT_TRUE(contains(env,
                       "kind: 'SubnamespaceAnchor',\n"
                       "    metadata: { name: namespace, namespace: 'experimental' },"))
      << env;
  EXPECT_TRUE(contains(env, "local namespace = 'experimental-my-app';")) << env;
  EXPECT_TRUE(contains(env, "image: '" + kForgejo + "/opsowner/my-app:latest'")) << env;
  // The image host is written out in full when the scaffold is rendered, unlike in the standard
  // environment, which builds it from cluster.baseDomain during evaluation.
  EXPECT_FALSE(contains(env, "cluster")) << env;
  EXPECT_FALSE(contains(env, "kind: 'Namespace'")) << env;

  // Only the OIDC flag differs between the two parameter sets, so equal text proves that neither
  // experimental template depends on it.
  auto withOidc = params;
  withOidc.WithOIDC = true;
  EXPECT_EQ(rendered(withOidc, "k8s/main_experimental.jsonnet.tmpl"), env);
  const std::string build = rendered(params, "k8s/BUILD_experimental.bazel.tmpl");
  EXPECT_EQ(rendered(withOidc, "k8s/BUILD_experimental.bazel.tmpl"), build);
  EXPECT_TRUE(contains(build,
                       "    deps = [\n        \"//k8s/configs/templates\",\n"
                       "        \"//experimental/users/opsowner/k8s/configs/templates\",\n    ],\n"));
  EXPECT_TRUE(contains(build, "tanka_environment(\n    name = \"my-app\",\n")) << build;
}

// Compares the complete output, so any change to the wording or to the file order has to be made
// here as well. The files are then compared with a direct rendering of the same templates, which
// shows that the command writes them unaltered.
TEST(WebappNew, WritesTheScaffoldAndPrintsTheNextSteps) {
  Scaffold scaffold;
  ASSERT_TRUE(scaffold.run("my-app"));
  EXPECT_EQ(scaffold.io.out.str(),
            "  wrote tools/my-app/backend/main.go\n"
            "  wrote tools/my-app/backend/BUILD.bazel\n"
            "  wrote tools/my-app/backend/main_test.go\n"
            "  wrote tools/my-app/frontend/BUILD.bazel\n"
            "  wrote tools/my-app/frontend/src/index.html\n"
            "  wrote tools/my-app/frontend/src/index.tsx\n"
            "  wrote tools/my-app/frontend/src/App.tsx\n"
            "  wrote tools/my-app/frontend/src/style.css\n"
            "  wrote k8s/configs/environments/my-app/spec.json\n"
            "  wrote k8s/configs/environments/my-app/main.jsonnet\n"
            "  wrote k8s/configs/environments/my-app/BUILD.bazel\n"
            "\nScaffolded \"my-app\" in tools/my-app/\n\n"
            "Next steps:\n"
            "  1. Update BUILD deps:\n"
            "       bazel run //:gazelle\n"
            "  2. Build the app:\n"
            "       bazel build //tools/my-app/...\n"
            "  3. Verify the k8s env renders:\n"
            "       bazel run //k8s/configs/environments/my-app:my-app.show\n"
            "  4. Push image:\n"
            "       bazel run //tools/my-app/backend:push\n"
            "  5. Apply to cluster:\n"
            "       bazel run //k8s/configs/environments/my-app:my-app.apply\n"
            "\nDelete the scaffold before committing if this was just an end-to-end test.\n");
  // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, so nothing else should create files between the two calls.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  const auto params = buildWebappParams("my-app", "", false, false);
  for (const auto& spec : webappFileSpecs(params)) {
    EXPECT_EQ(scaffold.file(spec.out), rendered(params, spec.tmpl)) << spec.out;
    struct stat info;
    ASSERT_EQ(::stat(scaffold.root.file(spec.out).c_str(), &info), 0);
    // The files get ordinary permissions, not the private ones of a temporary file: with a umask
    // of 022 the result is 0644. The mask 0777 strips the file type bits from st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~umask) << spec.out;
  }
}

// Step 4 and the closing note differ from the standard text, and the paths follow the experimental
// layout. Only the first and the last "wrote" line are compared, since the full order is covered
// by the file list test.
TEST(WebappNew, ExperimentalNextStepsUseTheAgentConvention) {
  Scaffold scaffold;
  ASSERT_TRUE(scaffold.run("my-app", {.experimental = true, .oidc = true}));
  const std::string out = scaffold.io.out.str();
  EXPECT_TRUE(out.starts_with("  wrote experimental/users/opsowner/my-app/backend/main.go\n")) << out;
  EXPECT_TRUE(out.ends_with(
      "  wrote experimental/users/opsowner/k8s/configs/environments/my-app/BUILD.bazel\n"
      "\nScaffolded \"my-app\" in experimental/users/opsowner/my-app/\n\n"
      "Next steps:\n"
      "  1. Update BUILD deps:\n"
      "       bazel run //:gazelle\n"
      "  2. Build the app:\n"
      "       bazel build //experimental/users/opsowner/my-app/...\n"
      "  3. Verify the k8s env renders:\n"
      "       bazel run //experimental/users/opsowner/k8s/configs/environments/my-app:my-app.show\n"
      "  4. Push image (agent slot convention):\n"
      "       bazel run --config=agent //experimental/users/opsowner/my-app/backend:push\n"
      "  5. Apply to cluster:\n"
      "       bazel run //experimental/users/opsowner/k8s/configs/environments/my-app:my-app.apply\n"
      "\nNote: for agent-pushed images, use your slot namespace as the repository\n"
      "(see CLAUDE.md \"Publishing Container Images\" for the convention).\n"
      "\nDelete the scaffold before committing if this was just an end-to-end test.\n"))
      << out;
  EXPECT_TRUE(
      contains(scaffold.file("experimental/users/opsowner/k8s/configs/environments/my-app/main.jsonnet"),
               "SubnamespaceAnchor"));
  // Nothing may end up in the standard tree when the experimental layout is chosen.
  EXPECT_FALSE(scaffold.exists("tools"));
}

// Each name breaks the character rule in its own way: underscore, capital, leading digit, empty,
// leading hyphen, dot, slash. The last one would otherwise lead the output path out of the app's
// directory. A new Scaffold per name makes the check for an empty directory speak for that name
// alone.
TEST(WebappNew, NamesOutsideTheRuleAreRefusedBeforeAnythingIsWritten) {
  for (std::string name : {"my_app", "My-app", "1app", "", "-app", "app.x", "app/../x"}) {
    Scaffold scaffold;
    auto status = scaffold.run(name);
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(
        status.error().message(),
        "invalid name \"" + name +
            "\": must be lowercase letters, digits, and hyphens, starting with a letter (no underscores)");
    EXPECT_TRUE(std::filesystem::is_empty(scaffold.root.path())) << name;
    EXPECT_EQ(scaffold.io.out.str(), "");
  }
  // The accepted extremes: a single letter, and 63 characters, which is also the longest namespace
  // allowed.
  for (const std::string& name : std::vector<std::string>{"a", "x9-y", std::string(63, 'a')}) {
    Scaffold scaffold;
    EXPECT_TRUE(scaffold.run(name)) << name;
  }
}

// These names pass the character rule but their namespace does not. The prefix "experimental-" has
// 13 characters, so an experimental name of 50 makes a namespace of exactly 63 and is accepted
// below, while 51 makes 64 and is refused. A standard name can use all 63 itself.
TEST(WebappNew, NamesThatMakeNoNamespaceAreRefused) {
  const std::string longest = std::string(63, 'a'), experimentalLongest = std::string(50, 'a');
  const struct {
    std::string name;
    bool experimental;
    std::string namespaceName;
  } refused[] = {
      {"app-", false, "app-"},
      {longest + "a", false, longest + "a"},
      {experimentalLongest + "a", true, "experimental-" + experimentalLongest + "a"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Scaffold scaffold;
    auto status = scaffold.run(c.name, {.experimental = c.experimental});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "invalid name \"" + c.name + "\": the namespace \"" +
                                            c.namespaceName +
                                            "\" must be a DNS label (at most 63 characters, ending with a "
                                            "letter or digit)");
    EXPECT_TRUE(std::filesystem::is_empty(scaffold.root.path()));
  }
  Scaffold scaffold;
  EXPECT_TRUE(scaffold.run(experimentalLongest, {.experimental = true}));
}

// The host name is placed between single quotes in main.jsonnet, so a quote inside it would end
// the string and turn the rest into jsonnet code. The length cases differ: one has a label of 64
// characters, while the last has four valid labels of 63 and three dots, 255 characters in total,
// and fails only for its whole length.
TEST(WebappNew, HostNamesMustBePlainDnsNames) {
  for (const std::string& hostname : std::vector<std::string>{
           "app.example'; local x = 1; '", "App.Example", "app..example", "app example", "-a.b",
           "*.example.org", "a-.example", std::string(64, 'a') + ".example", std::string(300, 'a'),
           std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
               std::string(63, 'd')}) {
    Scaffold scaffold;
    auto status = scaffold.run("my-app", {.hostname = hostname});
    ASSERT_FALSE(status) << hostname;
    EXPECT_TRUE(status.error().message().starts_with("invalid hostname ")) << status.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(scaffold.root.path())) << hostname;
  }
  // A label of exactly 63 characters is still accepted.
  Scaffold longest;
  EXPECT_TRUE(longest.run("my-app", {.hostname = std::string(63, 'a') + ".example"}));
  Scaffold scaffold;
  ASSERT_TRUE(scaffold.run("my-app", {.hostname = "app.example"}));
  EXPECT_TRUE(
      contains(scaffold.file("k8s/configs/environments/my-app/main.jsonnet"), "local host = 'app.example';"));
}

TEST(WebappNew, WithoutWorkspaceVariableWritesIntoTheWorkingDirectory) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  CapturedIo io;
  auto status = runWebappNew({}, "my-app", io.io);
  // Restored before the first assertion: a failed ASSERT returns at once and would leave the
  // process in a directory that is about to be removed. The current path is shared by the whole
  // process, so later tests would be affected.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.file("tools/my-app/frontend/src/App.tsx")));
}

// Files that already equal the scaffold are no conflict, so a second run succeeds and reports the
// same lines. This lets a run that stopped halfway be repeated.
TEST(WebappNew, RunningAgainRewritesTheSameFiles) {
  Scaffold scaffold;
  ASSERT_TRUE(scaffold.run("my-app"));
  const std::string first = scaffold.io.out.str();
  // Cleared so that the comparison below sees the second run's output alone.
  scaffold.io.out.str("");
  ASSERT_TRUE(scaffold.run("my-app"));
  EXPECT_EQ(scaffold.io.out.str(), first);
}

// One file is edited, one is deleted, and the OIDC flag changes two more. All conflicts are
// reported together in writing order. The deleted App.tsx is not among them, because a missing
// file is free to be written.
TEST(WebappNew, NeverReplacesAFileThatDiffersFromTheScaffold) {
  Scaffold scaffold;
  ASSERT_TRUE(scaffold.run("my-app"));
  testing::writeFile(scaffold.root.file("tools/my-app/backend/main.go"), "package main // my own work\n");
  std::filesystem::remove(scaffold.root.file("tools/my-app/frontend/src/App.tsx"));
  scaffold.io.out.str("");

  // The same scaffold with OIDC would change main.jsonnet and BUILD.bazel of the environment too.
  auto status = scaffold.run("my-app", {.oidc = true});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "refusing to overwrite files that differ from the scaffold (move them away first): "
            "tools/my-app/backend/main.go, k8s/configs/environments/my-app/main.jsonnet, "
            "k8s/configs/environments/my-app/BUILD.bazel");
  // No output and a still missing App.tsx show that every file is checked before the first one is
  // written; otherwise the files ahead of the conflict would already be on disk.
  EXPECT_EQ(scaffold.io.out.str(), "");
  EXPECT_EQ(scaffold.file("tools/my-app/backend/main.go"), "package main // my own work\n");
  EXPECT_FALSE(scaffold.exists("tools/my-app/frontend/src/App.tsx"));
}

// Covers two moments of failure. A regular file where a directory is needed passes the check for
// differing files and stops the run only while writing, at the fourth file, after the three
// backend files. The command does not undo them.
TEST(WebappNew, UnwritableOutputEndsWithTheWrappedError) {
  Scaffold scaffold;
  testing::writeFile(scaffold.root.file("tools/my-app/frontend"), "a file where a directory belongs");
  auto status = scaffold.run("my-app");
  ASSERT_FALSE(status);
  const std::string dir = scaffold.root.file("tools/my-app/frontend");
  // The path appears twice because the caller wraps an error that already names the operation and
  // the directory.
  EXPECT_EQ(status.error().message(), "mkdir " + dir + ": mkdir " + dir + ": not a directory");
  // The files before the failing one stay, as written.
  EXPECT_EQ(scaffold.io.out.str(),
            "  wrote tools/my-app/backend/main.go\n"
            "  wrote tools/my-app/backend/BUILD.bazel\n"
            "  wrote tools/my-app/backend/main_test.go\n");

  // Writing main.go/x makes main.go a directory. Reading it fails during the check, so the message
  // starts with "checking" rather than with a write error.
  Scaffold blocked;
  testing::writeFile(blocked.root.file("tools/my-app/backend/main.go/x"), "");
  status = blocked.run("my-app");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "checking " + blocked.root.file("tools/my-app/backend/main.go") +
                                          ": read " + blocked.root.file("tools/my-app/backend/main.go") +
                                          ": is a directory");
}

// Uses its own small template set so that each stage can be made to fail: looking up the template,
// parsing it and executing it. The first two name the template in their message; the last names
// the output file, followed by the template's own error.
TEST(WebappRender, TemplateErrorsNameTheTemplateOrTheOutput) {
  const EmbeddedFile set[] = {
      {"templates/good.tmpl", "{{.Name}} at {{.Hostname}}\n"},
      {"templates/broken.tmpl", "line\n{{if .WithOIDC}}"},
      {"templates/unknown.tmpl", "{{.Nmae}}"},
  };
  TempDir dir;
  const auto params = buildWebappParams("x", "", false, false);
  // The directories a/b do not exist beforehand, so this also shows that missing parents are
  // created.
  ASSERT_TRUE(renderWebappFile(set, "good.tmpl", dir.file("a/b/out.txt"), params));
  EXPECT_EQ(testing::readFile(dir.file("a/b/out.txt")), "x at x." + kDomain + "\n");

  const struct {
    std::string tmpl;
    std::string want;
  } cases[] = {
      {"missing.tmpl", "reading template missing.tmpl: open templates/missing.tmpl: file does not exist"},
      {"broken.tmpl", "parsing template broken.tmpl: template: broken.tmpl:2: unexpected EOF"},
      {"unknown.tmpl",
       "rendering " + dir.file("u.txt") +
           ": template: unknown.tmpl:1: executing \"unknown.tmpl\" at <.Nmae>: can't evaluate "
           "field Nmae"},
  };
  // The failing cases share one output path, so a single check after the loop covers them all.
  for (const auto& c : cases) {
    auto status = renderWebappFile(set, c.tmpl, dir.file("u.txt"), params);
    ASSERT_FALSE(status) << c.tmpl;
    EXPECT_EQ(status.error().message(), c.want);
  }
  // A template that fails leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("u.txt")));
}

}  // namespace
}  // namespace korva::cluster
