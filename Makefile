# Front door: every target installs what is missing first.
.PHONY: all deps windows-deps test-deps build run test test-dev test-asan test-clang test-windows bench \
  fuzz format clean install package package-windows

all: build

# The build's packages only; the Windows cross build adds MinGW-w64 and
# Node.js, the tests add every test tool (Wine, clang, lintian, Node.js and
# the npm test clients). See scripts/install-deps.
deps:
	@scripts/install-deps

windows-deps:
	@scripts/install-deps --windows

test-deps:
	@scripts/install-deps --test

# Release build: binaries land in build/release/bin/.
build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

# Installs owl, result_variants, the manual page owl(1) and the bash
# completion under PREFIX (default /usr/local): make install PREFIX=$HOME/.local
PREFIX ?= /usr/local
install: build
	cmake --install build/release --prefix "$(PREFIX)"

# A Debian package of the same files: build/release/kiv-owl_<version>_<arch>.deb
package: build
	cd build/release && cpack -G DEB

# A Windows release zip, cross-built with MinGW-w64: statically linked
# owl.exe and result_variants.exe, the README, the manual pages as text, the
# copyright file and the third-party notices in
# build/windows-release/kiv-owl-<version>-windows-x86_64.zip
package-windows: windows-deps
	cmake --preset windows-release >/dev/null
	cmake --build --preset windows-release

# The verification program against the user's own kiv home.
run: build
	build/release/bin/result_variants

# Linux developer and sanitizer builds, then the Windows cross build under
# Wine: a release build, whose tests also check the Windows zip it packs.
test: test-deps test-dev test-asan test-windows

test-dev: test-deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev
	ctest --preset dev

test-asan: test-deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

# The MinGW-w64 cross build, its tests run under Wine. The build's own
# wineserver is stopped afterwards, pass or fail.
test-windows: test-deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows
	ctest --preset windows; status=$$?; \
	  scripts/wine-run --prefix=$(CURDIR)/build/windows/wine --stop; exit $$status

test-clang: test-deps
	cmake --preset dev-clang >/dev/null
	cmake --build --preset dev-clang
	ctest --preset dev-clang

bench: build
	scripts/run-benchmarks build/release/bin

# Each fuzz program for FUZZ_SECONDS (3 minutes by default); `make test`
# replays the checked-in corpus without fuzzing.
FUZZ_SECONDS ?= 180
fuzz: test-deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	scripts/run-fuzzers build/fuzz/bin $(FUZZ_SECONDS)

format:
	find src tests bench fuzz -name '*.h' -o -name '*.cc' | xargs clang-format -i

clean:
	rm -rf build
