// One entry per fuzz target: each takes a raw input and returns 0. A fault
// shows as a sanitizer report or an abort; the regression test replays the
// seed corpora and the reproducers through the same entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/errors/error.h"

namespace nimbra::fuzz {

int Socks5Server(const uint8_t* data, size_t size);
int Socks4Server(const uint8_t* data, size_t size);
int HttpInbound(const uint8_t* data, size_t size);
int RuleLine(const uint8_t* data, size_t size);
int ConfigYaml(const uint8_t* data, size_t size);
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
int TunPacket(const uint8_t* data, size_t size);
int VmessHeader(const uint8_t* data, size_t size);
int GunMessages(const uint8_t* data, size_t size);
int GunServer(const uint8_t* data, size_t size);
int SsrReaders(const uint8_t* data, size_t size);
int SnellReaders(const uint8_t* data, size_t size);
int XhttpRequest(const uint8_t* data, size_t size);
int VisionFrames(const uint8_t* data, size_t size);
int VlessEncryption(const uint8_t* data, size_t size);
int TlsServer(const uint8_t* data, size_t size);
int TlsHello(const uint8_t* data, size_t size);
int EchConfigList(const uint8_t* data, size_t size);
int ShadowTlsServer(const uint8_t* data, size_t size);
int SimpleObfsReaders(const uint8_t* data, size_t size);
int KcptunReaders(const uint8_t* data, size_t size);
int GostRelayReader(const uint8_t* data, size_t size);
int TrustTunnelFrames(const uint8_t* data, size_t size);
int AnyTLSSession(const uint8_t* data, size_t size);
int SudokuReaders(const uint8_t* data, size_t size);
int WireGuardMessages(const uint8_t* data, size_t size);
int OpenVPNPackets(const uint8_t* data, size_t size);

// A broken invariant of a target: ends the process so that the fuzzer keeps
// the input.
inline void Check(bool ok, const char* what) {
  if (!ok) Fatal(what);
}

}  // namespace nimbra::fuzz
