"""Makes the SBOMs name another exe, as a forger who keeps an archive
consistent with itself would: the main component's SHA-256 becomes EXE's,
in the CycloneDX file and in the SPDX file beside it.

Usage: sbom_for.py SBOM EXE
"""

import hashlib
import json
import sys


def main(argv):
    sbom_path, exe_path = argv[1:]
    with open(exe_path, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    with open(sbom_path, encoding="utf-8") as file:
        document = json.load(file)
    for entry in document["metadata"]["component"]["hashes"]:
        if entry["alg"] == "SHA-256":
            entry["content"] = digest
    with open(sbom_path, "w", encoding="utf-8") as file:
        json.dump(document, file, indent=2)
    spdx_path = sbom_path.removesuffix(".cdx.json") + ".spdx.json"
    with open(spdx_path, encoding="utf-8") as file:
        spdx = json.load(file)
    for package in spdx["packages"]:
        if package["SPDXID"] == "SPDXRef-Product":
            package["checksums"] = [{"algorithm": "SHA256", "checksumValue": digest}]
    with open(spdx_path, "w", encoding="utf-8") as file:
        json.dump(spdx, file, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
