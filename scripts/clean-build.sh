#!/usr/bin/env bash
# Builds ombrix_vpn_service.exe and its PDB from clean, with the windows-x64
# preset of SOURCE-DIR but in BUILD-DIR:
#   clean-build.sh SOURCE-DIR BUILD-DIR [configure | build]
# configure only configures (the build folder then has its
# product-identity.env), build builds a folder configured so; neither does
# both.
# The release archive and the reproducibility check both start from here.
# The build sees none of the caller's compilers, flags or settings (CC,
# CXXFLAGS, CMAKE_*, OMBRIX_*, LIBRARY_PATH, ...): only a fixed PATH, HOME,
# LANG and TMPDIR, so that the same sources give the same exe, whoever
# builds them.
set -euo pipefail
if [[ ${OMBRIX_CLEAN_BUILD_ENV-} != 1 ]]; then
  exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="${HOME:-/}" LANG=C.UTF-8 TMPDIR="${TMPDIR:-/tmp}" \
    OMBRIX_CLEAN_BUILD_ENV=1 "$BASH" "$0" "$@"
fi
unset OMBRIX_CLEAN_BUILD_ENV
source_dir=$1
build_dir=$2
step=${3:-both}
if [[ $step == configure || $step == both ]]; then
  cmake -S "$source_dir" -B "$build_dir" --preset windows-x64
fi
if [[ $step == build || $step == both ]]; then
  cmake --build "$build_dir" --target ombrix_vpn_service
fi
