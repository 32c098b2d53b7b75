#include "net/server_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace korva {
namespace {

class PlainTransport : public ServerTransport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}
  ssize_t read(char* buffer, size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
  }
  ssize_t write(const char* data, size_t size) override {
    for (;;) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
  }
  short waitingFor() const override { return 0; }
  bool buffered() const override { return false; }
  void closeWrite() override { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
};

class TlsTransport : public ServerTransport {
 public:
  TlsTransport(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~TlsTransport() override { SSL_free(ssl_); }
  ssize_t read(char* buffer, size_t size) override {
    ERR_clear_error();
    int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return n;
    return outcome(n, true);
  }
  ssize_t write(const char* data, size_t size) override {
    ERR_clear_error();
    int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return n;
    return outcome(n, false);
  }
  short waitingFor() const override { return waiting_; }
  bool buffered() const override { return SSL_has_pending(ssl_) == 1; }
  void closeWrite() override {
    ERR_clear_error();
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  ssize_t outcome(int n, bool reading) {
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ:
        waiting_ = POLLIN;
        return kWouldBlock;
      case SSL_ERROR_WANT_WRITE:
        waiting_ = POLLOUT;
        return kWouldBlock;
      case SSL_ERROR_ZERO_RETURN:
        return reading ? 0 : kFailed;
      default:
        return kFailed;
    }
  }
  SSL* ssl_;
  int fd_;
  short waiting_ = 0;
};

class OpenSslContext : public TlsServerContext {
 public:
  explicit OpenSslContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslContext() override { SSL_CTX_free(ctx_); }
  std::unique_ptr<ServerTransport> wrap(int fd) override {
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) return nullptr;
    SSL_set_fd(ssl, fd);
    SSL_set_accept_state(ssl);
    return std::make_unique<TlsTransport>(ssl, fd);
  }

 private:
  SSL_CTX* ctx_;
};

}  // namespace

std::unique_ptr<ServerTransport> plainTransport(int fd) { return std::make_unique<PlainTransport>(fd); }

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::load(const std::string& certificateFile,
                                                                 const std::string& privateKeyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return failf("creating a TLS context failed");
  auto context = std::make_shared<OpenSslContext>(ctx);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return failf("cannot load the TLS certificate or key");
  }
  return std::shared_ptr<TlsServerContext>(std::move(context));
}

}  // namespace korva
