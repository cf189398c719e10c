// Writes blake3.txt: BLAKE3 hash, keyed hash and derive_key of the standard
// test inputs (byte i is i % 251), from @noble/hashes. Run once with node;
// the build never runs it.
import { blake3 } from '@noble/hashes/blake3';
import { bytesToHex } from '@noble/hashes/utils';
import { writeFileSync } from 'fs';

const key = new TextEncoder().encode('whats the Elvish word for friend');
const context = 'BLAKE3 2019-12-27 16:29:52 test vectors context';
const lines = ['# len hash keyed derive (32 bytes each; hash also 131 bytes of XOF)'];
for (const n of [0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 6144, 7168, 8192, 31744, 102400]) {
  const input = new Uint8Array(n).map((_, i) => i % 251);
  lines.push([n, bytesToHex(blake3(input, { dkLen: 131 })), bytesToHex(blake3(input, { key })),
    bytesToHex(blake3(input, { context: new TextEncoder().encode(context) }))].join(' '));
}
writeFileSync(new URL('./blake3.txt', import.meta.url), lines.join('\n') + '\n');
