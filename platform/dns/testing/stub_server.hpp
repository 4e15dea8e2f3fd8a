// A DNS server on loopback UDP for tests: answers MX queries from a table per name, and notes
// every name it was asked for and the client ports it was asked from.
//
//   dns::testing::StubServer stub(io);  stub.Table["mx.test"] = {.Records = {{10, "a.test."}}};
//   settings.Servers = stub.address();
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/dns/mx_reply.hpp"

namespace tolvane::dns::testing {

enum class StubKind { records, nxdomain, servfail, refused, silence, cnameOnly };

struct StubAnswer {
  StubKind Kind = StubKind::records;
  std::vector<MxRecord> Records;  // sent as written, case kept
  std::chrono::milliseconds Delay{0};
  bool TruncatedOverUdp = false;  // UDP gets an empty reply with TC set; TCP gets the records
};

struct StubServer {
  // On `address`, at `port` or a free one when it is 0.
  explicit StubServer(boost::asio::io_context& io, const char* address = "127.0.0.1",
                      unsigned short port = 0)
      : Socket(io), Acceptor(io) {
    namespace ip = boost::asio::ip;
    const auto loopback = ip::make_address(address);
    // UDP and TCP on one port number; a port still held by an old TCP connection is skipped.
    for (int tries = 0;; ++tries) {
      Socket = ip::udp::socket(io, ip::udp::endpoint(loopback, port));
      boost::system::error_code ec;
      Acceptor = ip::tcp::acceptor(io);
      Acceptor.open(ip::tcp::v4());
      Acceptor.set_option(ip::tcp::acceptor::reuse_address(true));
      Acceptor.bind(ip::tcp::endpoint(loopback, Socket.local_endpoint().port()), ec);
      if (!ec) break;
      if (tries == 50) throw boost::system::system_error(ec, "stub server bind");
    }
    Acceptor.listen();
    // Hundreds of queries may arrive at once on a loaded machine: a full receive queue would drop
    // one, and the client's retry would open a socket the tests then count.
    const int room = 8 << 20;
    if (::setsockopt(Socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
      ::setsockopt(Socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    boost::asio::co_spawn(io, serveUdp(), boost::asio::detached);
    boost::asio::co_spawn(io, serveTcp(), boost::asio::detached);
  }

  // "address:port", for ResolverSettings::Servers.
  std::string address() const {
    const auto local = Socket.local_endpoint();
    return local.address().to_string() + ":" + std::to_string(local.port());
  }

  std::map<std::string, StubAnswer> Table;  // lower-case name without the final dot
  std::vector<std::string> Queries;         // names as asked, without the final dot
  std::vector<std::uint16_t> QueryIds;      // in the same order
  int TcpQueries = 0;
  int UdpQueriesWithEdns = 0;               // an OPT record in the additional section
  std::set<unsigned short> UdpClientPorts;  // one per client socket
  // When set, each UDP reply is sent right after a forged one, from another port, that names
  // this exchange: an off-path forger who guessed the query's ID.
  std::optional<std::string> ForgedExchange;
  // When not 0, UDP replies are held back until this many are due, then all sent at once.
  std::size_t HoldUntil = 0;
  boost::asio::ip::udp::socket Socket;
  boost::asio::ip::tcp::acceptor Acceptor;

 private:
  using Bytes = std::vector<std::uint8_t>;

  // The reply to `query` (empty: stay silent), how long to hold it back, and a forged reply
  // when ForgedExchange is set (UDP only).
  struct Response {
    Bytes Reply;
    std::chrono::milliseconds Delay{0};
    Bytes Forged;
  };
  Response respond(const Bytes& query, bool overTcp) {
    if (query.size() < 12) return {};
    std::string name;
    std::size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) {
      const std::size_t length = query[pos];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(query.data() + pos + 1),
                  std::min(length, query.size() - pos - 1));
      pos += 1 + length;
    }
    const std::size_t questionEnd = pos + 5;
    if (questionEnd > query.size()) return {};
    Queries.push_back(name);
    QueryIds.push_back(static_cast<std::uint16_t>(query[0] << 8 | query[1]));
    if (!overTcp && (query[10] != 0 || query[11] != 0)) ++UdpQueriesWithEdns;
    std::string key = name;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto found = Table.find(key);
    StubAnswer answer;
    answer.Kind = StubKind::nxdomain;
    if (found != Table.end()) answer = found->second;
    if (answer.Kind == StubKind::silence) return {};
    Bytes reply = replyTo(query, questionEnd, answer, answer.TruncatedOverUdp && !overTcp);
    Bytes forged;
    if (ForgedExchange && !overTcp) {
      forged = replyTo(query, questionEnd, {StubKind::records, {{10, *ForgedExchange}}}, false);
    }
    return {std::move(reply), answer.Delay, std::move(forged)};
  }

  boost::asio::awaitable<void> serveUdp() {
    namespace asio = boost::asio;
    for (;;) {
      Bytes query(1500);
      asio::ip::udp::endpoint peer;
      auto [ec, n] = co_await Socket.async_receive_from(asio::buffer(query), peer,
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      query.resize(n);
      UdpClientPorts.insert(peer.port());
      auto [reply, delay, forged] = respond(query, false);
      if (reply.empty()) continue;
      if (HoldUntil > 0) {
        held_.push_back({{std::move(reply), {}, std::move(forged)}, peer});
        if (held_.size() < HoldUntil) continue;
        for (const auto& [answer, to] : held_) {
          sendForged(answer.Forged, to);
          Socket.send_to(asio::buffer(answer.Reply), to);
        }
        held_.clear();
        continue;
      }
      // Answer on the side so a delayed reply holds up no other query.
      asio::co_spawn(
          Socket.get_executor(),
          [this, reply = std::move(reply), peer, delay,
           forged = std::move(forged)]() -> asio::awaitable<void> {
            if (delay.count() > 0) {
              asio::steady_timer timer(Socket.get_executor(), delay);
              co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            sendForged(forged, peer);
            co_await Socket.async_send_to(asio::buffer(reply), peer,
                                          asio::as_tuple(asio::use_awaitable));
          },
          asio::detached);
    }
  }

  // Replies held back for HoldUntil, with whom they go to.
  struct Held {
    Response Answer;
    boost::asio::ip::udp::endpoint Peer;
  };
  std::vector<Held> held_;
  std::optional<boost::asio::ip::udp::socket> forger_;  // another port on the same address

  // Sends `forged` (when there is one) to `peer` from the forger's port.
  void sendForged(const Bytes& forged, const boost::asio::ip::udp::endpoint& peer) {
    if (forged.empty()) return;
    if (!forger_) {
      forger_.emplace(Socket.get_executor(),
                      boost::asio::ip::udp::endpoint(Socket.local_endpoint().address(), 0));
    }
    forger_->send_to(boost::asio::buffer(forged), peer);
  }

  boost::asio::awaitable<void> serveTcp() {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, stream] = co_await Acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      asio::co_spawn(
          Acceptor.get_executor(),
          [this, stream = std::move(stream)]() mutable -> asio::awaitable<void> {
            std::uint8_t prefix[2];
            auto [e1, n1] = co_await asio::async_read(stream, asio::buffer(prefix),
                                                      asio::as_tuple(asio::use_awaitable));
            if (e1) co_return;
            Bytes query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
            auto [e2, n2] = co_await asio::async_read(stream, asio::buffer(query),
                                                      asio::as_tuple(asio::use_awaitable));
            if (e2) co_return;
            ++TcpQueries;
            auto [reply, delay, forged] = respond(query, true);
            if (reply.empty()) co_return;
            Bytes framed;
            put16(framed, static_cast<unsigned>(reply.size()));
            framed.insert(framed.end(), reply.begin(), reply.end());
            co_await asio::async_write(stream, asio::buffer(framed),
                                       asio::as_tuple(asio::use_awaitable));
          },
          asio::detached);
    }
  }

  static void put16(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  }

  static void putName(Bytes& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
      auto dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<std::uint8_t>(dot - start));
      out.insert(out.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    out.push_back(0);
  }

  static Bytes replyTo(const Bytes& query, std::size_t questionEnd, const StubAnswer& answer,
                       bool truncated) {
    unsigned rcode = 0;
    if (answer.Kind == StubKind::nxdomain) rcode = 3;
    if (answer.Kind == StubKind::servfail) rcode = 2;
    if (answer.Kind == StubKind::refused) rcode = 5;
    const bool records = answer.Kind == StubKind::records && !truncated;
    const unsigned count = answer.Kind == StubKind::cnameOnly ? 1u
                           : records ? static_cast<unsigned>(answer.Records.size())
                                     : 0u;
    Bytes out(query.begin(), query.begin() + 2);               // id
    put16(out, 0x8180u | (truncated ? 0x0200u : 0u) | rcode);  // QR, TC, RD, RA, rcode
    put16(out, 1);
    put16(out, count);
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<long>(questionEnd));
    if (answer.Kind == StubKind::cnameOnly) {
      Bytes target;
      putName(target, "elsewhere.test");
      out.insert(out.end(), {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C});
      put16(out, static_cast<unsigned>(target.size()));
      out.insert(out.end(), target.begin(), target.end());
    }
    if (records) {
      for (const auto& record : answer.Records) {
        Bytes exchange;
        putName(exchange, record.Exchange == "." ? "" : std::string(record.Exchange));
        out.insert(out.end(), {0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C});
        put16(out, static_cast<unsigned>(2 + exchange.size()));
        put16(out, record.Preference);
        out.insert(out.end(), exchange.begin(), exchange.end());
      }
    }
    return out;
  }
};

// Writes `text` to `path` (a resolv.conf for the test).
inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace tolvane::dns::testing
