// The Vision frame reader and filter, and the VLESS encryption server
// handshake and record reader, over an in-memory stream: whatever they
// accept, they consume no more than the input and hand out no more than
// the caller's buffer.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/vless/encryption/encryption.h"
#include "transport/vless/vision/vision.h"

namespace nimbra::fuzz {

namespace {

// A record layer with nothing held, over the input's second half.
class Layer final : public net::RecordLayer {
 public:
  explicit Layer(net::ConnPtr raw) : raw_(std::move(raw)) {}
  net::ConnPtr RecordCarrier() const override { return raw_; }
  std::optional<pool::Buffer> TakePlaintext() override { return std::nullopt; }
  std::optional<pool::Buffer> TakeRaw() override { return std::nullopt; }

 private:
  net::ConnPtr raw_;
};

}  // namespace

int VisionFrames(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  // The filter and the cutter on the bytes as one write would give them.
  vision::Filter f;
  for (size_t off = 0; off < in.rest.size(); off += 97) {
    auto part = std::span(reinterpret_cast<const uint8_t*>(in.rest.data()) + off, std::min<size_t>(in.rest.size() - off, 4000));
    (void)f.Apply(part);
  }
  size_t total = 0;
  for (auto p : vision::Reshape(std::as_bytes(std::span(in.rest.data(), in.rest.size())))) {
    Check(p.size() <= vision::kMaxPiece || in.rest.size() < vision::kMaxPiece, "vision: piece over the limit");
    total += p.size();
  }
  Check(total == in.rest.size(), "vision: pieces lost bytes");
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto id = utils::UUIDMap("fuzz");
    auto stream = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    auto raw = std::make_shared<MemConn>(ex, in.rest.substr(in.rest.size() / 2), in.Chunk());
    Layer layer(raw);
    auto v = std::make_shared<vision::Conn>(stream, raw, &layer, id);
    std::array<std::byte, 300> buf;
    for (int i = 0; i < 64; ++i) {
      auto r = co_await v->Read(buf);
      if (!r) break;
      Check(*r > 0 && *r <= buf.size(), "vision: read out of the buffer");
    }
    Check(stream->Consumed() <= in.rest.size(), "vision: consumed past the input");
  });
  return 0;
}

int VlessEncryption(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  // A fixed server key: the fuzzer reaches past the relay section only by
  // luck, the record reader below takes the bytes straight.
  static const std::string kServer =
      "mlkem768x25519plus.random.600s.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = vless::encryption::NewServer(kServer);
    Check(srv.has_value() && *srv, "vless encryption: fixed server setting refused");
    auto mem = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    auto c = co_await (*srv)->Handshake(mem);
    Check(mem->Consumed() <= in.rest.size(), "vless encryption: handshake consumed past the input");
    (*srv)->Close();
    // Records with a key of zeros, through both buffer sizes.
    const std::vector<uint8_t> key(96, 0);
    auto rec = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    auto cc = std::make_shared<vless::encryption::CommonConn>(rec, in.Flag(3));
    cc->united_key_ = key;
    cc->peer_aead_.emplace(std::span(key).first(16), key, in.Flag(3));
    if (in.Flag(4)) cc->peer_padding_ = in.rest.size() % 64;
    std::array<std::byte, 64> small;
    std::array<std::byte, 9000> large;
    for (int i = 0; i < 16; ++i) {
      // Not a conditional expression around co_await: g++ 12 destroys its
      // result twice.
      net::MutableBytes buf = in.Flag(5) ? net::MutableBytes(small) : net::MutableBytes(large);
      auto r = co_await cc->Read(buf);
      if (!r) break;
      Check(*r <= (in.Flag(5) ? small.size() : large.size()), "vless encryption: read out of the buffer");
    }
    (void)c;
  });
  return 0;
}

}  // namespace nimbra::fuzz
