#!/usr/bin/env bash
# Installs the npm packages of a folder of the project from its committed
# lock file, when node_modules is missing or older than the lock or
# package.json:
#   scripts/ensure-npm-deps.sh [FOLDER...]
# FOLDER is relative to the checkout; the default is the SBOMs' validators
# (release/sbom_validator), which dist runs. The tests also run cdxgen's
# compliance checks (tests/release/compliance). npm records each install in
# node_modules/.package-lock.json, whose date tells when that was. No
# package's install scripts are run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -gt 0 ]] || set -- release/sbom_validator

# The CycloneDX library asks for node 20.18 or newer; Debian 12's own
# nodejs is older, so a missing one is not installed from there.
node_checked=
check_node() {
  [[ -z $node_checked ]] || return 0
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "error: node and npm (node 20.18 or newer) are needed for the SBOMs' validators" >&2
    exit 1
  fi
  if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
                process.exit(a > 20 || (a === 20 && b >= 18) ? 0 : 1)'; then
    echo "error: node $(node --version) is too old for the SBOMs' validators (20.18 or newer)" >&2
    exit 1
  fi
  node_checked=1
}

for folder in "$@"; do
  dir=$root/$folder
  installed=$dir/node_modules/.package-lock.json
  if [[ -f $installed && ! $dir/package-lock.json -nt $installed &&
        ! $dir/package.json -nt $installed ]]; then
    continue
  fi
  check_node
  # Said only to a person watching, so that a test's output stays its own.
  if [[ -t 1 ]]; then
    echo "installing the npm packages of $folder"
  fi
  (cd "$dir" && npm ci --ignore-scripts --prefer-offline --no-audit --no-fund \
    --loglevel=error >/dev/null)
done
