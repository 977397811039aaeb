// Mean times of the independent ML-DSA implementation, for the benchmarks to set ours beside.
// Usage: node mldsa_speed.mjs 44|65|87 ROUNDS
// Prints {"keygen_us": ..., "sign_us": ..., "verify_us": ...}, each the mean over ROUNDS runs
// after as many unmeasured runs to let the JIT settle.
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';

const scheme = { '44': ml_dsa44, '65': ml_dsa65, '87': ml_dsa87 }[process.argv[2]];
if (!scheme) throw new Error(`unknown parameter set ${process.argv[2]}`);
const rounds = Number(process.argv[3] ?? 50);

function mean_us(operation) {
  for (let i = 0; i < rounds; i++) operation(i);
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) operation(i);
  return Number(process.hrtime.bigint() - start) / 1000 / rounds;
}

const seed = new Uint8Array(32).fill(1);
const keys = scheme.keygen(seed);
const message = new Uint8Array(64);
const signature = scheme.sign(message, keys.secretKey, { extraEntropy: false });
const result = {
  keygen_us: mean_us((i) => { seed[0] = i; scheme.keygen(seed); }),
  // A new message each time, as in the C++ benchmark, so the mean covers the rejection loop.
  sign_us: mean_us((i) => { message[0] = i; message[1] = i >> 8; scheme.sign(message, keys.secretKey, { extraEntropy: false }); }),
  verify_us: mean_us(() => {
    message[0] = 0; message[1] = 0;
    if (!scheme.verify(signature, message, keys.publicKey)) throw new Error('verify failed');
  }),
};
process.stdout.write(JSON.stringify(result));
