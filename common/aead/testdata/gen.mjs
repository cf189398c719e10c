// Writes chacha8.txt (the 8-round ChaCha key stream) and gcmsiv.txt: AES-GCM-SIV (RFC 8452) seals from @noble/ciphers for
// 16- and 32-byte keys, several lengths, with and without associated data.
// Run once with node; the build never runs it.
import { gcmsiv } from '@noble/ciphers/aes';
import { chacha8 } from '@noble/ciphers/chacha';
import { bytesToHex } from '@noble/ciphers/utils';
import { writeFileSync } from 'fs';

const seq = (n, k) => new Uint8Array(n).map((_, i) => (i * k + 7) & 255);
const lines = ['# key nonce ad plaintext sealed (hex; "-" for empty)'];
const hex = (b) => (b.length ? bytesToHex(b) : '-');
for (const kl of [16, 32]) {
  for (const n of [0, 1, 12, 16, 17, 32, 63, 64, 100, 1000]) {
    for (const adl of [0, 5, 16, 33]) {
      const key = seq(kl, 3), nonce = seq(12, 5 + n), ad = seq(adl, 11), pt = seq(n, 13 + adl);
      lines.push([hex(key), hex(nonce), hex(ad), hex(pt), hex(gcmsiv(key, nonce, ad).encrypt(pt))].join(' '));
    }
  }
}
// And the 8-round ChaCha key stream (12-byte nonce, counter 0), 200 bytes.
writeFileSync(new URL('./chacha8.txt', import.meta.url),
  [hex(seq(32, 3)), hex(seq(12, 5)), hex(chacha8(seq(32, 3), seq(12, 5), new Uint8Array(200)))].join(' ') + '\n');
writeFileSync(new URL('./gcmsiv.txt', import.meta.url), lines.join('\n') + '\n');
