// The fingerprinting client entries: connections of our own engine that
// send a browser's ClientHello, the edits callers make to a built hello,
// and the connection state of either TLS stack.
#pragma once

#include "component/ech/ech.h"
#include "component/tls/engine_conn.h"

namespace nimbra::tls {

// A client connection that will send the hello of id (the engine's own
// default hello when id is empty); nothing is written before Handshake.
std::shared_ptr<EngineConn> UClient(net::ConnPtr conn, ConfigPtr cfg, HelloIdentity id);

// Offers only "http/1.1" (WebSocket carriers): the first ALPN extension's
// list is replaced, or one is appended when there is none.
Result<> BuildWebsocketHandshakeState(EngineConn& c);
// Drops X25519MLKEM768 from every supported_groups and key_share extension.
Result<> BuildRemovedX25519MLKEM768HandshakeState(EngineConn& c);

// The TLS state of a connection of either stack; empty for anything else.
ConnectionState GetTLSConnectionState(const net::Conn* c);

// The client step of the adapters: the fingerprint's hello through our
// engine when fp names one or ECH is asked for, else the OpenSSL client.
// `http11` pins ALPN to "http/1.1" for callers that speak only HTTP/1.1
// over the connection. With `ech` the list is fetched first (its failure
// fails the dial before anything is sent).
Task<Result<ConnPtr>> ClientWithFingerprint(task::Context ctx, net::ConnPtr conn, ConfigPtr cfg,
                                            const std::optional<HelloIdentity>& fp, bool http11 = false,
                                            ech::ConfigPtr ech = nullptr);

// Inflates a compressed certificate message (zlib 1, brotli 2, zstd 3).
Result<tlsengine::Bytes> DecompressCertificate(uint16_t algorithm, tlsengine::ByteView data, size_t size);

}  // namespace nimbra::tls
