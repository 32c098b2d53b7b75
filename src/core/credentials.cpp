#include "core/credentials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <mutex>
#include <ostream>

#include "base/fs.h"
#include "base/system_error.h"
#include "core/slot_identity.h"
#include "net/url.h"

namespace korva {
namespace {

std::mutex credentialsMu;  // serialises saves within this process

// Holds the process-wide lock and an advisory flock on "<file>.lock", so that savers in other processes
// cannot interleave their read-modify-write with ours either.
class CredentialsLock {
 public:
  static Result<CredentialsLock> acquire(const std::string& path) {
    std::string lockPath = path + ".lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", lockPath, errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return fail(pathError("lock", lockPath, saved));
    }
    return CredentialsLock(fd);
  }
  CredentialsLock(CredentialsLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~CredentialsLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }

 private:
  explicit CredentialsLock(int fd) : fd_(fd) {}
  int fd_;
};

// Removes the temporary files that saves killed mid-way left beside the file (atomicReplace names them
// "<file>.tmp-XXXXXX"). Only under the lock: no other saver can be writing one then.
void removeStaleTemporaries(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string prefix = file.filename().string() + ".tmp-";
  std::error_code ec;
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix))
      std::filesystem::remove(entry.path(), ec);
  }
}

std::string homeDirectory(const Environment& env) { return env.get("HOME"); }

std::string joinHome(const Environment& env, const char* rest) {
  std::string home = homeDirectory(env);
  return home.empty() ? rest : (std::filesystem::path(home) / rest).string();
}

// One line on warnings (when given) for a token source that is skipped because it cannot be used.
void warn(std::ostream* warnings, std::string_view what, const Error& error) {
  if (warnings) *warnings << "warning: skipping " << what << ": " << error.message() << "\n";
}

// The current slot's record, or nothing when outside a slot or the file cannot be read (said on
// warnings, since the resolver then goes on without it).
std::optional<slotCredentials> currentSlotCredentials(const Environment& env, std::ostream* warnings) {
  auto slot = currentSlotInfo(env);
  if (!slot || slot->name.empty()) return std::nullopt;
  auto record = loadSlotCredentials(env, slot->name);
  if (!record) {
    warn(warnings, "credentials file", record.error());
    return std::nullopt;
  }
  return *record;
}

// As json::decode, but a syntax error names only its place: the parser's message goes on with the text
// it read ("…; last read: '…'"), which in this file may be a token.
Status decodeSecretJson(std::string_view bytes, CredentialsTable& table) {
  auto value = json::parse(bytes);
  if (!value) {
    const std::string& what = value.error().message();
    const auto place = what.find("at line ");
    if (place == std::string::npos) return failf("json: syntax error");
    return failf("json: syntax error {}", what.substr(place, what.find(':', place) - place));
  }
  return json::decodeValue(*value, table);
}

}  // namespace

void readJson(json::Reader& reader, slotCredentials& out) {
  reader.field("forgejo_token", out.ForgejoToken)
      .field("forgejo_username", out.ForgejoUsername)
      .field("matrix_token", out.MatrixToken)
      .field("matrix_mxid", out.MatrixMXID);
}

nlohmann::ordered_json toJson(const slotCredentials& in) {
  return json::Object()
      .omitEmpty("forgejo_token", in.ForgejoToken)
      .omitEmpty("forgejo_username", in.ForgejoUsername)
      .omitEmpty("matrix_token", in.MatrixToken)
      .omitEmpty("matrix_mxid", in.MatrixMXID)
      .build();
}

std::string credentialsPath(const Environment& env) {
  if (std::string path = env.get("KORVA_CREDENTIALS_PATH"); !path.empty()) return path;
  return joinHome(env, ".config/korva/credentials.json");
}

Result<CredentialsTable> loadAllCredentials(const Environment& env) {
  std::string path = credentialsPath(env);
  auto bytes = fs::readFile(path);
  if (!bytes) {
    if (bytes.error().is<fs::NotFound>()) return CredentialsTable{};
    return fail(bytes.error());
  }
  CredentialsTable table;
  if (auto status = decodeSecretJson(*bytes, table); !status)
    return fail(wrapf(status.error(), "parsing {}", path));
  return table;
}

Result<slotCredentials> loadSlotCredentials(const Environment& env, const std::string& slot) {
  auto table = loadAllCredentials(env);
  if (!table) return fail(table.error());
  auto it = table->find(slot);
  return it == table->end() ? slotCredentials{} : it->second;
}

Status saveSlotCredentials(const Environment& env, const std::string& slot, const std::string& forgejoToken,
                           const std::string& forgejoUsername, const std::string& matrixToken,
                           const std::string& matrixMXID) {
  // A credentials file kept behind a symbolic link stays there: the lock, the temporaries and the
  // replacement all go beside the file the link leads to.
  auto resolved = fs::resolveLinks(credentialsPath(env));
  if (!resolved) return fail(resolved.error());
  const std::string& path = *resolved;
  std::lock_guard processLock(credentialsMu);
  // The lock file lives beside the credentials file, so its directory must exist first.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty())
    if (auto status = fs::mkdirAll(dir, 0700); !status) return status;
  auto fileLock = CredentialsLock::acquire(path);
  if (!fileLock) return fail(fileLock.error());
  removeStaleTemporaries(path);

  auto table = loadAllCredentials(env);
  if (!table) return fail(table.error());
  slotCredentials& record = (*table)[slot];
  auto merge = [](std::string& stored, const std::string& given) {
    if (!given.empty()) stored = given;
  };
  merge(record.ForgejoToken, forgejoToken);
  merge(record.ForgejoUsername, forgejoUsername);
  merge(record.MatrixToken, matrixToken);
  merge(record.MatrixMXID, matrixMXID);
  // Owner-only whatever the file had before: a file of tokens that others can read leaks all of them.
  return fs::atomicReplace(path, json::encode(json::toValue(*table), 2) + "\n", 0600,
                           fs::ExistingMode::replace);
}

namespace {

using TeaLogins = std::vector<std::pair<std::string, std::string>>;  // url, token

// The logins of the tea configuration in file order; none when there is no home or no file. A file that
// cannot be read or has not the expected shape is an error naming it: nothing from a partly understood
// file is used.
Result<TeaLogins> readTeaLogins(const Environment& env) {
  if (homeDirectory(env).empty()) return TeaLogins{};
  std::string path = joinHome(env, ".config/tea/config.yml");
  auto bytes = fs::readFile(path);
  if (!bytes) {
    if (bytes.error().is<fs::NotFound>()) return TeaLogins{};
    return fail(bytes.error());
  }
  auto malformed = [&](std::string_view what) { return failf("parsing {}: {}", path, what); };
  TeaLogins logins;
  try {
    YAML::Node config = YAML::Load(*bytes);
    if (!config.IsNull() && !config.IsMap()) return malformed("the document is not a mapping");
    // An empty file, a file without "logins" and "logins:" with nothing after it all hold no logins.
    YAML::Node list = config.IsMap() ? config["logins"] : YAML::Node();
    if (!list.IsDefined() || list.IsNull()) return logins;
    if (!list.IsSequence()) return malformed("\"logins\" is not a list");
    for (const YAML::Node& login : list) {
      if (!login.IsMap()) return malformed("a login is not a mapping");
      auto text = [&](const char* key) -> std::optional<std::string> {
        YAML::Node value = login[key];
        if (!value.IsDefined() || value.IsNull()) return "";
        if (!value.IsScalar()) return std::nullopt;
        return value.as<std::string>();
      };
      auto url = text("url"), token = text("token");
      if (!url || !token) return malformed("a login's url or token is not text");
      logins.emplace_back(*url, *token);
    }
  } catch (const YAML::Exception& e) {
    // The file holds tokens, and yaml-cpp's message may quote the text it read: only the place is kept.
    if (e.mark.is_null()) return malformed("yaml: malformed document");
    return malformed(fmt::format("yaml: error at line {}, column {}", e.mark.line + 1, e.mark.column + 1));
  }
  return logins;
}

}  // namespace

std::string tokenFromTeaConfig(const Environment& env, const std::string& host, std::ostream* warnings) {
  auto logins = readTeaLogins(env);
  if (!logins) {
    warn(warnings, "tea config", logins.error());
    return "";
  }
  for (const auto& [rawUrl, token] : *logins)
    if (auto url = parseUrl(rawUrl); url && url->host == host) return token;
  return "";
}

Result<std::string> resolveToken(const Environment& env, const std::string& host, std::ostream* warnings) {
  if (std::string token = env.get("FORGEJO_TOKEN"); !token.empty()) return token;
  if (std::string token = tokenFromTeaConfig(env, host, warnings); !token.empty()) return token;
  return failf("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveTokenForUrl(const Environment& env, std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"})
    if (url.starts_with(scheme)) url.remove_prefix(scheme.size());
  return resolveToken(env, std::string(url));
}

Result<std::string> resolveForgejoToken(const Environment& env, const std::string& host,
                                        std::ostream* warnings) {
  if (std::string token = env.get("FORGEJO_TOKEN"); !token.empty()) return token;
  if (auto record = currentSlotCredentials(env, warnings); record && !record->ForgejoToken.empty())
    return record->ForgejoToken;
  if (std::string token = tokenFromTeaConfig(env, host, warnings); !token.empty()) return token;
  return failf(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'korva forgejo provision --save', or configure tea");
}

Result<std::string> resolveMatrixToken(const Environment& env, std::ostream* warnings) {
  if (std::string token = env.get("MATRIX_TOKEN"); !token.empty()) return token;
  if (auto record = currentSlotCredentials(env, warnings); record && !record->MatrixToken.empty())
    return record->MatrixToken;
  if (std::string token = env.get("MATRIX_BOT_TOKEN"); !token.empty()) return token;
  return failf(
      "no Matrix token found; set MATRIX_TOKEN, run 'korva matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

}  // namespace korva
