// Writes vectors.txt: run once with `npm install @noble/post-quantum` beside it,
// then `node gen.mjs > vectors.txt`. The build never runs this.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { sha3_256 } from '@noble/hashes/sha3.js';

const hex = (b) => Buffer.from(b).toString('hex');
const fill = (n, f) => Uint8Array.from({ length: n }, (_, i) => f(i) & 0xff);

const cases = [
  [fill(64, (i) => i), fill(32, (i) => 0x80 + i)],
  [fill(64, () => 0), fill(32, () => 0)],
  [fill(64, () => 0xff), fill(32, () => 0xff)],
  [fill(64, (i) => i * 37 + 11), fill(32, (i) => i * 101 + 7)],
];
for (const [seed, m] of cases) {
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const bad = Uint8Array.from(cipherText);
  bad[bad.length - 1] ^= 0x01;
  const rejected = ml_kem768.decapsulate(bad, secretKey);
  console.log(`seed = ${hex(seed)}`);
  console.log(`m = ${hex(m)}`);
  console.log(`pk_sha3 = ${hex(sha3_256(publicKey))}`);
  console.log(`sk_sha3 = ${hex(sha3_256(secretKey))}`);
  console.log(`ct_sha3 = ${hex(sha3_256(cipherText))}`);
  console.log(`shared = ${hex(sharedSecret)}`);
  console.log(`rejected = ${hex(rejected)}`);
  console.log('');
}
