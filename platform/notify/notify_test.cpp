/*
 * Tests the notice sender against real AF_UNIX datagram sockets. A test binds a Manager under a
 * fresh name, sends to that name, then reads back what was queued. Sending and receiving share one
 * thread, so the receiver must be bound before the send and must not block on an empty queue.
 * Failures are compared as whole texts, system wording included.
 */
#include "platform/notify/notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace tolvane::notify {
namespace {

// A datagram socket standing in for the service manager's, bound to `name` in the form
// $NOTIFY_SOCKET takes ("/path" or "@abstract").
struct Manager {
  // A failed socket or bind call is only recorded in Bound, so tests assert it before sending. The
  // name must be non-empty and fit in sun_path.
  explicit Manager(std::string socketName) : Name(std::move(socketName)) {
    Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, Name.data(), Name.size());
    const bool abstract = Name.front() == '@';
    // The "@" is notation only: an abstract address starts with a NUL byte, which takes its place
    // without changing the length.
    if (abstract) address.sun_path[0] = '\0';
    // "/tmp/a" counts 6 bytes plus its NUL; "@ab" counts just 3, since every counted byte belongs
    // to an abstract name.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Name.size() + (abstract ? 0 : 1));
    Bound = ::bind(Fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~Manager() {
    ::close(Fd);
    // Closing a path socket leaves its file behind, while an abstract name goes away with the
    // socket.
    if (Name.front() == '/') ::unlink(Name.c_str());
  }
  // A copy would close the same descriptor twice.
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The next datagram, or "(none)" when none waits.
  std::string received() const {
    char buffer[512];
    // One call takes one datagram, cut at 512 bytes. With SOCK_NONBLOCK an empty queue returns -1
    // at once.
    const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
    return n < 0 ? "(none)" : std::string(buffer, static_cast<std::size_t>(n));
  }

  std::string Name;
  int Fd = -1;
  bool Bound = false;
};

std::string uniqueSuffix() {
  return std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
}

std::string pathName() {
  return (std::filesystem::temp_directory_path() / ("tolvane-notify-" + uniqueSuffix())).string();
}

TEST(Notify, ReachesPathAndAbstractSockets) {
  for (const std::string& name : {pathName(), "@tolvane-notify-" + uniqueSuffix()}) {
    SCOPED_TRACE(name);
    Manager manager(name);
    ASSERT_TRUE(manager.Bound);
    // Both notices are queued before either is read, which also checks their order and boundaries.
    EXPECT_EQ(sendNotification(name, "READY=1"), "");
    EXPECT_EQ(sendNotification(name, "STOPPING=1\nSTATUS=bye"), "");
    EXPECT_EQ(manager.received(), "READY=1");
    EXPECT_EQ(manager.received(), "STOPPING=1\nSTATUS=bye");
  }
}

TEST(Notify, AbstractNameIsExactlyItsBytes) {
  // Bound without a trailing NUL: a sender that counts one would reach another name.
  const std::string name = "@tolvane-notify-" + uniqueSuffix();
  Manager manager(name);
  ASSERT_TRUE(manager.Bound);
  Manager longer(name + "x");
  ASSERT_TRUE(longer.Bound);
  EXPECT_EQ(sendNotification(name, "READY=1"), "");
  EXPECT_EQ(manager.received(), "READY=1");
  EXPECT_EQ(longer.received(), "(none)");
}

TEST(Notify, FailuresAreTextsNotWaits) {
  // Neither name is ever bound, yet the reasons differ: a path has no file, an abstract name has
  // no listener.
  const std::string missing = pathName();
  const std::string nobody = "@tolvane-notify-nobody-" + uniqueSuffix();
  // The leading character makes both names one byte longer than sun_path.
  const std::string tooLong = "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  const std::string abstractTooLong = "@" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  const struct {
    std::string Name;
    std::string Error;
  } cases[] = {
      {missing, "notify " + missing + ": no such file or directory"},
      {nobody, "notify " + nobody + ": connection refused"},
      {"relative/notify", "notify relative/notify: not a socket path or abstract name"},
      {"vsock:2:999", "notify vsock:2:999: not a socket path or abstract name"},
      {tooLong, "notify " + tooLong + ": name too long"},
      {abstractTooLong, "notify " + abstractTooLong + ": name too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(sendNotification(c.Name, "READY=1"), c.Error);

  // A manager that reads nothing: once its queue is full the notice is dropped with the reason,
  // the sender never blocks.
  const std::string name = "@tolvane-notify-" + uniqueSuffix();
  Manager manager(name);
  ASSERT_TRUE(manager.Bound);
  std::string error;
  // The bound ends the loop even if no send fails; the comparison below then reports the empty
  // error.
  for (int i = 0; i < 100000 && error.empty(); ++i) error = sendNotification(name, "WATCHDOG=1");
  EXPECT_EQ(error, "notify " + name + ": resource temporarily unavailable");
}

TEST(Notify, ReadsTheSocketFromTheEnvironment) {
  const std::string name = "@tolvane-notify-" + uniqueSuffix();
  Manager manager(name);
  ASSERT_TRUE(manager.Bound);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  EXPECT_EQ(notifyManager("READY=1"), "");
  EXPECT_EQ(manager.received(), "READY=1");
  // Unset or empty: nobody to tell, and no error.
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(notifyManager("READY=1"), "");
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(notifyManager("READY=1"), "");
  // Shows that neither of the two quiet calls above sent anything.
  EXPECT_EQ(manager.received(), "(none)");
}

}  // namespace
}  // namespace tolvane::notify
