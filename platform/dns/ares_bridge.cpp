#include "platform/dns/internal/ares_bridge.hpp"

#include <ares.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "platform/base/secret_number.hpp"
#include "platform/dns/limits.hpp"
#include "platform/dns/mx_query.hpp"
#include "platform/dns/wire.hpp"

namespace tolvane::dns {

namespace asio = boost::asio;

namespace {

// One socket of the channel. Its descriptor stays registered with the io_context while the channel
// is idle, but no wait on it is left pending then (see quiesce).
struct Watch {
  bool WantRead = false;
  bool WantWrite = false;
  bool ReadWaiting = false;
  bool WriteWaiting = false;
  unsigned Token = 0;  // identifies the descriptor that outstanding waits belong to
  std::unique_ptr<asio::posix::stream_descriptor> Descriptor;
};

void cancelQueries(Channel& channel);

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

}  // namespace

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

struct Channel {
  ares_channel Ares = nullptr;
  std::map<int, Watch> Watches;
  // The io_context the descriptors and the timer belong to; kept while idle, so that a socket is
  // not registered anew for every busy spell (an ioctl, epoll_ctl ADD and DEL each time).
  ContextLink* Link = nullptr;
  std::optional<asio::any_io_executor> Executor;
  std::unique_ptr<asio::steady_timer> Timer;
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

// Lets go of every descriptor and the timer, and of the io_context they belong to.
void detach(Channel& channel) {
  if (channel.Link) {
    std::erase(channel.Link->Channels, &channel);
    channel.Link = nullptr;
  }
  for (auto& [fd, watch] : channel.Watches) {
    if (watch.Descriptor) {
      watch.Descriptor->release();
      watch.Descriptor.reset();
    }
    watch.ReadWaiting = watch.WriteWaiting = false;
    watch.Token = 0;
  }
  channel.Timer.reset();
  channel.TimerArmed = false;
  channel.Executor.reset();
}

namespace {

void cancelQueries(Channel& channel) {
  if (channel.Pending > 0 && channel.Ares) ares_cancel(channel.Ares);
}

// Ties the channel to the io_context that `executor` belongs to, leaving the previous one.
void attach(Channel& channel, const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (channel.Link && &channel.Link->context() == &context) return;
  detach(channel);
  channel.Link = &asio::use_service<ContextLink>(context);
  channel.Link->Channels.push_back(&channel);
  channel.Executor = executor;
}

// No query is pending: cancels every socket wait but keeps the descriptors (cancelling makes no
// system call). The time-out timer is left to run out: armed again for every busy spell it cost a
// timerfd_settime each time, being the thread's earliest timer. So an idle channel keeps its
// io_context running for one time-out at most.
void quiesce(Channel& channel) {
  for (auto& [fd, watch] : channel.Watches) {
    if (watch.Descriptor && (watch.ReadWaiting || watch.WriteWaiting)) {
      watch.Descriptor->cancel();
      watch.Token = channel.NextToken++;  // a wait that already completed is now stale
    }
    watch.ReadWaiting = watch.WriteWaiting = false;
  }
}

// Called by the library whenever it opens, closes or changes interest in a socket; waits are
// (re)armed afterwards by settle(), since this may run inside ares_process_fd.
void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto& channel = *static_cast<Channel*>(data);
  if (!readable && !writable) {
    if (auto it = channel.Watches.find(fd); it != channel.Watches.end()) {
      if (it->second.Descriptor) it->second.Descriptor->release();
      channel.Watches.erase(it);
    }
    return;
  }
  auto& watch = channel.Watches[fd];
  watch.WantRead = readable != 0;
  watch.WantWrite = writable != 0;
}

void settle(const std::shared_ptr<Channel>& channel);

// A socket became readable or writable: let the library read or write it.
void onReady(const std::shared_ptr<Channel>& channel, int fd, unsigned token, bool read,
             const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  const auto it = channel->Watches.find(fd);
  if (it == channel->Watches.end() || it->second.Token != token) return;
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

// Brings the waits and the timer in line with the library's wishes, or cancels the socket waits
// when no query is pending.
void settle(const std::shared_ptr<Channel>& channel) {
  if (!channel->Executor) return;  // its io_context is gone; the queries were cancelled
  if (channel->Pending == 0) {
    quiesce(*channel);
    return;
  }
  for (auto& [fd, watch] : channel->Watches) {
    if (!watch.Descriptor) {
      watch.Descriptor = std::make_unique<asio::posix::stream_descriptor>(*channel->Executor, fd);
      watch.Token = channel->NextToken++;
      watch.ReadWaiting = watch.WriteWaiting = false;
    }
    if (watch.WantRead && !watch.ReadWaiting) {
      watch.ReadWaiting = true;
      watch.Descriptor->async_wait(
          asio::posix::descriptor_base::wait_read,
          [channel, fd = fd, token = watch.Token](const boost::system::error_code& ec) {
            onReady(channel, fd, token, true, ec);
          });
    }
    if (watch.WantWrite && !watch.WriteWaiting) {
      watch.WriteWaiting = true;
      watch.Descriptor->async_wait(
          asio::posix::descriptor_base::wait_write,
          [channel, fd = fd, token = watch.Token](const boost::system::error_code& ec) {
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

constexpr ares_socket_functions kSocketFunctions{&hookSocket, &hookClose, &hookConnect,
                                                 &hookReceive, &hookSend};

// Once per process; a no-op on this platform, but the library asks for it.
void initLibrary() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

}  // namespace

// One query in flight; the timer is only a wake-up for the waiting coroutine.
struct PendingQuery {
  explicit PendingQuery(const asio::any_io_executor& executor) : Done(executor) {}
  asio::steady_timer Done;
  Channel* Owner = nullptr;
  bool Finished = false;
  int Status = ARES_SUCCESS;
  bool Truncated = false;
  std::optional<std::vector<MxRecord>> Records;  // read when Status is ARES_SUCCESS
  // The library's hold on the query, from the send until its completion: the coroutine that
  // waits may be gone by then (its thread ending).
  std::shared_ptr<PendingQuery> HeldByLibrary;
};

namespace {

// The library's completion: read the reply, whose bytes are the library's only until this returns,
// and wake the waiting coroutine.
void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* reply, int length) {
  const std::shared_ptr<PendingQuery> owner =
      std::move(static_cast<PendingQuery*>(arg)->HeldByLibrary);
  PendingQuery& query = *owner;
  --query.Owner->Pending;
  // Only when the thread ends with queries pending; their coroutines are gone with it.
  if (status == ARES_EDESTRUCTION) return;
  query.Finished = true;
  query.Status = status;
  const std::span<const std::uint8_t> bytes(
      reply, reply && length > 0 ? static_cast<std::size_t>(length) : 0);
  // The header's third byte holds TC (0x02).
  query.Truncated = bytes.size() > 2 && (bytes[2] & 0x02) != 0;
  if (status == ARES_SUCCESS) query.Records = parseMxReply(bytes);
  query.Done.cancel();
}

// The completion of a query built here and handed to ares_send: the library's status as its
// ares_query would have made it from the reply's code and answer count, then onAnswer.
void onSentAnswer(void* arg, int status, int timeouts, unsigned char* reply, int length) {
  if (status == ARES_SUCCESS && reply != nullptr &&
      length >= static_cast<int>(wire::kHeaderBytes)) {
    const int code = reply[3] & 0x0F;
    const int answers = (reply[6] << 8) | reply[7];
    switch (code) {
      case 0:  // NOERROR
        status = answers > 0 ? ARES_SUCCESS : ARES_ENODATA;
        break;
      case 1:  // FORMERR
        status = ARES_EFORMERR;
        break;
      case 2:  // SERVFAIL
        status = ARES_ESERVFAIL;
        break;
      case 3:  // NXDOMAIN
        status = ARES_ENOTFOUND;
        break;
      case 4:  // NOTIMP
        status = ARES_ENOTIMP;
        break;
      case 5:  // REFUSED
        status = ARES_EREFUSED;
        break;
      default:
        break;
    }
  }
  onAnswer(arg, status, timeouts, reply, length);
}

// The error for a library status.
DnsError errorOf(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return DnsError::none;
    case ARES_ENODATA:
      return DnsError::noRecords;
    case ARES_ENOTFOUND:
      return DnsError::notFound;
    case ARES_EREFUSED:
      return DnsError::refused;
    case ARES_ETIMEOUT:
      return DnsError::timedOut;
    case ARES_ECONNREFUSED:
      return DnsError::unreachable;
    case ARES_EBADNAME:
      return DnsError::badName;
    case ARES_EBADRESP:
      return DnsError::malformedReply;
    case ARES_ESERVFAIL:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
      return DnsError::serverFailure;
    default:
      return DnsError::resolverFailure;
  }
}

}  // namespace

OpenedChannel openChannel(const std::string& resolvConf, const std::string& servers,
                          std::chrono::milliseconds timeout, Transport transport) {
  initLibrary();
  auto channel = std::make_shared<Channel>();
  channel->Timeout = timeout;
  channel->Kind = transport;

  std::string resolvConfPath = resolvConf;
  char lookups[] = "b";
  ares_options options{};
  // SERVFAIL and REFUSED come back as answers so the next search name is tried. One try per
  // server: the rounds are made by the lookups, because the library doubles its time-out per round
  // and would overrun timeout x attempts x servers.
  // Over UDP: STAYOPEN, otherwise the library closes its sockets whenever the last query ends and
  // opens new ones for the next (seven system calls); queryOnce reopens them now and then. IGNTC:
  // the library would retry a truncated reply over TCP on this channel and keep that connection
  // open; the lookup asks its TCP channel instead. EDNS0, so that replies rarely truncate.
  // Over TCP: connections close once no query is pending, so none lingers for a server to drop.
  options.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOALIASES | ARES_FLAG_NOSEARCH;
  if (transport == Transport::udp) {
    options.flags |= ARES_FLAG_STAYOPEN | ARES_FLAG_IGNTC | ARES_FLAG_EDNS;
    channel->EdnsPayload = static_cast<std::uint16_t>(limits::kEdnsPayloadBytes);
  } else {
    options.flags |= ARES_FLAG_USEVC;
  }
  options.ednspsz = limits::kEdnsPayloadBytes;
  options.timeout = static_cast<int>(timeout.count());
  options.tries = 1;
  options.lookups = lookups;
  options.sock_state_cb = &onSocketState;
  options.sock_state_cb_data = channel.get();
  options.resolvconf_path = resolvConfPath.data();
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS |
                   ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF | ARES_OPT_EDNSPSZ;
  if (ares_init_options(&channel->Ares, &options, mask) != ARES_SUCCESS) {
    channel->Ares = nullptr;
    return {};
  }
  ares_set_socket_functions(channel->Ares, &kSocketFunctions, channel.get());

  if (!servers.empty() &&
      ares_set_servers_ports_csv(channel->Ares, servers.c_str()) != ARES_SUCCESS) {
    return {};
  }

  ares_options saved{};
  int savedMask = 0;
  if (ares_save_options(channel->Ares, &saved, &savedMask) != ARES_SUCCESS) return {};
  OpenedChannel opened{channel, {}, saved.ndots};
  for (int i = 0; i < saved.ndomains; ++i) opened.Domains.emplace_back(saved.domains[i]);
  ares_destroy_options(&saved);
  return opened;
}

std::size_t queriesOnSockets(const Channel& channel) {
  return channel.SentOnSockets;
}

namespace {

// Closes the channel's sockets, setting its servers anew (the library allows that only while no
// query is pending); the next query opens new ones, from new ports.
void reopenSockets(Channel& channel, std::chrono::steady_clock::time_point now) {
  ares_addr_port_node* servers = nullptr;
  if (ares_get_servers_ports(channel.Ares, &servers) != ARES_SUCCESS) return;
  const int status = ares_set_servers_ports(channel.Ares, servers);
  ares_free_data(servers);
  if (status != ARES_SUCCESS) return;
  channel.SentOnSockets = 0;
  channel.SocketsOpened = now;
}

}  // namespace

QueryInFlight sendQuery(std::shared_ptr<Channel> channel, const std::string& name,
                        const asio::any_io_executor& executor) {
  // From the thread's cache of recently freed blocks, as Asio takes its handlers' memory: one
  // query per lookup, so a malloc and a free less per lookup.
  auto query =
      std::allocate_shared<PendingQuery>(asio::recycling_allocator<PendingQuery>(), executor);
  query->Owner = channel.get();
  query->Done.expires_at(asio::steady_timer::time_point::max());
  // After the timer above, so that the reactor is there before the link to it and goes after it.
  attach(*channel, executor);
  if (channel->Kind == Transport::udp && channel->Pending == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (channel->SentOnSockets >= limits::kQueriesPerSocket ||
        now - channel->SocketsOpened >= limits::kSocketLifetime) {
      reopenSockets(*channel, now);
    }
  }
  ++channel->SentOnSockets;
  ++channel->Pending;
  query->HeldByLibrary = query;
  void* const arg = query.get();
  // The message built here when the name allows it: the same bytes as the library's, without its
  // allocations for them. The library sends it with the id it carries, so the id must be as
  // unpredictable as the library's own (which ares_query draws when there is none).
  const std::optional<std::uint64_t> id = base::secretNumber();
  if (const auto message =
          id ? encodeMxQuery(name, channel->EdnsPayload, static_cast<std::uint16_t>(*id))
             : std::optional<MxQuery>()) {
    ares_send(channel->Ares, message->Bytes.data(), static_cast<int>(message->Size), &onSentAnswer,
              arg);
  } else {
    ares_query(channel->Ares, name.c_str(), wire::kClassIn, wire::kTypeMx, &onAnswer, arg);
  }
  settle(channel);
  return {std::move(channel), std::move(query)};
}

bool answered(const QueryInFlight& sent) {
  return sent.Query->Finished;
}

asio::awaitable<std::tuple<boost::system::error_code>> waitForAnswer(QueryInFlight& sent) {
  return sent.Query->Done.async_wait(asio::as_tuple(asio::use_awaitable));
}

Answer takeAnswer(QueryInFlight& sent) {
  PendingQuery& query = *sent.Query;
  return Answer{errorOf(query.Status), std::move(query.Records), query.Truncated};
}

asio::awaitable<Answer> queryOnce(std::shared_ptr<Channel> channel, const std::string& name) {
  QueryInFlight sent = sendQuery(std::move(channel), name, co_await asio::this_coro::executor);
  if (!answered(sent)) co_await waitForAnswer(sent);
  co_return takeAnswer(sent);
}

}  // namespace tolvane::dns
