#!/usr/bin/env bash
# Installs the build into a temporary prefix and packs it into a .deb, then
# runs what was installed and what the package holds, on a temporary home.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export KIV_HOME="$scratch/home"
unset LOCALAPPDATA USERPROFILE

fail() { echo "check_install: $*" >&2; exit 1; }

# 1. cmake --install into a prefix.
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/owl bin/result_variants share/man/man1/owl.1.gz \
            share/man/man1/result_variants.1.gz share/bash-completion/completions/owl \
            share/zsh/vendor-completions/_owl share/fish/vendor_completions.d/owl.fish \
            share/doc/kiv-owl/copyright share/doc/kiv-owl/changelog.gz \
            share/doc/kiv-owl/THIRD-PARTY-NOTICES.gz; do
  [[ -e $prefix/$file ]] || fail "not installed: $file"
done
version=$("$prefix/bin/owl" --version)
[[ $version == "owl "* ]] || fail "owl --version printed: $version"
[[ $("$prefix/bin/owl" list) == "No owls." ]] || fail "owl list on an empty home"

# 2. The manual page renders, without a warning from the formatter.
page=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/owl.1.gz" 2>"$scratch/man.err" | col -b)
[[ ! -s $scratch/man.err ]] || fail "man warns: $(cat "$scratch/man.err")"
grep -q "owl listen ID" <<<"$page" || fail "the manual page lacks the listen synopsis"
grep -q "owl hook EVENT" <<<"$page" || fail "the manual page lacks the hook synopsis"
grep -q "owl setup claude" <<<"$page" || fail "the manual page lacks the setup synopsis"
# Each command the program registers is an item of its own under COMMANDS:
# its name starts a tag line, not a line inside another command's paragraph.
items=$(sed -n '/^COMMANDS$/,/^[A-Z]/p' <<<"$page" | sed -n 's/^       \([a-z][a-z-]*\).*/\1/p')
for command in $("$prefix/bin/owl" __complete commands | cut -f1); do
  grep -qx "$command" <<<"$items" || fail "the manual page has no item of its own for $command;
its items are: $(echo $items)"
done

# 3. The completion loads in bash and offers commands, flags and perch ids.
for id in alpha beta; do
  mkdir -p "$KIV_HOME/owlery/$id"
  printf '{"owl_id":"%s","started":"","mode":"","pid":"x","session_id":"","state":"capsule"}' \
    "$id" >"$KIV_HOME/owlery/$id/info.json"
done
completions=$(PATH="$prefix/bin:$PATH" bash --norc --noprofile -c '
  set -u
  source "$1"
  complete -p owl >/dev/null
  try() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _owl; echo "${COMPREPLY[*]}"; }
  try owl ""
  try owl li
  try owl send ""
  try owl inbox --take a
  try owl send alpha ""
  try owl listen --
  try owl send --from b
  try owl hook ""
  try owl setup ""
' completion "$prefix/share/bash-completion/completions/owl" 2>"$scratch/bash.err")
[[ ! -s $scratch/bash.err ]] || fail "the completion script complains: $(cat "$scratch/bash.err")"
expected="send list stop doctor listen inbox log ui whoami ring hook setup mcp help --help --version --color
list listen
alpha beta
alpha

--help --address --replace --json --color
beta
session-start prompt post-tool stop idle session-end
claude"
[[ $completions == "$expected" ]] || fail "completions were:
$completions"

# 3b. Every flag that a command's help shows completes in bash, zsh and fish
# (with the program's own --color beside them), a subcommand's too; and so
# do the values of --color given inline. The help is the list to meet, so a
# flag added to a command is checked here with no edit.
for shell in zsh fish; do
  command -v "$shell" >/dev/null || fail "$shell is not installed (scripts/install-deps --test installs it)"
done
owl_bin="$prefix/bin/owl"
paths=()
for command in $("$owl_bin" __complete commands | cut -f1); do
  paths+=("$command")
  for sub in $("$owl_bin" "$command" --help | sed -n '/^Subcommands:$/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'); do
    paths+=("$command $sub")
  done
done
bash_offers() {
  PATH="$prefix/bin:$PATH" bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=(owl "$@"); COMP_CWORD=$#; COMPREPLY=(); _owl; printf "%s\n" "${COMPREPLY[@]}"
  ' completion "$prefix/share/bash-completion/completions/owl" "$@"
}
zsh_offers() {
  # _describe and _files are zsh's own completion functions: here they
  # print what they were handed.
  PATH="$prefix/bin:$PATH" zsh -f -c '
    _describe() { local -a found; found=("${(@P)4}"); print -rl -- "${(@)found%%:*}"; }
    _files() { print -r -- ":dirs"; }
    script=$1; shift
    words=(owl "$@"); CURRENT=${#words}
    source "$script"
  ' completion "$prefix/share/zsh/vendor-completions/_owl" "$@"
}
fish_offers() {
  local line="owl"
  for word in "$@"; do line+=" $word"; done
  PATH="$prefix/bin:$PATH" fish --no-config -c 'source $argv[1]; complete -C $argv[2]' \
    "$prefix/share/fish/vendor_completions.d/owl.fish" "$line" | cut -f1
}
for path in "${paths[@]}"; do
  read -ra words <<<"$path"
  wanted=$( (
    "$owl_bin" "${words[@]}" --help | sed -n '/^Options:$/,/^$/p' |
      grep -oE '^ +(-[A-Za-z],)?--[a-z][a-z-]*' | sed 's/.*,//; s/^ *//'
    echo --color
  ) | sort -u)
  for shell in bash zsh fish; do
    offered=$("${shell}_offers" "${words[@]}" -- 2>"$scratch/$shell.err" | sort -u)
    [[ ! -s $scratch/$shell.err ]] || fail "$shell complains at owl $path --: $(cat "$scratch/$shell.err")"
    missing=$(comm -23 <(echo "$wanted") <(echo "$offered"))
    [[ -z $missing ]] || fail "$shell does not complete owl $path --: $(echo $missing) (offered: $(echo $offered))"
  done
done
for shell in bash zsh fish; do
  for words in "--color=" "doctor --color=a"; do
    read -ra typed <<<"$words"
    offered=$("${shell}_offers" "${typed[@]}" 2>/dev/null | sed 's/^--color=//' | sort | tr '\n' ' ')
    case $words in
      *=) want="always auto never " ;;
      *) want="always auto " ;;
    esac
    # bash and zsh leave the filtering by the typed prefix to the shell.
    [[ $offered == "$want" || ($shell != fish && $offered == "always auto never ") ]] ||
      fail "$shell completes owl $words as: $offered"
  done
  # A DIR value is a directory of the working one: the shell lists them.
  mkdir -p "$scratch/cwd/only-dir" && touch "$scratch/cwd/a-file"
  offered=$(cd "$scratch/cwd" && "${shell}_offers" setup claude --project "" 2>/dev/null | tr '\n' ' ')
  case $shell in
    bash) want="only-dir " ;;
    zsh) want=":dirs " ;;  # zsh's own _files -/ does the listing
    fish) want="only-dir/ " ;;
  esac
  [[ $offered == "$want" ]] || fail "$shell completes --project DIR as: $offered"
  offered=$("${shell}_offers" hook "" 2>/dev/null | sort | tr '\n' ' ')
  [[ $offered == "idle post-tool prompt session-end session-start stop " ]] ||
    fail "$shell completes owl hook EVENT as: $offered"
done

# The completion listing created nothing: no spool, no layout directory.
[[ ! -e $KIV_HOME/owlery/alpha/spool.db && ! -e $KIV_HOME/status ]] ||
  fail "completing created files"

# 4. The .deb holds the same and runs from where it is unpacked.
cpack -G DEB -B "$scratch/package" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$scratch"/package/*.deb)
[[ $(dpkg-deb -f "$deb" Package) == kiv-owl ]] || fail "package name"
dpkg-deb -x "$deb" "$scratch/root"
for file in usr/bin/owl usr/bin/result_variants usr/share/man/man1/owl.1.gz \
            usr/share/bash-completion/completions/owl; do
  [[ -e $scratch/root/$file ]] || fail "not packed: $file"
done
[[ $("$scratch/root/usr/bin/owl" --version) == "$version" ]] || fail "packed owl --version"
"$scratch/root/usr/bin/owl" list --json | grep -q '"id":"alpha"' || fail "packed owl list"
echo "check_install: ok"
