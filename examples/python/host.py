#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A Python host: the whole issuance through ctypes, standard library only.

The TXT records are published at pebble-challtestsrv's management API, so
this runs against a local Pebble:

    scripts/local-pebble.sh -- python3 examples/python/host.py \
        --library build/quivarel-acme.so --storage /tmp/state example.test

When the storage directory already holds a certificate.pem, the host asks
the authority for that certificate's renewal window and orders its
replacement ("replaces"). A host run from a timer would renew only once the
window has begun; this example renews at once.

Every option defaults to the variable that scripts/local-pebble.sh sets. For
an authority that requires external account binding, QVACME_EAB_KID and
QVACME_EAB_HMAC_KEY (or --eab-kid and --eab-hmac-key) give the key identifier
and MAC key it handed out.
"""
import argparse
import ctypes
import http.client
import json
import os
import sys
import time


def load(path):
    lib = ctypes.CDLL(path)
    for name in ("acme_version", "acme_last_error", "acme_status", "acme_directory_info",
                 "acme_get_dns_challenges", "acme_check_dns", "acme_get_certificate",
                 "acme_get_private_key", "acme_get_renewal_info", "acme_order_info",
                 "acme_last_problem"):
        getattr(lib, name).restype = ctypes.c_char_p
        getattr(lib, name).argtypes = []
    for name in ("acme_init", "acme_order", "acme_renewal_info"):
        getattr(lib, name).restype = ctypes.c_int
        getattr(lib, name).argtypes = [ctypes.c_char_p]
    for name in ("acme_validate", "acme_finalize"):
        getattr(lib, name).restype = ctypes.c_int
        getattr(lib, name).argtypes = []
    return lib


class Failed(Exception):
    pass


def text(lib, name):
    return json.loads(getattr(lib, name)().decode())


def failure(lib, name):
    """The library's message, and the authority's problem when it answered with one."""
    message = f"{name}: {lib.acme_last_error().decode()}"
    problem = text(lib, "acme_last_problem")
    if problem:
        message += f"\n  the authority said: {problem['type']} {problem['detail']}"
        for sub in problem["subproblems"]:
            message += f"\n    {sub['identifier']['value']}: {sub['type']} {sub['detail']}"
        if problem["retry_after"]:
            message += f"\n  try again in {problem['retry_after']} s"
    return message


def call(lib, name, *args):
    """Calls an int-returning function; raises with the library's message on failure."""
    if getattr(lib, name)(*(json.dumps(a).encode() for a in args)) != 0:
        raise Failed(failure(lib, name))


def renewal_window(lib, path):
    """The renewal identifier of the certificate at path, after printing its
    suggested window; None when the authority has no window for it."""
    with open(path, "rb") as f:
        pem = f.read()
    if lib.acme_renewal_info(pem) != 0:
        print("host: no renewal window:", failure(lib, "acme_renewal_info"), file=sys.stderr)
        return None
    info = text(lib, "acme_get_renewal_info")
    window = info["suggested_window"]
    print(f"renewal window of {info['cert_id']}: {window['start']} to {window['end']}"
          + (f" (ask again in {info['retry_after']} s)" if info["retry_after"] else ""))
    return info["cert_id"]


def challtestsrv(addr, path, body):
    # http.client talks straight to the address: no proxy from the environment.
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        if conn.getresponse().status != 200:
            raise Failed(f"challtestsrv {path} refused {body}")
    finally:
        conn.close()


def main():
    env = os.environ.get
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--library", default=env("QVACME_LIBRARY", "quivarel-acme.so"))
    p.add_argument("--directory", default=env("QVACME_DIRECTORY"))
    p.add_argument("--ca-file", default=env("QVACME_CA_FILE"))
    p.add_argument("--resolver", default=env("QVACME_RESOLVER"))
    p.add_argument("--challtestsrv", default=env("QVACME_CHALLTESTSRV"))
    p.add_argument("--storage", default=env("QVACME_STORAGE", "."))
    p.add_argument("--eab-kid", default=env("QVACME_EAB_KID"))
    p.add_argument("--eab-hmac-key", default=env("QVACME_EAB_HMAC_KEY"))
    p.add_argument("names", nargs="+")
    a = p.parse_args()
    for opt in ("directory", "ca_file", "resolver", "challtestsrv"):
        if not getattr(a, opt):
            p.error(f"--{opt.replace('_', '-')} is required")

    lib = load(a.library)
    print("library", lib.acme_version().decode())
    published = []
    try:
        config = {"directory_url": a.directory, "ca_file": a.ca_file,
                  "dns_resolvers": [a.resolver], "storage_dir": a.storage}
        # One without the other is refused by the library with a message naming it.
        config.update({k: v for k, v in (("eab_kid", a.eab_kid), ("eab_hmac_key", a.eab_hmac_key)) if v})
        call(lib, "acme_init", config)
        authority = text(lib, "acme_directory_info")
        print("authority offers profiles:", ", ".join(authority["profiles"]) or "none",
              "; requires external account binding:", authority["external_account_required"])
        order = {"domains": a.names}
        existing = os.path.join(a.storage, "certificate.pem")
        if os.path.exists(existing):
            replaces = renewal_window(lib, existing)
            if replaces:
                order["replaces"] = replaces
        call(lib, "acme_order", order)
        outcome = text(lib, "acme_order_info")
        if outcome["replaces_dropped"]:
            print("replacement refused:", outcome["replaces_dropped"], "- ordered as a new certificate")
        elif outcome["replaces"]:
            print("replacing", outcome["replaces"])
        for record in text(lib, "acme_get_dns_challenges"):
            name = record["txt_name"] + "."
            challtestsrv(a.challtestsrv, "/set-txt", {"host": name, "value": record["txt_value"]})
            published.append(name)
            print("published", name, "for", record["domain"])
        for _ in range(30):
            if all(r["found"] for r in text(lib, "acme_check_dns")):
                break
            time.sleep(1)
        call(lib, "acme_validate")
        call(lib, "acme_finalize")
        chain = lib.acme_get_certificate().decode()
        print(f"issued: {chain.count('BEGIN CERTIFICATE')} certificates in {a.storage}/certificate.pem")
        return 0
    except Failed as e:
        print("host:", e, file=sys.stderr)
        return 1
    finally:
        for name in published:
            try:
                challtestsrv(a.challtestsrv, "/clear-txt", {"host": name})
            except (Failed, OSError) as e:
                print("host: cleanup of", name, "failed:", e, file=sys.stderr)
        print(lib.acme_status().decode())


if __name__ == "__main__":
    sys.exit(main())
