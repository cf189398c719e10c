// What the QUIC fuzz targets share.
#pragma once

#include "component/tls/server.h"

namespace nimbra::fuzz {

// A self-signed P-256 certificate made once, so a server answers hellos.
tls::KeyPairPtr QuicFuzzKeyPair();

}  // namespace nimbra::fuzz
