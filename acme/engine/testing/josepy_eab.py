#!/usr/bin/python3
"""Makes external account bindings with josepy the way certbot does, for the engine's tests.

Reads one JSON object from standard input:
  {"alg": "ES256" | "ES384" | "RS256",
   "bindings": [{"kid": ..., "hmac_key": "<base64url>", "hmac_alg": "HS256" | "HS384" | "HS512",
                 "url": <the new-account URL>}, ...]}
The account key is made here (see josepy_sign.py). Each binding is certbot's: the account's
public key written by json.dumps as the payload, signed by JWS.sign with an octet key holding
the MAC key, "alg", "kid" and "url" protected, no nonce.

Writes one JSON object: {"jwk": <the account's public key as josepy writes it>,
"bindings": [<the binding object as josepy writes it>, ...]}.
"""
import json
import os
import sys

import josepy as jose
from josepy import jwa, jwk

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from josepy_sign import JWS, make_key  # noqa: E402

HMAC_ALGS = {'HS256': jwa.HS256, 'HS384': jwa.HS384, 'HS512': jwa.HS512}


def main():
    spec = json.load(sys.stdin)
    key, _ = make_key(spec['alg'])
    public = key.public_key()
    key_json = json.dumps(public.to_partial_json()).encode()
    out = []
    for binding in spec['bindings']:
        mac_key = jwk.JWKOct(key=jose.b64decode(binding['hmac_key']))
        signed = JWS.sign(key_json, key=mac_key, alg=HMAC_ALGS[binding['hmac_alg']], include_jwk=False,
                          protect=frozenset(['nonce', 'url', 'kid', 'jwk', 'alg']),
                          nonce=None, url=binding['url'], kid=binding['kid'])
        out.append(signed.to_partial_json())
    json.dump({'jwk': public.to_partial_json(), 'bindings': out}, sys.stdout)


if __name__ == '__main__':
    main()
