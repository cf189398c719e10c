// Values of the "Simple 1-RTT Handshake" trace of RFC 8448 (section 3).
#pragma once

#include <string_view>

namespace nimbra::tlsengine::rfc8448 {

// The values are text, hex octets parted by single spaces, and have to be turned into bytes before
// use. The private and public keys are raw X25519 values of 32 octets.
inline constexpr std::string_view kClientPrivate =
    "49 af 42 ba 7f 79 94 85 2d 71 3e f2 78 4b cb ca a7 91 1d e2 6a dc 56 42 cb 63 45 40 e7 ea 50 05";
inline constexpr std::string_view kClientPublic =
    "99 38 1d e5 60 e4 bd 43 d2 3d 8e 43 5a 7d ba fe b3 c0 6e 51 c1 3c ae 4d 54 13 69 1e 52 9a af 2c";
inline constexpr std::string_view kServerPrivate =
    "b1 58 0e ea df 6d d5 89 b8 ef 4f 2d 56 52 57 8c c8 10 e9 98 01 91 ec 8d 05 83 08 ce a2 16 a2 1e";
inline constexpr std::string_view kServerPublic =
    "c9 82 88 76 11 20 95 fe 66 76 2b db f7 c6 72 e1 56 d6 cc 25 3b 83 3d f1 dd 69 b1 b0 4e 75 1f 0f";
// Both sides reach this value, each from its own private key and the other's public key.
inline constexpr std::string_view kSharedSecret =
    "8b d4 05 4f b5 5b 9d 63 fd fb ac f9 f0 4b 9f 0d 35 e6 d6 3f 53 75 63 ef d4 62 72 90 0f 89 49 2d";
// The schedule's start when there is no PSK.
inline constexpr std::string_view kEarlySecret =
    "33 ad 0a 1c 60 7e c0 3b 09 e6 cd 98 93 68 0c e2 10 ad f3 00 aa 1f 26 60 e1 b2 2e 10 f1 70 f9 2a";
// Serves as the salt when the shared secret is mixed in to give the handshake secret.
inline constexpr std::string_view kDerivedEarly =
    "6f 26 15 a1 08 c7 02 c5 67 8f 54 fc 9d ba b6 97 16 c0 76 18 9c 48 25 0c eb ea c3 57 6c 36 11 ba";
inline constexpr std::string_view kHandshakeSecret =
    "1d c8 26 e9 36 06 aa 6f dc 0a ad c1 2f 74 1b 01 04 6a a6 b9 9f 69 1e d2 21 a9 f0 ca 04 3f be ac";
// The transcript hash that goes into both handshake traffic secrets below.
inline constexpr std::string_view kHashHelloToServerHello =
    "86 0c 06 ed c0 78 58 ee 8e 78 f0 e7 42 8c 58 ed d6 b4 3f 2c a3 e6 e9 5f 02 ed 06 3c f0 e1 ca d8";
inline constexpr std::string_view kServerHandshakeTraffic =
    "b6 7b 7d 69 0c c1 6c 4e 75 e5 42 13 cb 2d 37 b4 e9 c9 12 bc de d9 10 5d 42 be fd 59 d3 91 ad 38";
inline constexpr std::string_view kClientHandshakeTraffic =
    "b3 ed db 12 6e 06 7f 35 a7 80 b3 ab f4 5e 2d 8f 3b 1a 95 07 38 f5 2e 96 00 74 6a 0e 27 a5 5a 21";
// A 16-octet AES-128-GCM key, expanded with the 12-octet IV from the server's handshake traffic
// secret.
inline constexpr std::string_view kServerHandshakeKey = "3f ce 51 60 09 c2 17 27 d0 f2 e4 e8 6e e4 03 bc";
inline constexpr std::string_view kServerHandshakeIv = "5d 31 3e b2 67 12 76 ee 13 00 0b 30";
// Follows from the handshake secret with no new key input.
inline constexpr std::string_view kMasterSecret =
    "18 df 06 84 3d 13 a0 8b f2 a4 49 84 4c 5f 8a 47 80 01 bc 4d 4c 62 79 84 d5 a4 1d a8 d0 40 29 19";

}  // namespace nimbra::tlsengine::rfc8448
