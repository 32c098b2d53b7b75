/*
 * Creates or updates Kubernetes Secrets by handing a manifest to kubectl, with values that are
 * either random or read one line per key. Both commands take the same path: check the name, gather
 * every value, build the manifest, apply it, then report without showing a value. Because applying
 * comes after all gathering, a failure on any key leaves the cluster as it was. The kubectl runner
 * and the value source are parameters, and the registration at the end supplies the real ones.
 */
#include "cluster/secret.h"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/command.h"
#include "cluster/secret_manifest.h"

namespace korva::cluster {

namespace {

constexpr const char* kGenerateLong =
    R"(Generate a Kubernetes Secret with cryptographically random values (32 bytes,
base64url) in an experimental namespace.

The namespace must begin with "experimental-": that is the convention for secrets
that do not flow through SOPS and git. The Secret is applied with kubectl apply,
an idempotent create-or-update.

Example:
  korva secret generate experimental-myapp/db-creds --key username --key password)";

constexpr const char* kGrantLong = R"(Create or update a Kubernetes Secret with operator-provided values in an
experimental namespace.

The namespace must begin with "experimental-". Values are read interactively from
stdin, one line per key, so they never appear in shell history.

Example:
  korva secret grant experimental-myapp/api-creds --key api-token)";

// Hands the manifest to `kubectl apply -f -` on its standard input.
Status applyManifest(const KubectlRunner& kubectl, std::string manifest) {
  // The manifest holds the values in plain text, so it travels on standard input and not among the
  // arguments, which a process listing would show.
  auto applied = kubectl(std::move(manifest), {"apply", "-f", "-"});
  if (!applied) return fail(wrap(applied.error(), "kubectl apply"));
  return {};
}

// The line without its trailing "\r" and "\n" characters.
std::string withoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The keys "a" and "b" give "a, b", in the order they were given on the command line.
std::string joinKeys(const std::vector<std::string>& keys) {
  std::string joined;
  for (const auto& key : keys) joined += (joined.empty() ? "" : ", ") + key;
  return joined;
}

}  // namespace

Status runSecretGenerate(const SecretGenerateOptions& opts, const std::vector<std::string>& args, Io& io,
                         const KubectlRunner& kubectl) {
  auto target = parseExperimentalName(args.at(0));
  if (!target) return fail(target.error());
  // No existing Secret is looked up first, so running the command again for the same name replaces
  // the earlier values with new ones.
  auto values = generateSecretValues(opts.keys);
  if (!values) return fail(values.error());
  if (auto ok = applyManifest(kubectl, buildSecretManifest(target->namespaceName, target->name, *values));
      !ok)
    return ok;
  // Printed only once the apply has succeeded. The snippet is built from the key names in their
  // given order, not from the sorted map of values.
  io.out << fmt::format("\nSecret {}/{} applied. Jsonnet snippet:\n\n{}\n", target->namespaceName,
                        target->name, jsonnetEnvSnippet(target->name, opts.keys));
  return {};
}

Status runSecretGrant(const SecretGrantOptions& opts, const std::vector<std::string>& args,
                      ValueSource& input, Io& io, const KubectlRunner& kubectl) {
  auto target = parseExperimentalName(args.at(0));
  if (!target) return fail(target.error());
  SecretValues values;
  // A key given twice is asked for twice, and the later answer replaces the earlier one.
  for (const auto& key : opts.keys) {
    // The prompt goes to the error stream so that standard output carries only the final report.
    // It has no newline, so without the flush it could stay buffered while the command waits for
    // input.
    io.err << fmt::format("Value for {}: ", goQuote(key)) << std::flush;
    auto line = input.readLine();
    if (!line) return fail(wrapf(line.error(), "reading value for {}", goQuote(key)));
    // Only the end of the input gives an empty string here. Pressing Enter alone gives "\n", which
    // passes this test and is stored as an empty value.
    if (line->empty()) return failf("reading value for {}: unexpected EOF", goQuote(key));
    // Only the line end is removed; spaces around a value are part of it.
    values[key] = withoutLineEnd(std::move(*line));
  }
  if (auto ok = applyManifest(kubectl, buildSecretManifest(target->namespaceName, target->name, values)); !ok)
    return ok;
  io.out << fmt::format("Secret {}/{} applied with key(s): {}\n", target->namespaceName, target->name,
                        joinKeys(opts.keys));
  return {};
}

void registerSecretCommands(cli::Command& root) {
  auto& group = root.addCommand("secret", "Manage secrets in experimental namespaces (no SOPS required)");

  auto& generate = group.addCommand("generate <namespace>/<name>",
                                    "Generate a k8s Secret with random values in an experimental namespace");
  generate.longDescription = kGenerateLong;
  generate.args = cli::ArgRule::exactly(1);
  auto generateOpts = std::make_shared<SecretGenerateOptions>();
  generate.flags().addStringArray("key", &generateOpts->keys, "key name to generate (repeatable, required)");
  // The run function does not test for an empty key list and would apply a Secret without values,
  // so the flag has to be required here.
  generate.markRequired("key");
  generate.action = [generateOpts](const std::vector<std::string>& args, Io& io) {
    return runSecretGenerate(*generateOpts, args, io, defaultKubectlRunner);
  };

  auto& grant = group.addCommand("grant <namespace>/<name>",
                                 "Set secret key values from interactive input in an experimental namespace");
  grant.longDescription = kGrantLong;
  grant.args = cli::ArgRule::exactly(1);
  auto grantOpts = std::make_shared<SecretGrantOptions>();
  grant.flags().addStringArray("key", &grantOpts->keys, "key name to set (repeatable, required)");
  grant.markRequired("key");
  grant.action = [grantOpts](const std::vector<std::string>& args, Io& io) {
    // One source serves all keys of a run. It reads ahead, so with piped input "a\nb\n" the second
    // value may already be in its buffer, and a new source per key would lose it.
    FdValueSource standardInput(STDIN_FILENO, "/dev/stdin");
    return runSecretGrant(*grantOpts, args, standardInput, io, defaultKubectlRunner);
  };
}

}  // namespace korva::cluster
