"""SCEP messages built field by field with asn1crypto and python3-cryptography, independently of
the server's own encoder: PKIOperation requests (SignedData over the PKCS#10 request, signed
by a self-signed certificate of the request's key, with the SCEP signed attributes), each part
spoilable on purpose, and the checks every CertRep reply must pass."""
import datetime
import hashlib
import os

from asn1crypto import algos, cms, core, x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import AttributeOID, NameOID

SCEP = "2.16.840.1.113733.1.9."
MESSAGE_TYPE, PKI_STATUS, FAIL_INFO = SCEP + "2", SCEP + "3", SCEP + "4"
SENDER_NONCE, RECIPIENT_NONCE, TRANSACTION_ID = SCEP + "5", SCEP + "6", SCEP + "7"
CONTENT_TYPE, MESSAGE_DIGEST, SIGNING_TIME = "1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.5"
ID_DATA, ID_SIGNED_DATA = "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2"


def new_key(kind="p256"):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return ec.generate_private_key(ec.SECP256R1())


def request(key, name, password=None):
    """A PKCS#10 request for `name` (CN and SAN), with a challengePassword when given."""
    builder = x509.CertificateSigningRequestBuilder().subject_name(
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
    builder = builder.add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
    if password is not None:
        builder = builder.add_attribute(AttributeOID.CHALLENGE_PASSWORD, password.encode())
    return builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def self_signed(key, name="scep device"):
    now = datetime.datetime.utcnow()
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))


def _sign(key, data):
    if isinstance(key, rsa.RSAPrivateKey):
        return key.sign(data, padding.PKCS1v15(), hashes.SHA256()), "sha256_rsa"
    return key.sign(data, ec.ECDSA(hashes.SHA256())), "sha256_ecdsa"


def attribute(oid, value):
    return cms.CMSAttribute({"type": oid, "values": [value]})


def pki_operation(csr_der, key, cert, transaction_id="TX-1", nonce=None, message_type="19", spoil_signature=False,
                  spoil_digest=False, content=None, tid_type=core.PrintableString):
    """The DER of a PKIOperation over `csr_der` (or other `content`), signed by `key` with `cert`."""
    content = csr_der if content is None else content
    nonce = os.urandom(16) if nonce is None else nonce
    digested = content + (b"x" if spoil_digest else b"")
    attrs = cms.CMSAttributes([
        attribute(CONTENT_TYPE, cms.ContentType(ID_DATA)),
        attribute(MESSAGE_DIGEST, core.OctetString(hashlib.sha256(digested).digest())),
        attribute(MESSAGE_TYPE, core.PrintableString(message_type)),
        attribute(TRANSACTION_ID, tid_type(transaction_id)),
        attribute(SENDER_NONCE, core.OctetString(nonce)),
    ])
    signature, algorithm = _sign(key, attrs.dump())
    if spoil_signature:
        signature = signature[:-1] + bytes([signature[-1] ^ 1])
    certificate = asn1_x509.Certificate.load(cert.public_bytes(serialization.Encoding.DER))
    signer = cms.SignerInfo({
        "version": "v1",
        "sid": cms.SignerIdentifier({"issuer_and_serial_number": cms.IssuerAndSerialNumber(
            {"issuer": certificate.issuer, "serial_number": certificate.serial_number})}),
        "digest_algorithm": algos.DigestAlgorithm({"algorithm": "sha256"}),
        "signed_attrs": attrs,
        "signature_algorithm": algos.SignedDigestAlgorithm({"algorithm": algorithm}),
        "signature": signature,
    })
    signed = cms.SignedData({
        "version": "v1",
        "digest_algorithms": [algos.DigestAlgorithm({"algorithm": "sha256"})],
        "encap_content_info": {"content_type": "data", "content": content},
        "certificates": [certificate],
        "signer_infos": [signer],
    })
    return cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump()


class _OpaqueEncapsulatedContentInfo(cms.EncapsulatedContentInfo):
    """eContent as CMS has it: an OCTET STRING, whatever the content type (asn1crypto otherwise
    reads a signedData eContent the PKCS#7 way, as a SignedData without the OCTET STRING)."""
    _oid_pair = None
    _oid_specs = {}


def _assert_der_ordered(set_value, what):
    """The members of a parsed SET OF stand in DER order in the bytes received."""
    members = [child.dump() for child in set_value]
    assert members == sorted(members), f"{what} not in DER order"
    assert len(set(members)) == len(members), f"{what} holds a duplicate"


def check_cert_rep(body, ra_cert_der, transaction_id, nonce, success):
    """Checks a CertRep byte for byte and returns its parsed outer SignedData: exactly the seven
    signed attributes (eight with failInfo on FAILURE), no signingTime, recipientNonce equal to
    the request's senderNonce, the transactionID echoed, the RA key's signature, the
    messageDigest of the content and every SET in DER order."""
    info = cms.ContentInfo.load(body)
    assert info.dump() == body, "not DER: re-encoding differs"
    assert info["content_type"].dotted == ID_SIGNED_DATA
    signed = info["content"]
    assert signed["version"].native == "v1"
    _assert_der_ordered(signed["digest_algorithms"], "digestAlgorithms")
    _assert_der_ordered(signed["certificates"], "certificates")
    _assert_der_ordered(signed["signer_infos"], "signerInfos")
    assert len(signed["signer_infos"]) == 1
    signer = signed["signer_infos"][0]
    attrs = signer["signed_attrs"]
    _assert_der_ordered(attrs, "signed attributes")
    values = {}
    for attr in attrs:
        assert len(attr["values"]) == 1, attr["type"].dotted
        _assert_der_ordered(attr["values"], attr["type"].dotted)
        values[attr["type"].dotted] = attr["values"][0]
    expected = {CONTENT_TYPE, MESSAGE_DIGEST, MESSAGE_TYPE, PKI_STATUS, TRANSACTION_ID, RECIPIENT_NONCE, SENDER_NONCE}
    if not success:
        expected.add(FAIL_INFO)
    assert set(values) == expected, sorted(values)
    assert SIGNING_TIME not in values
    assert values[MESSAGE_TYPE].native == "3"
    assert values[PKI_STATUS].native == ("0" if success else "2")
    if not success:
        assert values[FAIL_INFO].native == "2"
    assert values[TRANSACTION_ID].native == transaction_id
    assert values[RECIPIENT_NONCE].native == nonce
    assert len(values[SENDER_NONCE].native) == 16

    encap = _OpaqueEncapsulatedContentInfo.load(signed["encap_content_info"].dump())
    content = encap["content"].native if encap["content"].native is not None else b""
    assert encap["content_type"].dotted == (ID_SIGNED_DATA if success else ID_DATA)
    assert values[CONTENT_TYPE].dotted == encap["content_type"].dotted
    assert values[MESSAGE_DIGEST].native == hashlib.sha256(content).digest()
    if not success:
        assert encap["content"].native is None

    # The RA's signature over the attribute SET under its universal tag.
    ra = x509.load_der_x509_certificate(ra_cert_der)
    assert signer["digest_algorithm"]["algorithm"].dotted == "2.16.840.1.101.3.4.2.1"
    assert signer["signature_algorithm"]["algorithm"].dotted == "1.2.840.113549.1.1.11"
    sid = signer["sid"].chosen
    assert sid["serial_number"].native == ra.serial_number
    ra.public_key().verify(signer["signature"].native, cms.CMSAttributes(list(attrs)).dump(), padding.PKCS1v15(),
                           hashes.SHA256())
    certificates = [c.chosen.dump() for c in signed["certificates"]]
    assert ra_cert_der in certificates
    return signed, content, certificates


def issued_certificate(content):
    """The one certificate of the certs-only SignedData a SUCCESS reply encapsulates."""
    inner = cms.ContentInfo.load(content)
    assert inner.dump() == content
    assert inner["content_type"].dotted == ID_SIGNED_DATA
    degenerate = inner["content"]
    assert len(degenerate["signer_infos"]) == 0 and len(degenerate["digest_algorithms"]) == 0
    assert len(degenerate["certificates"]) == 1
    return degenerate["certificates"][0].chosen.dump()
