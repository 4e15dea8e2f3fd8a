#include "platform/sign/sign.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

#include "platform/base/bounded_file.hpp"
#include "platform/sign/limits.hpp"

namespace tolvane::sign {

struct Deleter {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};

template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

struct Pair {
  Owned<X509> Cert;
  Owned<STACK_OF(X509)> Chain;  // may be empty, never null
  Owned<EVP_PKEY> Key;
  Owned<EVP_MD> Sha256;  // fetched once: a fetch per request costs more than the hash
};

namespace {

Owned<BIO> memoryOf(std::string_view bytes) {
  return Owned<BIO>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The password callback for keys: an encrypted key asks for one, which we note and refuse.
int refusePassword(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

std::time_t toTimeT(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return ::timegm(&tm);
}

const char* keyTypeName(int id) {
  const char* name = OBJ_nid2sn(id);
  return name != nullptr ? name : "unknown";
}

}  // namespace

std::string formatTime(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(text, n);
}

Loaded loadPair(const std::string& certPath, const std::string& keyPath, std::time_t now) {
  auto fail = [](std::string text) { return Loaded{nullptr, std::move(text)}; };
  const std::string certWhere = "sign_cert: " + certPath + ": ";
  const std::string keyWhere = "sign_key: " + keyPath + ": ";

  base::FileText certText = base::readBoundedFile(certPath, limits::kPemFileBytes);
  if (!certText.Error.empty()) return fail("sign_cert: " + certText.Error);
  base::FileText keyText = base::readBoundedFile(keyPath, limits::kPemFileBytes);
  if (!keyText.Error.empty()) return fail("sign_key: " + keyText.Error);

  auto pair = std::make_shared<Pair>();
  pair->Chain.reset(sk_X509_new_null());
  {
    Owned<BIO> in = memoryOf(certText.Data);
    pair->Cert.reset(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!pair->Cert) {
      ERR_clear_error();
      return fail(certWhere + "no PEM certificate");
    }
    // The rest of the file is the chain, in order; whatever follows the last certificate is
    // ignored, as PEM readers do.
    while (X509* next = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
      sk_X509_push(pair->Chain.get(), next);
    }
    ERR_clear_error();
  }
  {
    Owned<BIO> in = memoryOf(keyText.Data);
    bool asked = false;
    pair->Key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, refusePassword, &asked));
    ERR_clear_error();
    if (asked) return fail(keyWhere + "encrypted private key (give it without a passphrase)");
    if (!pair->Key) return fail(keyWhere + "no PEM private key");
  }
  const int type = EVP_PKEY_get_base_id(pair->Key.get());
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
    return fail(keyWhere + keyTypeName(type) + " key (RSA or EC needed)");
  }
  if (const int bits = EVP_PKEY_get_bits(pair->Key.get());
      type == EVP_PKEY_RSA && bits > limits::kMostRsaKeyBits) {
    return fail(keyWhere + "RSA key of " + std::to_string(bits) +
                " bits: signing with it takes too long (at most " +
                std::to_string(limits::kMostRsaKeyBits) + " bits)");
  }
  if (X509_check_private_key(pair->Cert.get(), pair->Key.get()) != 1) {
    ERR_clear_error();
    return fail(keyWhere + "does not match the certificate in " + certPath);
  }
  if (X509_cmp_time(X509_get0_notBefore(pair->Cert.get()), &now) > 0) {
    return fail(certWhere + "certificate not valid before " +
                formatTime(toTimeT(X509_get0_notBefore(pair->Cert.get()))));
  }
  if (X509_cmp_time(X509_get0_notAfter(pair->Cert.get()), &now) < 0) {
    return fail(certWhere + "certificate expired on " +
                formatTime(toTimeT(X509_get0_notAfter(pair->Cert.get()))));
  }
  // Key usage is checked only where the certificate restricts it.
  if ((X509_get_extension_flags(pair->Cert.get()) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(pair->Cert.get()) & KU_DIGITAL_SIGNATURE) == 0) {
    return fail(certWhere + "certificate key usage lacks digitalSignature");
  }
  pair->Sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!pair->Sha256) {
    ERR_clear_error();
    return fail("sign: SHA-256 is not available");
  }
  return {std::move(pair), {}};
}

std::time_t notAfter(const Pair& pair) {
  return toTimeT(X509_get0_notAfter(pair.Cert.get()));
}

Signed signDocument(const Pair& pair, std::string_view document) {
  auto fail = [](std::string_view what) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    return Signed{{}, "sign: " + std::string(what) + ": " + reason};
  };
  if (document.size() > INT_MAX) return Signed{{}, "sign: document too large"};
  // CMS_BINARY: the content is signed byte for byte, without turning line feeds into CRLF.
  // CMS_NOSMIMECAP: the list of ciphers a mail client could answer with means nothing for a
  // profile, and building it costs a third of the signing time.
  constexpr unsigned kFlags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  Owned<CMS_ContentInfo> cms(CMS_sign(nullptr, nullptr, pair.Chain.get(), nullptr, kFlags));
  if (!cms) return fail("CMS_sign");
  if (CMS_add1_signer(cms.get(), pair.Cert.get(), pair.Key.get(), pair.Sha256.get(), kFlags) ==
      nullptr) {
    return fail("CMS_add1_signer");
  }
  Owned<BIO> in = memoryOf(document);
  if (CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1) return fail("CMS_final");
  // Encoded once into a buffer OpenSSL allocates: asking for the length first encodes it twice.
  unsigned char* der = nullptr;
  const int size = i2d_CMS_ContentInfo(cms.get(), &der);
  if (size <= 0) return fail("i2d_CMS_ContentInfo");
  Signed out;
  out.Der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

}  // namespace tolvane::sign
