"""The SPDX 2.3 validator the release runs on its SPDX SBOM
(release/sbom_validator/validate_spdx.mjs): a small document made here,
valid, is accepted; each broken variant of it is refused with exit 1 and
says what is wrong; a file that cannot be read is exit 2.

Usage: spdx_validator_cases.py [CASE...]   (CTest runs them all)

Runs the cases named, or all, and prints "PASS <case>" or "FAIL <case>:
<reason>" for each; exits 0 when all passed.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [ROOT, os.path.dirname(HERE)]
from cases import Failure, expect, run as run_cases  # noqa: E402

VALIDATOR = os.path.join(ROOT, "release", "sbom_validator", "validate_spdx.mjs")

PRODUCT = "SPDXRef-Package-ombrix-vpn-service"
DEB = "SPDXRef-Package-deb-mingw-w64-x86-64-dev"
EXE = "SPDXRef-File-ombrix-vpn-service.exe"
LICENCE = "LicenseRef-Ombrix-EULA"
SHA1 = "3f786850e387550fdab836ed7e6dc881de23001b"
SHA256 = "87428fc522803d31065e7bce3cf03fe475096631e5e07bbd7a0fde60c4cf25c7"
PURL = "pkg:deb/debian/mingw-w64-x86-64-dev@10.0.0-3?arch=all"


def good_document():
    """A small SPDX 2.3 document of the kind the release writes: the
    product, a Debian package linked into it, the exe, and the product's
    own licence as a LicenseRef."""
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": "ombrix_vpn_service-0.1.0",
        "documentNamespace":
            "https://ombrix.example/spdx/ombrix_vpn_service-0.1.0-6f1c2a9e",
        "creationInfo": {
            "created": "2024-05-01T12:30:00Z",
            "creators": ["Organization: Ombrix", "Tool: ombrix-release-0.1.0"],
            "licenseListVersion": "3.24",
        },
        "packages": [
            {
                "name": "ombrix_vpn_service",
                "SPDXID": PRODUCT,
                "versionInfo": "0.1.0",
                "supplier": "Organization: Ombrix",
                "downloadLocation": "NOASSERTION",
                "filesAnalyzed": True,
                "primaryPackagePurpose": "APPLICATION",
                "licenseConcluded": LICENCE,
                "licenseDeclared": LICENCE,
                "copyrightText": "Copyright 2024 Ombrix",
                "builtDate": "2024-05-01T12:00:00Z",
                "hasFiles": [EXE],
            },
            {
                "name": "mingw-w64-x86-64-dev",
                "SPDXID": DEB,
                "versionInfo": "10.0.0-3",
                "supplier": "Organization: Debian",
                "downloadLocation": "NOASSERTION",
                "filesAnalyzed": False,
                "primaryPackagePurpose": "LIBRARY",
                "licenseConcluded": "ZPL-2.1",
                "licenseDeclared": "NOASSERTION",
                "copyrightText": "NOASSERTION",
                "externalRefs": [{
                    "referenceCategory": "PACKAGE-MANAGER",
                    "referenceType": "purl",
                    "referenceLocator": PURL,
                }],
            },
        ],
        "files": [{
            "fileName": "./ombrix_vpn_service.exe",
            "SPDXID": EXE,
            "fileTypes": ["BINARY", "APPLICATION"],
            "checksums": [{"algorithm": "SHA1", "checksumValue": SHA1},
                          {"algorithm": "SHA256", "checksumValue": SHA256}],
            "licenseConcluded": f"{LICENCE} AND ZPL-2.1",
            "licenseInfoInFiles": ["NOASSERTION"],
            "copyrightText": "NOASSERTION",
        }],
        "hasExtractedLicensingInfos": [{
            "licenseId": LICENCE,
            "name": "Ombrix end-user licence",
            "extractedText": "Ombrix VPN Service. All rights reserved.",
        }],
        "relationships": [
            {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
             "relatedSpdxElement": PRODUCT},
            {"spdxElementId": PRODUCT, "relationshipType": "STATIC_LINK",
             "relatedSpdxElement": DEB},
            {"spdxElementId": PRODUCT, "relationshipType": "CONTAINS",
             "relatedSpdxElement": EXE},
        ],
    }


def validate(content):
    """Runs the validator on a file holding content (a document, or text
    written as it is); returns the finished process."""
    node = shutil.which("node")
    if node is None:
        raise Failure("node not found on PATH")
    if not os.path.isdir(os.path.join(os.path.dirname(VALIDATOR), "node_modules")):
        raise Failure("the validator is not installed: run scripts/ensure-npm-deps.sh")
    with tempfile.TemporaryDirectory(prefix="spdx-cases.") as folder:
        path = os.path.join(folder, "ombrix_vpn_service.spdx.json")
        with open(path, "w", encoding="utf-8") as file:
            file.write(content if isinstance(content, str) else json.dumps(content))
        return run_validator(path)


def run_validator(path):
    return subprocess.run([shutil.which("node") or "node", VALIDATOR, path],
                          capture_output=True, text=True, check=False,
                          stdin=subprocess.DEVNULL, timeout=60)


def package(doc, spdx_id):
    return next(p for p in doc["packages"] if p["SPDXID"] == spdx_id)


def edit(change):
    """A spoiler: the good document, edited in place by change (whatever
    change returns is ignored)."""
    def spoil():
        doc = good_document()
        change(doc)
        return doc
    return spoil


def text(change):
    """A spoiler: the text that change makes of the good document."""
    return lambda: change(good_document())


# What is spoilt, how, and words the refusal must print.
BROKEN = [
    ("wrong-spdx-version", "spdxVersion is SPDX-2.2",
     edit(lambda d: d.update(spdxVersion="SPDX-2.2")),
     '/spdxVersion: must be equal to constant'),
    ("wrong-data-licence", "dataLicense is CC-BY-4.0",
     edit(lambda d: d.update(dataLicense="CC-BY-4.0")),
     '/dataLicense: must be equal to constant'),
    ("misspelt-package-field", "licenseDeclared spelt licenceDeclared",
     edit(lambda d: package(d, PRODUCT).update(
         licenceDeclared=package(d, PRODUCT).pop("licenseDeclared"))),
     'must NOT have additional properties (additionalProperty "licenceDeclared")'),
    ("misspelt-top-level-field", "relationships spelt relationship",
     edit(lambda d: d.update(relationship=d.pop("relationships"))),
     'additionalProperty "relationship"'),
    ("no-download-location", "a package without downloadLocation",
     edit(lambda d: package(d, DEB).pop("downloadLocation")),
     "must have required property 'downloadLocation'"),
    ("namespace-with-fragment", "documentNamespace has a '#' fragment",
     edit(lambda d: d.update(documentNamespace=d["documentNamespace"] + "#x")),
     "/documentNamespace: must match pattern"),
    ("creator-without-kind", "a creator that is not Person:, Organization: or Tool:",
     edit(lambda d: d["creationInfo"]["creators"].append("Jane Doe")),
     "/creationInfo/creators/2: must match pattern"),
    ("created-not-utc-form", "created written with a space and no Z",
     edit(lambda d: d["creationInfo"].update(created="2024-05-01 12:30:00")),
     "/creationInfo/created: must match pattern"),
    ("created-impossible-date", "created in a thirteenth month",
     edit(lambda d: d["creationInfo"].update(created="2024-13-01T12:30:00Z")),
     '/creationInfo/created: must match format "date-time"'),
    ("bad-supplier", "a supplier that is only a name",
     edit(lambda d: package(d, DEB).update(supplier="Debian")),
     "/packages/1/supplier: must match pattern"),
    ("unknown-purpose", "primaryPackagePurpose OPERATING_SYSTEM",
     edit(lambda d: package(d, DEB).update(primaryPackagePurpose="OPERATING_SYSTEM")),
     "/packages/1/primaryPackagePurpose: must be equal to one of the allowed values"),
    ("files-analyzed-a-string", "filesAnalyzed is the string \"false\"",
     edit(lambda d: package(d, DEB).update(filesAnalyzed="false")),
     "/packages/1/filesAnalyzed: must be boolean"),
    ("unanalysed-package-has-files", "filesAnalyzed false with hasFiles",
     edit(lambda d: package(d, PRODUCT).update(filesAnalyzed=False)),
     "/packages/0/hasFiles: boolean schema is false"),
    ("unknown-reference-category", "referenceCategory PACKAGE_MANAGER",
     edit(lambda d: package(d, DEB)["externalRefs"][0].update(
         referenceCategory="PACKAGE_MANAGER")),
     "/referenceCategory: must be equal to one of the allowed values"),
    ("type-of-another-category", "a PACKAGE-MANAGER reference of type cpe23Type",
     edit(lambda d: package(d, DEB)["externalRefs"][0].update(
         referenceType="cpe23Type")),
     "/externalRefs/0/referenceType: must be equal to one of the allowed values"),
    ("bad-purl", "a purl whose type cannot be decoded",
     edit(lambda d: package(d, DEB)["externalRefs"][0].update(
         referenceLocator="pkg:d%eb/debian/mingw-w64-x86-64-dev@10.0.0-3")),
     "is not a package URL"),
    ("purl-without-name", "a purl with no name",
     edit(lambda d: package(d, DEB)["externalRefs"][0].update(
         referenceLocator="pkg:deb/")),
     '"pkg:deb/" is not a package URL'),
    ("file-without-sha1", "the file's checksums are SHA256 only",
     edit(lambda d: d["files"][0].update(checksums=d["files"][0]["checksums"][1:])),
     "/files/0/checksums: must contain at least 1 valid item(s)"),
    ("sha256-wrong-length", "the file's SHA256 one digit short",
     edit(lambda d: d["files"][0]["checksums"][1].update(checksumValue=SHA256[:-1])),
     "/files/0/checksums/1: a SHA256 checksum has 64 hex digits, this one 63"),
    ("sha1-upper-case", "the file's SHA1 in capitals",
     edit(lambda d: d["files"][0]["checksums"][0].update(checksumValue=SHA1.upper())),
     "/files/0/checksums/0/checksumValue: must match pattern"),
    ("unknown-algorithm", "a checksum by SHA-256 (with a hyphen)",
     edit(lambda d: d["files"][0]["checksums"][1].update(algorithm="SHA-256")),
     "/files/0/checksums/1/algorithm: must be equal to one of the allowed values"),
    ("unknown-file-type", "fileTypes EXECUTABLE",
     edit(lambda d: d["files"][0].update(fileTypes=["EXECUTABLE"])),
     "/files/0/fileTypes/0: must be equal to one of the allowed values"),
    ("bad-spdxid", "an SPDXID with an underscore",
     edit(lambda d: package(d, DEB).update(SPDXID="SPDXRef-deb_mingw")),
     "/packages/1/SPDXID: must match pattern"),
    ("duplicate-spdxid", "the exe file given the deb package's SPDXID",
     edit(lambda d: d["files"][0].update(SPDXID=DEB)),
     f'/files/0/SPDXID: duplicate SPDXID "{DEB}"'),
    ("relationship-to-undefined", "STATIC_LINK to an element nowhere defined",
     edit(lambda d: d["relationships"][1].update(relatedSpdxElement="SPDXRef-Nowhere")),
     '/relationships/1/relatedSpdxElement: "SPDXRef-Nowhere" is not an element '
     'defined in this document'),
    ("relationship-from-undefined", "CONTAINS from an element nowhere defined",
     edit(lambda d: d["relationships"][2].update(spdxElementId="SPDXRef-Nowhere")),
     '/relationships/2/spdxElementId: "SPDXRef-Nowhere" is not an element'),
    ("relationship-to-undeclared-document", "a DocumentRef no externalDocumentRefs declares",
     edit(lambda d: d["relationships"][1].update(
         relatedSpdxElement="DocumentRef-debian:SPDXRef-mingw")),
     "names DocumentRef-debian, which externalDocumentRefs does not declare"),
    ("unknown-relationship-type", "relationshipType LINKS_STATICALLY",
     edit(lambda d: d["relationships"][1].update(relationshipType="LINKS_STATICALLY")),
     "/relationships/1/relationshipType: must be equal to one of the allowed values"),
    ("has-files-names-a-package", "hasFiles naming the deb package",
     edit(lambda d: package(d, PRODUCT).update(hasFiles=[DEB])),
     f'/packages/0/hasFiles/0: "{DEB}" is not a file defined in this document'),
    ("describes-nothing", "no DESCRIBES relationship",
     edit(lambda d: d["relationships"].pop(0)),
     "describes no package"),
    ("describes-only-a-file", "the document DESCRIBES the exe file only",
     edit(lambda d: d["relationships"][0].update(relatedSpdxElement=EXE)),
     "describes no package"),
    ("undeclared-licence-ref", "a package licence naming an undeclared LicenseRef",
     edit(lambda d: package(d, DEB).update(licenseConcluded="ZPL-2.1 OR LicenseRef-Other")),
     "/packages/1/licenseConcluded: LicenseRef-Other is used but not declared "
     "in hasExtractedLicensingInfos"),
    ("unused-licence-ref", "a LicenseRef declared that no licence field uses",
     edit(lambda d: d["hasExtractedLicensingInfos"].append(
         {"licenseId": "LicenseRef-Spare", "name": "Spare",
          "extractedText": "Unused terms."})),
     "/hasExtractedLicensingInfos/1: LicenseRef-Spare is declared but no licence "
     "field uses it"),
    ("licence-ref-without-text", "the LicenseRef declared without extractedText",
     edit(lambda d: d["hasExtractedLicensingInfos"][0].pop("extractedText")),
     "must have required property 'extractedText'"),
    ("bad-licence-ref-id", "the declared licenseId lacks the LicenseRef- prefix",
     edit(lambda d: d["hasExtractedLicensingInfos"][0].update(licenseId="Ombrix-EULA")),
     "/hasExtractedLicensingInfos/0/licenseId: must match pattern"),
    ("unparsable-expression", "licenseConcluded \"ZPL-2.1 AND\"",
     edit(lambda d: package(d, DEB).update(licenseConcluded="ZPL-2.1 AND")),
     '/packages/1/licenseConcluded: "ZPL-2.1 AND" is not an SPDX licence expression'),
    ("unknown-licence-id", "licenseConcluded names a licence SPDX does not list",
     edit(lambda d: package(d, DEB).update(licenseConcluded="Not-A-Licence")),
     '"Not-A-Licence" is not an SPDX licence expression'),
    ("licence-info-in-file-unparsable", "licenseInfoInFiles holds \"GPL 2\"",
     edit(lambda d: d["files"][0].update(licenseInfoInFiles=["GPL 2"])),
     '/files/0/licenseInfoInFiles/0: "GPL 2" is not an SPDX licence expression'),
    ("not-json", "the file is not JSON",
     text(lambda d: json.dumps(d)[:-1]),
     "not JSON:"),
]

def without_licences(doc):
    for element in doc["packages"] + doc["files"]:
        for field in ("licenseConcluded", "licenseDeclared", "licenseInfoInFiles",
                      "copyrightText"):
            element.pop(field, None)
    del doc["hasExtractedLicensingInfos"]


# Variants the validator must accept all the same: what SPDX 2.3 allows
# besides what good_document() uses.
ACCEPTED = [
    ("described-by", "the product DESCRIBED_BY the document instead",
     edit(lambda d: d["relationships"].__setitem__(0, {
         "spdxElementId": PRODUCT, "relationshipType": "DESCRIBED_BY",
         "relatedSpdxElement": "SPDXRef-DOCUMENT"}))),
    ("document-describes", "documentDescribes instead of a relationship",
     edit(lambda d: d.update(documentDescribes=[PRODUCT],
                             relationships=d["relationships"][1:]))),
    ("related-none", "a DEPENDS_ON NONE relationship",
     edit(lambda d: d["relationships"].append({
         "spdxElementId": DEB, "relationshipType": "DEPENDS_ON",
         "relatedSpdxElement": "NONE"}))),
    ("licence-fields-omitted", "no licence or copyright fields at all",
     edit(without_licences)),
]


def refused_case(spoil, words):
    def case():
        result = validate(spoil())
        expect("exit status", result.returncode, 1)
        if words not in result.stderr:
            raise Failure(f"refused, but without \"{words}\": {result.stderr.strip()}")
        return [line.strip() for line in result.stderr.splitlines()[1:]]
    return case


def accepted_case(spoil):
    def case():
        result = validate(spoil())
        if result.returncode != 0:
            raise Failure(f"exit {result.returncode}: {result.stderr.strip()}")
    return case


def case_good_document():
    result = validate(good_document())
    if result.returncode != 0:
        raise Failure(f"exit {result.returncode}: {result.stderr.strip()}")
    if not result.stdout.endswith("ombrix_vpn_service.spdx.json: valid SPDX 2.3\n"):
        raise Failure(f"printed {result.stdout!r}")


def case_spoilers_change_the_document():
    # A spoiler that left the document as it was would pass only if the
    # validator refused the good document too: each must change it.
    good = good_document()
    same = [name for name, _, spoil, _ in BROKEN if spoil() == good]
    same += [name for name, _, spoil in ACCEPTED if spoil() == good]
    if same:
        raise Failure(f"these leave the document as it is: {' '.join(same)}")


def case_unreadable_file():
    with tempfile.TemporaryDirectory(prefix="spdx-cases.") as folder:
        missing = os.path.join(folder, "missing.spdx.json")
        result = run_validator(missing)
        expect("exit status for a missing file", result.returncode, 2)
        if "cannot validate" not in result.stderr:
            raise Failure(f"printed {result.stderr.strip()!r}")
        result = run_validator(folder)
        expect("exit status for a folder", result.returncode, 2)


CASES = {
    **{name[5:].replace("_", "-"): case for name, case in globals().items()
       if name.startswith("case_")},
    **{f"refuses-{name}": refused_case(spoil, words)
       for name, _, spoil, words in BROKEN},
    **{f"accepts-{name}": accepted_case(spoil) for name, _, spoil in ACCEPTED},
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv[1:], workers=len(os.sched_getaffinity(0))))
