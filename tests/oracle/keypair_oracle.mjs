// Independent ML-DSA and SLH-DSA peer for the key-pair tests: reads one JSON request from
// standard input, runs every operation with @noble/post-quantum and writes one JSON reply.
//
// Request:  {"ops": [op, ...]}, byte strings as lower-case hex; each op one of
//   {"op": "keygen", "alg": "ML-DSA-44", "seed": 32-byte seed}          -> {"pk"}
//   {"op": "verify", "alg": "SLH-DSA-SHA2-128s", "pk", "msg", "sig"}    -> {"ok"}
// Algorithms go by their display names; verification is the pure form with an empty context.
// Reply:    {"results": [...]}, {"error": text} in place of a result the peer refused.
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { slh_dsa_sha2_128s, slh_dsa_sha2_192s, slh_dsa_sha2_256s } from '@noble/post-quantum/slh-dsa.js';
import { answerEach, fromHex, toHex } from './batch.mjs';

const ALGORITHMS = {
  'ML-DSA-44': ml_dsa44,
  'ML-DSA-65': ml_dsa65,
  'ML-DSA-87': ml_dsa87,
  'SLH-DSA-SHA2-128s': slh_dsa_sha2_128s,
  'SLH-DSA-SHA2-192s': slh_dsa_sha2_192s,
  'SLH-DSA-SHA2-256s': slh_dsa_sha2_256s,
};


function run(op) {
  const alg = ALGORITHMS[op.alg];
  if (!alg) throw new Error(`unknown algorithm ${op.alg}`);
  switch (op.op) {
    case 'keygen':
      return { pk: toHex(alg.keygen(fromHex(op.seed)).publicKey) };
    case 'verify':
      return { ok: alg.verify(fromHex(op.sig), fromHex(op.msg), fromHex(op.pk)) };
    default:
      throw new Error(`unknown operation ${op.op}`);
  }
}

await answerEach('ops', run);
