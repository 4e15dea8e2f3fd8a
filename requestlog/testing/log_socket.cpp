/*
 * Binds local sockets and reads datagrams from them without waiting, so a test can look at what
 * was logged right after the logging ended.
 */
#include "requestlog/testing/log_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tolvane::fixtures {

int bindLocalSocket(const std::string& path, int type) {
  sockaddr_un address{};
  // Keeps room for the terminating zero that the zeroed address supplies: with Linux's 108 bytes,
  // 107 characters fit.
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> receiveDatagram(int fd) {
  // Large enough for the longest record a local datagram socket accepts by default.
  std::string buffer(256 * 1024, '\0');
  // With nothing queued this fails at once instead of blocking; an empty datagram gives 0 and so
  // an empty string, not nullopt.
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

LogSocket::LogSocket() : path_(dir_.Path + "/log") {
  // A view into path_, hence no copying.
  paths_[0] = path_;
  fd_ = bindLocalSocket(path_, SOCK_DGRAM);
  if (fd_ < 0) throw std::runtime_error("bind " + path_);
}

LogSocket::~LogSocket() {
  ::close(fd_);
}

std::vector<std::string> LogSocket::receiveAll() const {
  std::vector<std::string> records;
  while (std::optional<std::string> record = receive()) records.push_back(std::move(*record));
  return records;
}

}  // namespace tolvane::fixtures
