#!/usr/bin/env bash
# Checks the Windows release zip that the cross build packed (ZIP): unpacks it
# into a temporary directory and runs what it holds under Wine, in the
# build's prefix (PREFIX, kept running for the build's other tests), on a
# temporary home.
# Usage: check_windows_zip.sh SOURCE_DIR ZIP VERSION PREFIX
set -euo pipefail
source=$1
zip=$2
version=$3
prefix=$4

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-winzip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# A failure shows what the last program run said on standard error.
last_err="$scratch/last-stderr"
fail() {
  echo "check_windows_zip: $*" >&2
  if [[ -s $last_err ]]; then
    echo "check_windows_zip: standard error of the last program run:" >&2
    cat "$last_err" >&2
  fi
  exit 1
}

# 1. The zip the build packed.
name="kiv-owl-$version-windows-x86_64"
[[ $(basename "$zip") == "$name.zip" ]] || fail "the zip is named $(basename "$zip"), not $name.zip"
[[ -f $zip ]] || fail "the build made no $zip"

# 2. Exactly the expected files, in one folder.
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && cmake -E tar xf "$zip")
listing=$(cd "$scratch/unpacked" && find . -mindepth 1 | sort)
expected="./$name
./$name/LICENSE.txt
./$name/README.txt
./$name/THIRD-PARTY-NOTICES.txt
./$name/owl-manual.txt
./$name/owl.exe
./$name/result_variants-manual.txt
./$name/result_variants.exe"
[[ $listing == "$expected" ]] || fail "the zip holds:
$listing"
dir="$scratch/unpacked/$name"

# 3. Stripped programs that need no DLL beyond Windows' own: the MinGW runtime
# (libstdc++, libgcc, winpthread) and SQLite are linked in.
for exe in owl.exe result_variants.exe; do
  if x86_64-w64-mingw32-objdump -h "$dir/$exe" | grep -q '\.debug'; then
    fail "$exe is not stripped"
  fi
  imports=$(x86_64-w64-mingw32-objdump -p "$dir/$exe" | sed -n 's/^\s*DLL Name: //p')
  if grep -iE '^(lib|sqlite)' <<<"$imports"; then
    fail "$exe needs DLLs that the zip does not hold"
  fi
done

# 4. Text with CRLF line ends; the manual rendered, with no formatting left.
for text in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt owl-manual.txt result_variants-manual.txt; do
  [[ -s $dir/$text ]] || fail "$text is empty"
  if grep -qv $'\r$' "$dir/$text"; then fail "$text has a line without CRLF"; fi
done
if grep -q $'[\b\t]' "$dir/owl-manual.txt"; then fail "owl-manual.txt holds backspaces or tabs"; fi
grep -q "owl listen ID" "$dir/owl-manual.txt" || fail "owl-manual.txt lacks the listen synopsis"

# 5. The notices of all the third-party code in the programs, each with its
# Debian copyright file verbatim.
cmake -DNOTICES="$dir/THIRD-PARTY-NOTICES.txt" \
  -DCOMPONENTS="CLI11;nlohmann/json;tl::expected;GoogleTest;SQLite;libstdc++;libgcc;winpthreads" \
  -P "$source/tests/install/check_notices.cmake" >/dev/null || fail "THIRD-PARTY-NOTICES.txt is incomplete"

# 6. The programs under Wine, run from the unpacked folder (so only what the
# zip holds is beside them), on a home given as a Windows path.
run() {
  (cd "$dir" && "$source/scripts/wine-run" --prefix="$prefix" "$@") 2>"$last_err" | tr -d '\r'
}
home="$scratch/home"
mkdir -p "$home/owlery/bob"
printf '{"owl_id":"bob","started":"","mode":"","pid":"x","session_id":"","state":"capsule"}' \
  >"$home/owlery/bob/info.json"
export KIV_HOME="Z:${home//\//\\}"
unset LOCALAPPDATA USERPROFILE

out=$(run ./owl.exe --version) || fail "owl.exe --version exited $?: $out"
[[ $out == "owl $version" ]] || fail "owl.exe --version printed: $out"

out=$(run ./owl.exe send bob "hello from the zip" --from alice) || fail "owl.exe send exited $?: $out"
[[ $out == "Message queued for bob, which is not live." ]] || fail "owl.exe send printed: $out"
[[ -f $home/owlery/bob/spool.db ]] || fail "the send did not spool into $KIV_HOME"

out=$(run ./owl.exe list --json) || fail "owl.exe list exited $?: $out"
[[ $out == '{"online":[],"offline":[{"id":"bob","pending":1,"state":"capsule","online":false,"is_live":false}]}' ]] ||
  fail "owl.exe list --json printed: $out"

out=$(run ./owl.exe inbox bob) || fail "owl.exe inbox exited $?: $out"
[[ $out == *"  alice: hello from the zip" ]] || fail "owl.exe inbox printed: $out"

# The verification program on a fresh home of its own.
mkdir "$scratch/variants-home"
export KIV_HOME="Z:${scratch//\//\\}\\variants-home"
out=$(run ./result_variants.exe) || fail "result_variants.exe exited $?: $out"
grep -q "PASSED.* 13 tests" <<<"$out" || fail "result_variants.exe printed: $out"
echo "check_windows_zip: ok ($zip)"
