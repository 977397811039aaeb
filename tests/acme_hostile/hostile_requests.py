#!/usr/bin/python3
"""Hostile ACME requests, made with python3-acme and josepy (a JWS implementation of their own),
against a running server: nonces that are reused, unknown, expired or evicted; methods
other than POST on every POST resource; POST-as-GET without a body, by another account, for
another URL, by a deactivated account; the key-change refusals; one account deactivating another
account's authorization. Each case checks the status, the problem type and the detail (exactly,
or its start where the rest is a parser's message), and that the reply carries one fresh nonce
where the server answers with one.

Usage: hostile_requests.py --directory URL --ca PEM --max-nonces N --clock-hook URL

`--clock-hook` is a test-only URL of the server's: a POST there moves the nonce clock past the
nonces' life. Exit status 0 when every case held; each failed case is printed.
"""

import argparse
import base64
import json
import os
import sys

import josepy as jose
import requests
from acme import client as acme_client
from acme import crypto_util, messages
from acme import jws as acme_jws
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

MALFORMED = "urn:ietf:params:acme:error:malformed"
UNAUTHORIZED = "urn:ietf:params:acme:error:unauthorized"
BAD_NONCE = "urn:ietf:params:acme:error:badNonce"
NO_ACCOUNT = "urn:ietf:params:acme:error:accountDoesNotExist"
BAD_ALGORITHM = "urn:ietf:params:acme:error:badSignatureAlgorithm"
METHOD_NOT_ALLOWED = '{"type":"urn:ietf:params:acme:error:malformed","detail":"Method not allowed","status":405}'

failures = []
checked = 0


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def new_key(curve=None):
    return jose.JWKEC(key=ec.generate_private_key(curve or ec.SECP256R1()))


def alg_of(key):
    return {256: jose.ES256, 384: jose.ES384, 521: jose.ES512}[key.key.curve.key_size]


def sign(payload, key, alg=None, include_jwk=False, **fields):
    """A flattened JWS signed by josepy, every header field given protected."""
    protect = frozenset(["alg"] + list(fields) + (["jwk"] if include_jwk else []))
    signed = super(acme_jws.JWS, acme_jws.JWS).sign(
        payload, key=key, alg=alg or alg_of(key), include_jwk=include_jwk, protect=protect, **fields)
    return signed.json_dumps().encode()


class Server:
    def __init__(self, directory_url, ca, max_nonces, clock_hook):
        # requests lets REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE outrank a session's own trust.
        os.environ["REQUESTS_CA_BUNDLE"] = ca
        self.session = requests.Session()
        self.session.verify = ca
        self.directory_url = directory_url
        self.base = directory_url.rsplit("/", 1)[0]
        self.max_nonces = max_nonces
        self.clock_hook = clock_hook
        self.ca = ca

    def url(self, path):
        return self.base + path

    def nonce(self):
        reply = self.session.head(self.url("/new-nonce"))
        return reply.headers["Replay-Nonce"]

    def post(self, path, body, content_type="application/jose+json"):
        headers = {"Content-Type": content_type} if content_type else {}
        return self.session.post(self.url(path), data=body, headers=headers)

    def kid_body(self, key, kid, path, payload=b"", nonce=None, url=None, alg=None):
        """A request as a client signs it: kid, a fresh nonce, the URL of `path`."""
        nonce = self.nonce() if nonce is None else nonce
        return sign(payload, key, alg, nonce=jose.decode_b64jose(nonce) if nonce else None,
                    url=url or self.url(path), kid=kid)

    def jwk_body(self, key, path, payload=b"{}", nonce=None):
        nonce = self.nonce() if nonce is None else nonce
        return sign(payload, key, include_jwk=True, nonce=jose.decode_b64jose(nonce) if nonce else None,
                    url=self.url(path))

    def spend_nonce(self, account):
        """A nonce the server took, on the account reading itself (which changes nothing)."""
        nonce = self.nonce()
        path = f"/acct/{account.id}"
        reply = self.post(path, self.kid_body(account.key, account.kid, path, nonce=nonce))
        assert reply.status_code == 200, reply.text
        return nonce

    def move_nonce_clock(self):
        reply = self.session.post(self.clock_hook)
        assert reply.status_code == 204, reply.text


class Account:
    """An account registered through python3-acme's own client."""

    def __init__(self, server, email):
        self.key = new_key()
        net = acme_client.ClientNetwork(self.key, alg=jose.ES256, verify_ssl=server.ca)
        directory = messages.Directory.from_json(net.get(server.directory_url).json())
        self.client = acme_client.ClientV2(directory, net)
        self.regr = self.client.new_account(
            messages.NewRegistration.from_data(email=email, terms_of_service_agreed=True))
        self.kid = self.regr.uri
        self.id = self.kid.rsplit("/", 1)[1]

    def order(self, names):
        key = ec.generate_private_key(ec.SECP256R1())
        pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
        return self.client.new_order(crypto_util.make_csr(pem, names))

    def issue(self, names):
        orderr = self.order(names)
        for authz in orderr.authorizations:
            for challb in authz.body.challenges:
                if challb.chall.typ == "http-01":
                    self.client.answer_challenge(challb, challb.response(self.key))
                    break
        return self.client.poll_and_finalize(orderr)


def expect(name, reply, status, problem_type=None, detail=None, detail_prefix=None, nonce=True, sent_nonce=None):
    """The reply is `status` with the problem given; a fresh nonce when `nonce`, none otherwise."""
    global checked
    checked += 1
    wrong = []
    if reply.status_code != status:
        wrong.append(f"status {reply.status_code}, wanted {status}")
    if problem_type is not None:
        if reply.headers.get("Content-Type") != "application/problem+json":
            wrong.append(f"content type {reply.headers.get('Content-Type')!r}")
        try:
            problem = reply.json()
        except ValueError:
            problem = {}
        if problem.get("type") != problem_type:
            wrong.append(f"type {problem.get('type')!r}, wanted {problem_type!r}")
        if problem.get("status") != status:
            wrong.append(f"problem status {problem.get('status')!r}")
        got = problem.get("detail", "")
        if detail is not None and got != detail:
            wrong.append(f"detail {got!r}, wanted {detail!r}")
        if detail_prefix is not None and not got.startswith(detail_prefix):
            wrong.append(f"detail {got!r}, wanted it to start {detail_prefix!r}")
    nonces = [v for k, v in reply.headers.items() if k.lower() == "replay-nonce"]
    if nonce:
        if len(nonces) != 1 or len(nonces[0]) != 43 or nonces[0] == sent_nonce:
            wrong.append(f"Replay-Nonce {nonces!r}, wanted one fresh nonce")
    elif nonces:
        wrong.append(f"Replay-Nonce {nonces!r} on a reply that carries none")
    if wrong:
        failures.append(f"{name}: " + "; ".join(wrong) + f"\n    body: {reply.text[:300]}")


def nonce_cases(server, owner, resources):
    """Every resource refuses a nonce that is reused, unknown, empty, expired or evicted."""
    bad = dict(status=400, problem_type=BAD_NONCE, detail="Invalid or missing nonce")

    def body(path, nonce, new_account):
        if new_account:
            return server.jwk_body(owner.key, path, nonce=nonce)
        return server.kid_body(owner.key, owner.kid, path, b"", nonce=nonce)

    expiring = {}
    for name, path, new_account in resources:
        spent = server.spend_nonce(owner)
        expect(f"{name}: a reused nonce", server.post(path, body(path, spent, new_account)), sent_nonce=spent, **bad)
        unknown = "A" * 43
        expect(f"{name}: an unknown nonce", server.post(path, body(path, unknown, new_account)), sent_nonce=unknown,
               **bad)
        evicted = server.nonce()
        for _ in range(server.max_nonces):
            server.nonce()
        expect(f"{name}: an evicted nonce", server.post(path, body(path, evicted, new_account)), sent_nonce=evicted,
               **bad)
        expiring[name] = server.nonce()
    server.move_nonce_clock()
    for name, path, new_account in resources:
        expect(f"{name}: an expired nonce", server.post(path, body(path, expiring[name], new_account)),
               sent_nonce=expiring[name], **bad)


def method_cases(server, post_resources):
    """Any other method on a POST resource: 405, Allow: POST, the fixed body, no nonce."""
    for name, path, _ in post_resources:
        for method in ("GET", "PUT"):
            reply = server.session.request(method, server.url(path), data=b"{}",
                                           headers={"Content-Type": "application/jose+json"})
            expect(f"{method} {name}", reply, 405, nonce=False)
            if reply.headers.get("Allow") != "POST":
                failures.append(f"{method} {name}: Allow {reply.headers.get('Allow')!r}")
            if reply.text != METHOD_NOT_ALLOWED:
                failures.append(f"{method} {name}: body {reply.text!r}")
            if reply.headers.get("Content-Type") != "application/problem+json":
                failures.append(f"{method} {name}: content type {reply.headers.get('Content-Type')!r}")


def read_cases(server, owner, stranger, gone, reads):
    """Owner-only POST-as-GET reads."""
    for name, path, noun in reads:
        expect(f"{name}: no body", server.post(path, b""), 400, MALFORMED,
               detail_prefix="Invalid JWS: Invalid JWS JSON: ")
        expect(f"{name}: another account's key", server.post(path, server.kid_body(stranger.key, stranger.kid, path)),
               403, UNAUTHORIZED, detail=f"Unauthorized: Account does not own this {noun}")
        expect(f"{name}: another url",
               server.post(path, server.kid_body(owner.key, owner.kid, path, url=server.url("/order/elsewhere"))),
               403, UNAUTHORIZED, detail=f"Unauthorized: JWS url mismatch: expected {server.url(path)}")
        reply = server.post(path, server.kid_body(gone.key, gone.kid, path))
        if noun == "account" and not path.endswith("/orders"):
            # The path's account is looked at first: it is the owner's.
            expect(f"{name}: a deactivated account", reply, 403, UNAUTHORIZED,
                   detail="Unauthorized: Account does not own this account")
        else:
            expect(f"{name}: a deactivated account", reply, 401, UNAUTHORIZED,
                   detail="Unauthorized: Account is deactivated")
        expect(f"{name}: the owner", server.post(path, server.kid_body(owner.key, owner.kid, path)), 200)


def key_change_cases(server, owner, stranger, gone):
    """The refusals of a key roll-over, in the order the server checks them (numbered as the
    handler's own table numbers them). An account stored without a key (7) cannot be made by a
    client, and the new key's thumbprint (17) cannot fail once its signature verified."""
    kc = server.url("/key-change")
    account_url = owner.kid
    replacement = new_key()
    old_public = json.loads(owner.key.public_key().json_dumps())

    def payload(account=account_url, old_key=None):
        return json.dumps({"account": account, "oldKey": old_key or old_public}).encode()

    def inner(payload_bytes=None, key=replacement, signer=None, alg=None, url=kc, with_jwk=True):
        fields = {"url": url} if url is not None else {}
        if with_jwk:
            fields["jwk"] = key.public_key()
        return sign(payload() if payload_bytes is None else payload_bytes, signer or key,
                    alg or alg_of(signer or key), **fields)

    def outer(inner_body, key=None, kid=None, nonce=None, url=None, alg=None):
        return server.kid_body(key or owner.key, kid or owner.kid, "/key-change", inner_body, nonce=nonce, url=url,
                               alg=alg)

    good = inner()
    spent = server.spend_nonce(owner)
    p384 = new_key(ec.SECP384R1())

    def unsigned():
        header = {"alg": "none", "kid": owner.kid, "nonce": server.nonce(), "url": kc}
        return json.dumps({"protected": b64(json.dumps(header).encode()), "payload": b64(good),
                           "signature": ""}).encode()

    # Each body is made just before it is sent, its nonce fresh: the server keeps few.
    cases = [
        ("1 not a JWS", lambda: b"{}", 400, MALFORMED, None, "Invalid JWS: Invalid JWS JSON: missing field"),
        ("2 a spent nonce", lambda: outer(good, nonce=spent), 400, BAD_NONCE, "Invalid or missing nonce", None),
        ("3 another url", lambda: outer(good, url=kc + "/"), 403, UNAUTHORIZED, f"Unauthorized: JWS url mismatch: expected {kc}",
         None),
        ("4 no kid", lambda: server.jwk_body(owner.key, "/key-change", good), 401, NO_ACCOUNT, "Account required", None),
        ("5 a kid without an id", lambda: outer(good, kid=server.url("/acct/")), 400, MALFORMED,
         "Invalid JWS: Invalid kid format", None),
        ("6 no such account", lambda: outer(good, kid=server.url("/acct/nobody")), 404, NO_ACCOUNT,
         "Account not found: nobody", None),
        ("8 another outer key", lambda: outer(good, key=stranger.key), 400, MALFORMED,
         "Invalid JWS: Outer JWS signature verification failed", None),
        ("8 an outer algorithm refused", unsigned, 400, BAD_ALGORITHM,
         "Bad signature algorithm: Unsupported algorithm: none", None),
        ("9 an outer payload not UTF-8", lambda: outer(b"\xff\xfe"), 400, MALFORMED, None,
         "Invalid JWS: Invalid UTF-8 payload: "),
        ("10 an inner payload not a JWS", lambda: outer(b'{"protected":"e30"}'), 400, MALFORMED, None,
         "Invalid JWS: Invalid JWS JSON: missing field `payload`"),
        ("10 an inner header without url", lambda: outer(inner(url=None)), 400, MALFORMED, None,
         "Invalid JWS: Invalid protected header: missing field `url`"),
        ("11 no new key", lambda: outer(inner(with_jwk=False)), 400, MALFORMED,
         "Invalid JWS: Inner JWS missing new key (jwk)", None),
        ("12 signed by another key than the new one", lambda: outer(inner(signer=new_key())), 400, MALFORMED,
         "Invalid JWS: Inner JWS signature verification failed", None),
        ("12 an inner algorithm that does not fit the key", lambda: outer(inner(key=p384, signer=replacement)), 400,
         MALFORMED, "Invalid JWS: Expected P-256 curve, got P-384", None),
        ("13 another inner url", lambda: outer(inner(url=server.url("/new-acct"))), 400, MALFORMED,
         "Invalid JWS: Inner JWS URL mismatch", None),
        ("14 no old key", lambda: outer(inner(json.dumps({"account": account_url}).encode())), 400, MALFORMED, None,
         "Invalid JWS: Invalid JSON payload: missing field `oldKey`"),
        ("14 an empty inner payload", lambda: outer(inner(b"")), 400, MALFORMED, None, "Invalid JWS: Invalid JSON payload: "),
        ("15 an account URL with a trailing slash", lambda: outer(inner(payload(account_url + "/"))), 403, UNAUTHORIZED,
         "Unauthorized: Account URL mismatch", None),
        ("16 an old key that is not the account's",
         lambda: outer(inner(payload(old_key=json.loads(stranger.key.public_key().json_dumps())))), 403, UNAUTHORIZED,
         "Unauthorized: Old key does not match current account key", None),
        ("16 an old key without its curve",
         lambda: outer(inner(payload(old_key={"kty": "EC", "x": "AA", "y": "AA"}))), 400, MALFORMED,
         "Invalid JWS: Missing EC curve", None),
        ("18 a key another account holds", lambda: outer(inner(key=stranger.key)), 400, MALFORMED,
         "Malformed request: New key is already in use by another account", None),
        ("18 the account's own key", lambda: outer(inner(key=owner.key)), 400, MALFORMED,
         "Malformed request: New key is already in use by another account", None),
        ("a deactivated account",
         lambda: server.kid_body(gone.key, gone.kid, "/key-change",
                         inner(json.dumps({"account": gone.kid,
                                           "oldKey": json.loads(gone.key.public_key().json_dumps())}).encode())),
         401, UNAUTHORIZED, "Unauthorized: Account is deactivated", None),
    ]
    for name, body, status, problem_type, detail, prefix in cases:
        expect(f"key change {name}", server.post("/key-change", body()), status, problem_type, detail=detail,
               detail_prefix=prefix)
    # None of them changed the key: the account still signs with its own, and rolls it over.
    expect("key change: the old key still signs",
           server.post(f"/acct/{owner.id}", server.kid_body(owner.key, owner.kid, f"/acct/{owner.id}")), 200)
    expect("key change: a well-formed one", server.post("/key-change", outer(inner())), 200)
    owner.key = replacement
    expect("key change: the new key signs",
           server.post(f"/acct/{owner.id}", server.kid_body(owner.key, owner.kid, f"/acct/{owner.id}")), 200)


def deactivation_cases(server, owner, stranger, authz_path, order_path):
    """Only the owner deactivates an authorization; the order behind it becomes invalid."""
    deactivate = json.dumps({"status": "deactivated"}).encode()
    expect("another account deactivates an authorization",
           server.post(authz_path, server.kid_body(stranger.key, stranger.kid, authz_path, deactivate)),
           403, UNAUTHORIZED, detail="Unauthorized: Account does not own this authorization")
    read = server.post(authz_path, server.kid_body(owner.key, owner.kid, authz_path))
    if read.status_code != 200 or read.json().get("status") != "pending":
        failures.append(f"the authorization after another account's deactivation: {read.status_code} {read.text[:200]}")
    done = server.post(authz_path, server.kid_body(owner.key, owner.kid, authz_path, deactivate))
    if done.status_code != 200 or done.json().get("status") != "deactivated":
        failures.append(f"the owner's deactivation: {done.status_code} {done.text[:200]}")
    order = server.post(order_path, server.kid_body(owner.key, owner.kid, order_path))
    if order.status_code != 200 or order.json().get("status") != "invalid":
        failures.append(f"the order behind a deactivated authorization: {order.status_code} {order.text[:200]}")
    expect("a second deactivation",
           server.post(authz_path, server.kid_body(owner.key, owner.kid, authz_path, deactivate)),
           400, MALFORMED, detail="Malformed request: Cannot deactivate authorization in Deactivated state")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--directory", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--max-nonces", type=int, required=True)
    parser.add_argument("--clock-hook", required=True)
    args = parser.parse_args()
    server = Server(args.directory, args.ca, args.max_nonces, args.clock_hook)

    owner = Account(server, "owner@example.test")
    stranger = Account(server, "stranger@example.test")
    gone = Account(server, "gone@example.test")
    gone.client.deactivate_registration(gone.regr)
    issued = owner.issue(["issued.hostile.test"])
    cert_path = "/cert/" + issued.body.certificate.rsplit("/", 1)[1]
    pending = owner.order(["pending.hostile.test"])
    order_path = "/order/" + pending.uri.rsplit("/", 1)[1]
    authz_path = "/authz/" + pending.authorizations[0].uri.rsplit("/", 1)[1]
    challenge_path = "/chall/" + pending.authorizations[0].body.challenges[0].uri.rsplit("/", 1)[1]

    post_resources = [
        ("new-acct", "/new-acct", True),
        ("acct", f"/acct/{owner.id}", False),
        ("acct orders", f"/acct/{owner.id}/orders", False),
        ("key-change", "/key-change", False),
        ("new-order", "/new-order", False),
        ("order", order_path, False),
        ("finalize", order_path + "/finalize", False),
        ("authz", authz_path, False),
        ("chall", challenge_path, False),
        ("cert", cert_path, False),
        ("revoke-cert", "/revoke-cert", False),
    ]
    method_cases(server, post_resources)
    read_cases(server, owner, stranger, gone, [
        ("acct", f"/acct/{owner.id}", "account"),
        ("acct orders", f"/acct/{owner.id}/orders", "account"),
        ("order", order_path, "order"),
        ("authz", authz_path, "authorization"),
        ("cert", cert_path, "certificate"),
    ])
    key_change_cases(server, owner, stranger, gone)
    deactivation_cases(server, owner, stranger, authz_path, order_path)
    # Last: it moves the nonce clock past every outstanding nonce.
    nonce_cases(server, owner, post_resources + [("directory", "/directory", False), ("new-nonce", "/new-nonce", False)])

    for failure in failures:
        print("FAILED", failure)
    print(f"{checked} cases, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
