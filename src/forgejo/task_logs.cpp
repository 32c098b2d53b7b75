/*
 * Fetches one task log in two steps: kubectl copies the compressed file out of the pod, then a
 * local zstd unpacks it. Both stages hold the whole log in memory.
 */
#include "forgejo/task_logs.h"

#include "base/process.h"
#include "forgejo/ci_records.h"

namespace korva::forgejo {

Result<std::string> fetchTaskLogs(const podLocation& pod, std::int64_t taskId, const std::string& repo) {
  const std::string path = logFilePath(pod.logPrefix, repo, taskId);
  // Everything after "--" is the command run inside the container.
  auto compressed =
      process::run({.argv = {"kubectl", "exec", "-n", pod.kubeNamespace, "deployment/" + pod.deployment, "-c",
                             pod.container, "--", "cat", path},
                    .out = process::StdoutTo::capture,
                    .err = process::StderrTo::inherit});
  if (!compressed) return fail(wrapf(compressed.error(), "kubectl exec cat {}", path));
  // The lone "-" makes zstd read standard input, so no temporary file is needed.
  auto plain = process::run({.argv = {"zstd", "-d", "--stdout", "-"},
                             .input = std::move(compressed->out),
                             .out = process::StdoutTo::capture,
                             .err = process::StderrTo::capture});
  if (!plain) return fail(wrap(plain.error(), "zstd decompress"));
  return std::move(plain->out);
}

}  // namespace korva::forgejo
