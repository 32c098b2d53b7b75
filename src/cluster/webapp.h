// `webapp new`: scaffolds a web application (Go backend, React frontend, Kubernetes environment) from the
// templates compiled into the program.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "cluster/embedded_templates.h"

namespace korva::cli {
class Command;
}

namespace korva::cluster {

struct WebappNewOptions {
  std::string hostname;
  bool experimental = false;
  bool oidc = false;
};

// The parameters every template is rendered with; the templates name these fields ({{.Name}} …).
struct webappParams {
  std::string Name;
  std::string BazelName;   // Name with "_" for "-": build targets, jsonnet keys
  std::string ImportPath;  // the backend's Go import path
  std::string AppDir;      // relative to the output root
  std::string K8sDir;      // relative to the output root
  std::string Hostname;
  std::string Namespace;
  std::string ImageRepo;
  bool IsExperimental = false;
  bool WithOIDC = false;

  bool operator==(const webappParams&) const = default;
};

// One file to write: the template (below templates/) and the output path (below the output root).
struct tmplSpec {
  std::string tmpl;
  std::string out;

  bool operator==(const tmplSpec&) const = default;
};

webappParams buildWebappParams(const std::string& name, const std::string& hostname, bool experimental,
                               bool oidc);

// The eleven files of a scaffold, in the order they are written.
std::vector<tmplSpec> webappFileSpecs(const webappParams& params);

// The text renderWebappFile writes to outPath, with its errors.
Result<std::string> renderWebappText(std::span<const EmbeddedFile> templates, const std::string& tmpl,
                                     const std::string& outPath, const webappParams& params);

// Renders one template into outPath, creating missing directories.
Status renderWebappFile(std::span<const EmbeddedFile> templates, const std::string& tmpl,
                        const std::string& outPath, const webappParams& params);

void printWebappNextSteps(const webappParams& params, std::ostream& out);

// `webapp new <name>`.
Status runWebappNew(const WebappNewOptions& opts, const std::string& name, Io& io);

void registerWebappCommands(cli::Command& root);

}  // namespace korva::cluster
