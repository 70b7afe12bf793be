#!/usr/bin/env bash
# Builds ombrix_vpn_service.exe and its PDB from clean, with the windows-x64
# preset of SOURCE-DIR but in BUILD-DIR:
#   clean-build.sh SOURCE-DIR BUILD-DIR
# The release archive and the reproducibility check both start from here.
set -euo pipefail
source_dir=$1
build_dir=$2
cmake -S "$source_dir" -B "$build_dir" --preset windows-x64
cmake --build "$build_dir" --target ombrix_vpn_service
