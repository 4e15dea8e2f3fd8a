#include "platform/sign/signer.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tolvane::sign {

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{.Errno = errno};
  return FileStamp{.Device = st.st_dev,
                   .Inode = st.st_ino,
                   .Size = st.st_size,
                   .ModifiedNanos = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 +
                                    std::int64_t{st.st_mtim.tv_nsec},
                   .Errno = 0};
}

Opened openSigner(const std::string& certPath, const std::string& keyPath) {
  // Stamped before reading: a file replaced in between is read again by the first request.
  FileStamp cert = stampOf(certPath);
  FileStamp key = stampOf(keyPath);
  Loaded loaded = loadPair(certPath, keyPath);
  if (!loaded.Pair) return std::move(loaded.Error);
  auto signer = std::make_unique<Signer>(certPath, keyPath);
  signer->NotAfter = notAfter(*loaded.Pair);
  signer->Pair = std::move(loaded.Pair);
  signer->CertSeen = cert;
  signer->KeySeen = key;
  signer->Loads.store(1, std::memory_order_relaxed);
  return signer;
}

namespace {

// The expiry of the pair in use, once per pair; with the signer's lock held.
void noteExpiry(Signer& signer, Current& out) {
  if (signer.ExpiryReported || std::time(nullptr) <= signer.NotAfter) return;
  signer.ExpiryReported = true;
  out.Expired = "sign: the certificate in " + signer.CertPath + " expired on " +
                formatTime(signer.NotAfter) + "; still signing with it";
}

}  // namespace

Current currentPair(Signer& signer) {
  const FileStamp cert = stampOf(signer.CertPath);
  const FileStamp key = stampOf(signer.KeyPath);
  Current out;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(signer.Lock);
    out.Pair = signer.Pair;
    noteExpiry(signer, out);
    if (cert == signer.CertSeen && key == signer.KeySeen) return out;
    // Noted before reading, so the requests that arrive meanwhile sign with the pair in use
    // instead of reading the files too.
    signer.CertSeen = cert;
    signer.KeySeen = key;
    attempt = ++signer.Tried;
  }
  // Read and checked outside the lock: the other serving threads never wait for a file.
  Loaded loaded = loadPair(signer.CertPath, signer.KeyPath);
  signer.Loads.fetch_add(1, std::memory_order_relaxed);
  if (!loaded.Pair) {
    signer.LoadFailures.fetch_add(1, std::memory_order_relaxed);
    out.Broken = loaded.Error + "; still signing with the previous pair";
    return out;
  }
  std::lock_guard lock(signer.Lock);
  // Two changes in quick succession: the later reload wins, whichever finishes first.
  if (attempt > signer.Installed) {
    signer.Installed = attempt;
    signer.NotAfter = notAfter(*loaded.Pair);
    signer.ExpiryReported = false;
    signer.Pair = loaded.Pair;
    out.Pair = std::move(loaded.Pair);
    out.Renewed = "sign: signing with the new pair from " + signer.CertPath + " (valid until " +
                  formatTime(notAfter(*out.Pair)) + ")";
  } else {
    out.Pair = signer.Pair;
  }
  return out;
}

}  // namespace tolvane::sign
