#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints a test CA-signed certificate chain (leaf, then CA) and, after a
line "KEY", the leaf's key, then "ID <identifier>": the leaf's renewal
information identifier computed independently of qvacme.

  make_test_cert.py NOT_BEFORE NOT_AFTER SERIAL_HEX NAME...

NOT_BEFORE and NOT_AFTER are Unix times; SERIAL_HEX the serial number. A
NAME may hold any bytes.
"""
import base64
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtensionOID, NameOID


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def der(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    size = (n.bit_length() + 7) // 8
    return bytes([tag, 0x80 | size]) + n.to_bytes(size, "big") + content


def subject_alt_name(names):
    raw = [os.fsencode(n) for n in names]
    if all(r.isascii() for r in raw):
        return x509.SubjectAlternativeName([x509.DNSName(n) for n in names])
    # Bytes no DNSName may hold, for tests of what reads them: written as DER
    # by hand, each a [2] IA5String.
    return x509.UnrecognizedExtension(ExtensionOID.SUBJECT_ALTERNATIVE_NAME,
                                      der(0x30, b"".join(der(0x82, r) for r in raw)))


def main():
    not_before, not_after, serial = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3], 16)
    names = sys.argv[4:]
    utc = datetime.timezone.utc
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "qvacme test issuer"),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "qvacme tests")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(1)
          .not_valid_before(datetime.datetime(2020, 1, 1, tzinfo=utc))
          .not_valid_after(datetime.datetime(2099, 1, 1, tzinfo=utc))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    aki = x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key())
    leaf = (x509.CertificateBuilder().subject_name(x509.Name([]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(serial)
            .not_valid_before(datetime.datetime.fromtimestamp(not_before, utc))
            .not_valid_after(datetime.datetime.fromtimestamp(not_after, utc))
            .add_extension(subject_alt_name(names), critical=True)
            .add_extension(aki, critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    sys.stdout.write(leaf.public_bytes(pem).decode() + ca.public_bytes(pem).decode())
    sys.stdout.write("KEY\n")
    sys.stdout.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()).decode())
    # The serial as its DER INTEGER contents: a leading zero byte when the
    # top bit is set.
    der_serial = serial.to_bytes(serial.bit_length() // 8 + 1, "big")
    print("ID " + b64url(aki.key_identifier) + "." + b64url(der_serial))


main()
