// Times one SLH-DSA operation of @noble/post-quantum for the benchmark reference:
//   node slhdsa_bench.mjs <128s|192s|256s> <keygen|sign|verify>
// prints the mean time of one operation in milliseconds.
import {
  slh_dsa_sha2_128s,
  slh_dsa_sha2_192s,
  slh_dsa_sha2_256s,
} from '@noble/post-quantum/slh-dsa.js';

const SETS = { '128s': slh_dsa_sha2_128s, '192s': slh_dsa_sha2_192s, '256s': slh_dsa_sha2_256s };
const [name, operation] = process.argv.slice(2);
const alg = SETS[name];
if (!alg || !['keygen', 'sign', 'verify'].includes(operation)) {
  console.error('usage: slhdsa_bench.mjs <128s|192s|256s> <keygen|sign|verify>');
  process.exit(2);
}
const msg = new TextEncoder().encode('a certificate to be signed, some hundred bytes long');
const seed = new Uint8Array(alg.lengths.seed).fill(0x42);
const { publicKey, secretKey } = alg.keygen(seed);
const sig = alg.sign(msg, secretKey, { extraEntropy: false });
const run = {
  keygen: () => alg.keygen(seed),
  sign: () => alg.sign(msg, secretKey, { extraEntropy: false }),
  verify: () => alg.verify(sig, msg, publicKey),
}[operation];
run(); // warm-up
const rounds = operation === 'verify' ? 50 : 3;
const start = process.hrtime.bigint();
for (let i = 0; i < rounds; i++) run();
console.log(Number(process.hrtime.bigint() - start) / 1e6 / rounds);
