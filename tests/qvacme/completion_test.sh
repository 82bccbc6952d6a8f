#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The shell completions made from the option tables, each shell's own code
# run on partial command lines: bash's completion function with COMP_WORDS
# and COMP_CWORD set as bash sets them (COMPREPLY compared), zsh's with
# words and CURRENT set and compadd, _files and _command_names standing in
# for the completion system (what they were given compared), and fish's
# `complete -C`; each command's options offered as its --help lists them.
#   completion_test.sh QVACME_BINARY COMPLETION_DIR
set -euo pipefail

qvacme=$(realpath "$1") dir=$(realpath "$2")
bash_file=$dir/bash/qvacme zsh_file=$dir/zsh/_qvacme
work=$(mktemp -d "${TMPDIR:-/tmp}/qvacme-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$bash_file" ] || fail "no $bash_file"

# A storage root of the test's own: two storage directories and one
# directory that is none; the completion runs in an empty directory.
root=$work/root
mkdir -p "$root/a.test" "$root/fleet/b.test" "$root/empty" "$work/cwd"
touch "$root/a.test/qvacme.json" "$root/fleet/b.test/qvacme.json"

# complete_bash WORD...: what bash's function offers for the command line
# whose last word is being completed, sorted, one a line.
complete_bash() {
  (cd "$work/cwd" && _QVACME_STORAGE_ROOT=$root bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _qvacme
    printf "%s\n" "${COMPREPLY[@]}"' completion "$bash_file" qvacme "$@") | sed '/^$/d' | sort
}

# complete_zsh WORD...: the same for zsh's function, without a terminal.
# compadd keeps the words that begin with the word under the cursor, as the
# completion system would; _files and _command_names are recorded as
# _files(-/) and the like, since what they offer is zsh's own work.
complete_zsh() {
  (cd "$work/cwd" && _QVACME_STORAGE_ROOT=$root zsh -f -c '
    offered=()
    compadd() {
      [[ $1 == -- ]] && shift
      local w
      for w; do [[ $w == ${words[CURRENT]}* ]] && offered+=("$w"); done
    }
    _files() { offered+=("_files(${(j:,:)@})") }
    _command_names() { offered+=("_command_names(${(j:,:)@})") }
    file=$1; shift
    source "$file"
    offered=()
    words=("$@"); CURRENT=$#
    _qvacme
    print -rl -- $offered' completion "$zsh_file" qvacme "$@") | sed '/^$/d' | sort
}

# check SHELL "LINE|WANT"...: each line completed by SHELL offers WANT (a
# trailing space in LINE means an empty word is being completed).
check() {
  local shell=$1 c line want got
  local -a words
  shift
  for c; do
    line=${c%%|*} want=${c#*|}
    read -r -a words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    got=$("complete_$shell" "${words[@]}" | tr '\n' ' ')
    want=$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "$shell: 'qvacme $line': offered '$got', wanted '$want'"
  done
}

providers=$("$qvacme" dns-providers | grep -E '^[a-z0-9-]+$' | sort | tr '\n' ' ')
# What bash and zsh both offer.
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
  "account |deactivate key-rollover migrate show update --help"
  "account update --|--email --help --json --storage"
  "account migrate --|--account-dir --all --help --storage"
  "acme-dns |register --help"
  "dns-test --v|"
  "check -|--all --fleet-key --help --json --no-store --proxy --storage --store --store-credentials --verbose -v"
)
# Directories, files and commands: bash lists them with compgen (the
# working directory is empty), zsh hands them to its own functions.
check bash "${cases[@]}" \
  "renew --storage |$root/a.test $root/fleet/b.test" \
  "check --storage $root/f|$root/fleet $root/fleet/b.test"
command -v zsh >/dev/null || fail "no zsh to run _qvacme"
zsh -n "$zsh_file" || fail "zsh cannot read _qvacme"
check zsh "${cases[@]}" \
  "renew --storage |$root/a.test $root/fleet/b.test _files(-/)" \
  "check --storage $root/f|$root/fleet/b.test _files(-/)" \
  "issue --credentials |_files()" \
  "issue --deploy-hook |_command_names(-e)"

# Each command without verbs is offered the options its --help lists.
for command in issue renew show check persist revoke retire dns-providers dns-test; do
  want=$({ "$qvacme" "$command" --help | sed -n 's/^  \(-[a-z], \)\?\(--[a-z-]*\).*/\1\2/p' |
           sed 's/, /\n/'; echo --help; } | sed '/^$/d' | sort -u | tr '\n' ' ')
  for shell in bash zsh; do
    got=$("complete_$shell" "$command" - | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "$shell: qvacme $command -: offered '$got', its --help lists '$want'"
  done
done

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
