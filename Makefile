# A thin front for CMake. `make run` builds the Windows executable and runs
# it under Wine; `make test` runs every test.

WINDOWS_BUILD := build/windows-x64
EXE := $(WINDOWS_BUILD)/ombrix_vpn_service.exe
WINE_ENV := WINEPREFIX=$(CURDIR)/$(WINDOWS_BUILD)/wine-prefix WINEDEBUG=-all
WINE := /usr/lib/wine/wine64

.PHONY: all deps build run test test-native test-windows bench repro-check dist verify lint clean

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	@cmake --preset windows-x64 >/dev/null
	@cmake --build --preset windows-x64

# Wine's first start in a new prefix talks a lot; make the prefix quietly.
run: build
	@test -f $(WINDOWS_BUILD)/wine-prefix/system.reg || { \
	  echo "creating a Wine prefix in $(WINDOWS_BUILD)/wine-prefix (first run only)"; \
	  $(WINE_ENV) $(WINE) wineboot --init >/dev/null 2>&1; }
	@$(WINE_ENV) $(WINE) $(EXE); echo "exit status: $$?"; \
	  $(WINE_ENV) /usr/lib/wine/wineserver -w

test-native: deps
	@cmake --preset native >/dev/null
	@cmake --build --preset native
	@ctest --preset native

test-windows: build
	@ctest --preset windows-x64

# Native tests first: they are quick, and the Windows summary ends the run.
test: test-native test-windows

bench: build
	@/usr/bin/python3 bench/bench.py $(WINDOWS_BUILD)

repro-check: deps
	@scripts/repro-check.sh

# The release archive, built from clean; signed when the settings name a
# certificate and key (see the README).
dist: deps
	@scripts/dist.sh

# Checks a release archive: make verify DIST=dist/....zip [VERIFY_CA=cert.pem]
verify: build
	@scripts/verify-dist.sh "$(DIST)" $(if $(VERIFY_CA),--ca "$(VERIFY_CA)")

lint: deps
	@cmake --preset native >/dev/null
	@cmake --preset windows-x64 >/dev/null
	@scripts/lint.sh

clean:
	rm -rf build dist
