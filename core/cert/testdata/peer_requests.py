#!/usr/bin/python3
"""Certificate requests made by python-cryptography, an independent encoder, for the request
decoding tests: well-formed ones and hostile ones that its builder lets through.

Prints one JSON object: request name -> DER as hex. Every request is signed with a fresh P-256
key and ECDSA with SHA-256.
"""
import ipaddress
import json

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID, ObjectIdentifier

UPN = ObjectIdentifier("1.3.6.1.4.1.311.20.2.3")


def request(subject, names=None):
    builder = x509.CertificateSigningRequestBuilder().subject_name(x509.Name(subject))
    if names is not None:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    csr = builder.sign(ec.generate_private_key(ec.SECP256R1()), hashes.SHA256())
    return csr.public_bytes(serialization.Encoding.DER).hex()


def cn(text, kind=_ASN1Type.UTF8String):
    return [x509.NameAttribute(NameOID.COMMON_NAME, text, kind)]


def with_dns(*names):
    return request([], [x509.DNSName(n) for n in names])


out = {
    # Every form the builder can write, a dNSName among them.
    "every_form": request(cn("peer.example"), [
        x509.OtherName(UPN, bytes.fromhex("0c0e") + b"user@peer.test"),
        x509.RFC822Name("user@peer.example"),
        x509.DNSName("peer.example"),
        x509.DirectoryName(x509.Name(cn("Directory Entry"))),
        x509.UniformResourceIdentifier("https://peer.example/"),
        x509.IPAddress(ipaddress.ip_address("192.0.2.1")),
        x509.IPAddress(ipaddress.ip_address("2001:db8::1")),
        x509.RegisteredID(ObjectIdentifier("1.3.6.1.4.1.32473.9")),
        x509.DNSName("*.peer.example"),
    ]),
    # dNSNames no host can be called.
    "dns_nul": with_dns("ok.example", "a\x00b.example"),
    "dns_blank": with_dns("ok.example", "a b.example"),
    "dns_empty_label": with_dns("ok.example", "a..b.example"),
    "dns_leading_dot": with_dns("ok.example", ".a.example"),
    "dns_trailing_dot": with_dns("ok.example", "a.example."),
    "dns_empty": with_dns("ok.example", ""),
    # GeneralNames that do not decode.
    "other_name_padded_integer": request([], [x509.DNSName("ok.example"),
                                              x509.OtherName(UPN, bytes.fromhex("02020001"))]),
    "other_name_null_with_content": request([], [x509.DNSName("ok.example"),
                                                 x509.OtherName(UPN, bytes.fromhex("050100"))]),
    "directory_name_empty": request([], [x509.DNSName("ok.example"), x509.DirectoryName(x509.Name([]))]),
    # Common names of every string type the builder writes.
    "cn_octet_string": request(cn("evil.example", _ASN1Type.OctetString)),
    "cn_universal_string": request(cn("caf\u00e9.\U0001F600.example", _ASN1Type.UniversalString)),
    "cn_bmp_string": request(cn("caf\u00e9.example", _ASN1Type.BMPString)),
    "cn_teletex_string": request(cn("peer.example", _ASN1Type.T61String)),
    "cn_visible_string": request(cn("peer.example", _ASN1Type.VisibleString)),
    "cn_ia5_string": request(cn("peer.example", _ASN1Type.IA5String)),
}
print(json.dumps(out))
