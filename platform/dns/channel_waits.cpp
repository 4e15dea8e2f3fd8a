// A channel's sockets and time-out timer waited on by its io_context: the waits armed as the
// library asks, cancelled when it falls idle, and dropped with the io_context.
#include <ares.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/dns/internal/channel.hpp"

namespace tolvane::dns {

namespace asio = boost::asio;

namespace {

void cancelQueries(Channel& channel) {
  if (channel.Pending > 0 && channel.Ares) ares_cancel(channel.Ares);
}

}  // namespace

// Lets the channels attached to an io_context know that it is going away, so that none keeps a
// descriptor or timer of a dead reactor. Asio's way to hear of that is a service of the context.
struct ContextLink : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit ContextLink(asio::execution_context& context)
      : asio::execution_context::service(context) {}
  void shutdown() override {
    while (!Channels.empty()) {
      Channel& channel = *Channels.back();
      // Lookups of a context that is going away can never be waited for again.
      cancelQueries(channel);
      detach(channel);  // removes it from the list
    }
  }
  std::vector<Channel*> Channels;
};

// Lets go of every descriptor and the timer, and of the io_context they belong to.
void detach(Channel& channel) {
  if (channel.Link) {
    std::erase(channel.Link->Channels, &channel);
    channel.Link = nullptr;
  }
  for (auto& [fd, socket] : channel.Sockets) {
    if (socket.Descriptor) {
      socket.Descriptor->release();
      socket.Descriptor.reset();
    }
    socket.ReadWaiting = socket.WriteWaiting = false;
    socket.Token = 0;
  }
  channel.Timer.reset();
  channel.TimerArmed = false;
  channel.Executor.reset();
}

void attach(Channel& channel, const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (channel.Link && &channel.Link->context() == &context) return;
  detach(channel);
  channel.Link = &asio::use_service<ContextLink>(context);
  channel.Link->Channels.push_back(&channel);
  channel.Executor = executor;
}

namespace {

// No query is pending: cancels every socket wait but keeps the descriptors (cancelling makes no
// system call). The time-out timer is left to run out: armed again for every busy spell it cost a
// timerfd_settime each time, being the thread's earliest timer. So an idle channel keeps its
// io_context running for one time-out at most.
void quiesce(Channel& channel) {
  for (auto& [fd, socket] : channel.Sockets) {
    if (socket.Descriptor && (socket.ReadWaiting || socket.WriteWaiting)) {
      socket.Descriptor->cancel();
      socket.Token = channel.NextToken++;  // a wait that already completed is now stale
    }
    socket.ReadWaiting = socket.WriteWaiting = false;
  }
}

// A socket became readable or writable: let the library read or write it.
void onReady(const std::shared_ptr<Channel>& channel, int fd, unsigned token, bool read,
             const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  const auto it = channel->Sockets.find(fd);
  if (it == channel->Sockets.end() || it->second.Token != token) return;
  (read ? it->second.ReadWaiting : it->second.WriteWaiting) = false;
  if (channel->Batch) channel->Batch->Fd = -1;
  ares_process_fd(channel->Ares, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
  settle(channel);
}

// The earliest query time-out is due: let the library retry or give up. The timer holds the
// channel weakly: a replaced channel, and its sockets, go as soon as its last lookup ends, not
// when the timer runs out.
void onTimer(const std::weak_ptr<Channel>& owner, unsigned token,
             const boost::system::error_code& ec) {
  const auto channel = owner.lock();
  if (!channel || ec || token != channel->TimerToken) return;
  channel->TimerArmed = false;
  ares_process_fd(channel->Ares, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  settle(channel);
}

}  // namespace

void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto& channel = *static_cast<Channel*>(data);
  if (!readable && !writable) {
    if (auto it = channel.Sockets.find(fd); it != channel.Sockets.end()) {
      if (it->second.Descriptor) it->second.Descriptor->release();
      channel.Sockets.erase(it);
    }
    return;
  }
  auto& socket = channel.Sockets[fd];
  socket.WantRead = readable != 0;
  socket.WantWrite = writable != 0;
}

void settle(const std::shared_ptr<Channel>& channel) {
  if (!channel->Executor) return;  // its io_context is gone; the queries were cancelled
  if (channel->Pending == 0) {
    quiesce(*channel);
    return;
  }
  for (auto& [fd, socket] : channel->Sockets) {
    if (!socket.Descriptor) {
      socket.Descriptor = std::make_unique<asio::posix::stream_descriptor>(*channel->Executor, fd);
      socket.Token = channel->NextToken++;
      socket.ReadWaiting = socket.WriteWaiting = false;
    }
    if (socket.WantRead && !socket.ReadWaiting) {
      socket.ReadWaiting = true;
      socket.Descriptor->async_wait(
          asio::posix::descriptor_base::wait_read,
          [channel, fd = fd, token = socket.Token](const boost::system::error_code& ec) {
            onReady(channel, fd, token, true, ec);
          });
    }
    if (socket.WantWrite && !socket.WriteWaiting) {
      socket.WriteWaiting = true;
      socket.Descriptor->async_wait(
          asio::posix::descriptor_base::wait_write,
          [channel, fd = fd, token = socket.Token](const boost::system::error_code& ec) {
            onReady(channel, fd, token, false, ec);
          });
    }
  }

  // Every send gets the same time-out, so no query sent from now on is due before a timer that
  // is due within that time-out, and answers only move the earliest deadline later (an early
  // wake-up is harmless). ares_timeout walks every pending query; asked after each event, it
  // would make every lookup pay for all those hanging on a silent server.
  const auto now = std::chrono::steady_clock::now();
  if (channel->TimerArmed && channel->TimerDue <= now + channel->Timeout) return;
  timeval tv{};
  const timeval* next = ares_timeout(channel->Ares, nullptr, &tv);
  const auto wait =
      next ? std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec)
           : std::chrono::microseconds(std::chrono::seconds(1));
  if (!channel->Timer) channel->Timer = std::make_unique<asio::steady_timer>(*channel->Executor);
  channel->Timer->expires_after(wait);
  channel->TimerArmed = true;
  channel->TimerDue = now + wait;
  const unsigned token = channel->TimerToken = channel->NextToken++;
  channel->Timer->async_wait(
      [owner = std::weak_ptr<Channel>(channel), token](const boost::system::error_code& ec) {
        onTimer(owner, token, ec);
      });
}

}  // namespace tolvane::dns
