/*
 * Generates the files of a new web application from embedded templates. The name and options are
 * checked and turned into one parameter set, from which both the list of output paths and the text
 * of the files are derived. The files are first rendered and compared with what is on disk, then
 * rendered again and written, so a conflict stops the run before anything changes. Paths in the
 * parameters are relative, and the output root is put in front when files are checked or written.
 */
#include "cluster/webapp.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "cli/command.h"
#include "cluster/text_template.h"
#include "core/settings.h"

namespace korva::cluster {

namespace {

constexpr const char* kNewLong = R"(Scaffold a Go/React web application:
  - a Go backend serving the app with the monorepo's lib/go/serve library
  - a React/TypeScript frontend, bundled into the backend
  - a Kubernetes (Tanka) environment behind the Envoy Gateway

Output goes to tools/<name>/ and k8s/configs/environments/<name>/ by default.
With --experimental it goes to experimental/users/opsowner/<name>/ and the
experimental environment uses the SubnamespaceAnchor pattern.

Examples:
  korva webapp new my-app
  korva webapp new my-app --hostname my-app.example.org
  korva webapp new my-app --oidc
  korva webapp new my-app --experimental)";

// Ends with "/" because buildWebappParams appends the name or "k8s/..." directly.
constexpr std::string_view kExperimentalRoot = "experimental/users/opsowner/";

std::string modulePath() { return deploymentSettings().forgejoHost + "/opsowner/korva"; }

// Go's path.Clean: one "/" between elements, "." and ".." resolved, no trailing "/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view element : split(path, "/")) {
    // Drops empty elements, so "a//b/" becomes "a/b".
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." removes the element before it, unless that is itself a kept "..": "a/../b" gives
      // "b", while "../../a" stays as it is.
      if (!kept.empty() && kept.back() != "..") {
        // For a rooted path with nothing left to remove, neither branch applies and the ".."
        // vanishes: "/../a" gives "/a".
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += kept[i];
  }
  // Everything can cancel out, as in "a/..", and the result is then "." and not an empty path.
  return cleaned.empty() ? "." : cleaned;
}

std::string joinPath(std::string_view root, std::string_view relative) {
  // Without this case an empty root would turn "a/b" into the absolute path "/a/b".
  if (root.empty()) return cleanPath(relative);
  return cleanPath(std::string(root) + "/" + std::string(relative));
}

// Gives "a/b" for "a/b/c", "/" for "/x" and "." for a bare "x", so the result can be passed on as
// a directory in all three cases.
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The build's deployment settings written into the templates where they hold a placeholder.
std::string withDeploymentSettings(std::string_view text) {
  const std::pair<std::string_view, std::string_view> settings[] = {
      {"@KORVA_FORGEJO_HOST@", deploymentSettings().forgejoHost},
      {"@KORVA_CLUSTER_API_SERVER@", deploymentSettings().clusterApiServer},
  };
  std::string result(text);
  for (const auto& [placeholder, value] : settings) {
    // The search goes on behind the inserted value, so a value that contains the placeholder can't
    // cause an endless loop.
    for (size_t at = result.find(placeholder); at != std::string::npos;
         at = result.find(placeholder, at + value.size())) {
      result.replace(at, placeholder.size(), value);
    }
  }
  return result;
}

// The keys are the names that templates use after the dot. A template field without an entry here
// makes rendering fail, so a new parameter has to be added here as well. The last two stay
// booleans so that {{if}} tests them as such; as text, "false" would count as true.
TemplateData templateData(const webappParams& params) {
  return {
      {"Name", params.Name},
      {"BazelName", params.BazelName},
      {"ImportPath", params.ImportPath},
      {"AppDir", params.AppDir},
      {"K8sDir", params.K8sDir},
      {"Hostname", params.Hostname},
      {"Namespace", params.Namespace},
      {"ImageRepo", params.ImageRepo},
      {"IsExperimental", params.IsExperimental},
      {"WithOIDC", params.WithOIDC},
  };
}

constexpr size_t kMaxDnsLabel = 63;  // RFC 1123 label
// The pattern in checkHostname limits the length of a label but not the number of labels, so the
// total needs its own limit.
constexpr size_t kMaxDnsName = 253;

// Runs before values are derived from the name, which ends up in paths, build targets and the
// namespace. A trailing hyphen, as in "app-", still passes here and is refused by checkNamespace.
Status checkName(const std::string& name) {
  static const RE2 valid("^[a-z][a-z0-9-]*$");
  if (RE2::FullMatch(name, valid)) return {};
  return failf(
      "invalid name {}: must be lowercase letters, digits, and hyphens, starting with a letter (no "
      "underscores)",
      goQuote(name));
}

// The name becomes the namespace (and the first label of the default host name), so the namespace must be
// a DNS label: it ends with a letter or digit and has at most 63 characters.
Status checkNamespace(const std::string& name, const std::string& namespaceName) {
  // Measures the namespace, not the name: "experimental-" takes 13 characters, which leaves 50 for
  // the name of an experimental app and 63 for a standard one.
  if (name.ends_with('-') || namespaceName.size() > kMaxDnsLabel)
    return failf(
        "invalid name {}: the namespace {} must be a DNS label (at most {} characters, ending with a "
        "letter or digit)",
        goQuote(name), goQuote(namespaceName), kMaxDnsLabel);
  return {};
}

// The host name is written into the environment's jsonnet as it is, so it must be a plain DNS name (the
// form a Gateway listener and a certificate accept): labels of at most 63 characters, no wildcard.
Status checkHostname(const std::string& hostname) {
  // A label is one character, or a first and a last one with up to 61 between them, which makes
  // 63. Hyphens are accepted only between the two ends.
  static const RE2 valid(R"(^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?(\.[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?)*$)");
  if (hostname.size() <= kMaxDnsName && RE2::FullMatch(hostname, valid)) return {};
  return failf(
      "invalid hostname {}: must be a DNS name of lowercase letters, digits, hyphens and dots (labels of at "
      "most 63 characters)",
      goQuote(hostname));
}

// Bazel sets this variable for programs started with "bazel run", where the working directory is
// not the source tree. Without it the files go below the current directory.
Result<std::string> outputRoot(const Environment& env) {
  if (std::string workspace = env.get("BUILD_WORKSPACE_DIRECTORY"); !workspace.empty()) return workspace;
  char buffer[PATH_MAX];
  if (!::getcwd(buffer, sizeof buffer))
    return fail(wrap(Error(errnoText(errno)), "getting working directory"));
  return std::string(buffer);
}

// A scaffold run never replaces a file whose content differs from what it would write (someone's work,
// or a scaffold made with other settings). Files equal to the rendering are rewritten as they are, so a
// repeated run succeeds. Everything is checked before the first file is written.
Status checkExistingFiles(const std::string& root, const std::vector<tmplSpec>& specs,
                          const webappParams& params) {
  std::vector<std::string> differing;
  for (const tmplSpec& spec : specs) {
    const std::string path = joinPath(root, spec.out);
    // Rendering comes before the look at the disk, so a broken template is reported here even when
    // the output file doesn't exist yet, and before anything is written.
    auto rendered = renderWebappText(embeddedTemplates(), spec.tmpl, path, params);
    if (!rendered) return fail(rendered.error());
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) continue;  // nothing there; writing reports its own failures
    auto existing = fs::readFile(path);
    if (!existing) return fail(wrapf(existing.error(), "checking {}", path));
    // Collects the conflicts instead of stopping at the first, so one message names them all by
    // their relative paths.
    if (*existing != *rendered) differing.push_back(spec.out);
  }
  if (differing.empty()) return {};
  std::string list;
  for (const auto& out : differing) list += (list.empty() ? "" : ", ") + out;
  return failf("refusing to overwrite files that differ from the scaffold (move them away first): {}", list);
}

}  // namespace

// Derives the whole parameter set and validates nothing. For "my-app", the standard layout gives
// tools/my-app and namespace my-app; the experimental one gives experimental/users/opsowner/my-app
// and namespace experimental-my-app. The caller checks the derived values.
webappParams buildWebappParams(const std::string& name, const std::string& hostname, bool experimental,
                               bool oidc) {
  webappParams params;
  params.Name = name;
  params.BazelName = name;
  // "my-app" becomes "my_app". BazelName starts as a copy, so Name and the paths keep the hyphen.
  std::replace(params.BazelName.begin(), params.BazelName.end(), '-', '_');
  const std::string prefix = experimental ? std::string(kExperimentalRoot) : "";
  params.AppDir = experimental ? prefix + name : "tools/" + name;
  // The prefix is empty for a standard app, so one expression serves both layouts.
  params.K8sDir = prefix + "k8s/configs/environments/" + name;
  // Built from AppDir, so the import path follows the directory and AppDir must be set first.
  params.ImportPath = modulePath() + "/" + params.AppDir + "/backend";
  params.Namespace = experimental ? "experimental-" + name : name;
  params.ImageRepo = deploymentSettings().forgejoHost + "/opsowner/" + name;
  // A given host name is taken whole; otherwise the name becomes the first label below the base
  // domain.
  params.Hostname = hostname.empty() ? name + "." + deploymentSettings().baseDomain : hostname;
  params.IsExperimental = experimental;
  params.WithOIDC = oidc;
  return params;
}

// The paths stay relative, which lets messages show them without the output root.
std::vector<tmplSpec> webappFileSpecs(const webappParams& params) {
  const std::string& a = params.AppDir;
  const std::string& k = params.K8sDir;
  const bool experimental = params.IsExperimental;
  return {
      {"backend/main.go.tmpl", joinPath(a, "backend/main.go")},
      {"backend/BUILD.bazel.tmpl", joinPath(a, "backend/BUILD.bazel")},
      {"backend/main_test.go.tmpl", joinPath(a, "backend/main_test.go")},
      {"frontend/BUILD.bazel.tmpl", joinPath(a, "frontend/BUILD.bazel")},
      {"frontend/src/index.html.tmpl", joinPath(a, "frontend/src/index.html")},
      {"frontend/src/index.tsx.tmpl", joinPath(a, "frontend/src/index.tsx")},
      {"frontend/src/App.tsx.tmpl", joinPath(a, "frontend/src/App.tsx")},
      {"frontend/src/style.css.tmpl", joinPath(a, "frontend/src/style.css")},
      {"k8s/spec.json.tmpl", joinPath(k, "spec.json")},
      {experimental ? "k8s/main_experimental.jsonnet.tmpl" : "k8s/main.jsonnet.tmpl",
       joinPath(k, "main.jsonnet")},
      {experimental ? "k8s/BUILD_experimental.bazel.tmpl" : "k8s/BUILD.bazel.tmpl",
       joinPath(k, "BUILD.bazel")},
  };
}

// Does everything except writing, so that the check for existing files and the actual write get
// their text from the same code. outPath is used just for the error message.
Result<std::string> renderWebappText(std::span<const EmbeddedFile> templates, const std::string& tmpl,
                                     const std::string& outPath, const webappParams& params) {
  const std::string path = "templates/" + tmpl;
  const EmbeddedFile* file = nullptr;
  // The loop doesn't stop at a match, so if two entries had the same path, the last would be used.
  for (const EmbeddedFile& candidate : templates)
    if (candidate.path == path) file = &candidate;
  if (!file) return fail(wrapf(errorf("open {}: file does not exist", path), "reading template {}", tmpl));

  // The deployment settings are filled in before parsing, so their values become part of the
  // template text, and a "{{" in one would be read as an action.
  auto parsed = TextTemplate::parse(tmpl, withDeploymentSettings(file->content));
  if (!parsed) return fail(wrapf(parsed.error(), "parsing template {}", tmpl));
  auto text = parsed->execute(templateData(params));
  if (!text) return fail(wrapf(text.error(), "rendering {}", outPath));
  return text;
}

Status renderWebappFile(std::span<const EmbeddedFile> templates, const std::string& tmpl,
                        const std::string& outPath, const webappParams& params) {
  // Renders before touching the disk, so a template error leaves neither a directory nor a file
  // behind.
  auto text = renderWebappText(templates, tmpl, outPath, params);
  if (!text) return fail(text.error());
  const std::string parent = parentOf(outPath);
  // The directory has to exist before the file can be created in it.
  if (auto made = fs::mkdirAll(parent, 0755); !made) return fail(wrapf(made.error(), "mkdir {}", parent));
  if (auto written = fs::writeFile(outPath, *text, 0666); !written)
    return fail(wrapf(written.error(), "creating {}", outPath));
  return {};
}

void printWebappNextSteps(const webappParams& params, std::ostream& out) {
  const std::string& a = params.AppDir;
  const std::string& k = params.K8sDir;
  // The last element of the environment directory is also the prefix of its build targets: a
  // directory ending in "/my-app" gives "my-app.show" and "my-app.apply". Without a slash, npos +
  // 1 wraps to 0 and the whole string is used.
  const std::string b = k.substr(k.find_last_of('/') + 1);
  out << fmt::format("\nScaffolded {} in {}/\n\n", goQuote(params.Name), a);
  out << "Next steps:\n  1. Update BUILD deps:\n       bazel run //:gazelle\n";
  out << fmt::format("  2. Build the app:\n       bazel build //{}/...\n", a);
  out << fmt::format("  3. Verify the k8s env renders:\n       bazel run //{}:{}.show\n", k, b);
  // Step 4 has two wordings and is printed once either way, so the numbering stays whole.
  if (params.IsExperimental) {
    out << fmt::format(
        "  4. Push image (agent slot convention):\n       bazel run --config=agent //{}/backend:push\n", a);
  } else {
    out << fmt::format("  4. Push image:\n       bazel run //{}/backend:push\n", a);
  }
  out << fmt::format("  5. Apply to cluster:\n       bazel run //{}:{}.apply\n", k, b);
  if (params.IsExperimental) {
    out << "\nNote: for agent-pushed images, use your slot namespace as the repository\n"
           "(see CLAUDE.md \"Publishing Container Images\" for the convention).\n";
  }
  out << "\nDelete the scaffold before committing if this was just an end-to-end test.\n";
}

// The order matters: the name is checked before anything is built from it, the namespace and host
// name once they are derived, and the existing files before the first write.
Status runWebappNew(const WebappNewOptions& opts, const std::string& name, Io& io) {
  if (auto valid = checkName(name); !valid) return valid;
  const webappParams params = buildWebappParams(name, opts.hostname, opts.experimental, opts.oidc);
  if (auto valid = checkNamespace(name, params.Namespace); !valid) return valid;
  // Checks the final value, so a default host name made from the name and the base domain must
  // pass as well.
  if (auto valid = checkHostname(params.Hostname); !valid) return valid;
  auto root = outputRoot(io.env);
  if (!root) return fail(root.error());

  const std::vector<tmplSpec> specs = webappFileSpecs(params);
  if (auto checked = checkExistingFiles(*root, specs, params); !checked) return checked;
  // Stops at the first failure and leaves the files already written. A repeated run with the same
  // settings finds them equal to the rendering and carries on.
  for (const tmplSpec& spec : specs) {
    if (auto rendered = renderWebappFile(embeddedTemplates(), spec.tmpl, joinPath(*root, spec.out), params);
        !rendered)
      return rendered;
    io.out << fmt::format("  wrote {}\n", spec.out);
  }
  printWebappNextSteps(params, io.out);
  return {};
}

void registerWebappCommands(cli::Command& root) {
  auto& group = root.addCommand("webapp", "Web application scaffold and utilities");

  auto& create = group.addCommand("new <name>", "Scaffold a new Go/React web app with k8s environment");
  create.longDescription = kNewLong;
  // With exactly one argument required, the args.at(0) in the action below has its element.
  create.args = cli::ArgRule::exactly(1);
  // The flags store into this object through plain pointers after this function has returned. The
  // action's copy of the shared pointer keeps it alive as long as the action exists, so the
  // capture must stay by value.
  auto opts = std::make_shared<WebappNewOptions>();
  auto& flags = create.flags();
  flags.addString("hostname", &opts->hostname, opts->hostname,
                  fmt::format("hostname for the app (default: <name>.{})", deploymentSettings().baseDomain));
  flags.addBool("experimental", &opts->experimental, opts->experimental,
                "scaffold under experimental/users/opsowner/ with SubnamespaceAnchor k8s pattern");
  flags.addBool("oidc", &opts->oidc, opts->oidc,
                "add OIDC SecurityPolicy to the k8s environment (standard env only)");
  // The options are read when the command runs, not when it is registered, so the action sees the
  // values given on the command line.
  create.action = [opts](const std::vector<std::string>& args, Io& io) {
    return runWebappNew(*opts, args.at(0), io);
  };
}

}  // namespace korva::cluster
