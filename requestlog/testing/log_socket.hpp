// Test support for anything that logs: a datagram socket in a temporary directory standing in for
// the system log, and the request the log tests describe.
//
//   fixtures::LogSocket log;
//   fixtures::runToEnd(logger(log.paths(), Severity::err, 404, "m", fixtures::kRequest));
//   std::optional<std::string> record = log.receive();
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/testing/temp_dir.hpp"
#include "platform/testing/test_request.hpp"

namespace tolvane::fixtures {

// A query-endpoint request from an IPv6 peer, as the log line tests print it.
inline const TestRequest kRequest({.Method = "GET",
                                   .Target = "/mail/config-v1.1.xml?emailaddress=a%40b.example",
                                   .Host = "autoconfig.b.example",
                                   .Peer = "[2001:db8::1]:50522"});

// Binds a local socket of `type` at `path` (listening when it is a stream); returns its fd, or -1.
int bindLocalSocket(const std::string& path, int type);

// The next datagram waiting on `fd`, or nullopt when none is.
std::optional<std::string> receiveDatagram(int fd);

// A datagram socket at "<temporary directory>/log"; the directory goes with it.
class LogSocket {
 public:
  LogSocket();
  ~LogSocket();
  LogSocket(const LogSocket&) = delete;
  LogSocket& operator=(const LogSocket&) = delete;

  const std::string& path() const { return path_; }
  // The one-entry socket list the log functions take.
  std::span<const std::string_view> paths() const { return paths_; }
  // The next record, or nullopt when none is waiting.
  std::optional<std::string> receive() const { return receiveDatagram(fd_); }
  // Every record waiting, oldest first.
  std::vector<std::string> receiveAll() const;

 private:
  TempDir dir_{"log"};
  std::string path_;
  std::array<std::string_view, 1> paths_;
  int fd_ = -1;
};

}  // namespace tolvane::fixtures
