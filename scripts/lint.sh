#!/usr/bin/env bash
# Every linter over every source:
#   lint.sh NATIVE-BUILD WINDOWS-BUILD
# clang-format and clang-tidy for C and C++ (the versions the Windows build's
# toolchain uses, and each build's compile_commands.json), shellcheck for
# shell and pyflakes3 for Python. Prints what each finds; exits 1 if any does.
set -euo pipefail
cd "$(dirname "$0")/.."
native=$1
windows=$2

# tool KEY: a tool the Windows build found, from its tools.env.
tool() {
  PYTHONPATH=. /usr/bin/python3 -B -P -m release.build_env "$windows/tools.env" "$1"
}
clang_format=$(tool OMBRIX_CLANG_FORMAT)
clang_tidy=$(tool OMBRIX_CLANG_TIDY)
run_clang_tidy=$(tool OMBRIX_RUN_CLANG_TIDY)

mapfile -t c_sources < <(git ls-files '*.c' '*.cpp' '*.h')
mapfile -t shell_scripts < <(git ls-files '*.sh' '*.sh.in' .ci/run)
mapfile -t python_scripts < <(git ls-files '*.py')

status=0
"$clang_format" --dry-run --Werror "${c_sources[@]}" || status=1

# The portable logic and its tests as the native build compiles them, and
# everything else as the cross build does. run-clang-tidy counts the files,
# echoes each command (after a "[n/total][time]" counter) and colours what
# clang-tidy says: keep only the findings.
# tidy BUILD PATTERN...: each PATTERN a regular expression for files under
# the checkout, anchored at the source folder the builds name their files
# by (run-clang-tidy matches anywhere in the absolute path, and the
# checkout's own path may hold "/bench/" or "/src/").
root_pattern=^$(tool OMBRIX_SOURCE_DIR | sed 's/[][\.*^$+?(){}|]/\\&/g')/
tidy() {
  local build=$1 output status=0
  shift
  output=$("$run_clang_tidy" -quiet -clang-tidy-binary "$clang_tidy" \
    -j "$(nproc)" -p "$build" "${@/#/$root_pattern}" 2>&1) || status=$?
  printf '%s\n' "$output" | sed 's/\x1b\[[0-9;]*m//g' |
    grep -v -e "^\(\[[0-9]*/[0-9]*\]\[[0-9.]*s\] \)\?$clang_tidy " \
      -e '^Running clang-tidy for [0-9]* files' -e '^$' \
      -e '^[0-9]* warnings generated\.$' \
      -e '^Suppressed [0-9]* warnings' -e '^Use -header-filter=' || true
  return "$status"
}
tidy "$native" 'src/' 'tests/native/' || status=1
tidy "$windows" 'src/(main|stderr_win32|byte_path_write)\.' \
  'release/' 'tests/windows/' 'bench/' || status=1

shellcheck -x "${shell_scripts[@]}" || status=1
pyflakes3 "${python_scripts[@]}" || status=1

if [[ $status -eq 0 ]]; then
  echo "lint: clean"
else
  echo "lint: found the problems above" >&2
fi
exit "$status"
