/*
 * Carries out both ends of the SOCKS5 handshake on a connection and converts UDP datagrams to and
 * from their SOCKS5 form. Both handshakes run in lockstep: method choice, credentials if chosen,
 * request, reply. Each read asks for an exact count, so bytes that follow the handshake stay in
 * the stream for the caller. The server side reports through a result struct that it fills as it
 * goes, the client side through the bound address or an error.
 */
#include "transport/socks5/socks5.h"

#include <array>

namespace nimbra::socks5 {

namespace {

using net::ConstBytes;
using net::MutableBytes;

template <size_t N>
using ByteArray = std::array<std::byte, N>;

constexpr std::byte B(uint8_t v) { return std::byte{v}; }
uint8_t U(std::byte b) { return static_cast<uint8_t>(b); }

// Keeps only the error of a single Write; what it returns on success is dropped.
Task<Result<>> WriteAll(net::Conn& c, ConstBytes b) {
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

}  // namespace

Task<ServerHandshakeResult> ServerHandshake(net::Conn& conn, const auth::Authenticator* auth,
                                            ReplyAddress* reply_address) {
  ServerHandshakeResult res;
  // Owns the authenticator that `auth` may be pointed at below, so it has to live as long as the
  // function.
  auth::AuthenticatorPtr alwaysValid;
  // One buffer for methods, credentials, request and target.
  ByteArray<kMaxAddrLen> buf;
  ByteArray<2> reply;

  auto rd = co_await net::ReadFull(conn, MutableBytes(buf.data(), 2));
  if (!rd) {
    res.error = rd.error();
    co_return res;
  }
  // The count is one byte, so at most 255; buf must be at least that large here and for the name
  // and password. With zero methods both flags stay false and the client is refused.
  size_t nmethods = U(buf[1]);
  if (nmethods > 0) {
    rd = co_await net::ReadFull(conn, MutableBytes(buf.data(), nmethods));
    if (!rd) {
      res.error = rd.error();
      co_return res;
    }
  }
  bool offersNoAuth = false, offersUserPass = false;
  for (size_t i = 0; i < nmethods; ++i) {
    offersNoAuth |= U(buf[i]) == kMethodNoAuth;
    offersUserPass |= U(buf[i]) == kMethodUserPass;
  }
  // A client that insists on sending credentials is served even where none
  // are asked for.
  if (!auth && offersUserPass && !offersNoAuth) {
    alwaysValid = auth::AlwaysValid();
    auth = alwaysValid.get();
  }

  bool acceptable = auth ? offersUserPass : offersNoAuth;
  if (!acceptable) {
    reply = {B(kVersion), B(kMethodNoAcceptable)};
    (void)co_await WriteAll(conn, reply);
    res.error = Error(ErrNoAcceptableMethods);
    co_return res;
  }

  if (auth) {
    reply = {B(kVersion), B(kMethodUserPass)};
    auto w = co_await WriteAll(conn, reply);
    if (!w) {
      res.error = w.error();
      co_return res;
    }
    // A non-zero status tells the client that it was refused. Results of writing it are ignored,
    // because the handshake fails with ErrAuthFailed either way.
    const ByteArray<2> failure = {B(kUserPassVersion), B(1)};
    // VER ULEN; the sub-negotiation version is not examined.
    rd = co_await net::ReadFull(conn, MutableBytes(buf.data(), 2));
    if (!rd) {
      res.error = rd.error();
      co_return res;
    }
    size_t ulen = U(buf[1]);
    if (ulen == 0) {
      (void)co_await WriteAll(conn, failure);
      res.error = Error(ErrAuthFailed);
      co_return res;
    }
    rd = co_await net::ReadFull(conn, MutableBytes(buf.data(), ulen));
    if (!rd) {
      res.error = rd.error();
      co_return res;
    }
    // Copied out now, because the password is read into the same buffer.
    res.user.assign(reinterpret_cast<const char*>(buf.data()), ulen);
    auto plen = co_await ReadByte(conn);
    if (!plen) {
      res.error = plen.error();
      co_return res;
    }
    // An empty password is refused before Verify is asked, so this holds for the always-valid
    // authenticator too.
    if (*plen == 0) {
      (void)co_await WriteAll(conn, failure);
      res.error = Error(ErrAuthFailed);
      co_return res;
    }
    rd = co_await net::ReadFull(conn, MutableBytes(buf.data(), *plen));
    if (!rd) {
      res.error = rd.error();
      co_return res;
    }
    // The password is passed as a view into buf, which is wiped right after; Verify must not keep
    // it.
    bool ok = auth->Verify(res.user, std::string_view(reinterpret_cast<const char*>(buf.data()), *plen));
    // The password does not linger in the frame.
    std::fill_n(buf.begin(), *plen, std::byte{0});
    if (!ok) {
      (void)co_await WriteAll(conn, failure);
      res.error = Error(ErrAuthFailed);
      co_return res;
    }
    reply = {B(kUserPassVersion), B(0)};
    w = co_await WriteAll(conn, reply);
    if (!w) {
      res.error = w.error();
      co_return res;
    }
  } else {
    reply = {B(kVersion), B(kMethodNoAuth)};
    auto w = co_await WriteAll(conn, reply);
    if (!w) {
      res.error = w.error();
      co_return res;
    }
  }

  // VER CMD RSV; only the command matters.
  rd = co_await net::ReadFull(conn, MutableBytes(buf.data(), 3));
  if (!rd) {
    res.error = rd.error();
    co_return res;
  }
  // Stored before the address is read, so a request cut off inside its address still reports the
  // command.
  res.command = U(buf[1]);
  auto target = co_await ReadAddr(conn, buf);
  if (!target) {
    res.error = target.error();
    co_return res;
  }
  res.target = Addr(*target);

  // Checked only after the address has been read, so that the result names the target of a refused
  // command.
  if (res.command != kCmdConnect && res.command != kCmdUDPAssociate) {
    res.error = Error(ErrCommandNotSupported);
    co_return res;
  }
  ByteArray<3 + kMaxAddrLen> out;
  Addr local;
  if (reply_address) {
    // Called only for CONNECT and UDP ASSOCIATE, with user, command and target already filled in.
    auto bound = reply_address->For(res, conn);
    if (!bound) {
      // VER REP RSV and an all-zero IPv4 address.
      out = {};
      // Ten bytes are sent: 3 for the head, 1 for the type, 4 for the address and 2 for the port.
      // Those not set here are zero from the line above.
      out[0] = B(kVersion);
      out[1] = B(kReplyGeneralFailure);
      out[3] = B(kAtypIPv4);
      (void)co_await WriteAll(conn, ConstBytes(out.data(), 10));
      res.error = bound.error();
      co_return res;
    }
    local = std::move(*bound);
  } else {
    local = ParseAddrToSocksAddr(conn.LocalAddr());
  }
  // Without an address no reply can be formed, so the handshake fails with nothing written.
  if (local.Empty()) {
    res.error = Error(ErrAddressNotSupported);
    co_return res;
  }
  out[0] = B(kVersion);
  out[1] = B(kReplySucceeded);
  out[2] = B(0);
  // WriteTo returns the encoded length: an IPv4 address takes 1 + 4 + 2 = 7 bytes, which makes a
  // reply of 10.
  size_t n = 3 + local.WriteTo(std::span(out).subspan(3));
  auto w = co_await WriteAll(conn, ConstBytes(out.data(), n));
  if (!w) res.error = w.error();
  co_return res;
}

Task<Result<Addr>> ClientHandshake(net::Conn& rw, AddrView target, uint8_t command, const User* user) {
  if (target.Empty()) co_return Fail(ErrInvalidAddress);
  // Each length travels in one byte; 256 would be cut to 0 by the casts below.
  if (user && (user->username.size() > 255 || user->password.size() > 255)) co_return Fail(ErrCredentialsTooLong);

  ByteArray<3> hello = {B(kVersion), B(1), B(user ? kMethodUserPass : kMethodNoAuth)};
  auto w = co_await WriteAll(rw, hello);
  if (!w) co_return Fail(w.error());

  ByteArray<kMaxAddrLen> buf;
  auto rd = co_await net::ReadFull(rw, MutableBytes(buf.data(), 2));
  if (!rd) co_return Fail(rd.error());
  if (U(buf[0]) != kVersion) co_return Fail(ErrVersion);
  uint8_t method = U(buf[1]);

  // The server's choice decides, not the offer: if it picks no authentication, given credentials
  // are not sent.
  if (method == kMethodUserPass) {
    if (!user) co_return Fail(ErrAuthFailed);
    // VER ULEN UNAME PLEN PASSWD in one write.
    ByteArray<3 + 255 + 255> sub;
    size_t n = 0;
    sub[n++] = B(kUserPassVersion);
    sub[n++] = B(static_cast<uint8_t>(user->username.size()));
    std::memcpy(sub.data() + n, user->username.data(), user->username.size());
    n += user->username.size();
    sub[n++] = B(static_cast<uint8_t>(user->password.size()));
    std::memcpy(sub.data() + n, user->password.data(), user->password.size());
    n += user->password.size();
    w = co_await WriteAll(rw, ConstBytes(sub.data(), n));
    // Wiped before the write result is looked at, so the password is cleared on failure too.
    std::fill(sub.begin(), sub.end(), std::byte{0});
    if (!w) co_return Fail(w.error());
    rd = co_await net::ReadFull(rw, MutableBytes(buf.data(), 2));
    if (!rd) co_return Fail(rd.error());
    // Only the status byte counts; the version byte before it is not compared.
    if (U(buf[1]) != 0) co_return Fail(ErrRejectedUserPass);
  } else if (method != kMethodNoAuth) {
    co_return Fail(ErrNeedAuth);
  }

  ByteArray<3 + kMaxAddrLen> req;
  req[0] = B(kVersion);
  req[1] = B(command);
  req[2] = B(0);
  size_t n = 3 + target.WriteTo(std::span(req).subspan(3));
  w = co_await WriteAll(rw, ConstBytes(req.data(), n));
  if (!w) co_return Fail(w.error());

  // Three bytes first, because a refusal may stop there: 05 02 00 gives MakeError(2) without
  // waiting for an address.
  rd = co_await net::ReadFull(rw, MutableBytes(buf.data(), 3));
  if (!rd) co_return Fail(rd.error());
  // A refusal ends the exchange: the server closes the connection after it
  // and the bound address that may follow carries nothing.
  if (uint8_t rep = U(buf[1]); rep != kReplySucceeded) co_return Fail(MakeError(rep));
  // Reading the bound address uses up the rest of the reply, so the next byte in the stream is
  // payload.
  auto bound = co_await ReadAddr(rw, buf);
  if (!bound) co_return Fail(bound.error());
  co_return Addr(*bound);
}

Result<UDPPacketView> DecodeUDPPacket(ConstBytes packet) {
  // Guards the three bytes indexed below and leaves at least two for the address.
  if (packet.size() < 5) return Fail(ErrInsufficientLength);
  if (U(packet[0]) != 0 || U(packet[1]) != 0) return Fail(ErrReservedNotZero);
  if (U(packet[2]) != 0) return Fail(ErrFragmented);
  // For 00 00 00 01 7f000001 0050 the address takes 7 bytes, so the payload starts at offset 10. A
  // payload of no bytes is valid.
  AddrView target = SplitAddr(packet.subspan(3));
  if (target.Empty()) return Fail(ErrBadUDPHeader);
  return UDPPacketView{target, packet.subspan(3 + target.Size())};
}

Result<pool::Buffer> EncodeUDPPacket(AddrView target, ConstBytes payload) {
  if (target.Empty()) return Fail(ErrInvalidAddress);
  pool::Buffer out(UDPHeaderLen(target) + payload.size());
  out.Reset();
  const ByteArray<3> head{};
  out.Write(head);
  out.Write(target.Bytes());
  if (!payload.empty()) out.Write(payload);
  return out;
}

Result<Addr> DecodeUDPPacketInPlace(pool::Buffer& packet) {
  auto v = DecodeUDPPacket(packet.Content());
  if (!v) return Fail(v.error());
  // Copied before Advance, since the view points into the header bytes that are about to leave the
  // content.
  Addr target(v->target);
  packet.Advance(UDPHeaderLen(v->target));
  return target;
}

Result<> EncodeUDPPacketInPlace(pool::Buffer& packet, AddrView target) {
  if (target.Empty()) return Fail(ErrInvalidAddress);
  size_t hl = UDPHeaderLen(target);
  if (packet.Start() < hl) return Fail(ErrNoHeadroom);
  // The target may lie in the old header's place: copy it first (memmove).
  auto head = packet.ExtendHeader(hl);
  target.WriteTo(head.subspan(3));
  head[0] = head[1] = head[2] = std::byte{0};
  return Ok();
}

}  // namespace nimbra::socks5
