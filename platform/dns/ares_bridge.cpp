#include "platform/dns/internal/ares_bridge.hpp"

#include <ares.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/base/secret_number.hpp"
#include "platform/dns/internal/channel.hpp"
#include "platform/dns/internal/mx_query.hpp"
#include "platform/dns/internal/wire.hpp"
#include "platform/dns/limits.hpp"

namespace tolvane::dns {

namespace asio = boost::asio;

namespace {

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
  ares_set_socket_functions(channel->Ares, &socketFunctions(), channel.get());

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
