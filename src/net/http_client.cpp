#include "net/http_client.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "net/connection_pool.h"
#include "net/curl_library.h"
#include "net/error_body.h"
#include "net/proxy.h"
#include "net/url.h"

namespace korva {
namespace {

constexpr long kMaxRedirects = 10;

// The loaded library; only called once send() has loaded it.
const net::CurlLibrary& lib() { return **net::curlLibrary(); }

struct SlistDeleter {
  void operator()(curl_slist* list) const { lib().slist_free_all(list); }
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The PEM certificates of every file in the directories of a colon-separated list. Each file is read once:
// a certificate directory holds every certificate under two names (its hash link and its file), and often the
// bundle too; `alreadyRead` starts with the bundle's path.
std::string readCertDirectories(const std::string& list, std::set<std::filesystem::path> alreadyRead) {
  std::string pem;
  std::istringstream dirs(list);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      auto real = std::filesystem::canonical(entry.path(), ec);
      if (ec || !alreadyRead.insert(real).second) continue;
      std::string content = readFile(entry.path());
      if (content.find("-----BEGIN CERTIFICATE-----") != std::string::npos) pem += content + "\n";
    }
  }
  return pem;
}

// A file that lives as long as the process, holding `content`, named by a path this process can open.
Result<std::string> processLifetimeFile(const std::string& content) {
  int fd = ::memfd_create("korva-ca-bundle", MFD_CLOEXEC);
  if (fd < 0) return failf("memfd_create: {}", errnoText(errno));
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  if (auto written = fs::writeFile(path, content, 0600); !written) {
    ::close(fd);
    return fail(written.error());
  }
  return path;
}

// libcurl ignores SSL_CERT_FILE and SSL_CERT_DIR; the program honours them as other clients do:
// the file replaces the default bundle, the directories replace the default directory.
// Certificates go to libcurl as a file name, never as a blob: libcurl copies a blob for every request, and a
// system's bundle (hundreds of kilobytes, on fresh pages each time) made every request milliseconds slower.
struct CaSettings {
  std::string file;
  bool replaceDefaultDirectory = false;
};
// Reading a certificate directory takes tens of milliseconds, so each setting is read once per process.
// Returns nullptr when neither is set, leaving libcurl's defaults in place.
Result<std::shared_ptr<const CaSettings>> caSettingsFromEnvironment(const Environment& env, CURL* curl) {
  std::string certFile = env.get("SSL_CERT_FILE");
  std::string certDir = env.get("SSL_CERT_DIR");
  if (certFile.empty() && certDir.empty()) return nullptr;
  if (certDir.empty()) return std::make_shared<const CaSettings>(CaSettings{.file = certFile});
  // Never destroyed, like the connection pool: daemon threads may still send while the process exits.
  static auto& cacheMu = *new std::mutex;
  static auto& cache = *new std::map<std::pair<std::string, std::string>, std::shared_ptr<const CaSettings>>;
  std::lock_guard lock(cacheMu);
  auto& cached = cache[{certFile, certDir}];
  if (cached) return cached;
  if (certFile.empty()) {
    char* defaultFile = nullptr;
    if (lib().easy_getinfo(curl, CURLINFO_CAINFO, &defaultFile) == CURLE_OK && defaultFile) {
      certFile = defaultFile;
    }
  }
  std::string bundle;
  std::set<std::filesystem::path> read;
  if (!certFile.empty()) {
    bundle = readFile(certFile) + "\n";
    std::error_code ec;
    read.insert(std::filesystem::canonical(certFile, ec));
  }
  bundle += readCertDirectories(certDir, std::move(read));
  auto file = processLifetimeFile(bundle);
  if (!file) return fail(wrap(file.error(), "holding the certificates of SSL_CERT_DIR"));
  cached = std::make_shared<const CaSettings>(CaSettings{.file = *file, .replaceDefaultDirectory = true});
  return cached;
}

struct BodySink {
  std::string* body;
  size_t limit;  // 0: none
  bool exceeded = false;
  const HttpRequest* request;  // its onBody, when set, takes every piece
  CURL* curl;
  bool readerStopped = false;
  size_t unsuccessfulBytes = 0;  // the whole body of an answer that is not a success, of which little is kept
};

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  long status = 0;
  lib().easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (sink->request->onBody) {
    if (sink->request->onBody(static_cast<int>(status), std::string_view(data, size * count)))
      return size * count;
    sink->readerStopped = true;
    return 0;
  }
  if (status >= 300) {
    // Only what an error message shows is kept, and the bytes of a character cut at its end.
    constexpr size_t kKept = kErrorBodyLimit + 3;
    sink->unsuccessfulBytes += size * count;
    if (sink->body->size() < kKept)
      sink->body->append(data, std::min(size * count, kKept - sink->body->size()));
    return size * count;
  }
  if (sink->limit != 0 && size * count > sink->limit - sink->body->size()) {
    sink->exceeded = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->body->append(data, size * count);
  return size * count;
}

// What the header callback learns about the answers of one transfer.
struct HeaderState {
  HttpHeaders* headers;  // the fields of the last answer
  CURL* curl;
  // A request that changes state may follow only redirects that keep its method and body.
  bool onlySameMethodRedirects = false;
  int status = 0;             // of the answer being read
  std::string location;       // its Location field
  bool headersEnded = false;  // the blank line after the last answer's fields was seen
  // Set when the transfer was stopped at a redirect it must not follow.
  int refusedStatus = 0;
  std::string refusedTarget;
  // A request that carries credentials stops at a redirect to another origin, to be sent there without them.
  bool keepsCredentialsHome = false;
  int crossOriginStatus = 0;
  std::string crossOriginTarget;
  bool crossOriginDowngrade = false;  // from HTTPS to plain HTTP
  // Sending again: libcurl resends a request whose reused connection closed before any answer. As in Go's
  // client that is allowed once, and only for a request that may be replayed; anything else (a POST) must
  // never reach the server twice.
  bool replayable = false;
  int sends = 0;          // times the request went out
  bool answered = false;  // a status line arrived since it last went out
  bool resent = false;
  bool resendRefused = false;
};

// Go's rule for replaying a request on a fresh connection: the idempotent methods, or a request that carries
// an idempotency key.
bool replayable(const HttpRequest& request) {
  for (const char* method : {"GET", "HEAD", "OPTIONS", "TRACE"})
    if (request.method == method) return true;
  return request.headers.has("Idempotency-Key") || request.headers.has("X-Idempotency-Key");
}

// Called by libcurl each time the request is about to go out on a connection.
int beforeSend(void* userdata, char*, char*, int, int) {
  auto* state = static_cast<HeaderState*>(userdata);
  if (state->sends > 0 && !state->answered) {
    if (!state->replayable || state->resent) {
      state->resendRefused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    state->resent = true;
  }
  ++state->sends;
  state->answered = false;
  return CURL_PREREQFUNC_OK;
}

// The URL of the answer being read.
std::string currentUrl(CURL* curl) {
  char* current = nullptr;
  lib().easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current);
  return current ? current : "";
}

// location resolved against the URL of the answer that carried it.
std::string redirectTarget(CURL* curl, const std::string& location) {
  const std::string current = currentUrl(curl);
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(lib().url(), lib().url_cleanup);
  if (!url || current.empty() || lib().url_set(url.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK ||
      lib().url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return location;
  char* resolved = nullptr;
  if (lib().url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK || !resolved) return location;
  std::string target = resolved;
  lib().free(resolved);
  return target;
}

// An answer libcurl would follow when following redirects.
bool isRedirect(int status, const std::string& location) {
  return status >= 300 && status < 400 && status != 304 && !location.empty();
}

// A redirect that libcurl would follow but that would drop or change the method (301, 302, 303 and the
// rarer 3xx with a Location), as opposed to 307 and 308.
bool changesMethod(int status, const std::string& location) {
  return isRedirect(status, location) && status != 307 && status != 308;
}

// Where credentials may go: scheme, host and port (the scheme's default when the URL leaves it out).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originParts(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(lib().url(), lib().url_cleanup);
  if (!parsed || lib().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (lib().url_get(parsed.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string text = value;
    lib().free(value);
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0),
       port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

// Collects the header fields of the last answer: each status line starts a new set, so the fields of
// redirects and of "100 Continue" are dropped. Returning less than it was given stops the transfer.
size_t collectHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* state = static_cast<HeaderState*>(userdata);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    state->answered = true;
    state->headers->clear();
    state->location.clear();
    state->headersEnded = false;
    size_t blank = line.find(' ');
    state->status =
        blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
  } else if (line.empty()) {
    if (state->status >= 200) state->headersEnded = true;
    if (state->onlySameMethodRedirects && changesMethod(state->status, state->location)) {
      state->refusedStatus = state->status;
      state->refusedTarget = redirectTarget(state->curl, state->location);
      return 0;
    }
    if (state->keepsCredentialsHome && isRedirect(state->status, state->location)) {
      std::string target = redirectTarget(state->curl, state->location);
      auto from = originParts(currentUrl(state->curl)), to = originParts(target);
      if (!from || !to || *from != *to) {
        state->crossOriginStatus = state->status;
        state->crossOriginTarget = std::move(target);
        state->crossOriginDowngrade = from && to && from->scheme == "https" && to->scheme == "http";
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (HttpHeaders::sameName(line.substr(0, colon), "Location")) state->location = std::string(value);
    state->headers->add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// Go's rule for header fields a client may send: a name of token characters, a value without control
// characters other than the tab. A line break in a value would end the header block early or add fields.
std::optional<std::string> invalidHeaderField(const HttpHeaders& headers) {
  auto tokenChar = [](unsigned char c) {
    return c > 0x20 && c < 0x7F &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
  };
  for (const auto& [name, value] : headers.fields()) {
    if (name.empty() || !std::ranges::all_of(name, tokenChar))
      return fmt::format("net/http: invalid header field name {}", goQuote(name));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        return fmt::format("net/http: invalid header field value for {}", goQuote(name));
  }
  return std::nullopt;
}

// Sockets are opened close-on-exec: a connection kept open for reuse must not live on in a child process
// (the on-dispatch command, kubectl) after the program closed it.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Asks libcurl to abandon the transfer once a stop is requested.
int abortOnStop(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(userdata)->stop_requested() ? 1 : 0;
}

// "Get", "Post", … as the operation in a transport error.
std::string operationName(const std::string& method) {
  std::string op = method;
  std::transform(op.begin(), op.end(), op.begin(), ::tolower);
  if (!op.empty()) op[0] = static_cast<char>(::toupper(op[0]));
  return op;
}

curl_slist* appendHeader(curl_slist* list, const std::string& line) {
  curl_slist* next = lib().slist_append(list, line.c_str());
  return next ? next : list;
}

// The request's own fields, plus removals of what libcurl would add that other clients do not send.
std::unique_ptr<curl_slist, SlistDeleter> headerList(const HttpRequest& request) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers.fields()) {
    // "Name;" is libcurl's way to send a field with an empty value.
    list = appendHeader(list, value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!request.headers.has(name)) list = appendHeader(list, std::string(name) + ":");
  }
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

void setMethodAndBody(CURL* curl, const HttpRequest& request) {
  // POSTFIELDS is read during the transfer, so the bytes must outlive this function.
  static const std::string noBody;
  const std::string& body = request.body ? *request.body : noBody;
  if (request.method == "POST") {
    // The real POST option, so 301/302/303 redirects continue as GET.
    lib().easy_setopt(curl, CURLOPT_POST, 1L);
    lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    lib().easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    return;
  }
  if (request.method == "HEAD") {
    lib().easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    lib().easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    if (request.method == "GET") lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  }
}

}  // namespace

void HttpClient::closeIdleConnections() { net::closeIdleConnections(); }

HttpClient::HttpClient(const Environment& env, HttpClientOptions options) : env_(&env), options_(options) {}

// What is left of one request's limits while it goes from origin to origin.
struct HttpClient::Hops {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  long redirectsLeft = kMaxRedirects;
};

namespace {
// Never destroyed; read without a lock once set.
std::atomic<const RequestObserver*> requestObserver = nullptr;
}  // namespace

void setRequestObserver(RequestObserver observer) {
  requestObserver = new RequestObserver(std::move(observer));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  Hops hops;
  const auto start = std::chrono::steady_clock::now();
  if (options_.timeout.count() > 0) hops.deadline = start + options_.timeout;
  auto response = send(request, stop, hops);
  if (const RequestObserver* observer = requestObserver.load())
    (*observer)({.target = options_.target,
                 .status = response ? response->status : 0,
                 .duration = std::chrono::steady_clock::now() - start});
  return response;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop, Hops& hops) const {
  auto describe = [&](const std::string& message) {
    return errorf("{} \"{}\": {}", operationName(request.method), redactUrl(request.url), message);
  };
  auto transportError = [&](const std::string& message) { return fail(describe(message)); };
  // Nothing is sent when a field would corrupt the request.
  if (auto invalid = invalidHeaderField(request.headers)) return transportError(*invalid);

  auto loaded = net::curlLibrary();
  if (!loaded) return transportError(loaded.error().message());
  auto lease = net::HandleLease::take(**loaded, net::originOf(request.url), options_.reuseConnections);
  if (!lease) return transportError(lease.error().message());
  CURL* curl = lease->get();

  auto proxy = proxyForUrl(request.url, *env_);
  if (!proxy) return transportError(proxy.error().message());

  HttpResponse response;
  char errorBuffer[CURL_ERROR_SIZE] = "";
  auto headers = headerList(request);

  lib().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  lib().easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  long timeoutMs = 0;
  if (hops.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*hops.deadline -
                                                                      std::chrono::steady_clock::now());
    timeoutMs = std::max(1L, static_cast<long>(left.count()));
  }
  lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  lib().easy_setopt(curl, CURLOPT_MAXREDIRS, hops.redirectsLeft);
  lib().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  lib().easy_setopt(curl, CURLOPT_USERAGENT, "korva");
  // The proxy decision is ours; the empty list keeps libcurl from reading no_proxy itself.
  lib().easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
  lib().easy_setopt(curl, CURLOPT_NOPROXY, "");
  lib().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  BodySink sink{.body = &response.body, .limit = options_.maxBodyBytes, .request = &request, .curl = curl};
  lib().easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  HeaderState headerState{
      .headers = &response.headers,
      .curl = curl,
      .onlySameMethodRedirects =
          options_.followRedirects && request.method != "GET" && request.method != "HEAD",
      .keepsCredentialsHome = options_.followRedirects && request.headers.carriesCredentials(),
      .replayable = replayable(request)};
  lib().easy_setopt(curl, CURLOPT_HEADERDATA, &headerState);
  lib().easy_setopt(curl, CURLOPT_PREREQFUNCTION, beforeSend);
  lib().easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  lib().easy_setopt(curl, CURLOPT_PREREQDATA, &headerState);
  setMethodAndBody(curl, request);
  if (stop.stop_possible()) {
    lib().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortOnStop);
    lib().easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
  }

  auto ca = caSettingsFromEnvironment(*env_, curl);
  if (!ca) return transportError(ca.error().message());
  if (*ca) {
    lib().easy_setopt(curl, CURLOPT_CAINFO, (*ca)->file.c_str());
    lib().easy_setopt(curl, CURLOPT_PROXY_CAINFO, (*ca)->file.c_str());
    if ((*ca)->replaceDefaultDirectory) {
      lib().easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      lib().easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
    }
  }

  CURLcode code = lib().easy_perform(curl);
  if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return transportError("request cancelled");
  if (code == CURLE_WRITE_ERROR && sink.readerStopped) return transportError("body reader stopped");
  if (code == CURLE_WRITE_ERROR && sink.exceeded)
    return fail(
        describe(fmt::format("answer larger than {} bytes", options_.maxBodyBytes)).mark<AnswerTooLarge>());
  if (headerState.resendRefused)
    return transportError(fmt::format(
        "the server closed the reused connection before answering; a {} request is not sent again",
        request.method));
  if (headerState.refusedStatus != 0)
    return transportError(fmt::format(
        "refusing to follow the {} redirect to {}: a {} request may follow only 307 and 308, which keep its "
        "method and body",
        headerState.refusedStatus, goQuote(redactUrl(headerState.refusedTarget)), request.method));
  if (headerState.crossOriginStatus != 0) {
    const std::string& target = headerState.crossOriginTarget;
    if (headerState.crossOriginDowngrade)
      return transportError(fmt::format(
          "refusing to follow the {} redirect to {}: the request carries credentials, which never leave "
          "HTTPS for plain HTTP",
          headerState.crossOriginStatus, goQuote(redactUrl(target))));
    long followed = 0;
    lib().easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &followed);
    hops.redirectsLeft -= followed + 1;
    if (hops.redirectsLeft < 0)
      return transportError(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    // Sent on from here, to the other origin, without the credentials meant for this one.
    HttpRequest onward = request;
    onward.url = target;
    onward.headers.removeCredentials();
    return send(onward, stop, hops);
  }
  // libcurl reports a header line beyond its buffer as a failed allocation.
  if (code == CURLE_OUT_OF_MEMORY && !headerState.headersEnded)
    return transportError("response header too large");
  if (code != CURLE_OK) return transportError(errorBuffer[0] ? errorBuffer : lib().easy_strerror(code));
  long status = 0;
  lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (response.status >= 300 && !request.onBody)
    response.body = errorBodyText(response.body, sink.unsuccessfulBytes);
  return response;
}

}  // namespace korva
