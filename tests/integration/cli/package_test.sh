#!/usr/bin/env bash
# Installs a built tree into a staging prefix and shows that the installation is usable: the vesk command runs
# from it, with its manual page and bash completion; tools/vesk_sample.c builds against it through
# find_package(Vesk) and through pkg-config and runs,
# the complete example of docs/user-guide.md builds, and cpack builds a Debian package holding the same files.
#
#   package_test.sh SOURCE_DIR BINARY_DIR
set -euo pipefail
source_dir=$1
binary_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$work/stage"

echo "== install into $stage"
cmake --install "$binary_dir" --prefix "$stage" >/dev/null
"$stage/bin/vesk" --version | grep -qx "vesk [0-9.]*"
libdir=$(dirname "$(find "$stage" -name 'libvesk.so' | head -n 1)")
pcdir="$libdir/pkgconfig"
test -f "$stage/include/vesk/vesk.h"
test -f "$stage/share/man/man1/vesk.1"
test -f "$stage/share/bash-completion/completions/vesk"
# man finds the page in the installed tree and formats it without a complaint.
if command -v man >/dev/null; then
  page=$(MANPATH="$stage/share/man" MANWIDTH=80 man --warnings vesk 2>"$work/man.err")
  grep -q 'EXIT STATUS' <<<"$page" || { echo "man vesk shows no EXIT STATUS section" >&2; exit 1; }
  if [ -s "$work/man.err" ]; then echo "man vesk complains:" >&2; cat "$work/man.err" >&2; exit 1; fi
fi
# The completion offers the commands, and a command's options.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vesk; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$stage/share/bash-completion/completions/vesk" "$@"
}
[ "$(complete_words vesk d)" = download ] || { echo "completion of 'vesk d' is not download" >&2; exit 1; }
complete_words vesk download 1 --f | grep -qx -- --force || { echo "completion lacks download --force" >&2; exit 1; }
test -f "$libdir/cmake/Vesk/VeskConfig.cmake"
test -f "$pcdir/vesk.pc"

# The sample's split command needs no server: it proves the library loads and answers.
check_sample() {
  local program=$1
  local output
  output=$("$program" split "a b")
  [ "$output" = "$(printf '0: [a]\n1: [b]')" ] || { echo "unexpected output of $program: $output" >&2; exit 1; }
}

echo "== find_package(Vesk)"
mkdir -p "$work/consumer"
cp "$source_dir/tools/vesk_sample.c" "$work/consumer/"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(vesk_consumer C)
find_package(Threads REQUIRED)
find_package(Vesk 4 REQUIRED)
add_executable(vesk_sample vesk_sample.c)
target_link_libraries(vesk_sample PRIVATE Vesk::vesk Threads::Threads)
CMAKE
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$work/consumer" -B "$work/consumer/build" "${generator[@]}" -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
check_sample "$work/consumer/build/vesk_sample"

echo "== pkg-config vesk"
if ! command -v pkg-config >/dev/null && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "installing pkgconf"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends pkgconf >/dev/null 2>&1 ||
    echo "pkgconf could not be installed"
fi
if command -v pkg-config >/dev/null; then
  flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs vesk)
  # shellcheck disable=SC2086
  cc -Wall -Wextra -o "$work/vesk_sample_pc" "$source_dir/tools/vesk_sample.c" $flags -lpthread
  LD_LIBRARY_PATH="$libdir" check_sample "$work/vesk_sample_pc"
  # The complete example of the user guide builds as the guide says.
  awk '/<!-- example: host.c -->/ {found = 1; next} found && /^```c/ {code = 1; next} code && /^```/ {exit}
       code {print}' "$source_dir/docs/user-guide.md" >"$work/host.c"
  [ -s "$work/host.c" ] || { echo "no example host.c in docs/user-guide.md" >&2; exit 1; }
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -Werror -o "$work/host" "$work/host.c" $flags -lpthread
  status=0
  LD_LIBRARY_PATH="$libdir" "$work/host" >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || { echo "the guide's example without arguments ended with $status, not 2" >&2; exit 1; }
else
  echo "skipped: pkg-config is not installed (Debian package pkgconf)"
fi

echo "== cpack -G DEB"
if command -v dpkg-deb >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$binary_dir/CPackConfig.cmake" -B "$work/deb" >/dev/null)
  deb=$(find "$work/deb" -maxdepth 1 -name '*.deb' | head -n 1)
  [ -n "$deb" ] || { echo "cpack made no .deb" >&2; exit 1; }
  contents=$(dpkg-deb -c "$deb")
  for path in usr/bin/vesk usr/include/vesk/vesk.h 'libvesk.so' 'cmake/Vesk/VeskConfig.cmake' 'pkgconfig/vesk.pc' \
    usr/share/man/man1/vesk.1 usr/share/bash-completion/completions/vesk; do
    grep -q "$path" <<<"$contents" || { echo "$deb lacks $path" >&2; exit 1; }
  done
  dpkg-deb -f "$deb" Depends | grep -q libcurl || { echo "$deb does not depend on libcurl" >&2; exit 1; }
  # Unpacked (not installed: that would change this machine), the command runs from the package's tree.
  dpkg-deb -x "$deb" "$work/unpacked"
  "$work/unpacked/usr/bin/vesk" --version | grep -qx "vesk [0-9.]*"
  echo "built $(basename "$deb")"
else
  echo "skipped: dpkg-deb is not installed"
fi
echo "== package usable"
