#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The checks bench/soak.sh makes after every run of qvacme over the tree.

  soak_check.py init STATE DIR...
      notes each directory's stored pair in STATE (a JSON file)
  soak_check.py run STATE LABEL OUT [--all | --held]
      checks each directory of OUT (qvacme renew --json: one object, or the
      array of renew --all, which must then name every directory of STATE)
      against its outcome and STATE, and updates STATE
  soak_check.py pending STATE
      the directories whose last renewal failed, one a line

Each breach is a line "BREACH: LABEL: ..." on stdout; the last line is
"renewed FAILED_COUNT RETRIED PENDING". Failures and retries are appended, a
line each, to the files "failures" and "retries" next to STATE.

A directory's pair is its certificate's serial and a digest of
certificate.pem and private.key. After any outcome the key must belong to
the first certificate. "renewed": a new serial, no failure left in
renewal.json. "failed": the pair as before, renewal.json counting the
failure with a next attempt still to come. "skipped" (with --held alone: a
run the back-off held back): the pair as before.
"""
import datetime
import hashlib
import json
import os
import subprocess
import sys


def openssl(*args):
    r = subprocess.run(["openssl", *args], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def pair(d):
    """(serial, digest, key matches) of the stored pair of d."""
    cert, key = os.path.join(d, "certificate.pem"), os.path.join(d, "private.key")
    out = openssl("x509", "-in", cert, "-noout", "-serial", "-pubkey") or ""
    serial, _, cert_pub = out.partition("\n")
    key_pub = openssl("pkey", "-in", key, "-pubout")
    digest = hashlib.sha256()
    for f in (cert, key):
        with open(f, "rb") as fh:
            digest.update(fh.read())
    return serial, digest.hexdigest()[:16], bool(cert_pub) and cert_pub == key_pub


def renewal_record(d):
    with open(os.path.join(d, "renewal.json")) as f:
        return json.load(f)


def failure_recorded(d):
    """Empty when renewal.json records a failure with a next attempt to come."""
    r = renewal_record(d)
    n, at = r.get("consecutive_failures", 0), r.get("next_attempt_at")
    if n < 1 or not at:
        return f"renewal.json has consecutive_failures {n}, next_attempt_at {at}"
    when = datetime.datetime.strptime(at, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    if when <= datetime.datetime.now(datetime.timezone.utc):
        return f"renewal.json's next_attempt_at {at} is not in the future"
    return ""


def check(state, label, results, held):
    """Breaches of the results against state; updates state."""
    breaches, renewed, failed, retried = [], 0, 0, 0
    failures, retries = [], []
    for r in results:
        d, outcome = r["storage"], r["outcome"]
        was = state[d]
        serial, digest, matches = pair(d)
        same = [serial, digest] == was["pair"]
        if not matches:
            breaches.append(f"{d}: key does not match the certificate (outcome {outcome})")
        if outcome == "renewed":
            renewed += 1
            if serial == was["pair"][0]:
                breaches.append(f"{d} renewed, but the serial did not change")
            if renewal_record(d).get("consecutive_failures"):
                breaches.append(f"{d} renewed, but renewal.json still counts failures")
            if was["pending"] is not None:
                retried += 1
                retries.append(f"{d}: failed {was['pending']}, renewed {label}")
                was["pending"] = None
        elif outcome == "failed":
            failed += 1
            if not same:
                breaches.append(f"{d} failed, but its pair changed")
            why = failure_recorded(d)
            if why:
                breaches.append(f"{d} failed, but {why}")
            if was["pending"] is None:
                was["pending"] = label
            failures.append(f"{label}: {d}: {r.get('error') or r.get('line')}")
        elif outcome == "skipped" and held:
            if not same:
                breaches.append(f"{d} held back, but its pair changed")
        else:
            breaches.append(f"{d}: outcome {outcome}")
        was["pair"] = [serial, digest]
    return breaches, (renewed, failed, retried), failures, retries


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "pending":
        with open(path) as f:
            for d, s in json.load(f).items():
                if s["pending"] is not None:
                    print(d)
        return
    if mode == "init":
        state = {d: {"pair": list(pair(d)[:2]), "pending": None} for d in sys.argv[3:]}
        with open(path, "w") as f:
            json.dump(state, f)
        return
    label, out = sys.argv[3], sys.argv[4]
    held = "--held" in sys.argv[5:]
    with open(path) as f:
        state = json.load(f)
    with open(out) as f:
        results = json.load(f)
    if isinstance(results, dict):
        results = [results]
    breaches, counts, failures, retries = check(state, label, results, held)
    if "--all" in sys.argv[5:] and sorted(r["storage"] for r in results) != sorted(state):
        breaches.append(f"{len(results)} outcomes for {len(state)} directories")
    with open(path + ".new", "w") as f:
        json.dump(state, f)
    os.replace(path + ".new", path)
    here = os.path.dirname(path)
    for name, lines in (("failures", failures), ("retries", retries)):
        with open(os.path.join(here, name), "a") as f:
            f.writelines(line + "\n" for line in lines)
    for b in breaches:
        print(f"BREACH: {label}: {b}")
    pending = sum(1 for s in state.values() if s["pending"] is not None)
    print(*counts, pending)


if __name__ == "__main__":
    main()
