// The socket calls c-ares makes for a channel: the process-wide bound on sockets, batched UDP
// reads and sends that never raise SIGPIPE.
#include <ares.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/dns/internal/channel.hpp"
#include "platform/dns/limits.hpp"

namespace tolvane::dns {

namespace {

// Sockets to name servers open in the whole process: their bound holds across threads.
std::atomic<std::size_t>& openSockets() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// The library's socket calls. All pass straight through but three:
// - past limits::kSockets open sockets a new one is refused; the library then fails the query
//   as if the servers refused it.
// - a UDP read (the only kind that asks for the sender) when no query is pending is not made: the
//   library reads until a read fails, and with the socket kept open that cost a read per lookup
//   that could only fail or return a late reply nobody waits for. Anything left in the socket
//   wakes the next lookup's wait at once and is read then.
// - sends use MSG_NOSIGNAL: a name server that dropped a TCP connection must not end the process.
ares_socket_t hookSocket(int family, int type, int protocol, void* /*data*/) {
  if (openSockets().fetch_add(1, std::memory_order_relaxed) >= limits::kSockets) {
    openSockets().fetch_sub(1, std::memory_order_relaxed);
    errno = EMFILE;
    return ARES_SOCKET_BAD;
  }
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) openSockets().fetch_sub(1, std::memory_order_relaxed);
  return fd;
}

int hookClose(ares_socket_t fd, void* data) {
  if (auto& batch = static_cast<Channel*>(data)->Batch; batch && batch->Fd == fd) batch->Fd = -1;
  openSockets().fetch_sub(1, std::memory_order_relaxed);
  return ::close(fd);
}

int hookConnect(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void* /*data*/) {
  return ::connect(fd, address, length);
}

// Takes up to kAnswersPerRead answers from the socket in one call; false, with errno, when none.
bool readBatch(AnswerBatch& batch, int fd) {
  // The only field a read changes that the next one reads: the room for the sender.
  for (mmsghdr& message : batch.Messages) message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  const int got =
      ::recvmmsg(fd, batch.Messages.data(), limits::kAnswersPerRead, MSG_DONTWAIT, nullptr);
  if (got <= 0) return false;
  batch.Fd = fd;
  batch.Count = static_cast<unsigned>(got);
  batch.Next = 0;
  return true;
}

// UDP reads (the only kind that asks for the sender) are served from one recvmmsg per pass: the
// library reads answer after answer until a read fails, which cost a read per answer and one
// more that finds the socket empty. A batch that came back short found the socket emptied, so the
// read after its last answer fails without a call; an answer that arrives meanwhile wakes the
// socket's next wait at once.
ares_ssize_t hookReceive(ares_socket_t fd, void* buffer, std::size_t length, int flags,
                         sockaddr* from, ares_socklen_t* fromLength, void* data) {
  if (!from) return ::recvfrom(fd, buffer, length, flags, from, fromLength);
  auto& channel = *static_cast<Channel*>(data);
  if (channel.Pending == 0) {
    errno = EAGAIN;
    return -1;
  }
  if (!channel.Batch) channel.Batch = std::make_unique<AnswerBatch>();
  AnswerBatch& batch = *channel.Batch;
  if (batch.Fd == fd && batch.Next == batch.Count) {
    if (batch.Count < limits::kAnswersPerRead) {
      errno = EAGAIN;
      return -1;
    }
    batch.Fd = -1;
  }
  if (batch.Fd != fd && !readBatch(batch, fd)) return -1;
  const mmsghdr& message = batch.Messages[batch.Next];
  const std::size_t bytes = std::min<std::size_t>(message.msg_len, length);
  std::memcpy(buffer, batch.Bytes[batch.Next].data(), bytes);
  const auto fromBytes = std::min<ares_socklen_t>(*fromLength, message.msg_hdr.msg_namelen);
  std::memcpy(from, message.msg_hdr.msg_name, fromBytes);
  *fromLength = message.msg_hdr.msg_namelen;
  ++batch.Next;
  return static_cast<ares_ssize_t>(bytes);
}

ares_ssize_t hookSend(ares_socket_t fd, const iovec* parts, int count, void* /*data*/) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

}  // namespace

const ares_socket_functions& socketFunctions() {
  static constexpr ares_socket_functions functions{&hookSocket, &hookClose, &hookConnect,
                                                   &hookReceive, &hookSend};
  return functions;
}

}  // namespace tolvane::dns
