// One entry per fuzz target: each takes a raw input and returns 0. A fault
// shows as a sanitizer report or an abort; the regression test replays the
// seed corpora and the reproducers through the same entries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/errors/error.h"

namespace nimbra::fuzz {

int Socks5Server(const uint8_t* data, size_t size);
int Socks4Server(const uint8_t* data, size_t size);
int HttpInbound(const uint8_t* data, size_t size);
int RuleLine(const uint8_t* data, size_t size);
int ConfigYaml(const uint8_t* data, size_t size);
int JsonReaders(const uint8_t* data, size_t size);
int DnsMessage(const uint8_t* data, size_t size);
int MrsReader(const uint8_t* data, size_t size);
int UoTReader(const uint8_t* data, size_t size);
int MuxSession(const uint8_t* data, size_t size);
int AeadChunkReader(const uint8_t* data, size_t size);
int Ss2022Header(const uint8_t* data, size_t size);
int TrojanRequest(const uint8_t* data, size_t size);
int VlessRequest(const uint8_t* data, size_t size);
int VlessResponse(const uint8_t* data, size_t size);
int SniffHttp(const uint8_t* data, size_t size);
int SniffTls(const uint8_t* data, size_t size);
int SniffQuic(const uint8_t* data, size_t size);
// Works on two copies of the input, since the rewrite may change the first before the stack gets
// its own. The stack is static, so it carries over from one input to the next.
int TunPacket(const uint8_t* data, size_t size);
int VmessHeader(const uint8_t* data, size_t size);
int GunMessages(const uint8_t* data, size_t size);
int GunServer(const uint8_t* data, size_t size);
int SsrReaders(const uint8_t* data, size_t size);
int SnellReaders(const uint8_t* data, size_t size);
int XhttpRequest(const uint8_t* data, size_t size);
int VisionFrames(const uint8_t* data, size_t size);
int VlessEncryption(const uint8_t* data, size_t size);
// The input has no selector byte: its two halves go to the handshake in turn, the second only if
// the first is accepted.
int TlsServer(const uint8_t* data, size_t size);
// The first byte modulo 7 picks the reader and the rest is its message; an empty input returns at
// once.
int TlsHello(const uint8_t* data, size_t size);
// The size total starts at 2 for the list's own length prefix, and each entry adds its Length plus
// a 4-byte header.
int EchConfigList(const uint8_t* data, size_t size);
int ShadowTlsServer(const uint8_t* data, size_t size);
int SimpleObfsReaders(const uint8_t* data, size_t size);
int KcptunReaders(const uint8_t* data, size_t size);
int GostRelayReader(const uint8_t* data, size_t size);
int TrustTunnelFrames(const uint8_t* data, size_t size);
int AnyTLSSession(const uint8_t* data, size_t size);
// In reassembly mode a length that runs past the input ends the loop, where ForEachDatagram would
// cut the datagram short.
int TuicReaders(const uint8_t* data, size_t size);
int Hysteria2Readers(const uint8_t* data, size_t size);
int GeckoReassembly(const uint8_t* data, size_t size);
int RealmBodies(const uint8_t* data, size_t size);
int HysteriaReaders(const uint8_t* data, size_t size);
int SudokuReaders(const uint8_t* data, size_t size);
int SudokuTunnelServer(const uint8_t* data, size_t size);
int WireGuardMessages(const uint8_t* data, size_t size);
// Map bytes arrive in pieces of 1, 4, 13, 40, 60 and so on; the step is never zero, so the feeding
// loop always advances.
int TailscaleControl(const uint8_t* data, size_t size);
// The client path needs at least three bytes; the JSON length in the third is capped at what
// follows it.
int TailscaleRelayFrames(const uint8_t* data, size_t size);
int TailscaleDisco(const uint8_t* data, size_t size);
int TailscaleStun(const uint8_t* data, size_t size);
int OpenVPNPackets(const uint8_t* data, size_t size);
int QpackDecoder(const uint8_t* data, size_t size);
int Http3Frames(const uint8_t* data, size_t size);
int QuicPacket(const uint8_t* data, size_t size);
int QuicFrames(const uint8_t* data, size_t size);
int QuicTransportParameters(const uint8_t* data, size_t size);
int QuicServerInitial(const uint8_t* data, size_t size);
int QuicListener(const uint8_t* data, size_t size);
int RealityHello(const uint8_t* data, size_t size);
int DoQAnswer(const uint8_t* data, size_t size);
int MasqueCapsules(const uint8_t* data, size_t size);
int MieruReaders(const uint8_t* data, size_t size);
int ShareLinks(const uint8_t* data, size_t size);
int MaxMindReader(const uint8_t* data, size_t size);
int UrlRedaction(const uint8_t* data, size_t size);
int RestlsReaders(const uint8_t* data, size_t size);

// A broken invariant of a target: ends the process so that the fuzzer keeps
// the input.
inline void Check(bool ok, const char* what) {
  // Callers dereference what they have just checked, as SudokuTunnelServer does with its
  // connection, so a failed check must not return.
  if (!ok) Fatal(what);
}

// Splits input into datagrams, each led by a two-byte length (cut at the
// end), and hands each to fn.
template <typename Fn>
void ForEachDatagram(std::span<const uint8_t> in, Fn fn) {
  // Each round takes at least the two length bytes, so zero lengths still end the loop and give fn
  // an empty span. A single leftover byte is dropped.
  while (in.size() >= 2) {
    // The length is big-endian: 01 02 asks for 258 bytes, but with 12 bytes left, prefix included,
    // n becomes 10. The loop condition keeps the subtraction from wrapping.
    size_t n = std::min<size_t>(in.size() - 2, size_t{in[0]} << 8 | in[1]);
    // fn gets a view into the caller's input, not a copy.
    fn(in.subspan(2, n));
    in = in.subspan(2 + n);
  }
}

}  // namespace nimbra::fuzz
