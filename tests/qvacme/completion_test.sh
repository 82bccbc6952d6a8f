#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The shell completions made from the option tables: bash's completion
# function run on partial command lines (COMP_WORDS and COMP_CWORD set as
# bash sets them, COMPREPLY compared), each command's options offered as its
# --help lists them, and zsh's and fish's files read by those shells where
# they are installed.
#   completion_test.sh QVACME_BINARY COMPLETION_DIR
set -euo pipefail

qvacme=$(realpath "$1") dir=$(realpath "$2")
bash_file=$dir/bash/qvacme
work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$bash_file" ] || fail "no $bash_file"

# A storage root of the test's own: two storage directories and one
# directory that is none; the completion runs in an empty directory.
root=$work/root
mkdir -p "$root/a.test" "$root/fleet/b.test" "$root/empty" "$work/cwd"
touch "$root/a.test/qvacme.json" "$root/fleet/b.test/qvacme.json"

# complete WORD...: what bash's function offers for the command line whose
# last word is being completed, sorted, one a line.
complete_line() {
  (cd "$work/cwd" && _QVACME_STORAGE_ROOT=$root bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _qvacme
    printf "%s\n" "${COMPREPLY[@]}"' completion "$bash_file" qvacme "$@") | sed '/^$/d' | sort
}

providers=$("$qvacme" dns-providers | grep -E '^[a-z0-9-]+$' | sort | tr '\n' ' ')
cases=(
  "is|issue"
  "d|dns-providers dns-test"
  "help re|renew retire revoke"
  "issue --dns |$providers"
  "issue --dns r|route53 rfc2136"
  "issue --server letsencrypt|letsencrypt letsencrypt-staging"
  "issue --key-type rsa|rsa2048 rsa3072 rsa4096"
  "issue --challenge |dns-01 dns-persist-01"
  "issue --propagation-check a|authoritative"
  "issue -d |"
  "revoke --reason k|keyCompromise"
  "show --format |json prometheus text"
  "renew --st|--storage --store --store-credentials"
  "renew --storage |$root/a.test $root/fleet/b.test"
  "check --storage $root/f|$root/fleet $root/fleet/b.test"
  "account |deactivate key-rollover migrate show update --help"
  "account update --|--email --help --json --storage"
  "account migrate --|--account-dir --all --help --storage"
  "acme-dns |register --help"
  "dns-test --v|"
  "check -|--all --fleet-key --help --json --no-store --proxy --storage --store --store-credentials --verbose -v"
)
for c in "${cases[@]}"; do
  line=${c%%|*} want=${c#*|}
  read -r -a words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  got=$(complete_line "${words[@]}" | tr '\n' ' ')
  want=$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "'qvacme $line': offered '$got', wanted '$want'"
done

# Each command without verbs is offered the options its --help lists.
for command in issue renew show check persist revoke retire dns-providers dns-test; do
  want=$({ "$qvacme" "$command" --help | sed -n 's/^  \(-[a-z], \)\?\(--[a-z-]*\).*/\1\2/p' |
           sed 's/, /\n/'; echo --help; } | sed '/^$/d' | sort -u | tr '\n' ' ')
  got=$(complete_line "$command" - | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "qvacme $command -: offered '$got', its --help lists '$want'"
done

if command -v zsh >/dev/null; then
  zsh -n "$dir/zsh/_qvacme" || fail "zsh cannot read _qvacme"
fi
if command -v fish >/dev/null; then
  fish --no-execute "$dir/fish/qvacme.fish" || fail "fish cannot read qvacme.fish"
  # fish completes a partial line as the interactive shell would.
  while IFS='|' read -r line want; do
    got=$(fish --no-config -c "source '$dir/fish/qvacme.fish'; complete -C '$line'" | cut -f1 | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "fish: '$line' offered '$got', not '$want'"
  done <<'EOF_FISH'
qvacme ren|renew 
qvacme renew --al|--all 
qvacme issue --key-type |ec256 ec384 rsa2048 rsa3072 rsa4096 
qvacme revoke --reason key|keyCompromise 
EOF_FISH
fi
echo "ok completion"
