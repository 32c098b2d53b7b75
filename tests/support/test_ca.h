// A certificate authority and a server certificate made once per test run, so fakes can serve
// HTTPS that clients trust through SSL_CERT_FILE. The server certificate is valid for 127.0.0.1
// and localhost.
#pragma once

#include <string>

namespace korva::testing {

class TestCa {
 public:
  // The run's CA and server certificate, created on first use.
  static const TestCa& get();

  const std::string& caFile() const { return caFile_; }                    // PEM certificate of the CA
  const std::string& certificateFile() const { return certificateFile_; }  // PEM server certificate
  const std::string& privateKeyFile() const { return privateKeyFile_; }    // PEM key of the server

 private:
  TestCa() = default;
  static TestCa create();
  std::string caFile_;
  std::string certificateFile_;
  std::string privateKeyFile_;
};

}  // namespace korva::testing
