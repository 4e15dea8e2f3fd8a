// Internal to platform/dns: what a c-ares channel holds, shared by the files that serve it: the
// query entry points (ares_bridge.cpp), the waits on its sockets and timer (channel_waits.cpp) and
// the library's socket calls (socket_hooks.cpp).
//
//   auto channel = std::make_shared<Channel>();
//   ares_set_socket_functions(channel->Ares, &socketFunctions(), channel.get());
#pragma once

#include <ares.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "platform/dns/internal/ares_bridge.hpp"
#include "platform/dns/limits.hpp"

namespace tolvane::dns {

// One socket of the channel. Its descriptor stays registered with the io_context while the channel
// is idle, but no wait on it is left pending then (see quiesce in channel_waits.cpp).
struct ChannelSocket {
  bool WantRead = false;
  bool WantWrite = false;
  bool ReadWaiting = false;
  bool WriteWaiting = false;
  unsigned Token = 0;  // identifies the descriptor that outstanding waits belong to
  std::unique_ptr<boost::asio::posix::stream_descriptor> Descriptor;
};

// The answers one recvmmsg took from a UDP socket, handed to the library one read at a time.
struct AnswerBatch {
  // Each message's room and sender's room, wired once.
  AnswerBatch() {
    for (std::size_t i = 0; i < limits::kAnswersPerRead; ++i) {
      Parts[i] = {Bytes[i].data(), Bytes[i].size()};
      Messages[i].msg_hdr.msg_iov = &Parts[i];
      Messages[i].msg_hdr.msg_iovlen = 1;
      Messages[i].msg_hdr.msg_name = &From[i];
    }
  }
  AnswerBatch(const AnswerBatch&) = delete;
  AnswerBatch& operator=(const AnswerBatch&) = delete;

  int Fd = -1;
  unsigned Count = 0;
  unsigned Next = 0;
  std::array<std::array<unsigned char, limits::kAnswerReadBytes>, limits::kAnswersPerRead> Bytes{};
  std::array<mmsghdr, limits::kAnswersPerRead> Messages{};
  std::array<iovec, limits::kAnswersPerRead> Parts{};
  std::array<sockaddr_storage, limits::kAnswersPerRead> From{};
};

// The link of the channels of one io_context to it (channel_waits.cpp).
struct ContextLink;

struct Channel {
  ares_channel Ares = nullptr;
  std::map<int, ChannelSocket> Sockets;
  // The io_context the descriptors and the timer belong to; kept while idle, so that a socket is
  // not registered anew for every busy spell (an ioctl, epoll_ctl ADD and DEL each time).
  ContextLink* Link = nullptr;
  std::optional<boost::asio::any_io_executor> Executor;
  std::unique_ptr<boost::asio::steady_timer> Timer;
  bool TimerArmed = false;
  std::chrono::steady_clock::time_point TimerDue;
  std::chrono::milliseconds Timeout{0};  // what the library gives every send
  unsigned TimerToken = 0;
  unsigned NextToken = 1;
  int Pending = 0;
  Transport Kind = Transport::udp;
  // The payload size the channel's queries offer in their OPT record; 0: none (no EDNS0).
  std::uint16_t EdnsPayload = 0;
  // Queries sent since the sockets were last opened anew, and when that was.
  std::size_t SentOnSockets = 0;
  std::chrono::steady_clock::time_point SocketsOpened = std::chrono::steady_clock::now();
  // Made on the first UDP read; emptied before every pass of the library over a socket.
  std::unique_ptr<AnswerBatch> Batch;

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    // The descriptors must let go of the sockets before the library closes them.
    detach(*this);
    if (Ares) ares_destroy(Ares);
  }
};

// Ties the channel to the io_context that `executor` belongs to, leaving the previous one.
void attach(Channel& channel, const boost::asio::any_io_executor& executor);

// Called by the library whenever it opens, closes or changes interest in a socket; waits are
// (re)armed afterwards by settle(), since this may run inside ares_process_fd.
void onSocketState(void* data, ares_socket_t fd, int readable, int writable);

// Brings the waits and the timer in line with the library's wishes, or cancels the socket waits
// when no query is pending.
void settle(const std::shared_ptr<Channel>& channel);

// The library's socket calls for a channel, whose address is their `data`.
const ares_socket_functions& socketFunctions();

}  // namespace tolvane::dns
