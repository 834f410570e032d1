/*
 * Makes a new P-256 key and a certificate signed with that same key, and returns both as PEM text
 * with the certificate's SHA-256 as raw bytes and as two hex spellings. Every field and the
 * extension go in before signing, because the signature covers them. The PEM text and the digest
 * are both taken from the signed certificate, so a pin matches what a server using that PEM
 * presents.
 */
#include "remote/targets/tests/self_signed.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kestrin_remote::targets::testing {

namespace {

// The BIO keeps ownership of the bytes and they carry no terminating zero, so they are copied by
// length while the BIO is still alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

SelfSigned make_self_signed() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) throw std::runtime_error("key or certificate");
  // X.509 numbers its versions from zero: 2 means version 3, the first that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Offsets are seconds from now: valid since an hour ago, which tolerates a clock slightly
  // behind, and for one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (!san) throw std::runtime_error("subjectAltName");
  // The certificate stores its own copy, so the extension is still ours to free.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");

  SelfSigned out;
  std::unique_ptr<BIO, decltype(&BIO_free)> c(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> k(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(c.get(), cert.get());
  PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.cert_pem = bio_text(c.get());
  out.key_pem = bio_text(k.get());
  unsigned int n = 0;
  X509_digest(cert.get(), EVP_sha256(), out.sha256.data(), &n);
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  // A byte 0xA3 adds "a3" to one form and "A3" to the other. The colon goes before each pair but
  // the first, giving 64 and 95 characters.
  for (std::size_t i = 0; i < out.sha256.size(); ++i) {
    out.pin_hex.push_back(kLower[out.sha256[i] >> 4]);
    out.pin_hex.push_back(kLower[out.sha256[i] & 15]);
    if (i) out.pin_colon.push_back(':');
    out.pin_colon.push_back(kUpper[out.sha256[i] >> 4]);
    out.pin_colon.push_back(kUpper[out.sha256[i] & 15]);
  }
  return out;
}

}  // namespace kestrin_remote::targets::testing
