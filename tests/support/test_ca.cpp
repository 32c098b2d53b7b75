/*
 * Generates a self-signed CA and a server certificate signed by it with OpenSSL, and writes them
 * with the server key as PEM files. TestCa::get() triggers create() once; after that only the file
 * paths are kept, since the OpenSSL objects are freed when create() returns. The CA's private key
 * is never written out, so no further certificate can be issued from it later in the run.
 */
#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "support/temp_dir.h"

namespace korva::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Builds the extension from OpenSSL's configuration syntax. The context gives the subject and
// issuer certificates, from which values such as "hash" and "keyid:always" are computed, so the
// public key must already be set.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!extension) {
    ADD_FAILURE() << "cannot build certificate extension " << value;
    return;
  }
  X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so the extension built here is still ours to free.
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by the issuer (itself when issuer is null).
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                            EVP_PKEY* issuerKey) {
  Certificate certificate(X509_new(), X509_free);
  X509* cert = certificate.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates small clock differences; the end is 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // The subject key identifier comes first: for the self-signed CA, signer is cert itself, and the
  // authority key identifier on the next line is taken from it.
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (!issuer) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against these names, so a fake reached under another name or address
    // needs an entry here.
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field and extension set above; a null
  // issuerKey means self-signed.
  if (X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) == 0)
    ADD_FAILURE() << "cannot sign certificate";
  return certificate;
}

// Opens the file and lets the callback write the PEM; the callback returns 0 on failure, as the
// OpenSSL PEM writers do.
template <typename Write>
void writePem(const std::string& path, Write write) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    ADD_FAILURE() << "cannot create " << path;
    return;
  }
  if (!write(file)) ADD_FAILURE() << "cannot write " << path;
  std::fclose(file);
}

}  // namespace

const TestCa& TestCa::get() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get the same CA.
  static const TestCa ca = create();
  return ca;
}

TestCa TestCa::create() {
  // The files stay until the process ends, like the CA they hold.
  static TempDir dir;
  TestCa made;
  Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Certificate caCert = makeCertificate(caKey.get(), "korva test CA", 1, nullptr, nullptr);
  // Needs the finished CA certificate, whose subject name and key identifier are copied into this
  // one.
  Certificate serverCert = makeCertificate(serverKey.get(), "localhost", 2, caCert.get(), caKey.get());
  made.caFile_ = dir.file("ca.pem");
  made.certificateFile_ = dir.file("server.pem");
  made.privateKeyFile_ = dir.file("server-key.pem");
  writePem(made.caFile_, [&](FILE* f) { return PEM_write_X509(f, caCert.get()); });
  writePem(made.certificateFile_, [&](FILE* f) { return PEM_write_X509(f, serverCert.get()); });
  writePem(made.privateKeyFile_, [&](FILE* f) {
    // No cipher and no passphrase: the key is stored unencrypted, so a server can load it without
    // a prompt.
    return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return made;
}

}  // namespace korva::testing
