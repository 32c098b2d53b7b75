/*
 * Lists the workflow files of a repository and starts one of them by hand. Both commands follow
 * the same path: the action calls a run function, which resolves the token, calls the API function
 * and prints the outcome. Listing goes through ciLogsClient, whereas a dispatch builds its own
 * POST request so that it can set a time limit. The API functions return plain errors, and the run
 * functions add what was being done.
 */
#include "forgejo/ci_workflow.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/json.h"
#include "base/strings.h"
#include "cli/command.h"
#include "core/credentials.h"
#include "forgejo/ci_tables.h"
#include "forgejo/group.h"
#include "forgejo/shared_flags.h"
#include "net/url.h"

namespace korva::forgejo {

namespace {

constexpr const char* kRunLong = R"(Trigger a workflow_dispatch event for a workflow.

The workflow argument is the filename of the workflow (e.g. deploy.yml).

Examples:
  korva ci workflow run deploy.yml
  korva ci workflow run deploy.yml --ref my-feature)";

// The flags store into the shared options and the action holds a copy of the pointer, which keeps
// them alive until the command runs. Positional arguments are accepted and ignored.
void registerList(cli::Command& workflow) {
  auto& cmd = workflow.addCommand("list", "List all workflows in the repo");
  cmd.args = cli::ArgRule::any();
  auto opts = std::make_shared<WorkflowListOptions>();
  addHostFlag(cmd.flags(), &opts->host);
  addFixedRepoFlag(cmd.flags(), &opts->repo);
  cmd.action = [opts](const std::vector<std::string>&, Io& io) { return runWorkflowList(*opts, io); };
}

void registerRun(cli::Command& workflow) {
  auto& cmd = workflow.addCommand("run <workflow-file>", "Dispatch a workflow_dispatch event");
  cmd.longDescription = kRunLong;
  cmd.args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<WorkflowRunOptions>();
  auto& flags = cmd.flags();
  addHostFlag(flags, &opts->host);
  addFixedRepoFlag(flags, &opts->repo);
  // The "main" default exists in this flag alone; WorkflowRunOptions starts with an empty ref, so
  // code that calls runWorkflowRun directly has to set one.
  flags.addString("ref", &opts->ref, "main", "git ref (branch, tag, or SHA) to run the workflow on");
  // Reading args[0] relies on the exactly(1) rule above.
  cmd.action = [opts](const std::vector<std::string>& args, Io& io) {
    return runWorkflowRun(*opts, args[0], io);
  };
}

}  // namespace

// The directory listing is decoded straight into workflowFile records, which take the name and
// path of each entry. Entries are not filtered, so a file that is not a workflow is listed as
// well.
Result<std::vector<workflowFile>> listWorkflows(const ciLogsClient& client) {
  std::vector<workflowFile> files;
  if (auto status = client.get(fmt::format("repos/{}/contents/.forgejo/workflows", client.repo()), files);
      !status)
    return fail(status.error());
  return files;
}

// Forgejo answers a dispatch at once (the run is queued, not waited for): a server that does not answer
// within this limit is reported instead of holding the command for ever.
constexpr std::chrono::seconds kDispatchTimeout{15};

Status dispatchWorkflow(const Environment& env, const workflowTarget& target, const std::string& workflowFile,
                        const std::string& ref) {
  // The file name is one path segment: "/", "?" or "#" in it must not reach another endpoint.
  auto url = fmt::format("https://{}/api/v1/repos/{}/actions/workflows/{}/dispatches", target.host,
                         target.repo, pathSegmentEscape(workflowFile));
  // The ref travels in the JSON body, so a branch such as "feature/x" needs no URL escaping,
  // unlike the file name.
  auto request = newPostRequest(url, target.token, json::encode(json::Object().field("ref", ref).build()));
  if (!request) return fail(request.error());
  auto response = HttpClient(env, {.timeout = kDispatchTimeout}).send(*request);
  if (!response) return fail(response.error());
  // An HTTP error still arrives as a response, so it passes the check above and has to be caught
  // by its status. The body is put in the message because it may hold the server's reason.
  if (response->status >= 400) return failf("HTTP {}: {}", response->status, response->body);
  return {};
}

Status runWorkflowList(const WorkflowListOptions& opts, Io& io) {
  auto token = resolveToken(io.env, opts.host, &io.err);
  if (!token) return fail(token.error());
  auto files = listWorkflows(ciLogsClient(io.env, opts.host, opts.repo, *token));
  if (!files) return fail(wrap(files.error(), "listing workflows"));
  if (files->empty()) {
    io.out << "no workflows found\n";
    return {};
  }
  printWorkflows(io.out, *files);
  return {};
}

Status runWorkflowRun(const WorkflowRunOptions& opts, const std::string& workflowFile, Io& io) {
  auto token = resolveToken(io.env, opts.host, &io.err);
  if (!token) return fail(token.error());
  // The target is filled by position with host, repository and token. All three are strings, so a
  // swapped pair would still compile.
  if (auto status = dispatchWorkflow(io.env, {opts.host, opts.repo, *token}, workflowFile, opts.ref); !status)
    return fail(wrap(status.error(), "dispatching workflow"));
  // Reached once the server has accepted the request; it says nothing about how the run ends.
  io.out << fmt::format("Dispatched {} on ref {}\n", workflowFile, goQuote(opts.ref));
  return {};
}

// Needs the `ci` group to exist already, or `workflow` lands on the root. Both subcommands are
// added to the group created here.
void registerCiWorkflowCommands(cli::Command& root) {
  auto& workflow = ciGroupOrRoot(root).addCommand("workflow", "Manage Forgejo Actions workflows");
  registerList(workflow);
  registerRun(workflow);
}

}  // namespace korva::forgejo
