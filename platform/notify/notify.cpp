/*
 * Sends a state string as one datagram to a Unix socket, named by the caller or by NOTIFY_SOCKET.
 * Errors come back as text, and an empty string means no error.
 */
#include "platform/notify/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/base/errno_text.hpp"

namespace tolvane::notify {

std::string sendNotification(std::string_view socketName, std::string_view state) {
  auto failed = [&](std::string_view reason) {
    std::string text = "notify ";
    text.append(socketName).append(": ").append(reason);
    return text;
  };
  // Zeroed, so a copied path is already followed by its NUL.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = !socketName.empty() && socketName.front() == '@';
  if (!abstract && (socketName.empty() || socketName.front() != '/')) {
    return failed("not a socket path or abstract name");
  }
  // A path needs room for its terminating NUL; an abstract name has none and may fill sun_path.
  if (socketName.size() > sizeof address.sun_path - (abstract ? 0 : 1)) {
    return failed("name too long");
  }
  // An abstract name is copied with its "@", which then becomes the leading NUL that marks such
  // names.
  std::memcpy(address.sun_path, socketName.data(), socketName.size());
  if (abstract) address.sun_path[0] = '\0';
  // The abstract name is exactly its bytes: the length may not count a NUL after them.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                                             (abstract ? 0 : 1));

  // Non-blocking, so a full receiver queue gives an error instead of stalling the caller.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed(base::errnoText(errno));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  // Saved first, because close may overwrite errno.
  const int sendError = errno;
  ::close(fd);
  if (sent < 0) return failed(base::errnoText(sendError));
  return {};
}

std::string notifyManager(std::string_view state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  // With no socket named there is nobody to notify, which counts as success.
  if (socketName == nullptr || *socketName == '\0') return {};
  return sendNotification(socketName, state);
}

}  // namespace tolvane::notify
