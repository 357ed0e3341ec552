/*
 * Builds a throwaway certificate authority with OpenSSL and signs server certificates with it. The
 * constructor creates a temporary directory, then the CA key and its self-signed certificate, and
 * only then calls Issue, which needs all three. Issue makes a fresh key and certificate, signs
 * with the CA key and writes both as PEM files into that directory. A failed Check prints the step
 * and aborts the process, so callers get no error to handle. The destructor frees the CA objects
 * and removes the directory, so file paths handed out die with it.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tunnel::testsupport {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  return key;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into memory the BIO owns, so the text is copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert) == 1, "certificate PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The value uses OpenSSL's config syntax, where a leading "critical," marks the extension
// critical. The context supplies the two certificates from which "hash" and "keyid:always" are
// computed, so the subject's public key must already be set. X509_add_ext stores a copy, hence the
// free afterwards.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago to seven days ahead, so a clock running slightly behind still accepts
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  Check(f.good(), "writing a PEM file");
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Serial 1 goes to the CA itself, so issued certificates count up from 2.
  long next_serial = 2;
};

TestCa::TestCa(const std::vector<std::string>& names) : impl_(new Impl) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tunnel-ca-XXXXXX").string();
  Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  dir_ = tmpl;

  impl_->key = NewKey();
  impl_->cert = NewCert(impl_->key, "Tunnel Test CA", 1);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  AddExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue's authority key identifier is taken from this extension, so the CA must carry it before
  // the first leaf is made.
  AddExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "CA signing");
  ca_pem_ = CertPem(impl_->cert);
  ca_file_ = dir_ + "/ca.pem";
  WriteFile(ca_file_, ca_pem_);

  server_ = Issue(names, "server");
}

TestCa::~TestCa() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

IssuedCert TestCa::Issue(const std::vector<std::string>& names, const std::string& stem) {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, names.empty() ? stem : names.front(), impl_->next_serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  AddExt(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, impl_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  AddExt(cert, impl_->cert, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) AddExt(cert, impl_->cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the names and extensions set above.
  Check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "certificate signing");

  IssuedCert out;
  out.cert_pem = CertPem(cert);
  out.key_pem = KeyPem(key);
  out.cert_file = dir_ + "/" + stem + ".pem";
  out.key_file = dir_ + "/" + stem + ".key";
  WriteFile(out.cert_file, out.cert_pem);
  WriteFile(out.key_file, out.key_pem);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace tunnel::testsupport
