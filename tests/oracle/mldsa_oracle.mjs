// Independent ML-DSA answers for the C++ tests. Reads a JSON request file (path in argv[2]):
//   { "cases": [ { "set": "44" | "65" | "87", "seed", "message", "context",
//                  "our_public_key", "our_secret_key", "our_signature", "our_hedged_signature",
//                  "flips": [ { "part": "public_key" | "message" | "signature", "bit": n } ] } ] }
// (byte strings in hex) and prints one JSON answer per case, in order:
//   { "public_key", "secret_key", "signature" (deterministic), "hedged_signature",
//     "public_key_of_our_secret_key", "verifies_ours", "verifies_our_hedged",
//     "flipped_verifies": [bool per flip] }
import { readFileSync } from 'node:fs';
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';

const schemes = { '44': ml_dsa44, '65': ml_dsa65, '87': ml_dsa87 };
const fromHex = (hex) => Uint8Array.from(Buffer.from(hex, 'hex'));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');

function verifies(scheme, signature, message, publicKey, context) {
  try {
    return scheme.verify(signature, message, publicKey, { context });
  } catch {
    return false;  // the oracle throws on some malformed inputs: that is a refusal too
  }
}

function flipped(bytes, bit) {
  const copy = Uint8Array.from(bytes);
  copy[bit >> 3] ^= 1 << (bit & 7);
  return copy;
}

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const answers = request.cases.map((c) => {
  const scheme = schemes[c.set];
  if (!scheme) throw new Error(`unknown parameter set ${c.set}`);
  const message = fromHex(c.message);
  const context = fromHex(c.context);
  const keys = scheme.keygen(fromHex(c.seed));
  const ourPublicKey = fromHex(c.our_public_key);
  const ourSignature = fromHex(c.our_signature);
  const parts = { public_key: ourPublicKey, message, signature: ourSignature };
  return {
    public_key: toHex(keys.publicKey),
    secret_key: toHex(keys.secretKey),
    signature: toHex(scheme.sign(message, keys.secretKey, { context, extraEntropy: false })),
    hedged_signature: toHex(scheme.sign(message, keys.secretKey, { context })),
    public_key_of_our_secret_key: toHex(scheme.getPublicKey(fromHex(c.our_secret_key))),
    verifies_ours: verifies(scheme, ourSignature, message, ourPublicKey, context),
    verifies_our_hedged: verifies(scheme, fromHex(c.our_hedged_signature), message, ourPublicKey, context),
    flipped_verifies: c.flips.map((f) => {
      const p = { ...parts, [f.part]: flipped(parts[f.part], f.bit) };
      return verifies(scheme, p.signature, p.message, p.public_key, context);
    }),
  };
});
process.stdout.write(JSON.stringify(answers));
