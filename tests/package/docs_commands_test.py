#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every command the README and docs/ show, checked: the lines of their
shell blocks, and qvacme's command lines in their text.

A qvacme command line is read by qvacme's own option parser with two
unknown options appended: the parser reads left to right and stops at the
first word it refuses, so a run that ends in "unknown option" for the first
of them (exit 2) has taken every word before it: the command, its verb, each
option's name and argument, and the values checked while reading. It orders
nothing and reads no file. The quick start's lines also run for real
(readme_quickstart), and the C build line is built (readme_c_host). The
other commands are run in a scratch root where they only make files
(install, printf, echo, chmod), or checked against what they name (a make
target, the packages of this version, a unit of examples/systemd). A line
that is none of these, nor output shown after a command, fails the test.
  docs_commands_test.py SOURCE_DIR QVACME_BINARY VERSION
"""
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile

src, qvacme, version = sys.argv[1:4]
# The second one stops the parser when the first was taken as the value of
# an option whose argument the line left out, so nothing ever runs.
SENTINELS = ["--no-such-option-in-the-docs", "--nor-this-one"]
failures = []


def shell_lines(path):
    """(line number, command) of each line of its sh blocks, and of the
    "$ " lines of its plain blocks, continuations joined."""
    fence, pending, start = None, "", 0
    for n, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        if line.strip().startswith("```"):
            fence = None if fence is not None else line.strip()[3:]
            continue
        if fence == "sh" or (fence == "" and line.startswith("$ ")):
            start = start or n
            pending += line.removeprefix("$ ")
            if pending.endswith("\\"):
                pending = pending[:-1]
                continue
            yield start, pending
            pending, start = "", 0


def parses(words):
    """Why qvacme's parser refuses words, or None when it takes them all."""
    r = subprocess.run([qvacme] + words + SENTINELS, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    first = (r.stderr.splitlines() or [""])[0]
    if r.returncode == 2 and first == f"qvacme: unknown option {SENTINELS[0]}":
        return None
    return f"exit {r.returncode}: {first or r.stdout[:200]}"


# The method itself: a word the parser refuses before the end is told apart.
assert parses(["issue", "-d", "example.org"]) is None, "a good command line is refused"
assert parses(["issue", "--no-such-thing", "-d", "example.org"]), "a bad option passes"
assert parses(["account", "frobnicate"]), "a bad verb passes"
assert parses(["account", "deactivate", "--storage"]), "an option without its argument passes"

def etcdctl_problem(words):
    """Why etcdctl would not take words as a command, or None: etcdctl
    prints the help of the command it resolved; a group of commands (its
    help lists COMMANDS) means a subcommand it does not know."""
    r = subprocess.run(["etcdctl"] + words + ["--help"], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, env=dict(os.environ, ETCDCTL_API="3"))
    if r.returncode != 0:
        return f"etcdctl refuses it: {(r.stderr or r.stdout).strip().splitlines()[0]}"
    if "COMMANDS:" in r.stdout:
        return "etcdctl has no such command"
    return None


assert etcdctl_problem(["user", "add", "someone"]) is None, "a good etcdctl line is refused"
assert etcdctl_problem(["user", "addd", "someone"]), "a bad etcdctl subcommand passes"
assert etcdctl_problem(["role", "add", "r", "--no-such-flag"]), "a bad etcdctl flag passes"

makefile = open(os.path.join(src, "Makefile")).read()
packages = re.findall(r"^Package: (\S+)$", open(os.path.join(src, "debian/control")).read(), re.M)
scratch = tempfile.mkdtemp(prefix="qvacme-docs-")
os.makedirs(os.path.join(scratch, "etc/qvacme"))
checked = 0
for doc in ["README.md"] + sorted(glob.glob("docs/*.md", root_dir=src)):
    for n, line in shell_lines(os.path.join(src, doc)):
        where = f"{doc}:{n}: {line}"
        if re.match(r"^(/|_|\.\.\.|[A-Z]+:)", line):
            continue  # output of the command above, as it prints it
        # Optional parts as usage lines write them, "[--email ...]".
        try:
            words = shlex.split(re.sub(r" \[[^]]*\]", "", line), comments=True)
        except ValueError as e:
            failures.append(f"{where}\n    not a shell command: {e}")
            continue
        if not words:
            continue
        checked += 1
        head = words[0]
        why = None
        if head == "qvacme":
            why = parses(words[1:])
        elif head.startswith("--"):  # options shown alone, for issue
            why = parses(["issue", "-d", "example.org"] + words)
        elif head == "make":
            why = next((f"no make target {t}" for t in words[1:] if not re.search(rf"^{re.escape(t)}:", makefile, re.M)), None)
        elif head == "apt":
            for f in words[2:]:
                m = re.fullmatch(rf"\./build-deb/([a-z0-9-]+)_{re.escape(version)}_amd64\.deb", f)
                if words[1] != "install" or not m or m.group(1) not in packages:
                    why = f"not a package make deb builds at {version}: {f}"
        elif head == "systemctl":
            why = next((f"no unit {u} in examples/systemd" for u in words[2:]
                        if u.endswith((".timer", ".service")) and not os.path.isfile(os.path.join(src, "examples/systemd", u))), None)
            if not any(u.endswith(".timer") for u in words): why = "names no timer"
        elif head == "etcdctl":
            why = etcdctl_problem(words[1:])
        elif head == "cc":
            why = None if doc == "README.md" else "a build line outside the README, which readme_c_host does not build"
        elif head in ("install", "printf", "echo", "chmod"):
            # Files under /etc/qvacme only, made in the scratch root.
            if re.search(r"(?<![\w/])/(?!etc/qvacme/)(?!dev/null)[a-z]", line.replace("#!/bin/sh", "")):
                why = "makes files outside /etc/qvacme"
            else:
                r = subprocess.run(["sh", "-ec", line.replace("/etc/qvacme", scratch + "/etc/qvacme")],
                                   capture_output=True, text=True)
                why = f"exit {r.returncode}: {r.stderr.strip()}" if r.returncode else None
        else:
            why = "a command this test does not know: run it here, or show it as output"
        if why:
            failures.append(f"{where}\n    {why}")

# qvacme's command lines in the text, as `qvacme renew --storage DIR --quiet`:
# read by the parser as above; a command named alone, or with --help, must
# be one whose help qvacme prints; one with a part left out ("…") is a
# mention, not a command line.
for doc in ["README.md"] + sorted(glob.glob("docs/*.md", root_dir=src)):
    text = re.sub(r"```.*?```", "", open(os.path.join(src, doc), encoding="utf-8").read(), flags=re.S)
    for span in re.findall(r"`(qvacme [^`]+)`", text.replace("\n", " ")):
        if "…" in span or "..." in span:
            continue
        words = shlex.split(re.sub(r" \[[^]]*\]", "", span.replace("COMMAND", "issue")))[1:]
        checked += 1
        if len(words) == 1 or words[-1] in ("--help", "-V"):
            help_words = words if words[-1] in ("--help", "-V") else words + ["--help"]
            r = subprocess.run([qvacme] + help_words, capture_output=True, text=True, stdin=subprocess.DEVNULL)
            why = None if r.returncode == 0 and r.stdout else f"exit {r.returncode}: {r.stderr.strip()[:200]}"
        else:
            why = parses(words)
        if why:
            failures.append(f"{doc}: `{span}`\n    {why}")

# What the hook lines made is a hook qvacme would run: executable, a script.
hook = os.path.join(scratch, "etc/qvacme/hooks/post.d/50-nginx")
if not (os.access(hook, os.X_OK) and open(hook).read().startswith("#!/bin/sh\n")):
    failures.append(f"the post.d hook the documents make is not an executable script: {hook}")
subprocess.run(["rm", "-rf", scratch])
if failures:
    print("FAIL:\n" + "\n".join(failures), file=sys.stderr)
    sys.exit(1)
print(f"ok {checked} command lines of the documents")
