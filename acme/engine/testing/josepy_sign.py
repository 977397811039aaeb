#!/usr/bin/python3
"""Signs ACME requests with josepy, the JOSE library certbot uses, for the engine's tests.

Reads one JSON object from standard input:
  {"alg": "ES256" | "ES384" | "RS256",
   "requests": [{"url": ..., "nonce": ..., "payload": "<text>", "kid": "<account url>"}, ...]}
A request without "kid" carries the key itself in its protected header ("jwk"), as a new-account
request does. The key is made here, with python3-cryptography, never taken from the caller.

Writes one JSON object: {"jwk": <the public key as josepy writes it>, "thumbprint": <RFC 7638,
base64url>, "requests": [<flattened JWS object>, ...]}.
"""
import json
import sys

import josepy as jose
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from josepy import jwa, jwk, jws


class Header(jws.Header):
    """The protected header with the two members ACME adds (RFC 8555 section 6.2)."""
    nonce: str = jose.field('nonce', omitempty=True)
    url: str = jose.field('url', omitempty=True)


class Signature(jws.Signature):
    __slots__ = jws.Signature._orig_slots
    header_cls = Header
    header: Header = jose.field('header', omitempty=True, default=header_cls(), decoder=header_cls.from_json)


class JWS(jws.JWS):
    signature_cls = Signature
    __slots__ = jws.JWS._orig_slots


def make_key(alg):
    if alg == 'ES256':
        return jwk.JWKEC(key=ec.generate_private_key(ec.SECP256R1())), jwa.ES256
    if alg == 'ES384':
        return jwk.JWKEC(key=ec.generate_private_key(ec.SECP384R1())), jwa.ES384
    if alg == 'RS256':
        return jwk.JWKRSA(key=rsa.generate_private_key(public_exponent=65537, key_size=2048)), jwa.RS256
    raise SystemExit('unknown alg ' + alg)


def main():
    spec = json.load(sys.stdin)
    key, alg = make_key(spec['alg'])
    out = []
    for request in spec['requests']:
        kid = request.get('kid')
        fields = {'nonce': request['nonce'], 'url': request['url']}
        protect = {'alg', 'nonce', 'url'}
        if kid is None:
            protect.add('jwk')
        else:
            fields['kid'] = kid
            protect.add('kid')
        signed = JWS.sign(request['payload'].encode(), key=key, alg=alg, include_jwk=kid is None,
                          protect=frozenset(protect), **fields)
        document = signed.to_partial_json(flat=True)
        document.pop('header', None)  # every member is protected; josepy may add an empty one
        out.append(document)
    public = key.public_key()
    json.dump({'jwk': public.to_partial_json(), 'thumbprint': jose.b64encode(public.thumbprint()).decode(),
               'requests': out}, sys.stdout)


if __name__ == '__main__':
    main()
