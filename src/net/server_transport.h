// The byte stream under one server connection: plain TCP or TLS over a non-blocking socket.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace korva {

class ServerTransport {
 public:
  static constexpr ssize_t kWouldBlock = -1;
  static constexpr ssize_t kFailed = -2;

  virtual ~ServerTransport() = default;
  // Bytes read (> 0), 0 at the end of the stream, kWouldBlock or kFailed.
  virtual ssize_t read(char* buffer, size_t size) = 0;
  // Bytes written (> 0), kWouldBlock or kFailed.
  virtual ssize_t write(const char* data, size_t size) = 0;
  // The poll events to wait for after kWouldBlock (0: the usual ones).
  virtual short waitingFor() const = 0;
  // Bytes already received and decrypted but not yet read: a short read did not empty the stream.
  virtual bool buffered() const = 0;
  // Announces that nothing more will be written (a FIN, or TLS's close_notify and a FIN).
  virtual void closeWrite() = 0;
};

// Certificates for HTTPS connections, loaded once per server.
class TlsServerContext {
 public:
  static Result<std::shared_ptr<TlsServerContext>> load(const std::string& certificateFile,
                                                        const std::string& privateKeyFile);
  virtual ~TlsServerContext() = default;
  virtual std::unique_ptr<ServerTransport> wrap(int fd) = 0;
};

std::unique_ptr<ServerTransport> plainTransport(int fd);

}  // namespace korva
