# Front door: every target installs what is missing first.
.PHONY: all deps build run test test-dev test-asan test-clang bench fuzz format clean

all: build

deps:
	@scripts/install-deps

# Release build: binaries land in build/release/bin/.
build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

# The verification program against the user's own kiv home.
run: build
	build/release/bin/result_variants

test: deps test-dev test-asan

test-dev:
	cmake --preset dev >/dev/null
	cmake --build --preset dev
	ctest --preset dev

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

test-clang: deps
	cmake --preset dev-clang >/dev/null
	cmake --build --preset dev-clang
	ctest --preset dev-clang

bench: build
	scripts/run-benchmarks build/release/bin

# Each fuzz program for FUZZ_SECONDS (3 minutes by default); `make test`
# replays the checked-in corpus without fuzzing.
FUZZ_SECONDS ?= 180
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	scripts/run-fuzzers build/fuzz/bin $(FUZZ_SECONDS)

format:
	find src tests bench fuzz -name '*.h' -o -name '*.cc' | xargs clang-format -i

clean:
	rm -rf build
