// Writes ascon128.txt and ascon128a.txt: the whole Ascon v1.2 AEAD known-answer
// table (key and nonce 00 01 .. 0f, plaintext and associated data 00 01 ..
// of every length 0..32, plaintext length outer, 1089 rows in count order)
// sealed by ascon-js (v1.0.4). The two first counts of the published table
// are checked before anything is written. Run once with node (npm install
// ascon-js beside a copy of it; the output directory is the first argument);
// the build never runs it.
import { Ascon } from 'ascon-js';
import { writeFileSync } from 'fs';

const seq = (n) => new Uint8Array(n).map((_, i) => i);
const hex = (b) => (b.length ? Buffer.from(b).toString('hex') : '-');
const known = {
  'Ascon-128': ['e355159f292911f794cb1432a0103a8a', '944df887cd4901614c5dedbc42fc0da0'],
  'Ascon-128a': ['7a834e6f09210957067b10fd831f0078', 'af3031b07b129ec84153373ddcaba528'],
};
const dir = process.argv[2] || new URL('.', import.meta.url).pathname;
for (const [variant, file] of [['Ascon-128', 'ascon128.txt'], ['Ascon-128a', 'ascon128a.txt']]) {
  const key = seq(16), nonce = seq(16);
  const lines = ['# key nonce ad plaintext sealed (hex; "-" for empty)'];
  for (let pl = 0; pl <= 32; ++pl) {
    for (let al = 0; al <= 32; ++al) {
      const sealed = Ascon.encrypt(key, nonce, seq(pl), { variant, associatedData: seq(al) });
      lines.push([hex(key), hex(nonce), hex(seq(al)), hex(seq(pl)), hex(sealed)].join(' '));
    }
  }
  known[variant].forEach((want, i) => {
    if (lines[1 + i].split(' ')[4] !== want) throw new Error(`${variant} count ${i + 1} differs from the table`);
  });
  writeFileSync(dir + '/' + file, lines.join('\n') + '\n');
}
