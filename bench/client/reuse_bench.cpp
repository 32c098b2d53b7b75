// Connection reuse bench: prints figures, asserts nothing.
//
//   korva_reuse_bench --cert server.pem --key server.key --ca ca.pem [--requests 300]
//
// Serves a stand-in Forgejo comments endpoint and Matrix /sync over HTTPS on loopback (in this process) and
// times, with connection reuse and without (a connection and a TLS handshake per request):
//   * the dispatcher's acknowledgement comment (HTTPCommenter::PostComment), one after another;
//   * the sync loop's request (matrixSyncClient::sync), answered at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/environment.h"
#include "dispatcher/commenter.h"
#include "matrix/sync.h"
#include "net/http_server.h"

namespace {

using namespace korva;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p / 100.0 * (values.size() - 1) + 0.5))];
}

template <typename Call>
void measure(const char* name, bool reuse, int requests, Call call) {
  std::vector<double> ms;
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    if (auto status = call(i); !status) {
      std::fprintf(stderr, "%s: %s\n", name, status.error().message().c_str());
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("%-16s reuse=%-3s n=%d p50=%.3f ms p99=%.3f ms\n", name, reuse ? "yes" : "no", requests,
              percentile(ms, 50), percentile(ms, 99));
}

}  // namespace

int main(int argc, char** argv) {
  HttpServerTls tls;
  std::string ca;
  int requests = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--cert") tls.certificateFile = argv[i + 1];
    else if (flag == "--key") tls.privateKeyFile = argv[i + 1];
    else if (flag == "--ca") ca = argv[i + 1];
    else if (flag == "--requests") requests = std::atoi(argv[i + 1]);
  }
  if (tls.certificateFile.empty() || tls.privateKeyFile.empty() || ca.empty()) {
    std::fprintf(stderr, "usage: korva_reuse_bench --cert PEM --key PEM --ca PEM [--requests N]\n");
    return 2;
  }

  HttpServer server(tls);
  server.handleOther([](const ServerRequest& request, ServerResponse& response) {
    response.headers.set("Content-Type", "application/json");
    if (request.path.ends_with("/comments")) {
      response.status = 201;
      response.body = R"({"id":1})";
    } else {
      response.body = R"({"next_batch":"s2","rooms":{}})";
    }
  });
  auto port = server.bind("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message().c_str());
    return 1;
  }
  server.start();
  // The test CA's certificate is for 127.0.0.1 and localhost.
  const std::string base = "https://localhost:" + std::to_string(*port);
  MapEnvironment env{{"SSL_CERT_FILE", ca}};

  for (bool reuse : {false, true}) {
    auto client = std::make_shared<const HttpClient>(
        env, HttpClientOptions{.timeout = std::chrono::seconds(10), .reuseConnections = reuse});
    dispatcher::HTTPCommenter commenter(base, "token", client);
    measure("forgejo comment", reuse, requests,
            [&](int i) { return commenter.PostComment("opsowner/korva", 1, "ack " + std::to_string(i)); });

    matrix::matrixSyncClient matrix{
        base, "token", HttpClient(env, {.timeout = std::chrono::seconds(30), .reuseConnections = reuse})};
    measure("matrix sync", reuse, requests, [&](int) -> Status {
      auto answer = matrix.sync({}, "s1");
      if (!answer) return fail(answer.error());
      return {};
    });
  }
  (void)server.stop(std::chrono::seconds(2));
}
