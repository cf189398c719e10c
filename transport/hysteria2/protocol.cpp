/*
 * Turns Hysteria 2 requests, responses and UDP messages into bytes and back. The stream parsers
 * start from the first byte on each call and return 0 until the whole head is there, so a caller
 * gathers more bytes and calls again with all of them. On the UDP side a message is encoded whole
 * or split into numbered fragments, and Defragger gathers the parsed fragments of one packet until
 * it can join them.
 */
#include "transport/hysteria2/protocol.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

namespace nimbra::hysteria2 {
namespace {

// Reads a varint that may be cut short: nullopt when more bytes are needed.
std::optional<uint64_t> PeekVarint(quic::Reader& r) {
  if (r.Empty()) return std::nullopt;
  // Reading from a copy leaves r where it was when the varint is cut short; r moves only once the
  // whole varint is read.
  quic::Reader probe = r;
  uint64_t v = probe.Varint();
  if (!probe.Ok()) return std::nullopt;
  r = probe;
  return v;
}

// A length, then that many bytes; 0 when incomplete.
enum class Step { kNeedMore, kOk, kTooLong };
Step TakeField(quic::Reader& r, size_t max, ByteView& out) {
  auto n = PeekVarint(r);
  if (!n) return Step::kNeedMore;
  // The limit is checked before the wait for more bytes, so an oversized length fails at once
  // instead of making the caller buffer towards it.
  if (*n > max) return Step::kTooLong;
  if (r.Left() < *n) return Step::kNeedMore;
  out = r.Take(*n);
  return Step::kOk;
}

void AppendPadding(Bytes& out, size_t n) {
  quic::AppendVarint(out, n);
  // The range [n, n + 1) holds only n, so the text matches the length just written.
  std::string p = RandomPadding(n, n + 1);
  out.insert(out.end(), p.begin(), p.end());
}

}  // namespace

std::string RandomPadding(size_t lo, size_t hi) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The upper bound is exclusive: lo = 64 and hi = 512 give 64 to 511. A range of one value or
  // none gives lo without a draw.
  size_t n = hi > lo + 1 ? lo + randombytes_uniform(static_cast<uint32_t>(hi - lo)) : lo;
  std::string s(n, 'A');
  // The array's size counts its closing NUL, and the - 1 keeps that out of the padding.
  for (char& c : s) c = kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
  return s;
}

Bytes EncodeTcpRequest(std::string_view address, size_t padding_len, bool with_type) {
  Bytes out;
  out.reserve(address.size() + padding_len + 8);
  if (with_type) quic::AppendVarint(out, kTcpRequestType);
  quic::AppendVarint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  AppendPadding(out, padding_len);
  return out;
}

Result<size_t> ParseTcpRequest(ByteView in, std::string& address) {
  quic::Reader r(in);
  ByteView addr, pad;
  switch (TakeField(r, kMaxAddressLength, addr)) {
    case Step::kNeedMore: return size_t{0};
    case Step::kTooLong: return Fail(ErrBadAddressLength);
    case Step::kOk: break;
  }
  if (addr.empty()) return Fail(ErrBadAddressLength);
  switch (TakeField(r, kMaxPaddingLength, pad)) {
    case Step::kNeedMore: return size_t{0};
    case Step::kTooLong: return Fail(ErrBadPaddingLength);
    case Step::kOk: break;
  }
  // The output is written only once the padding is complete too, so a partial or refused request
  // leaves the caller's string as it was.
  address.assign(reinterpret_cast<const char*>(addr.data()), addr.size());
  return r.Pos();
}

Bytes EncodeTcpResponse(bool ok, std::string_view message, size_t padding_len) {
  Bytes out;
  // Cut to the limit ParseTcpResponse enforces, or a long error text would make the whole response
  // unreadable.
  message = message.substr(0, kMaxMessageLength);
  out.push_back(ok ? 0 : 1);
  quic::AppendVarint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  AppendPadding(out, padding_len);
  return out;
}

Result<size_t> ParseTcpResponse(ByteView in, bool& ok, std::string& message) {
  if (in.empty()) return size_t{0};
  quic::Reader r(in);
  uint8_t status = r.U8();
  ByteView msg, pad;
  switch (TakeField(r, kMaxMessageLength, msg)) {
    case Step::kNeedMore: return size_t{0};
    case Step::kTooLong: return Fail(ErrBadMessageLength);
    case Step::kOk: break;
  }
  switch (TakeField(r, kMaxPaddingLength, pad)) {
    case Step::kNeedMore: return size_t{0};
    case Step::kTooLong: return Fail(ErrBadPaddingLength);
    case Step::kOk: break;
  }
  ok = status == 0;
  message.assign(reinterpret_cast<const char*>(msg.data()), msg.size());
  return r.Pos();
}

size_t UdpHeaderSize(std::string_view address) { return 8 + quic::VarintLen(address.size()) + address.size(); }

void EncodeUdpMessage(const UdpMessage& m, Bytes& out) {
  size_t at = out.size();
  out.resize(at + UdpHeaderSize(m.address) + m.payload.size());
  quic::Writer w(quic::MutableView(out.data() + at, out.size() - at));
  w.U32(m.session_id);
  w.U16(m.packet_id);
  w.U8(m.fragment_id);
  w.U8(m.fragment_count);
  w.Varint(m.address.size());
  w.Put(quic::AsView(m.address));
  w.Put(m.payload);
}

Result<UdpMessage> ParseUdpMessage(ByteView in) {
  quic::Reader r(in);
  UdpMessage m;
  m.session_id = r.U32();
  m.packet_id = r.U16();
  m.fragment_id = r.U8();
  m.fragment_count = r.U8();
  uint64_t n = r.Varint();
  if (!r.Ok() || n == 0 || n > kMaxAddressLength) return Fail(ErrBadUdpMessage);
  auto addr = r.Take(n);
  if (!r.Ok() || r.Left() == 0) return Fail(ErrBadUdpMessage);
  m.address.assign(reinterpret_cast<const char*>(addr.data()), addr.size());
  // The payload still points into the input, unlike the copied address, so the input must outlive
  // its use.
  m.payload = r.Rest();
  return m;
}

Result<std::vector<Bytes>> FragmentUdpMessage(const UdpMessage& m, size_t max_datagram, uint16_t packet_id) {
  size_t header = UdpHeaderSize(m.address);
  if (m.payload.empty() || m.address.empty() || m.address.size() > kMaxAddressLength)
    return Fail(ErrBadUdpMessage);
  if (header + m.payload.size() > kMaxUdpMessage) return Fail(ErrUdpTooLarge);
  std::vector<Bytes> out;
  UdpMessage f = m;
  if (header + m.payload.size() <= max_datagram) {
    // A message that fits goes out with packet ID 0, whatever ID the caller passed.
    f.packet_id = 0, f.fragment_id = 0, f.fragment_count = 1;
    EncodeUdpMessage(f, out.emplace_back());
    return out;
  }
  // Keeps the subtraction below from wrapping and per from being 0 in the division.
  if (max_datagram <= header) return Fail(ErrUdpTooLarge);
  size_t per = max_datagram - header;
  // Rounds up: with per = 100, 250 bytes give (250 + 99) / 100 = 3 fragments of 100, 100 and 50
  // bytes.
  size_t count = (m.payload.size() + per - 1) / per;
  if (count > 255) return Fail(ErrUdpTooLarge);
  // Split messages must carry a non-zero ID, so 0 becomes 1.
  f.packet_id = packet_id ? packet_id : 1;
  f.fragment_count = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) {
    f.fragment_id = static_cast<uint8_t>(i);
    f.payload = m.payload.subspan(i * per, std::min(per, m.payload.size() - i * per));
    EncodeUdpMessage(f, out.emplace_back());
  }
  return out;
}

std::optional<Bytes> Defragger::Feed(const UdpMessage& m) {
  // An unsplit message passes straight through and leaves a partial packet as it is.
  if (m.fragment_count <= 1) return Bytes(m.payload.begin(), m.payload.end());
  if (m.fragment_id >= m.fragment_count) return std::nullopt;
  // The count is compared as well as the ID because parts_ is sized by it; a larger count under
  // the same ID would index past the end.
  if (parts_.empty() || m.packet_id != packet_id_ || m.fragment_count != count_) {
    Reset();
    packet_id_ = m.packet_id;
    count_ = m.fragment_count;
    parts_.resize(count_);
  }
  auto& slot = parts_[m.fragment_id];
  if (slot) return std::nullopt;
  if (bytes_ + m.payload.size() > kMaxUdpMessage) {
    Reset();
    return std::nullopt;
  }
  slot.emplace(m.payload.begin(), m.payload.end());
  bytes_ += m.payload.size();
  // Duplicates returned earlier, so have_ counts distinct slots; once it equals count_ every slot
  // is filled and can be dereferenced below.
  if (++have_ < count_) return std::nullopt;
  Bytes whole;
  whole.reserve(bytes_);
  for (auto& p : parts_) whole.insert(whole.end(), p->begin(), p->end());
  Reset();
  return whole;
}

uint64_t ParseRate(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text, a sign or a value beyond 64 bits all end as 0, so "12x" does not count as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

bool ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  return std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue);
}

}  // namespace nimbra::hysteria2
