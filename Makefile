# The two commands of the README. Each runs the set-up and builds first, so that
# on a fresh Debian 12 machine each is the one command it takes.

BUILD ?= build
BUILD_SAN ?= build-san
BUILD_TSAN ?= build-tsan
BUILD_FUZZ ?= build-fuzz
BUILD_RELEASE ?= build-release
# make package: where the release artifacts go.
DIST ?= dist
# make package: the Windows CPython 3.11 of agent.exe's script host, a folder
# holding the files of its embeddable distribution for 64-bit Windows and the
# include/ folder of the same release (README: Release packages); empty: the
# Windows agent and its package without the interpreter.
WINDOWS_PYTHON ?=
# make fuzz: seconds per target, and the targets to run (names without the
# fuzz_ prefix, blank-separated; empty: every target).
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# ccache (the CMake build uses it when it is installed) rewrites the paths under
# its base directory as relative ones and leaves the working directory out of
# its hash, so that a clone of the project at another path hits the same cache.
# The build trees lie inside the source tree, so the tree itself is a base that
# holds every path to rewrite.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: setup build build-san test unit-test san-test tsan-test fuzz package run clean

setup:
	scripts/setup

build: setup
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLDRA_PUBLIC_IP_URL=
	cmake --build $(BUILD) -j $(JOBS)

# No benchmarks and no lifeline in a sanitizer build (their defaults there).
build-san: setup
	cmake -S . -B $(BUILD_SAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DHOLDRA_SANITIZE=ON -DHOLDRA_PUBLIC_IP_URL=
	cmake --build $(BUILD_SAN) -j $(JOBS)

unit-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The tests marked plain_build_only in tests/e2e ran in the plain build.
san-test: build-san
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

# The tests labelled tsan (tests/CMakeLists.txt: the runtime's, the logger's and
# the configuration's) also run under ThreadSanitizer; only their programs are built.
tsan-test: setup
	cmake -S . -B $(BUILD_TSAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DHOLDRA_TSAN=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target tsan_programs
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS) -L tsan

test: unit-test san-test tsan-test

# The fuzz targets (fuzz/) under clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, in their own tree; each runs FUZZ_SECONDS, and
# what it finds goes to fuzz/regressions/<target>/ (scripts/fuzz). make test
# replays those in its plain and sanitizer builds (ctest label fuzz).
fuzz: setup
	cmake -S . -B $(BUILD_FUZZ) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLDRA_FUZZ=ON -DHOLDRA_TESTS=OFF \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DHOLDRA_PUBLIC_IP_URL=
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets
	scripts/fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The release artifacts (scripts/package): the Linux update archive and the
# Debian package, from an optimised build of the agent alone that carries the
# version of the VERSION file, with Debian's hardening flags (fortified
# functions, stack protector, full RELRO and immediate binding); and, where the
# mingw-w64 compiler is installed, the Windows Installer package
# (scripts/package-windows) of agent.exe and lifeline.exe built in the same tree.
HARDENING := DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The Windows Installer package is signed when WINDOWS_SIGNING_CERT (the
# code-signing certificate with its chain, PEM) and WINDOWS_SIGNING_KEY (its
# private key, PEM) are given; WINDOWS_SIGNING_PASS_FILE holds the key's
# password, WINDOWS_SIGNING_TIMESTAMP names a time-stamping server.
WINDOWS_SIGNING := $(if $(WINDOWS_SIGNING_CERT),--sign-cert $(WINDOWS_SIGNING_CERT)) \
  $(if $(WINDOWS_SIGNING_KEY),--sign-key $(WINDOWS_SIGNING_KEY)) \
  $(if $(WINDOWS_SIGNING_PASS_FILE),--sign-pass-file $(WINDOWS_SIGNING_PASS_FILE)) \
  $(if $(WINDOWS_SIGNING_TIMESTAMP),--timestamp $(WINDOWS_SIGNING_TIMESTAMP))
# The Linux update archive is signed when UPDATE_SIGNING_KEY (the maker's RSA
# private key, PEM, whose public half the agents are built with) is given;
# UPDATE_SIGNING_PASS_FILE holds the key's password. Agents refuse an unsigned one.
UPDATE_SIGNING := $(if $(UPDATE_SIGNING_KEY),--sign-key $(UPDATE_SIGNING_KEY)) \
  $(if $(UPDATE_SIGNING_PASS_FILE),--sign-pass-file $(UPDATE_SIGNING_PASS_FILE))
WINDOWS := $(shell command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && echo ON || echo OFF)
package: setup
	cmake -S . -B $(BUILD_RELEASE) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DHOLDRA_TESTS=OFF -DHOLDRA_BENCH=OFF \
	  -DHOLDRA_LIFELINE=$(WINDOWS) -DHOLDRA_WINDOWS_AGENT=$(WINDOWS) -DBINARY_VERSION=$$(head -n1 VERSION) \
	  -DHOLDRA_WINDOWS_PYTHON=$(if $(WINDOWS_PYTHON),$(abspath $(WINDOWS_PYTHON))) \
	  -DCMAKE_C_FLAGS="$$($(HARDENING) dpkg-buildflags --get CPPFLAGS) $$($(HARDENING) dpkg-buildflags --get CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$($(HARDENING) dpkg-buildflags --get CPPFLAGS) $$($(HARDENING) dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(HARDENING) dpkg-buildflags --get LDFLAGS)"
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target agent
	scripts/package $(BUILD_RELEASE) $(DIST) $(UPDATE_SIGNING)
ifeq ($(WINDOWS),ON)
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target windows_agent lifeline
	scripts/package-windows $(BUILD_RELEASE) $(DIST) $(WINDOWS_SIGNING) \
	  $(if $(WINDOWS_PYTHON),--python $(abspath $(WINDOWS_PYTHON)))
endif

run: build
	scripts/run-demo $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN) $(BUILD_FUZZ) $(BUILD_RELEASE) $(DIST)
