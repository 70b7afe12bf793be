# A thin front for CMake's presets. `make run` builds the Windows executable
# and runs it under Wine; `make test` runs every test.

.PHONY: all deps build run test test-native test-windows bench repro-check \
        dist verify lint clean

all: build

# The Debian packages; the SBOM's validator (npm) is the Windows tests'.
deps:
	@scripts/ensure-deps.sh

# Tests run as many at a time as the machine has cores.
jobs = $(shell nproc)

# configure PRESET, build PRESET
configure = cmake --preset $(1) >/dev/null
build = $(call configure,$(1)) && cmake --build --preset $(1)

build: deps
	@$(call build,windows-x64)

run: deps
	@$(call configure,windows-x64) && \
	  cmake --build --preset windows-x64 --target run

# The native tests, plain and under the sanitizers.
test-native: deps
	@$(call build,native) && ctest --preset native -j $(jobs)
	@$(call build,native-sanitized) && ctest --preset native-sanitized -j $(jobs)

test-windows: build
	@scripts/ensure-npm-deps.sh release/sbom_validator tests/release/compliance
	@ctest --preset windows-x64 -j $(jobs)

# Both parts at once, since neither needs the other: the native tests'
# output is shown when they end, then the Windows tests' as they run, and
# their summary ends the run.
test: deps
	@out=$$(mktemp -d); \
	$(MAKE) --no-print-directory test-native >"$$out/native" 2>&1 & native=$$!; \
	$(MAKE) --no-print-directory test-windows >"$$out/windows" 2>&1 & windows=$$!; \
	wait $$native; native_status=$$?; cat "$$out/native"; \
	tail -n +1 -s 0.2 --pid=$$windows -f "$$out/windows"; \
	wait $$windows; windows_status=$$?; rm -rf "$$out"; \
	[ $$native_status -eq 0 ] && [ $$windows_status -eq 0 ]

bench: deps
	@$(call configure,windows-x64) && \
	  cmake --build --preset windows-x64 --target bench

repro-check: deps
	@scripts/repro-check.sh

# The release archive, built from clean; signed when the settings name a
# certificate and key (see the README). dist.sh installs what it needs
# itself, once the signing password is out of its environment.
dist:
	@release/dist/dist.sh

# Checks a release archive by its own records: it builds only the verifier's
# tools (the identity check), never the product. Without DIST it says how,
# and builds nothing. make ends with status 2 on any failure; verify's own
# status (1 refused, 2 not judged) is on its last line.
ifeq ($(DIST),)
verify:
	@echo "usage: make verify DIST=ZIP [VERIFY_SHA256=HASH]" \
	  "[VERIFY_CA=CERT.pem] [VERIFY_SIGNER=FINGERPRINT]" \
	  "[VERIFY_TSA_CA=CERT.pem] [VERIFY_CRL=CRL.pem]" \
	  "[VERIFY_REQUIRE_SIGNED=1] [VERIFY_REQUIRE_TIMESTAMP=1]" \
	  "[SYMBOLS=ZIP] [VERIFY_REBUILD=1]" >&2; exit 2
else
verify: deps
	@$(call configure,windows-x64) && \
	  cmake --build --preset windows-x64 --target verify-tools >/dev/null
	@PYTHONPATH="$(CURDIR)" /usr/bin/python3 -B -P -m release.verify "$(DIST)" \
	  $(if $(VERIFY_SHA256),--expect-sha256 "$(VERIFY_SHA256)") \
	  $(if $(VERIFY_CA),--ca "$(VERIFY_CA)") \
	  $(if $(VERIFY_SIGNER),--signer-sha256 "$(VERIFY_SIGNER)") \
	  $(if $(VERIFY_TSA_CA),--tsa-ca "$(VERIFY_TSA_CA)") \
	  $(if $(VERIFY_CRL),--crl "$(VERIFY_CRL)") \
	  $(if $(VERIFY_REQUIRE_SIGNED),--require-signed) \
	  $(if $(VERIFY_REQUIRE_TIMESTAMP),--require-timestamp) \
	  $(if $(SYMBOLS),--symbols "$(SYMBOLS)") \
	  $(if $(VERIFY_REBUILD),--rebuild)
endif

lint: deps
	@$(call configure,native) && $(call configure,windows-x64)
	@scripts/lint.sh build/native build/windows-x64

clean:
	rm -rf build dist
