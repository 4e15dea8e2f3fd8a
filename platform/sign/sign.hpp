// Signing documents as CMS SignedData (OpenSSL): a certificate with its chain and the matching
// private key, read from PEM files and checked, and the attached, DER-encoded signature of a
// document with SHA-256 and the signing time, as `openssl smime -sign -nodetach -outform der`
// makes it. Expected failures come back as one-line texts.
//
//   sign::Loaded loaded = sign::loadPair("/etc/ssl/c.pem", "/etc/ssl/k.pem");
//   sign::Signed out = sign::signDocument(*loaded.Pair, document);  // out.Der
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::sign {

// A checked certificate, its chain and its key; shared by every request that signs with it.
struct Pair;

using PairPtr = std::shared_ptr<const Pair>;

struct Loaded {
  PairPtr Pair;       // null on failure
  std::string Error;  // one line naming the option and the file; empty on success
};

// Reads `certPath` (PEM: the signing certificate, then its chain) and `keyPath` (PEM private key,
// RSA or EC, not encrypted) and checks them as start-up does: regular files within
// limits::kPemFileBytes, an RSA key of at most limits::kMostRsaKeyBits, the key matching the
// certificate, the certificate valid at `now`, and
// digitalSignature among its key usages when it names any.
Loaded loadPair(const std::string& certPath, const std::string& keyPath,
                std::time_t now = std::time(nullptr));

// The end of the signing certificate's validity.
std::time_t notAfter(const Pair& pair);

// "2026-12-16 03:40:00 UTC"
std::string formatTime(std::time_t when);

struct Signed {
  std::string Der;    // the ContentInfo holding the SignedData; empty on failure
  std::string Error;  // empty on success
};

// The document wrapped in a SignedData: attached content, SHA-256, the certificate and its
// chain, the signing time as a signed attribute.
Signed signDocument(const Pair& pair, std::string_view document);

}  // namespace tolvane::sign
