// Internal to platform/dns: c-ares on Asio. A channel's sockets and its time-out timer are waited
// on by the io_context of the thread that runs the queries, so no thread blocks; between busy
// spells the sockets stay open and registered. Which names to ask, how often, and what an answer
// means is the lookup's business (lookup.cpp).
//
//   OpenedChannel opened = openChannel("/etc/resolv.conf", "", std::chrono::seconds(5));
//   Answer answer = co_await queryOnce(opened.Bridge, "example.com.");  // one round of servers
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/dns/dns_error.hpp"
#include "platform/dns/mx_reply.hpp"

namespace tolvane::dns {

// A c-ares channel and its link to one io_context.
struct Channel;

struct OpenedChannel {
  std::shared_ptr<Channel> Bridge;   // null when the library could not set one up
  std::vector<std::string> Domains;  // the search list the library read
  int Ndots = 1;
};

enum class Transport {
  udp,  // EDNS0; sockets kept open between queries, reopened now and then (see queryOnce);
        // a truncated reply is handed back as it is
  tcp,  // connections closed as soon as no query is pending
};

// A fresh channel: the configuration file `resolvConf`, its name servers replaced by `servers`
// ("host:port,..." as c-ares reads it) unless empty, and `timeout` for every send. Each query
// is one try per server; search lists are not applied.
OpenedChannel openChannel(const std::string& resolvConf, const std::string& servers,
                          std::chrono::milliseconds timeout, Transport transport);

// Queries sent on the channel since its sockets were last opened anew.
std::size_t queriesOnSockets(const Channel& channel);

// Lets go of the channel's descriptors and timer, and of the io_context they belong to.
void detach(Channel& channel);

struct Answer {
  DnsError Error = DnsError::none;
  // When a reply came with Error none: its MX records in reply order, std::nullopt when it is
  // malformed. Read in the library's completion, where the reply's bytes are, instead of copying
  // them out for a parse later.
  std::optional<std::vector<MxRecord>> Records;
  bool Truncated = false;  // the reply has TC set: ask again over TCP
};

// One query sent and not yet taken: the channel and the query, held while the caller waits.
struct PendingQuery;
struct QueryInFlight {
  std::shared_ptr<Channel> Bridge;
  std::shared_ptr<PendingQuery> Query;
};

// Sends one MX query for `name` (one round over the servers). The channel is tied to the
// io_context of `executor` (the calling coroutine's), leaving the one it had. A UDP channel with
// no query pending first closes its sockets when they served limits::kQueriesPerSocket queries
// or lived limits::kSocketLifetime, so the next send goes from a new port.
QueryInFlight sendQuery(std::shared_ptr<Channel> channel, const std::string& name,
                        const boost::asio::any_io_executor& executor);

// Whether the query's outcome is in (it may be at once, without a wait).
bool answered(const QueryInFlight& sent);

// Completes when the outcome is in; awaited by the sender's coroutine itself, so that a query
// costs no coroutine of its own:
//   QueryInFlight sent = sendQuery(channel, name, co_await this_coro::executor);
//   if (!answered(sent)) co_await waitForAnswer(sent);
//   Answer answer = takeAnswer(sent);
boost::asio::awaitable<std::tuple<boost::system::error_code>> waitForAnswer(QueryInFlight& sent);

// The outcome, once answered.
Answer takeAnswer(QueryInFlight& sent);

// sendQuery, the wait and takeAnswer in one coroutine.
boost::asio::awaitable<Answer> queryOnce(std::shared_ptr<Channel> channel, const std::string& name);

}  // namespace tolvane::dns
