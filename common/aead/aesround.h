// One AES encryption round (SubBytes, ShiftRows, MixColumns, then the round
// key XORed in), the building block of AEGIS and Deoxys-BC, which OpenSSL
// does not expose. The CPU's AES instruction when it has one (constant
// time); otherwise a portable round whose S-box is a table computed at
// start, which is not constant time against cache timing.
#pragma once

#include <cstdint>

namespace nimbra::aead {

// out = round(in) ^ rk; 16 bytes each; out may alias in.
using AesRoundFn = void (*)(const uint8_t* in, const uint8_t* rk, uint8_t* out);
extern const AesRoundFn AesRound;

// The portable round, whatever the CPU (tests compare the two).
void AesRoundPortable(const uint8_t* in, const uint8_t* rk, uint8_t* out);

}  // namespace nimbra::aead
