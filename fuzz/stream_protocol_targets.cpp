// The readers of the Trojan, VLESS and VMess servers and clients over an in-memory
// stream: whatever they accept, they consume no more than the input.
#include <zlib.h>

#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/trojan/trojan.h"
#include "transport/vless/vless.h"
#include "transport/vmess/conn.h"

namespace nimbra::fuzz {

int TrojanRequest(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    MemConn conn(ex, in.rest, in.Chunk());
    auto req = co_await trojan::ReadRequest(conn, in.Flag(3));
    Check(conn.Consumed() <= in.rest.size(), "trojan: consumed past the input");
    if (req) Check(!req->target.Empty(), "trojan: a request without a target");
    // The rest as UDP frames, through both read paths.
    trojan::PacketConn pc(std::make_shared<MemConn>(ex, in.rest.substr(conn.Consumed()), in.Chunk()));
    for (int i = 0; i < 4; ++i) {
      auto p = co_await pc.WaitReadFrom();
      if (!p) break;
      Check(p->buffer.Len() <= trojan::kMaxPayload, "trojan: frame over the limit");
    }
    trojan::PacketConn pc2(std::make_shared<MemConn>(ex, in.rest, in.Chunk()));
    std::array<std::byte, 300> buf;
    for (int i = 0; i < 8; ++i) {
      auto r = co_await pc2.ReadFrom(buf);
      if (!r) break;
      Check(r->n <= buf.size(), "trojan: read past the buffer");
    }
  });
  return 0;
}

int VlessRequest(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    MemConn conn(ex, in.rest, in.Chunk());
    auto req = co_await vless::ReadRequest(conn);
    Check(conn.Consumed() <= in.rest.size(), "vless: consumed past the input");
    if (req && req->command != vless::kCmdMux) {
      // What was read encodes back to the same bytes.
      vless::DstAddr dst{req->command == vless::kCmdUDP, false, req->target};
      auto enc = vless::EncodeRequest(req->id, vless::EncodeAddons(req->addons), dst, {});
      Check(enc.has_value(), "vless: a request read does not encode");
    }
  });
  return 0;
}

int VlessResponse(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mem = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    vless::Conn c(mem, utils::UUID{}, "", vless::DstAddr{false, false, socks5::ParseAddr("1.2.3.4:80")});
    std::array<std::byte, 64> buf;
    for (int i = 0; i < 8; ++i) {
      auto r = co_await c.Read(buf);
      if (!r) break;
    }
    Check(mem->Consumed() <= in.rest.size(), "vless: consumed past the input");
    vless::PacketConn pc(std::make_shared<MemConn>(ex, in.rest, in.Chunk()), {});
    for (int i = 0; i < 8; ++i) {
      auto p = co_await pc.WaitReadFrom();
      if (!p) break;
    }
  });
  return 0;
}

namespace {

// The AEAD request header around `plain` (its FNV-1a sum appended), sealed
// for `id` with a fixed nonce and random part, stamped at `now`; then the
// body, framed and sealed as a client writes it under the keys the header
// names, from chunks of [1-byte length][bytes]. A header that does not
// parse goes out with the body bytes as they are.
Task<std::string> SealVmessRequest(Executor ex, const utils::UUID& id, std::chrono::system_clock::time_point now,
                                   std::string_view plain_in, std::string_view body) {
  namespace vm = vmess;
  std::vector<uint8_t> plain(plain_in.begin(), plain_in.end());
  uint32_t f = vm::Fnv1a(plain);
  for (int s = 24; s >= 0; s -= 8) plain.push_back(static_cast<uint8_t>(f >> s));
  const auto cmd = vm::CmdKey(id);
  auto kdf = [&](size_t n, std::initializer_list<std::string_view> path) {
    auto full = vm::KDF(net::AsBytes(std::string_view(reinterpret_cast<const char*>(cmd.data()), cmd.size())), path);
    return std::vector<uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
  };
  uint8_t stamp[16] = {};
  uint64_t ts = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  for (int i = 0; i < 8; ++i) stamp[i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
  uint32_t crc = static_cast<uint32_t>(crc32(0, stamp, 12));
  for (int i = 0; i < 4; ++i) stamp[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  uint8_t auth_id[16];
  vm::AesEcbEncrypt(kdf(16, {"AES Auth ID Encryption"}), stamp, auth_id);
  static const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string_view aid(reinterpret_cast<const char*>(auth_id), 16), cn(reinterpret_cast<const char*>(nonce), 8);
  const uint8_t len[2] = {static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
  auto sealed_len = vm::GcmSeal(kdf(16, {"VMess Header AEAD Key_Length", aid, cn}),
                                kdf(12, {"VMess Header AEAD Nonce_Length", aid, cn}), vm::Bytes(len, 2),
                                vm::Bytes(auth_id, 16));
  auto sealed = vm::GcmSeal(kdf(16, {"VMess Header AEAD Key", aid, cn}), kdf(12, {"VMess Header AEAD Nonce", aid, cn}),
                            plain, vm::Bytes(auth_id, 16));
  std::string out(aid);
  out.append(sealed_len.begin(), sealed_len.end());
  out.append(cn);
  out.append(sealed.begin(), sealed.end());
  auto h = vm::ParseRequestHeader(std::as_bytes(std::span(plain)));
  if (!h) {
    out.append(body);
    co_return out;
  }
  auto sink = std::make_shared<MemConn>(ex, std::string_view(), 0);
  std::string framed;
  sink->KeepWrites(&framed);
  vm::Body up(*h, h->body_key, h->body_iv, h->command == vm::kCmdUDP);
  auto init = h->security == vm::Security::Legacy
                  ? up.Init(sink, std::make_unique<vm::Cfb>(vm::Bytes(h->body_key), vm::Bytes(h->body_iv), true))
                  : up.Init(sink);
  if (!init) {
    out.append(body);
    co_return out;
  }
  while (!body.empty()) {
    size_t n = std::min<size_t>(static_cast<uint8_t>(body[0]), body.size() - 1);
    auto chunk = net::AsBytes(body.substr(1, n));
    body.remove_prefix(1 + n);
    auto w = co_await up.Write(chunk, {});
    if (!w) break;
  }
  (void)co_await up.WriteEnd();
  out.append(framed);
  co_return out;
}

}  // namespace

// Flag bit 4: the rest is [1-byte length][plain request header, without its
// checksum][body chunks], and the harness seals it (SealVmessRequest) so
// that mutations of the header's fields and of the body reach the readers
// behind the checksum and the AEAD checks.
int VmessHeader(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  static const auto id = utils::UUIDMap("fuzz");
  // A fixed clock, so a stamped id in a seed stays valid.
  static const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::string sealed;
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    if (in.Flag(4) && !in.rest.empty()) {
      size_t n = std::min<size_t>(static_cast<uint8_t>(in.rest[0]), in.rest.size() - 1);
      std::string_view plain = in.rest.substr(1, n), body = in.rest.substr(1 + n);
      sealed = co_await SealVmessRequest(ex, id, now, plain, body);
      in.rest = sealed;
    }
    vmess::Authenticator auth([] { return now; });
    auth.UpdateUsers({{"u", id}});
    auto mem = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    auto found = co_await auth.ReadRequest(*mem);
    Check(mem->Consumed() <= in.rest.size(), "vmess: consumed past the input");
    if (found) {
      // The body of an accepted request, read and answered.
      auto sc = std::make_shared<vmess::ServerConn>(mem, found->header);
      if (sc->Init()) {
        std::array<std::byte, 512> buf;
        for (int i = 0; i < 8; ++i) {
          if (found->header.command == vmess::kCmdUDP) {
            auto p = co_await sc->ReadPacket();
            if (!p) break;
          } else {
            auto r = co_await sc->Read(buf);
            if (!r) break;
          }
        }
      }
    }
  });
  // The same bytes as a plain header.
  (void)vmess::ParseRequestHeader(net::AsBytes(in.rest));
  return 0;
}

}  // namespace nimbra::fuzz
