// Writes deoxys.txt: Deoxys-II-256-128 seals from @oasisprotocol/deoxysii
// (v1.43), several lengths around the block size, with and without
// associated data. Run once with node (npm install @oasisprotocol/deoxysii
// beside a copy of it; the output directory is the first argument); the
// build never runs it.
import { AEAD } from '@oasisprotocol/deoxysii';
import { writeFileSync } from 'fs';

const seq = (n, k) => new Uint8Array(n).map((_, i) => (i * k + 7) & 255);
const hex = (b) => (b.length ? Buffer.from(b).toString('hex') : '-');
const lines = ['# key nonce ad plaintext sealed (hex; "-" for empty)'];
for (const n of [0, 1, 15, 16, 17, 31, 32, 33, 64, 100, 1000]) {
  for (const adl of [0, 1, 15, 16, 17, 40]) {
    const key = seq(32, 3 + n), nonce = seq(15, 5 + adl), ad = seq(adl, 11), pt = seq(n, 13 + adl);
    const row = [hex(key), hex(nonce), hex(ad), hex(pt)];  // the constructor scrambles the key in place
    lines.push([...row, hex(new AEAD(key).encrypt(nonce, pt, ad))].join(' '));
  }
}
const dir = process.argv[2] || new URL('.', import.meta.url).pathname;
writeFileSync(dir + '/deoxys.txt', lines.join('\n') + '\n');
