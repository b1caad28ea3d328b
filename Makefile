# Entry points for people and CI. Everything below goes through CMake presets.
.PHONY: all deps run test lint build test-asan test-tsan fuzz fuzz-smoke bench bench-compare clean package lint-openapi

all: build

# CI (CI set in the environment, as .ci/run does) builds and tests in the `ci` preset: Release
# with every compiler warning an error.
PRESET := $(if $(CI),ci,release)

deps:
	@bash scripts/install-deps.sh

build/%/build.ninja: | deps
	cmake --preset $*

build: deps build/$(PRESET)/build.ninja
	cmake --build --preset $(PRESET)

# The server alone: the tests are built by `make test`.
run: deps build/release/build.ninja
	cmake --build --preset release --target quorix
	./build/release/src/quorix

# The whole suite through CTest. The source checks are `make lint`.
test: build
	ctest --preset $(PRESET)

# The source checks: clang-format on every C++ file, clang-tidy on the server and the library
# (scripts/lint.sh), with the compile database of the preset, configured anew so that files
# added or moved since the last build are checked as they are now; nothing is built.
lint: deps
	cmake --preset $(PRESET)
	bash scripts/lint.sh build/$(PRESET)

# Sanitizer builds of the whole suite; a sanitizer report from any process fails it.
test-asan: deps
	bash scripts/sanitizer-test.sh asan

test-tsan: deps
	bash scripts/sanitizer-test.sh tsan

# libFuzzer targets (clang++ 14), then a short run of each: FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz

fuzz-smoke: fuzz
	bash fuzz/run.sh $(FUZZ_SECONDS)

# Debian packages in build/package/packages, built with Debian's hardening flags (the
# `package` preset), then their checks: installation into a scratch root with outside projects
# linked against the library (package.debs) and lintian (package.lintian).
package:
	@bash scripts/install-deps.sh package
	cmake --preset package
	cmake --build --preset package
	ctest --preset package

# docs/openapi.yaml under Redocly CLI's recommended rules (pinned in tools/openapi-lint).
lint-openapi:
	@bash scripts/install-deps.sh openapi-lint
	bash scripts/lint-openapi.sh

# The server benchmark: Release build, the real binary against wrk, reference
# figures of the same run, the micro-benchmarks. Table in build/bench/bench-results.md.
bench:
	@bash scripts/install-deps.sh bench
	cmake --preset bench
	cmake --build --preset bench -j 2
	python3 bench/run.py --build build/bench

# Before and after in one run: BASELINE is the bench build directory of another
# checkout (e.g. a clone of the previous commit after its own `make bench`).
bench-compare:
	@test -n "$(BASELINE)" || { echo "make bench-compare BASELINE=<other checkout>/build/bench" >&2; exit 2; }
	@bash scripts/install-deps.sh bench
	cmake --preset bench
	cmake --build --preset bench -j 2
	python3 bench/run.py --build build/bench --baseline $(BASELINE)

clean:
	rm -rf build
