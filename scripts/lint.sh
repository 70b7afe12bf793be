#!/usr/bin/env bash
# clang-format and clang-tidy over the C and C++ sources. Needs both builds
# configured (make test does that): each has its compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

# The portable logic and its tests, as the native build compiles them...
clang-tidy --quiet -p build/native \
  src/stderr_writer.cpp tests/native/*.cpp
# ...and the Windows layer and test tools, as the cross build does.
clang-tidy --quiet -p build/windows-x64 \
  src/main.cpp src/stderr_win32.cpp tests/windows/*.cpp
echo "lint: clean"
