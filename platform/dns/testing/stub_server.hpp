// A DNS server on loopback UDP for tests: answers MX queries from a table per name, and notes
// every name it was asked for.
//
//   dns::testing::StubServer stub(io);  stub.Table["mx.test"] = {.Records = {{10, "a.test."}}};
//   settings.Servers = stub.address();
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dns/mx_reply.hpp"

namespace tolvane::dns::testing {

enum class StubKind { records, nxdomain, servfail, refused, silence, cnameOnly };

struct StubAnswer {
  StubKind Kind = StubKind::records;
  std::vector<MxRecord> Records;  // sent as written, case kept
  std::chrono::milliseconds Delay{0};
};

struct StubServer {
  explicit StubServer(boost::asio::io_context& io)
      : Socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io, serve(), boost::asio::detached);
  }

  // "127.0.0.1:port", for ResolverSettings::Servers.
  std::string address() const {
    return "127.0.0.1:" + std::to_string(Socket.local_endpoint().port());
  }

  std::map<std::string, StubAnswer> Table;  // lower-case name without the final dot
  std::vector<std::string> Queries;         // names as asked, without the final dot
  boost::asio::ip::udp::socket Socket;

 private:
  using Bytes = std::vector<std::uint8_t>;

  boost::asio::awaitable<void> serve() {
    namespace asio = boost::asio;
    for (;;) {
      auto query = std::make_shared<Bytes>(1500);
      asio::ip::udp::endpoint peer;
      auto [ec, n] = co_await Socket.async_receive_from(asio::buffer(*query), peer,
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec || n < 12) continue;
      query->resize(n);
      std::string name;
      std::size_t pos = 12;
      while (pos < n && (*query)[pos] != 0) {
        const std::size_t length = (*query)[pos];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query->data() + pos + 1), length);
        pos += 1 + length;
      }
      const std::size_t questionEnd = pos + 5;
      if (questionEnd > n) continue;
      Queries.push_back(name);
      std::string key = name;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto found = Table.find(key);
      const StubAnswer answer =
          found != Table.end() ? found->second : StubAnswer{StubKind::nxdomain, {}, {}};
      if (answer.Kind == StubKind::silence) continue;
      auto reply = std::make_shared<Bytes>(replyTo(*query, questionEnd, answer));
      // Answer on the side so a delayed reply holds up no other query.
      asio::co_spawn(
          Socket.get_executor(),
          [this, reply, peer, delay = answer.Delay]() -> asio::awaitable<void> {
            if (delay.count() > 0) {
              asio::steady_timer timer(Socket.get_executor(), delay);
              co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            co_await Socket.async_send_to(asio::buffer(*reply), peer,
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

  static Bytes replyTo(const Bytes& query, std::size_t questionEnd, const StubAnswer& answer) {
    unsigned rcode = 0;
    if (answer.Kind == StubKind::nxdomain) rcode = 3;
    if (answer.Kind == StubKind::servfail) rcode = 2;
    if (answer.Kind == StubKind::refused) rcode = 5;
    const bool records = answer.Kind == StubKind::records;
    const unsigned count = answer.Kind == StubKind::cnameOnly ? 1u
                           : records ? static_cast<unsigned>(answer.Records.size())
                                     : 0u;
    Bytes out(query.begin(), query.begin() + 2);  // id
    put16(out, 0x8180u | rcode);                  // QR RD RA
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
        putName(exchange, record.Exchange == "." ? "" : record.Exchange);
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
