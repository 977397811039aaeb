// Independent SLH-DSA peer for the unit tests: reads one JSON request from standard input,
// runs every operation in it with @noble/post-quantum and writes one JSON reply.
//
// Request:  {"ops": [op, ...]}, byte strings as lower-case hex; each op one of
//   {"op": "keygen", "set": "128s", "seed": SK.seed || SK.prf || PK.seed}
//   {"op": "sign",   "set": ..., "sk": ..., "msg": ..., "ctx": ..., "addrnd": hex or null}
//   {"op": "verify", "set": ..., "pk": ..., "msg": ..., "sig": ..., "ctx": ...}
// Reply:    {"results": [...]}: {"pk", "sk"} for keygen, {"sig"} for sign, {"ok"} for verify;
//           {"error": text} in place of a result the peer refused to compute.
// With "addrnd": null the signature is the deterministic one (opt_rand = PK.seed).
import {
  slh_dsa_sha2_128s,
  slh_dsa_sha2_192s,
  slh_dsa_sha2_256s,
} from '@noble/post-quantum/slh-dsa.js';
import { answerEach, fromHex, toHex } from './batch.mjs';

const SETS = { '128s': slh_dsa_sha2_128s, '192s': slh_dsa_sha2_192s, '256s': slh_dsa_sha2_256s };


function run(op) {
  const alg = SETS[op.set];
  if (!alg) throw new Error(`unknown parameter set ${op.set}`);
  switch (op.op) {
    case 'keygen': {
      const { publicKey, secretKey } = alg.keygen(fromHex(op.seed));
      return { pk: toHex(publicKey), sk: toHex(secretKey) };
    }
    case 'sign': {
      const extraEntropy = op.addrnd == null ? false : fromHex(op.addrnd);
      const sig = alg.sign(fromHex(op.msg), fromHex(op.sk), { context: fromHex(op.ctx), extraEntropy });
      return { sig: toHex(sig) };
    }
    case 'verify':
      return { ok: alg.verify(fromHex(op.sig), fromHex(op.msg), fromHex(op.pk), { context: fromHex(op.ctx) }) };
    default:
      throw new Error(`unknown operation ${op.op}`);
  }
}

await answerEach('ops', run);
