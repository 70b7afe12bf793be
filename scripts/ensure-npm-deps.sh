#!/usr/bin/env bash
# Installs the npm packages of the SBOM's validator (release/sbom_validator) from its
# committed lock file, when node_modules is missing or older than the lock
# or package.json. npm records each install in node_modules/.package-lock.json,
# whose date tells when that was.
set -euo pipefail
dir=$(cd "$(dirname "$0")/../release/sbom_validator" && pwd)
installed=$dir/node_modules/.package-lock.json

if [[ -f $installed && ! $dir/package-lock.json -nt $installed &&
      ! $dir/package.json -nt $installed ]]; then
  exit 0
fi

# The CycloneDX library asks for node 20.18 or newer; Debian 12's own
# nodejs is older, so a missing one is not installed from there.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "error: node and npm (node 20.18 or newer) are needed for the SBOM's validator" >&2
  exit 1
fi
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
              process.exit(a > 20 || (a === 20 && b >= 18) ? 0 : 1)'; then
  echo "error: node $(node --version) is too old for the SBOM's validator (20.18 or newer)" >&2
  exit 1
fi
# Said only to a person watching, so that a test's output stays its own.
if [[ -t 1 ]]; then
  echo "installing the SBOM validator's npm packages (release/sbom_validator)"
fi
(cd "$dir" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null)
