// Independent check of signed X.509 structures (certificates, certificate requests, CRLs) whose
// signature algorithm OpenSSL 3.0 cannot verify: ML-DSA, SLH-DSA and the ML-DSA + ECDSA
// composites. Reads one JSON request from standard input and writes one JSON reply.
//
// Request:  {"checks": [{"der": signed structure, "spki": the signer's SubjectPublicKeyInfo}, ...]}
//           byte strings as lower-case hex.
// Reply:    {"results": [{"ok": bool, "alg": name} | {"error": text}, ...]}
//
// The structure is taken apart here with a small DER walker of its own: the signature covers the
// first element of the outer SEQUENCE exactly as it stands in the bytes.
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { slh_dsa_sha2_128s, slh_dsa_sha2_192s, slh_dsa_sha2_256s } from '@noble/post-quantum/slh-dsa.js';
import { p256, p384 } from '@noble/curves/nist.js';
import { answerEach, fromHex } from './batch.mjs';

const SIGNATURES = {
  '2.16.840.1.101.3.4.3.17': { name: 'ML-DSA-44', pq: ml_dsa44 },
  '2.16.840.1.101.3.4.3.18': { name: 'ML-DSA-65', pq: ml_dsa65 },
  '2.16.840.1.101.3.4.3.19': { name: 'ML-DSA-87', pq: ml_dsa87 },
  '2.16.840.1.101.3.4.3.20': { name: 'SLH-DSA-SHA2-128s', pq: slh_dsa_sha2_128s },
  '2.16.840.1.101.3.4.3.22': { name: 'SLH-DSA-SHA2-192s', pq: slh_dsa_sha2_192s },
  '2.16.840.1.101.3.4.3.24': { name: 'SLH-DSA-SHA2-256s', pq: slh_dsa_sha2_256s },
  '2.16.840.1.114027.80.8.1.1': { name: 'ML-DSA-44+P-256', pq: ml_dsa44, ec: p256, pkLen: 1312 },
  '2.16.840.1.114027.80.8.1.2': { name: 'ML-DSA-65+P-256', pq: ml_dsa65, ec: p256, pkLen: 1952 },
  '2.16.840.1.114027.80.8.1.3': { name: 'ML-DSA-65+P-384', pq: ml_dsa65, ec: p384, pkLen: 1952 },
  '2.16.840.1.114027.80.8.1.4': { name: 'ML-DSA-87+P-384', pq: ml_dsa87, ec: p384, pkLen: 2592 },
};


// One TLV at `pos`: {tag, start, contentStart, end}. Short and long definite lengths only.
function element(bytes, pos) {
  if (pos + 2 > bytes.length) throw new Error('truncated element');
  const tag = bytes[pos];
  let len = bytes[pos + 1];
  let contentStart = pos + 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    if (n === 0 || n > 4) throw new Error('unsupported length');
    len = 0;
    for (let i = 0; i < n; i++) len = len * 256 + bytes[contentStart + i];
    contentStart += n;
  }
  const end = contentStart + len;
  if (end > bytes.length) throw new Error('element beyond the input');
  return { tag, start: pos, contentStart, end };
}

// The elements directly inside a constructed element.
function children(bytes, parent) {
  const out = [];
  for (let pos = parent.contentStart; pos < parent.end; ) {
    const e = element(bytes, pos);
    out.push(e);
    pos = e.end;
  }
  return out;
}

function oidText(bytes, e) {
  const c = bytes.subarray(e.contentStart, e.end);
  const arcs = [];
  let v = 0n;
  for (const b of c) {
    v = (v << 7n) | BigInt(b & 0x7f);
    if (!(b & 0x80)) {
      arcs.push(v);
      v = 0n;
    }
  }
  const first = arcs[0] < 80n ? arcs[0] / 40n : 2n;
  return [first, arcs[0] - first * 40n, ...arcs.slice(1)].join('.');
}

// BIT STRING contents without the unused-bits byte (which must be 0 for keys and signatures).
function bitString(bytes, e) {
  if (e.tag !== 0x03 || bytes[e.contentStart] !== 0) throw new Error('not a whole-byte BIT STRING');
  return bytes.subarray(e.contentStart + 1, e.end);
}

function check({ der, spki }) {
  const signed = fromHex(der);
  const outer = element(signed, 0);
  if (outer.end !== signed.length) throw new Error('bytes after the structure');
  const [tbs, algId, sigBits] = children(signed, outer);
  const oid = oidText(signed, children(signed, algId)[0]);
  const alg = SIGNATURES[oid];
  if (!alg) throw new Error(`signature algorithm ${oid} is not one this oracle checks`);
  const message = signed.subarray(tbs.start, tbs.end);
  const signature = bitString(signed, sigBits);

  const key = fromHex(spki);
  const keyOuter = element(key, 0);
  const keyBits = bitString(key, children(key, keyOuter)[1]);
  if (!alg.ec) return { ok: alg.pq.verify(signature, message, keyBits), alg: alg.name };

  // Composite: the key bits hold one element whose contents are the raw ML-DSA key followed by
  // the ECDSA SubjectPublicKeyInfo; the signature is a SEQUENCE of two BIT STRINGs.
  const body = element(keyBits, 0);
  const mlKey = keyBits.subarray(body.contentStart, body.contentStart + alg.pkLen);
  const ecSpki = element(keyBits, body.contentStart + alg.pkLen);
  const point = bitString(keyBits, children(keyBits, ecSpki)[1]);
  const sigSeq = element(signature, 0);
  const [mlSigE, ecSigE] = children(signature, sigSeq);
  const mlOk = alg.pq.verify(bitString(signature, mlSigE), message, mlKey);
  const ecOk = alg.ec.verify(bitString(signature, ecSigE), message, point, { format: 'der', lowS: false });
  return { ok: mlOk && ecOk, alg: alg.name };
}

await answerEach('checks', check);
