// A certificate authority made at test time with OpenSSL: a CA certificate and server
// certificates for chosen names, written as PEM files in a private temporary directory. Point a
// client at the CA with SSL_CERT_FILE (see ScopedEnv) and give the server the cert and key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/env.hpp"  // ScopedEnv, to point clients at the CA

namespace tunnel::testsupport {

struct IssuedCert {
  std::string cert_file;  // PEM: the leaf certificate followed by nothing else
  std::string key_file;   // PEM: its private key (unencrypted)
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // Makes the CA and one server certificate for names: DNS names or IP literals, all put in
  // the subjectAltName. Aborts the test program when OpenSSL fails: nothing sensible could
  // follow.
  explicit TestCa(const std::vector<std::string>& names = {"localhost", "127.0.0.1"});
  ~TestCa();  // removes the directory and its files
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& CaFile() const { return ca_file_; }  // SSL_CERT_FILE points here
  const std::string& CaPem() const { return ca_pem_; }
  const IssuedCert& Server() const { return server_; }  // for the names given to the constructor

  // Another server certificate signed by this CA; stem names its files.
  IssuedCert Issue(const std::vector<std::string>& names, const std::string& stem);

 private:
  struct Impl;
  Impl* impl_;
  std::string dir_, ca_file_, ca_pem_;
  IssuedCert server_;
};

}  // namespace tunnel::testsupport
