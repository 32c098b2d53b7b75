/*
 * Moves bytes over a connected socket either as they are or through TLS, behind one interface.
 * Reads and writes both come down to a byte count, kWouldBlock or kFailed, and a read gives 0 at
 * the end of the stream. For TLS, a context is loaded once from the certificate files and then
 * wraps each descriptor in its own session. Neither transport closes its descriptor, so that stays
 * with the caller.
 */
#include "net/server_transport.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace korva {
namespace {

// OpenSSL is loaded when the first HTTPS server is made: only tests serve HTTPS, and linking it would
// cost every start of the program the time to load it.
struct OpenSsl {
// The one list yields both the members and their lookups. SSL_CTX_ctrl is here because the calls
// for the mode and the lowest version are macros over it, with no symbol to find.
#define KORVA_SSL_FUNCTIONS(X)                                                                               \
  X(TLS_server_method)                                                                                       \
  X(SSL_CTX_new)                                                                                             \
  X(SSL_CTX_free)                                                                                            \
  X(SSL_CTX_ctrl)                                                                                            \
  X(SSL_CTX_use_certificate_chain_file) X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_check_private_key)          \
      X(SSL_new) X(SSL_free) X(SSL_set_fd) X(SSL_set_accept_state) X(SSL_read) X(SSL_write) X(SSL_get_error) \
          X(SSL_shutdown) X(SSL_has_pending) X(SSL_is_init_finished) X(ERR_clear_error)
#define KORVA_SSL_MEMBER(name) decltype(&::name) name = nullptr;
  KORVA_SSL_FUNCTIONS(KORVA_SSL_MEMBER)
#undef KORVA_SSL_MEMBER
};

// The loaded library, or null when it cannot be loaded.
const OpenSsl* openSsl() {
  // Runs once, even when threads arrive together, and a null result is kept too, so a failed load
  // is not tried again.
  static const OpenSsl* loaded = []() -> const OpenSsl* {
    void* library = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static OpenSsl table;
    bool complete = true;
// dlsym also searches the library's dependencies, which is how ERR_clear_error is found in
// libcrypto. One missing name rejects the whole table, so users need not check single pointers.
#define KORVA_SSL_LOAD(name)                                               \
  table.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && table.name != nullptr;
    KORVA_SSL_FUNCTIONS(KORVA_SSL_LOAD)
#undef KORVA_SSL_LOAD
    return complete ? &table : nullptr;
  }();
  return loaded;
}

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
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed could end the process by
      // SIGPIPE; this way it is an ordinary kFailed.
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
  TlsTransport(const OpenSsl& lib, SSL* ssl, int fd) : lib_(lib), ssl_(ssl), fd_(fd) {}
  ~TlsTransport() override { lib_.SSL_free(ssl_); }
  ssize_t read(char* buffer, size_t size) override {
    // SSL_get_error also looks at this thread's error queue, where an entry left by another
    // connection would turn a mere wait into a failure.
    lib_.ERR_clear_error();
    int n = lib_.SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return n;
    return outcome(n, true);
  }
  ssize_t write(const char* data, size_t size) override {
    lib_.ERR_clear_error();
    int n = lib_.SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return n;
    return outcome(n, false);
  }
  short waitingFor() const override { return waiting_; }
  // Bytes OpenSSL has already taken from the socket raise no further poll event, so the caller has
  // to ask for them here.
  bool buffered() const override { return lib_.SSL_has_pending(ssl_) == 1; }
  void closeWrite() override {
    lib_.ERR_clear_error();
    // SSL_shutdown is an error before the handshake is done; then only the socket's sending side
    // is closed.
    if (lib_.SSL_is_init_finished(ssl_)) lib_.SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  // Must directly follow the SSL call that returned `n`, on the same thread. TLS may need the
  // opposite direction, such as a read waiting for POLLOUT during the handshake, so the wanted
  // event is kept for waitingFor(). The peer's orderly close is 0 for a read but a failure for a
  // write.
  ssize_t outcome(int n, bool reading) {
    switch (lib_.SSL_get_error(ssl_, n)) {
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
  const OpenSsl& lib_;
  SSL* ssl_;
  int fd_;
  short waiting_ = 0;
};

class OpenSslContext : public TlsServerContext {
 public:
  OpenSslContext(const OpenSsl& lib, SSL_CTX* ctx) : lib_(lib), ctx_(ctx) {}
  ~OpenSslContext() override { lib_.SSL_CTX_free(ctx_); }
  std::unique_ptr<ServerTransport> wrap(int fd) override {
    SSL* ssl = lib_.SSL_new(ctx_);
    if (!ssl) return nullptr;
    lib_.SSL_set_fd(ssl, fd);
    // No handshake happens here: the first read or write carries it out.
    lib_.SSL_set_accept_state(ssl);
    return std::make_unique<TlsTransport>(lib_, ssl, fd);
  }

 private:
  const OpenSsl& lib_;
  SSL_CTX* ctx_;
};

}  // namespace

std::unique_ptr<ServerTransport> plainTransport(int fd) { return std::make_unique<PlainTransport>(fd); }

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::load(const std::string& certificateFile,
                                                                 const std::string& privateKeyFile) {
  const OpenSsl* lib = openSsl();
  if (!lib) return failf("cannot load libssl.so.3 for HTTPS");
  SSL_CTX* ctx = lib->SSL_CTX_new(lib->TLS_server_method());
  if (!ctx) return failf("creating a TLS context failed");
  // Owned from here on, so the early return below frees `ctx`.
  auto context = std::make_shared<OpenSslContext>(*lib, ctx);
  // A large write may return after part of it, say 16384 of 100000 bytes, and a retry may pass the
  // same bytes from another address, as when the output buffer has been reallocated.
  lib->SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                    nullptr);
  lib->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  if (lib->SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1 ||
      lib->SSL_CTX_use_PrivateKey_file(ctx, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      lib->SSL_CTX_check_private_key(ctx) != 1) {
    lib->ERR_clear_error();
    return failf("cannot load the TLS certificate or key");
  }
  return std::shared_ptr<TlsServerContext>(std::move(context));
}

}  // namespace korva
