// Writes aez.txt: AEZ v5 rows, first a selection of the reference vectors
// that the npm package aez (1.0.1) ships (made with the designers' C code:
// 16-byte nonce, three associated-data strings, tau 0 and 16), then seals
// by that package in the shapes the tests and the method need: a 12-byte
// nonce with no, one or several associated-data strings, long strings for
// the hash's doubling. Run once with node (npm install aez@1.0.1 beside a
// copy of it; the output directory is the first argument); the build never
// runs it.
import { createRequire } from 'module';
import { readFileSync, writeFileSync } from 'fs';
import { dirname, join } from 'path';

const require = createRequire(join(process.cwd(), 'x.js'));
const aez = require('aez');
const ref = JSON.parse(readFileSync(join(dirname(require.resolve('aez/package.json')), 'test/test-vectors/encrypt.json')));

const seq = (n, k) => Buffer.from(new Uint8Array(n).map((_, i) => (i * k + 7) & 255));
const hex = (b) => (b.length ? Buffer.from(b).toString('hex') : '-');
const ads = (list) => (list.length ? list.map((a) => (a.length ? Buffer.from(a).toString('hex') : '.')).join(',') : '-');
const lines = ['# key nonce ad tau plaintext sealed (hex; ad: strings split by ",", "." an empty one, "-" none)'];

const lengths = new Set([...Array(41).keys(), 47, 48, 49, 63, 64, 65, 95, 96, 97, 127, 128, 255, 256, 287, 288, 289, 319, 320, 511]);
for (const v of ref) {
  if (!lengths.has(v.message.length / 2)) continue;
  const ad = v.ad.map((a) => Buffer.from(a, 'hex'));
  lines.push([v.key, v.nonce, ads(ad), v.tau, v.message || '-', v.result || '-'].join(' '));
}
for (const n of [0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 64, 100, 1000]) {
  for (const ad of [[], [seq(5, 3)], [seq(40, 9)], [seq(0, 1), seq(200, 5), seq(16, 7), seq(1, 1), seq(31, 2)]]) {
    const key = seq(48, 3 + n), nonce = seq(ad.length > 2 ? 40 : 12, 5 + ad.length), pt = seq(n, 13 + ad.length);
    lines.push([hex(key), hex(nonce), ads(ad), 16, hex(pt), hex(aez.encrypt(key, nonce, ad, 16, pt))].join(' '));
  }
}
const dir = process.argv[2] || new URL('.', import.meta.url).pathname;
writeFileSync(dir + '/aez.txt', lines.join('\n') + '\n');
