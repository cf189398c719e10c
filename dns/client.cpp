#include "dns/client.h"

#include "common/net/addr.h"
#include "common/pool/pool.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/dialer/dialer.h"
#include "log/log.h"

namespace nimbra::dns {

namespace {

net::MutableBytes AsMutable(std::vector<uint8_t>& v) { return {reinterpret_cast<std::byte*>(v.data()), v.size()}; }
std::span<const uint8_t> AsU8(net::ConstBytes b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

// The receive buffer of a UDP exchange: the advertised EDNS0 size when the
// query carries one of at least 512, else 4096.
size_t UDPBufferSize(const msg::Msg& query) {
  if (auto e = query.Edns0(); e && e->UDPSize >= msg::kMinMsgSize) return e->UDPSize;
  return kDefaultUDPSize;
}

class PlainClient final : public Client, public std::enable_shared_from_this<PlainClient> {
 public:
  PlainClient(std::string host, std::string port, std::string schema, DialFunc dial)
      : host_(std::move(host)), port_(std::move(port)), schema_(std::move(schema)), dial_(std::move(dial)) {}

  std::string Address() const override { return schema_ + "://" + net::JoinHostPort(host_, port_); }
  void ResetConnection() override {}

  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override {
    const std::string network = schema_ == "udp" ? "udp" : "tcp";
    auto dialed = co_await dial_(ctx, network, net::JoinHostPort(host_, port_));
    if (!dialed) co_return std::unexpected(dialed.error());
    net::ConnPtr conn = std::move(*dialed);

    // The caller leaves at its context's end: closing the connection ends the
    // exchange's read. Inline rather than in a task of its own, which cost a
    // spawn and a two-way wait on every cache miss.
    auto reg = ctx.AfterFunc([conn] { (void)conn->Close(); });
    auto r = co_await ExchangeConn(*conn, m, network == "tcp");
    if (r && r->Truncated && network == "udp" && !ctx.IsDone()) {
      log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host_, port_,
                   m.Question.empty() ? std::string() : m.Question[0].String());
      auto tcp = co_await dial_(ctx, "tcp", net::JoinHostPort(host_, port_));
      if (!tcp) {
        // The truncated answer cannot travel with the error in a Result;
        // callers treat an answer that comes with an error as a failure.
        r = std::unexpected(tcp.error());
      } else {
        auto tcp_conn = std::move(*tcp);
        auto tcp_reg = ctx.AfterFunc([tcp_conn] { (void)tcp_conn->Close(); });
        r = co_await ExchangeConn(*tcp_conn, m, true);
        tcp_reg.Stop();
        (void)tcp_conn->Close();
      }
    }
    reg.Stop();
    // Closed once the caller's frame has run on: the answer it carries back
    // leaves for the client before the socket goes.
    auto ex = conn->GetExecutor();
    asio::post(ex, [c = std::move(conn)] { (void)c->Close(); });
    if (!r)
      if (auto err = ctx.Err()) co_return std::unexpected(*err);
    co_return r;
  }

 private:
  std::string host_, port_, schema_;
  DialFunc dial_;
};

}  // namespace

Task<Result<net::ConnPtr>> DirectDial(task::Context ctx, std::string network, std::string address) {
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
}

Task<Result<msg::Msg>> ExchangeConn(net::Conn& conn, const msg::Msg& query, bool stream,
                                    std::chrono::steady_clock::duration timeout) {
  auto packed = query.Pack();
  if (!packed) co_return std::unexpected(packed.error());
  (void)conn.SetDeadline(net::Clock::now() + timeout);

  if (!stream) {
    auto w = co_await conn.Write(net::ConstBytes(reinterpret_cast<const std::byte*>(packed->data()), packed->size()));
    if (!w) co_return std::unexpected(w.error());
    const size_t size = UDPBufferSize(query);
    pool::Buffer buf(size);
    const auto room = buf.Storage().first(std::min(size, buf.Cap()));
    // Late answers to earlier queries may still arrive: skip foreign ids.
    for (;;) {
      auto n = co_await conn.Read(room);
      if (!n) co_return std::unexpected(n.error());
      auto r = msg::Msg::Unpack(AsU8(room.first(*n)));
      if (!r || r->Id == query.Id) co_return r;
    }
  }

  if (packed->size() > 0xFFFF) co_return std::unexpected(Error(msg::ErrBadRdata));
  std::vector<uint8_t> out(packed->size() + 2);
  out[0] = static_cast<uint8_t>(packed->size() >> 8);
  out[1] = static_cast<uint8_t>(packed->size());
  std::copy(packed->begin(), packed->end(), out.begin() + 2);
  auto w = co_await conn.Write(net::ConstBytes(reinterpret_cast<const std::byte*>(out.data()), out.size()));
  if (!w) co_return std::unexpected(w.error());
  std::vector<uint8_t> len(2);
  auto rl = co_await net::ReadFull(conn, AsMutable(len));
  if (!rl) co_return std::unexpected(rl.error());
  std::vector<uint8_t> body(static_cast<size_t>(len[0]) << 8 | len[1]);
  if (!body.empty()) {
    auto rb = co_await net::ReadFull(conn, AsMutable(body));
    if (!rb) co_return std::unexpected(rb.error());
  }
  auto r = msg::Msg::Unpack(AsU8(net::ConstBytes(reinterpret_cast<const std::byte*>(body.data()), body.size())));
  if (!r) co_return r;
  if (r->Id != query.Id) co_return std::unexpected(Error(ErrIdMismatch));
  co_return r;
}

ClientPtr NewPlainClient(std::string address, std::string network, DialFunc dial) {
  std::string host, port;
  if (auto hp = net::SplitHostPort(address)) std::tie(host, port) = *hp;
  std::string schema = network.starts_with("tcp") ? "tcp" : "udp";
  if (!dial) dial = DirectDial;
  return std::make_shared<PlainClient>(std::move(host), std::move(port), std::move(schema), std::move(dial));
}

}  // namespace nimbra::dns
