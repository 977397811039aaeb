#!/usr/bin/python3
"""A stand-in for Microsoft NDES, written on http.server with asn1crypto and python3-cryptography:
GetCACaps, GetCACert and PKIOperation in NDES's shapes (a CA/RA bundle listing the RA certificates
first, CRLF capabilities, replies signed by the RA signing key, SUCCESS envelopes to the requester),
and modes that misbehave on purpose.

    ndes_standin.py --dir DIR --port PORT [--mode MODE] [--tls] [--cipher des3|aes]

DIR receives ca.pem (the CA certificate), and, with --tls, server.pem; requests.jsonl records each
PKIOperation (messageType, transactionID, senderNonce as hex). Modes:
  success           issue at once
  pending:N         PENDING N times (the PKCSReq's answer included), then SUCCESS; every poll must be a CertPoll (messageType 20) of
                    the first transactionID with a fresh senderNonce, else FAILURE badRequest
  failure:I         FAILURE with failInfo I ("none": no failInfo)
  status:T[:ia5]    pkiStatus text T (as IA5String with ":ia5")
  poll503           PENDING, then 503 to the first poll, then SUCCESS
  slow:S            wait S seconds before every PKIOperation reply
  wrong-nonce, wrong-tid, wrong-signature, wrong-type
  other-key         a SUCCESS whose certificate holds another key
  extra-san         a SUCCESS whose certificate adds a name the request lacks
  get503            GetCACert answers 503
"""
import argparse
import datetime
import hashlib
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

from asn1crypto import algos, cms, core, x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, padding as sym_padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SCEP = "2.16.840.1.113733.1.9."
MESSAGE_TYPE, PKI_STATUS, FAIL_INFO = SCEP + "2", SCEP + "3", SCEP + "4"
SENDER_NONCE, RECIPIENT_NONCE, TRANSACTION_ID = SCEP + "5", SCEP + "6", SCEP + "7"
CAPS = "POSTPKIOperation\r\nRenewal\r\nSHA-512\r\nSHA-256\r\nSHA-1\r\nDES3\r\n"


def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def certificate(subject, key, issuer, issuer_key, ca=False, usage=None, sans=None, eku=None):
    now = datetime.datetime.utcnow()
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
         .not_valid_after(now + datetime.timedelta(days=2)))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    if usage:
        flags = dict(digital_signature=False, content_commitment=False, key_encipherment=False,
                     data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
                     encipher_only=False, decipher_only=False)
        flags.update({u: True for u in usage})
        b = b.add_extension(x509.KeyUsage(**flags), critical=True)
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def asn1_cert(cert):
    return asn1_x509.Certificate.load(der(cert))


def certs_only(certs):
    signed = cms.SignedData({"version": "v1", "digest_algorithms": [], "encap_content_info": {"content_type": "data"},
                             "certificates": [asn1_cert(c) for c in certs], "signer_infos": []})
    return cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump()


class Opaque(cms.EncapsulatedContentInfo):
    _oid_pair = None
    _oid_specs = {}


def attr(oid, value):
    return cms.CMSAttribute({"type": oid, "values": [value]})


def decrypt_envelope(blob, key):
    env = cms.ContentInfo.load(blob)["content"]
    ri = env["recipient_infos"][0].chosen
    cek = key.decrypt(ri["encrypted_key"].native, padding.PKCS1v15())
    eci = env["encrypted_content_info"]
    alg = eci["content_encryption_algorithm"]
    name_ = alg["algorithm"].native
    iv = alg["parameters"].native
    if name_ == "tripledes_3key":
        cipher, block = algorithms.TripleDES(cek), 64
    elif name_ in ("aes128_cbc", "aes256_cbc"):
        cipher, block = algorithms.AES(cek), 128
    else:
        raise ValueError("content encryption " + str(name_))
    d = Cipher(cipher, modes.CBC(iv)).decryptor()
    padded = d.update(eci["encrypted_content"].native) + d.finalize()
    u = sym_padding.PKCS7(block).unpadder()
    return u.update(padded) + u.finalize(), name_


def envelope(data, recipient, algorithm):
    if algorithm == "tripledes_3key":
        cek, iv, cipher, block = os.urandom(24), os.urandom(8), algorithms.TripleDES, 64
    else:
        algorithm = "aes128_cbc"
        cek, iv, cipher, block = os.urandom(16), os.urandom(16), algorithms.AES, 128
    p = sym_padding.PKCS7(block).padder()
    e = Cipher(cipher(cek), modes.CBC(iv)).encryptor()
    ct = e.update(p.update(data) + p.finalize()) + e.finalize()
    rc = asn1_cert(recipient)
    ri = cms.RecipientInfo({"ktri": cms.KeyTransRecipientInfo({
        "version": "v0",
        "rid": cms.RecipientIdentifier({"issuer_and_serial_number": cms.IssuerAndSerialNumber(
            {"issuer": rc.issuer, "serial_number": rc.serial_number})}),
        "key_encryption_algorithm": cms.KeyEncryptionAlgorithm({"algorithm": "rsaes_pkcs1v15"}),
        "encrypted_key": recipient.public_key().encrypt(cek, padding.PKCS1v15()),
    })})
    env = cms.EnvelopedData({
        "version": "v0", "recipient_infos": [ri],
        "encrypted_content_info": {"content_type": "data", "content_encryption_algorithm": {
            "algorithm": algorithm, "parameters": core.OctetString(iv)}, "encrypted_content": ct}})
    return cms.ContentInfo({"content_type": "enveloped_data", "content": env}).dump()


class Ndes:
    def __init__(self, directory, mode):
        self.dir, self.mode = directory, mode
        self.ca_key, self.sign_key, self.enc_key, self.stray_key = rsa_key(), rsa_key(), rsa_key(), rsa_key()
        self.ca = certificate(name("Stand-in NDES Root CA"), self.ca_key, name("Stand-in NDES Root CA"), self.ca_key,
                              ca=True, usage=["key_cert_sign", "crl_sign", "digital_signature"])
        self.ra_sign = certificate(name("STANDIN-MSCEP-RA"), self.sign_key, self.ca.subject, self.ca_key,
                                   usage=["digital_signature"])
        self.ra_enc = certificate(name("STANDIN-MSCEP-RA"), self.enc_key, self.ca.subject, self.ca_key,
                                  usage=["key_encipherment", "data_encipherment"])
        with open(os.path.join(directory, "ca.pem"), "wb") as f:
            f.write(self.ca.public_bytes(serialization.Encoding.PEM))
        self.lock = threading.Lock()
        self.pending = {}  # transactionID -> (csr, polls left, nonces seen, requester cert)
        self.poll503_done = False

    def record(self, entry):
        with self.lock, open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def issue(self, csr, requester_key):
        key = csr.public_key()
        if self.mode == "other-key":
            key = rsa_key().public_key()
        sans = list(csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value) \
            if any(isinstance(e.value, x509.SubjectAlternativeName) for e in csr.extensions) else []
        if self.mode == "extra-san":
            sans.append(x509.DNSName("not-requested.example"))
        now = datetime.datetime.utcnow()
        b = (x509.CertificateBuilder().subject_name(csr.subject).issuer_name(self.ca.subject).public_key(key)
             .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
             .not_valid_after(now + datetime.timedelta(days=1)))
        if sans:
            b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        return b.sign(self.ca_key, hashes.SHA256())

    def cert_rep(self, tid, recipient_nonce, status, fail_info=None, content=None, status_type=core.PrintableString):
        attrs = [
            attr("1.2.840.113549.1.9.3", cms.ContentType("data")),
            attr("1.2.840.113549.1.9.4", core.OctetString(hashlib.sha256(content or b"").digest())),
            attr(MESSAGE_TYPE, core.PrintableString("4" if self.mode == "wrong-type" else "3")),
            attr(PKI_STATUS, status_type(status)),
            attr(TRANSACTION_ID, core.PrintableString(tid + ("X" if self.mode == "wrong-tid" else ""))),
            attr(RECIPIENT_NONCE, core.OctetString(os.urandom(16) if self.mode == "wrong-nonce" else recipient_nonce)),
            attr(SENDER_NONCE, core.OctetString(os.urandom(16))),
        ]
        if fail_info is not None:
            attrs.append(attr(FAIL_INFO, core.PrintableString(fail_info)))
        attrs = cms.CMSAttributes(attrs)
        key = self.stray_key if self.mode == "wrong-signature" else self.sign_key
        signature = key.sign(attrs.dump(), padding.PKCS1v15(), hashes.SHA256())
        ra = asn1_cert(self.ra_sign)
        signer = cms.SignerInfo({
            "version": "v1",
            "sid": cms.SignerIdentifier({"issuer_and_serial_number": cms.IssuerAndSerialNumber(
                {"issuer": ra.issuer, "serial_number": ra.serial_number})}),
            "digest_algorithm": algos.DigestAlgorithm({"algorithm": "sha256"}),
            "signed_attrs": attrs,
            "signature_algorithm": algos.SignedDigestAlgorithm({"algorithm": "rsassa_pkcs1v15"}),
            "signature": signature,
        })
        encap = {"content_type": "data"}
        if content is not None:
            encap["content"] = content
        signed = cms.SignedData({
            "version": "v1", "digest_algorithms": [algos.DigestAlgorithm({"algorithm": "sha256"})],
            "encap_content_info": encap, "certificates": [ra], "signer_infos": [signer]})
        return cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump()

    def pki_operation(self, body):
        info = cms.ContentInfo.load(body)
        signed = info["content"]
        si = signed["signer_infos"][0]
        values = {a["type"].dotted: a["values"][0] for a in si["signed_attrs"]}
        requester = x509.load_der_x509_certificate(signed["certificates"][0].chosen.dump())
        digest = {"sha256": hashes.SHA256(), "sha1": hashes.SHA1()}[si["digest_algorithm"]["algorithm"].native]
        requester.public_key().verify(si["signature"].native, cms.CMSAttributes(list(si["signed_attrs"])).dump(),
                                      padding.PKCS1v15(), digest)
        content = Opaque.load(signed["encap_content_info"].dump())["content"].native
        h = hashlib.new(si["digest_algorithm"]["algorithm"].native, content).digest()
        assert values["1.2.840.113549.1.9.4"].native == h, "messageDigest"
        payload, cipher = decrypt_envelope(content, self.enc_key)
        mtype, tid, nonce = values[MESSAGE_TYPE].native, values[TRANSACTION_ID].native, values[SENDER_NONCE].native
        self.record({"type": mtype, "tid": tid, "nonce": nonce.hex(), "cipher": cipher,
                     "digest": si["digest_algorithm"]["algorithm"].native})
        if self.mode.startswith("slow:"):
            time.sleep(float(self.mode.split(":")[1]))

        def success(csr):
            issued = self.issue(csr, None)
            inner = certs_only([issued])
            return self.cert_rep(tid, nonce, "0", content=envelope(inner, requester, cipher))

        if mtype == "19":
            csr = x509.load_der_x509_csr(payload)
            if self.mode.startswith("failure:"):
                info_ = self.mode.split(":")[1]
                return 200, self.cert_rep(tid, nonce, "2", None if info_ == "none" else info_)
            if self.mode.startswith("status:"):
                parts = self.mode.split(":")
                return 200, self.cert_rep(tid, nonce, parts[1],
                                          status_type=core.IA5String if len(parts) > 2 else core.PrintableString)
            if self.mode.startswith("pending:") or self.mode == "poll503":
                left = int(self.mode.split(":")[1]) if self.mode.startswith("pending:") else 1
                with self.lock:
                    self.pending[tid] = [csr, left, {nonce}]
                return 200, self.cert_rep(tid, nonce, "3")
            return 200, success(csr)
        if mtype == "20":
            with self.lock:
                entry = self.pending.get(tid)
                fresh = entry is not None and nonce not in entry[2]
                if entry is not None:
                    entry[2].add(nonce)
            if not fresh:
                return 200, self.cert_rep(tid, nonce, "2", "2")
            if self.mode == "poll503" and not self.poll503_done:
                self.poll503_done = True
                return 503, b""
            with self.lock:
                entry[1] -= 1
                done = entry[1] <= 0
            if not done:
                return 200, self.cert_rep(tid, nonce, "3")
            return 200, success(entry[0])
        return 200, self.cert_rep(tid, nonce, "2", "2")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", default="success")
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()
    ndes = Ndes(args.dir, args.mode)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, content_type, body):
            self.send_response(status)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def operation(self):
            return parse_qs(urlparse(self.path).query).get("operation", [""])[0]

        def do_GET(self):
            op = self.operation()
            if op == "GetCACaps":
                return self.reply(200, "text/plain", CAPS.encode())
            if op == "GetCACert":
                if ndes.mode == "get503":
                    return self.reply(503, "text/plain", b"busy")
                return self.reply(200, "application/x-x509-ca-ra-cert",
                                  certs_only([ndes.ra_sign, ndes.ra_enc, ndes.ca]))
            self.reply(404, "text/plain", b"unknown operation")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.operation() != "PKIOperation":
                return self.reply(404, "text/plain", b"unknown operation")
            try:
                status, out = ndes.pki_operation(body)
            except Exception as e:  # a message the stand-in cannot read: NDES answers 500
                import traceback
                with open(os.path.join(args.dir, "errors.log"), "a") as f:
                    f.write(traceback.format_exc())
                return self.reply(500, "text/plain", str(e).encode())
            self.reply(status, "application/x-pki-message" if status == 200 else "text/plain", out)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.tls:
        key = rsa_key()
        cert = certificate(name("localhost"), key, ndes.ca.subject, ndes.ca_key,
                           sans=[x509.DNSName("localhost")], eku=[ExtendedKeyUsageOID.SERVER_AUTH])
        with open(os.path.join(args.dir, "server.pem"), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.dir, "server.pem"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(args.dir, "ready"), "w") as f:
        f.write("ready")
    server.serve_forever()


if __name__ == "__main__":
    main()
