#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Revokes a certificate at a local ACME test authority, signing the request
with the certificate's own key (a JWS with an embedded JWK), so the
authority's renewal window for it moves into the past.

  revoke_cert.py DIRECTORY_URL CA_FILE CERTIFICATE_PEM PRIVATE_KEY_PEM

Only for authorities on loopback addresses.
"""
import base64
import json
import ssl
import sys
import urllib.parse
import urllib.request

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def main():
    directory_url, ca_file, cert_path, key_path = sys.argv[1:5]
    host = urllib.parse.urlsplit(directory_url).hostname
    if host not in ("127.0.0.1", "::1", "localhost"):
        sys.exit("revoke_cert.py: only for a local authority, not " + host)
    context = ssl.create_default_context(cafile=ca_file)
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context),
                                         urllib.request.ProxyHandler({}))
    directory = json.load(opener.open(directory_url))
    nonce = opener.open(urllib.request.Request(directory["newNonce"], method="HEAD")).headers["Replay-Nonce"]

    cert = x509.load_pem_x509_certificate(open(cert_path, "rb").read())
    key = serialization.load_pem_private_key(open(key_path, "rb").read(), password=None)
    numbers = key.public_key().public_numbers()
    jwk = {"crv": "P-256", "kty": "EC", "x": b64url(numbers.x.to_bytes(32, "big")),
           "y": b64url(numbers.y.to_bytes(32, "big"))}
    url = directory["revokeCert"]
    protected = b64url(json.dumps({"alg": "ES256", "jwk": jwk, "nonce": nonce, "url": url}).encode())
    payload = b64url(json.dumps({"certificate": b64url(cert.public_bytes(serialization.Encoding.DER))}).encode())
    r, s = decode_dss_signature(key.sign((protected + "." + payload).encode(), ec.ECDSA(hashes.SHA256())))
    body = json.dumps({"protected": protected, "payload": payload,
                       "signature": b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))}).encode()
    request = urllib.request.Request(url, data=body, headers={"Content-Type": "application/jose+json"})
    with opener.open(request) as answer:
        if answer.status != 200:
            sys.exit("revoke_cert.py: revokeCert answered %d" % answer.status)


main()
