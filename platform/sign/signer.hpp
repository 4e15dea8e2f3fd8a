// The signing pair a running process uses, renewed without a restart: every request asks for the
// current pair, which costs two stat calls; a certificate or key file with a new inode, size or
// modification time is read and checked again, and a broken new pair leaves the last good one in
// use. The one piece of state shared between the serving threads, so it holds a mutex; start-up
// builds it and hands it to the endpoints through their environment.
//
//   auto opened = sign::openSigner("/etc/ssl/c.pem", "/etc/ssl/k.pem");  // at start-up
//   sign::Current now = sign::currentPair(*signer);  // per request
//   if (!now.Broken.empty()) report(now.Broken);      // once per change that failed
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "platform/sign/sign.hpp"
#include "platform/sign/signing_pool.hpp"

namespace tolvane::sign {

// What stat says about a file, enough to notice a replacement or an edit; a failed stat is a
// stamp too (its errno), so a file that stays missing is not read again.
struct FileStamp {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  std::int64_t ModifiedNanos = 0;
  int Errno = 0;
  bool operator==(const FileStamp&) const = default;
};

// The files, the pair in use and the stamps it (or the last failed attempt) was read at.
struct Signer {
  const std::string CertPath;
  const std::string KeyPath;
  std::mutex Lock;
  PairPtr Pair;                 // guarded by Lock; never null
  FileStamp CertSeen;           // guarded by Lock
  FileStamp KeySeen;            // guarded by Lock
  std::uint64_t Tried = 0;      // guarded by Lock: reloads begun
  std::uint64_t Installed = 0;  // guarded by Lock: the reload whose pair is in use
  std::time_t NotAfter = 0;     // guarded by Lock: the end of the pair in use
  bool ExpiryReported = false;  // guarded by Lock: its expiry was said
  SigningPool Pool;             // where the signatures are made
  // Pairs read and checked (the first one at start-up included), and those that failed their
  // checks; atomic, so that they are read without the lock.
  std::atomic<std::uint64_t> Loads{0};
  std::atomic<std::uint64_t> LoadFailures{0};
};

// The signer, or the start-up error line.
using Opened = std::variant<std::unique_ptr<Signer>, std::string>;

// Reads and checks the pair once, as start-up needs it.
Opened openSigner(const std::string& certPath, const std::string& keyPath);

struct Current {
  PairPtr Pair;         // the pair to sign with, never null
  std::string Broken;   // set once, for the request that found a changed pair broken
  std::string Renewed;  // set once, for the request that took a changed pair into use
  std::string Expired;  // set once per pair, for the first request after its certificate expired
};

// The pair to sign with now, reloading it first when either file changed since it was read. A
// pair whose certificate expired while in use is still used (a broken renewal must not stop
// signing), and said so once.
Current currentPair(Signer& signer);

// The stamp of the file at `path` as it is now.
FileStamp stampOf(const std::string& path);

}  // namespace tolvane::sign
