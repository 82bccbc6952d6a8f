#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every relative link of the README and docs/ leads to a file of the tree
and, with a #fragment, to a heading of that file (as the forge makes its
anchors: lower case, punctuation but hyphens dropped, spaces as hyphens).
  docs_links_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys

src = sys.argv[1]


def anchors(path):
    text = re.sub(r"```.*?```", "", open(path, encoding="utf-8").read(), flags=re.S)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-") for h in re.findall(r"^#+ (.*)$", text, re.M)}


failures = []
docs = ["README.md"] + sorted(glob.glob("docs/*.md", root_dir=src))
for doc in docs:
    text = re.sub(r"```.*?```", "", open(os.path.join(src, doc), encoding="utf-8").read(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue  # not a file of the tree
        path, _, fragment = target.partition("#")
        where = os.path.normpath(os.path.join(src, os.path.dirname(doc), path)) if path else os.path.join(src, doc)
        if not os.path.exists(where):
            failures.append(f"{doc}: ({target}): no file {os.path.relpath(where, src)}")
        elif fragment and fragment not in anchors(where):
            failures.append(f"{doc}: ({target}): no heading #{fragment} in {os.path.relpath(where, src)}")
# Each document of docs/ is reached from the README.
readme = open(os.path.join(src, "README.md"), encoding="utf-8").read()
failures += [f"README.md: no link to {d}" for d in docs[1:] if f"]({d}" not in readme]
if failures:
    print("FAIL:\n" + "\n".join(failures), file=sys.stderr)
    sys.exit(1)
print(f"ok links of {len(docs)} documents")
