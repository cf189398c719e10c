// Writes vectors.txt: run once with `npm install @hpke/core @hpke/chacha20poly1305`
// beside it, then `node gen.mjs > vectors.txt`. The build never runs this.
import { CipherSuite, DhkemX25519HkdfSha256, HkdfSha256, Aes128Gcm, Aes256Gcm } from '@hpke/core';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';

const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');
const unhex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const fill = (n, f) => Uint8Array.from({ length: n }, (_, i) => f(i) & 0xff);

// The first pair of key seeds and the info are those of RFC 9180's appendix A.1.
const ikmE = unhex('7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234');
const ikmR = unhex('6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037');
const info = unhex('4f6465206f6e2061204772656369616e2055726e');

const aeads = [[1, new Aes128Gcm()], [2, new Aes256Gcm()], [3, new Chacha20Poly1305()]];
for (const [id, aead] of aeads) {
  const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead });
  const rkp = await suite.kem.deriveKeyPair(ikmR);
  const ekp = await suite.kem.deriveKeyPair(ikmE);
  const sender = await suite.createSenderContext({ recipientPublicKey: rkp.publicKey, info, ekm: ekp });
  console.log(`aead = ${id.toString(16).padStart(4, '0')}`);
  console.log(`ikmE = ${hex(ikmE)}`);
  console.log(`ikmR = ${hex(ikmR)}`);
  console.log(`info = ${hex(info)}`);
  console.log(`skRm = ${hex(await suite.kem.serializePrivateKey(rkp.privateKey))}`);
  console.log(`pkRm = ${hex(await suite.kem.serializePublicKey(rkp.publicKey))}`);
  console.log(`enc = ${hex(sender.enc)}`);
  for (let seq = 0; seq < 3; seq++) {
    const pt = fill(29 + seq, (i) => i + seq);
    const aad = fill(seq + 3, (i) => 0xa0 + i);
    console.log(`pt${seq} = ${hex(pt)}`);
    console.log(`aad${seq} = ${hex(aad)}`);
    console.log(`ct${seq} = ${hex(await sender.seal(pt, aad))}`);
  }
  console.log(`exp_ctx = ${hex(fill(5, (i) => 0x30 + i))}`);
  console.log(`exp_32 = ${hex(await sender.export(fill(5, (i) => 0x30 + i), 32))}`);
  console.log(`exp_empty_48 = ${hex(await sender.export(new Uint8Array(0), 48))}`);
  console.log('');
}
