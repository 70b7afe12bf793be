"""The SPDX 2.3 validator the release runs on its SPDX SBOM
(release/sbom_validator/validate_spdx.mjs): a small document made here,
valid, is accepted, and so is each variant of it in a form SPDX 2.3
allows; each broken variant is refused with exit 1 and says what is
wrong; a file that cannot be read is exit 2. Then the release's own SBOMs:
its SPDX file and its CycloneDX file (release/sbom_validator/validate.mjs)
are accepted as they are, and refused with one fault planted in each.

Usage: spdx_validator_cases.py [CASE...]   (CTest runs them all)

The release is the unsigned one of the shared releases that CTest's
fixture dist_releases makes, listed in $OMBRIX_TEST_RELEASES/releases.json;
without that variable the release's cases fail, saying so. Runs the cases
named, or all, and prints "PASS <case>" or "FAIL <case>: <reason>" for
each; exits 0 when all passed.
"""

import copy
import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [ROOT, os.path.dirname(HERE)]
from cases import Failure, expect, run as run_cases  # noqa: E402
from release.layout import SBOM, SPDX  # noqa: E402

VALIDATORS = os.path.join(ROOT, "release", "sbom_validator")
VALIDATOR = os.path.join(VALIDATORS, "validate_spdx.mjs")
CYCLONEDX_VALIDATOR = os.path.join(VALIDATORS, "validate.mjs")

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


def validate(content, validator=VALIDATOR, name=SPDX):
    """Runs the validator on a file named name holding content (a
    document, or text or bytes written as they are); returns the finished
    process."""
    if shutil.which("node") is None:
        raise Failure("node not found on PATH")
    if not os.path.isdir(os.path.join(VALIDATORS, "node_modules")):
        raise Failure("the validator is not installed: run scripts/ensure-npm-deps.sh")
    if isinstance(content, dict):
        content = json.dumps(content)
    if isinstance(content, str):
        content = content.encode()
    with tempfile.TemporaryDirectory(prefix="spdx-cases.") as folder:
        path = os.path.join(folder, name)
        with open(path, "wb") as file:
            file.write(content)
        return run_validator(path, validator)


def run_validator(path, validator=VALIDATOR):
    return subprocess.run([shutil.which("node") or "node", validator, path],
                          capture_output=True, text=True, check=False,
                          stdin=subprocess.DEVNULL, timeout=60)


def package(doc, spdx_id):
    return next(p for p in doc["packages"] if p["SPDXID"] == spdx_id)


def purl_ref(doc):
    return package(doc, DEB)["externalRefs"][0]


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


def relate(element, kind, related):
    return lambda d: d["relationships"].append({
        "spdxElementId": element, "relationshipType": kind, "relatedSpdxElement": related})


def located(location):
    return edit(lambda d: package(d, DEB).update(downloadLocation=location))


def with_snippet(**change):
    """The good document with a snippet of the exe: bytes 1 to 16, lines 1
    to 2, changed by change (a field set to None is removed)."""
    def add(doc):
        start, end = ({"reference": EXE, "offset": 1}, {"reference": EXE, "offset": 16})
        lines = ({"reference": EXE, "lineNumber": 1}, {"reference": EXE, "lineNumber": 2})
        snippet = {
            "SPDXID": "SPDXRef-Snippet-1", "name": "version resource",
            "snippetFromFile": EXE,
            "ranges": [{"startPointer": start, "endPointer": end},
                       {"startPointer": lines[0], "endPointer": lines[1]}],
            "licenseConcluded": LICENCE, "licenseInfoInSnippets": [LICENCE],
            "copyrightText": "NOASSERTION",
        }
        snippet.update(change)
        doc["snippets"] = [{k: v for k, v in snippet.items() if v is not None}]
    return edit(add)


# The product's exe and a Debian package's archive member linked into it,
# as the release writes them: the member EXPANDED_FROM_ARCHIVE its package
# (whose files were not analysed), the product STATIC_LINK the member, and
# the package CONTAINS another package.
MEMBER = "SPDXRef-File-crt2.o"
RUNTIME = "SPDXRef-Package-deb-mingw-w64-common"


def archive_members(doc):
    doc["files"].append({
        "fileName": "./usr/x86_64-w64-mingw32/lib/libmingw32.a(crt2.o)",
        "SPDXID": MEMBER, "fileTypes": ["BINARY"],
        "checksums": [{"algorithm": "SHA1", "checksumValue": SHA1}]})
    doc["packages"].append({
        "name": "mingw-w64-common", "SPDXID": RUNTIME, "versionInfo": "10.0.0-3",
        "downloadLocation": "NOASSERTION", "filesAnalyzed": False})
    for element, kind, related in ((MEMBER, "EXPANDED_FROM_ARCHIVE", DEB),
                                   (PRODUCT, "STATIC_LINK", MEMBER),
                                   (PRODUCT, "GENERATED_FROM", MEMBER),
                                   (DEB, "CONTAINS", RUNTIME)):
        relate(element, kind, related)(doc)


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
    ("unknown-purpose", "primaryPackagePurpose KERNEL",
     edit(lambda d: package(d, DEB).update(primaryPackagePurpose="KERNEL")),
     "/packages/1/primaryPackagePurpose: must be equal to one of the allowed values"),
    ("purpose-spelt-as-tag-value", "primaryPackagePurpose OPERATING-SYSTEM, not JSON's OPERATING_SYSTEM",
     edit(lambda d: package(d, DEB).update(primaryPackagePurpose="OPERATING-SYSTEM")),
     '/packages/1/primaryPackagePurpose: must be equal to one of the allowed values '
     '(allowedValues ["APPLICATION","FRAMEWORK","LIBRARY","CONTAINER","OPERATING_SYSTEM",'),
    ("files-analyzed-a-string", "filesAnalyzed is the string \"false\"",
     edit(lambda d: package(d, DEB).update(filesAnalyzed="false")),
     "/packages/1/filesAnalyzed: must be boolean"),
    ("unanalysed-package-has-files", "filesAnalyzed false with hasFiles",
     edit(lambda d: package(d, PRODUCT).update(filesAnalyzed=False)),
     "/packages/0/hasFiles: boolean schema is false"),
    ("unanalysed-package-contains-file", "a package whose files were not analysed CONTAINS the exe",
     edit(relate(DEB, "CONTAINS", EXE)),
     f"/relationships/3: {DEB} CONTAINS {EXE}, but the package {DEB} has filesAnalyzed "
     "false, and a package whose files were not analysed contains no files"),
    ("file-contained-by-unanalysed-package", "the exe CONTAINED_BY a package whose files were not analysed",
     edit(relate(EXE, "CONTAINED_BY", DEB)),
     f"/relationships/3: {EXE} CONTAINED_BY {DEB}, but the package {DEB} has filesAnalyzed false"),
    ("unknown-reference-category", "referenceCategory PACKAGE MANAGER",
     edit(lambda d: purl_ref(d).update(referenceCategory="PACKAGE MANAGER")),
     "/referenceCategory: must be equal to one of the allowed values"),
    ("type-of-another-category", "a PACKAGE-MANAGER reference of type cpe23Type",
     edit(lambda d: purl_ref(d).update(referenceType="cpe23Type")),
     "/externalRefs/0/referenceType: must be equal to one of the allowed values"),
    ("type-of-another-category-underscore", "a PACKAGE_MANAGER reference of type swh",
     edit(lambda d: purl_ref(d).update(referenceCategory="PACKAGE_MANAGER", referenceType="swh")),
     "/externalRefs/0/referenceType: must be equal to one of the allowed values"),
    ("bad-purl", "a purl whose type cannot be decoded",
     edit(lambda d: purl_ref(d).update(
         referenceLocator="pkg:d%eb/debian/mingw-w64-x86-64-dev@10.0.0-3")),
     "is not a package URL"),
    ("purl-without-name", "a purl with no name",
     edit(lambda d: purl_ref(d).update(referenceLocator="pkg:deb/")),
     '"pkg:deb/" is not a package URL'),
    ("purl-plus-encoded", "a purl with the version's + written %2B",
     edit(lambda d: purl_ref(d).update(
         referenceLocator="pkg:deb/debian/gcc-12@12.2.0-14%2Bdeb12u1?arch=amd64")),
     '/packages/1/externalRefs/0/referenceLocator: "pkg:deb/debian/gcc-12@12.2.0-14%2Bdeb12u1'
     '?arch=amd64" is not in its canonical form "pkg:deb/debian/gcc-12@12.2.0-14+deb12u1?arch=amd64"'),
    ("purl-name-plus-unencoded", "a purl naming g++ with its + as they are",
     edit(lambda d: purl_ref(d).update(referenceLocator="pkg:deb/debian/g++-12@12.2.0-14")),
     'is not in its canonical form "pkg:deb/debian/g%2B%2B-12@12.2.0-14"'),
    ("purl-qualifiers-unsorted", "a purl whose qualifiers are out of order",
     edit(lambda d: purl_ref(d).update(
         referenceLocator="pkg:deb/debian/mingw-w64-x86-64-dev@10.0.0-3?distro=debian-12&arch=all")),
     'is not in its canonical form "pkg:deb/debian/mingw-w64-x86-64-dev@10.0.0-3'
     '?arch=all&distro=debian-12"'),
    ("purl-of-underscore-category-not-canonical", "a PACKAGE_MANAGER purl with a capital type",
     edit(lambda d: purl_ref(d).update(referenceCategory="PACKAGE_MANAGER",
                                       referenceLocator="pkg:DEB/debian/x@1")),
     'is not in its canonical form "pkg:deb/debian/x@1"'),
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
    ("file-depends-on-a-package", "the exe's fileDependencies naming the deb package",
     edit(lambda d: d["files"][0].update(fileDependencies=[DEB])),
     f'/files/0/fileDependencies/0: "{DEB}" is not a file defined in this document'),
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
    ("licence-ref-without-text", "the LicenseRef declared without extractedText",
     edit(lambda d: d["hasExtractedLicensingInfos"][0].pop("extractedText")),
     "must have required property 'extractedText'"),
    ("licence-ref-empty-text", "the LicenseRef declared with an empty extractedText",
     edit(lambda d: d["hasExtractedLicensingInfos"][0].update(extractedText="")),
     '/hasExtractedLicensingInfos/0/extractedText: must match pattern "\\S" (got "")'),
    ("licence-ref-blank-text", "the LicenseRef's extractedText only white space",
     edit(lambda d: d["hasExtractedLicensingInfos"][0].update(extractedText=" \n\t")),
     '/hasExtractedLicensingInfos/0/extractedText: must match pattern'),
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
    ("download-location-git-file", "a git location on the builder's disk",
     located("git+file:///home/builder/src/main@6f1c2a9e"),
     '/packages/1/downloadLocation: "git+file:///home/builder/src/main@6f1c2a9e" is not a '
     'download location SPDX 2.3 allows: a git location\'s transport is git, http, https or '
     'ssh, not "file"'),
    ("download-location-file", "a file: URL",
     located("file://builder/src/main.tar.gz"),
     "a file: location is a path on some machine"),
    ("download-location-file-no-host", "a file: URL with no host",
     located("file:///src/main.tar.gz"), "it names no host"),
    ("download-location-vcs-no-host", "a git+https location with no host",
     located("git+https:///ombrix.git@6f1c2a9e"), "it names no host"),
    ("download-location-a-path", "a path, not a URL",
     located("/srv/mirror/mingw-w64_10.0.0.orig.tar.bz2"), "it names no host"),
    ("download-location-with-password", "a git location with a user and password",
     located("git+https://ci:s3cret@git.example/ombrix.git@6f1c2a9e"),
     "it names a user or a password"),
    ("download-location-url-with-user", "a URL naming a user",
     located("https://builder@deb.debian.org/debian/pool/main/m/mingw-w64/"),
     "it names a user or a password"),
    ("download-location-unknown-transport", "an hg location by git's transport",
     located("hg+git://hg.example/ombrix"),
     'a hg location\'s transport is http, https, static-http or ssh, not "git"'),
    ("snippet-of-a-package", "a snippet whose file is the deb package",
     with_snippet(snippetFromFile=DEB),
     f'/snippets/0/snippetFromFile: "{DEB}" is not a file defined in this document'),
    ("snippet-range-in-another-file", "a snippet's range ending in another element",
     with_snippet(ranges=[{"startPointer": {"reference": EXE, "offset": 1},
                           "endPointer": {"reference": PRODUCT, "offset": 9}}]),
     f'/snippets/0/ranges/0/endPointer/reference: "{PRODUCT}" is not the snippet\'s file'),
    ("snippet-range-reversed", "a snippet's byte range ending before it starts",
     with_snippet(ranges=[{"startPointer": {"reference": EXE, "offset": 9},
                           "endPointer": {"reference": EXE, "offset": 3}}]),
     "/snippets/0/ranges/0: the range starts at 9, after its end 3"),
    ("snippet-range-of-mixed-units", "a snippet's range from an offset to a line number",
     with_snippet(ranges=[{"startPointer": {"reference": EXE, "offset": 1},
                           "endPointer": {"reference": EXE, "lineNumber": 3}}]),
     "/snippets/0/ranges/0: both ends of a range are offsets, or both line numbers"),
    ("snippet-without-byte-range", "a snippet with a line range only",
     with_snippet(ranges=[{"startPointer": {"reference": EXE, "lineNumber": 1},
                           "endPointer": {"reference": EXE, "lineNumber": 2}}]),
     "/snippets/0/ranges: a snippet has one byte range"),
    ("snippet-offset-zero", "a snippet's byte range from offset 0",
     with_snippet(ranges=[{"startPointer": {"reference": EXE, "offset": 0},
                           "endPointer": {"reference": EXE, "offset": 2}}]),
     "/snippets/0/ranges/0/startPointer/offset: must be >= 1"),
    ("snippet-licence-undeclared", "a snippet's licence an undeclared LicenseRef",
     with_snippet(licenseConcluded="LicenseRef-Snippet"),
     "/snippets/0/licenseConcluded: LicenseRef-Snippet is used but not declared"),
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


# Where a package may be downloaded from: each of SPDX 2.3's forms.
DOWNLOAD_LOCATIONS = [
    ("none", "NONE"),
    ("url", "https://deb.debian.org/debian/pool/main/m/mingw-w64/mingw-w64_10.0.0.orig.tar.bz2"),
    ("ftp-url", "ftp://ftp.gnu.org/gnu/glibc/glibc-ports-2.15.tar.gz"),
    ("git-url", "git://git.example.org/MyProject.git@da39a3ee5e6b4b0d3255bfef95601890afd80709"),
    ("git-https", "git+https://git.example.org/ombrix.git@6f1c2a9e#src/main.cpp"),
    ("git-ssh", "git+ssh://git.example.org:2222/ombrix.git"),
    ("hg-static-http", "hg+static-http://hg.example.org/MyProject@special_feature"),
    ("svn-revision", "svn+https://svn.example.org/MyProject/trunk@1234#lib/variable/variable.rb"),
    ("svn-scheme", "svn://svn.example.org/svn/MyProject"),
    ("bzr-sftp", "bzr+sftp://example.org/MyProject/trunk"),
]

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
     edit(relate(DEB, "DEPENDS_ON", "NONE"))),
    ("licence-fields-omitted", "no licence or copyright fields at all",
     edit(without_licences)),
    ("operating-system-purpose", "primaryPackagePurpose OPERATING_SYSTEM",
     edit(lambda d: package(d, DEB).update(primaryPackagePurpose="OPERATING_SYSTEM"))),
    ("package-manager-underscore", "referenceCategory PACKAGE_MANAGER",
     edit(lambda d: purl_ref(d).update(referenceCategory="PACKAGE_MANAGER"))),
    ("persistent-id-underscore", "a PERSISTENT_ID swh reference",
     edit(lambda d: package(d, DEB)["externalRefs"].append({
         "referenceCategory": "PERSISTENT_ID", "referenceType": "swh",
         "referenceLocator": "swh:1:cnt:94a9ed024d3859793618152ea559a168bbcbb5e2"}))),
    ("other-reference-type", "an OTHER reference of a type of its own",
     edit(lambda d: package(d, DEB)["externalRefs"].append({
         "referenceCategory": "OTHER", "referenceType": "LocationRef-acmeforge",
         "referenceLocator": "acmecorp/acmenator/4.1.3-alpha"}))),
    ("unused-licence-ref", "a LicenseRef declared that no licence field uses",
     edit(lambda d: d["hasExtractedLicensingInfos"].append(
         {"licenseId": "LicenseRef-Spare", "name": "Spare",
          "extractedText": "Unused terms."}))),
    ("archive-members", "a member EXPANDED_FROM_ARCHIVE its package, which CONTAINS a package",
     edit(archive_members)),
    ("supplier-without-space", "supplier \"Organization:Debian\"",
     edit(lambda d: package(d, DEB).update(supplier="Organization:Debian"))),
    ("leap-second", "created in a leap second",
     edit(lambda d: d["creationInfo"].update(created="2016-12-31T23:59:60Z"))),
    ("empty-lists", "licenseInfoInFiles and externalDocumentRefs empty",
     edit(lambda d: d.update(externalDocumentRefs=[]) or d["files"][0].update(
         licenseInfoInFiles=[]))),
    ("snippet", "a snippet of the exe with a byte and a line range", with_snippet()),
    ("deprecated-fields", "a review, artifactOfs, fileDependencies and crossRefs",
     edit(lambda d: d.update(revieweds=[{
         "reviewer": "Person: Jane Doe", "reviewDate": "2024-05-02T09:00:00Z"}]) or
         d["files"][0].update(artifactOfs=[{}], fileDependencies=[EXE]) or
         d["hasExtractedLicensingInfos"][0].update(crossRefs=[{
             "url": "https://ombrix.example/eula", "isLive": True}]))),
    ("annotation", "an annotation by a tool, with an empty comment",
     edit(lambda d: package(d, DEB).update(annotations=[{
         "annotator": "Tool: reviewer-1.0", "annotationDate": "2024-05-02T09:00:00Z",
         "annotationType": "REVIEW", "comment": ""}]))),
    *[(f"download-location-{name}", f"downloadLocation {location}", located(location))
      for name, location in DOWNLOAD_LOCATIONS],
]


def refused(result, words):
    """The notes of a refusal that says words, or a Failure."""
    expect("exit status", result.returncode, 1)
    if words not in result.stderr:
        raise Failure(f"refused, but without \"{words}\": {result.stderr.strip()}")
    return [line.strip() for line in result.stderr.splitlines()[1:]]


def accepted(result):
    if result.returncode != 0:
        raise Failure(f"exit {result.returncode}: {result.stderr.strip()}")


def refused_case(spoil, words):
    return lambda: refused(validate(spoil()), words)


def accepted_case(spoil):
    return lambda: accepted(validate(spoil()))


def case_good_document():
    result = validate(good_document())
    accepted(result)
    if not result.stdout.endswith(f"{SPDX}: valid SPDX 2.3\n"):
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


# The release's own SBOMs.

@functools.cache
def release_files():
    """The SPDX and CycloneDX files of the shared unsigned release, as
    bytes, read once."""
    folder = os.environ.get("OMBRIX_TEST_RELEASES")
    if not folder:
        raise Failure("OMBRIX_TEST_RELEASES is not set: CTest's fixture dist_releases "
                      "makes the releases these cases read")
    with open(os.path.join(folder, "releases.json"), encoding="utf-8") as file:
        unsigned = json.load(file)["unsigned"]
    with zipfile.ZipFile(unsigned) as archive:
        return {name: archive.read(name) for name in (SPDX, SBOM)}


def release_document(name):
    """A copy of one of the release's SBOMs, parsed, to edit."""
    return copy.deepcopy(json.loads(release_files()[name]))


def described(spdx):
    """The index of the package the release's SPDX document DESCRIBES."""
    ids = {r["relatedSpdxElement"] for r in spdx["relationships"]
           if r["spdxElementId"] == spdx["SPDXID"] and r["relationshipType"] == "DESCRIBES"}
    return next(i for i, p in enumerate(spdx["packages"]) if p["SPDXID"] in ids)


def unanalysed_contains_file(spdx):
    whole = next(p["SPDXID"] for p in spdx["packages"] if p.get("filesAnalyzed") is False)
    part = spdx["files"][0]["SPDXID"]
    relate(whole, "CONTAINS", part)(spdx)
    return f"/relationships/{len(spdx['relationships']) - 1}: {whole} CONTAINS {part}, but"


def purpose_spelt_as_tag_value(spdx):
    i = described(spdx)
    spdx["packages"][i]["primaryPackagePurpose"] = "OPERATING-SYSTEM"
    return f"/packages/{i}/primaryPackagePurpose: must be equal to one of the allowed values"


def download_location_on_disk(spdx):
    i = described(spdx)
    spdx["packages"][i]["downloadLocation"] = "git+file:///home/builder/ombrix/main@" + "0" * 40
    return f"/packages/{i}/downloadLocation: \"git+file:///home/builder/ombrix/main@"


def licence_ref_with_empty_text(spdx):
    infos = spdx.setdefault("hasExtractedLicensingInfos", [])
    infos.append({"licenseId": "LicenseRef-Empty", "name": "Empty", "extractedText": ""})
    return f"/hasExtractedLicensingInfos/{len(infos) - 1}/extractedText: must match pattern"


def licence_ref_undeclared(spdx):
    i = described(spdx)
    spdx["packages"][i]["licenseConcluded"] = "LicenseRef-Undeclared"
    return (f"/packages/{i}/licenseConcluded: LicenseRef-Undeclared is used but not "
            "declared in hasExtractedLicensingInfos")


def plus_encoded(purl):
    """The purl with the + of its version written %2B, or None when its
    version has none."""
    head, at, version = purl.partition("@")
    if "+" not in version.split("?")[0].split("#")[0]:
        return None
    return head + at + version.replace("+", "%2B", 1)


def spdx_purl_plus_encoded(spdx):
    for i, p in enumerate(spdx["packages"]):
        for j, ref in enumerate(p.get("externalRefs", [])):
            if ref["referenceType"] == "purl" and plus_encoded(ref["referenceLocator"]):
                ref["referenceLocator"] = plus_encoded(ref["referenceLocator"])
                return f"/packages/{i}/externalRefs/{j}/referenceLocator: " \
                       f"\"{ref['referenceLocator']}\" is not in its canonical form"
    raise Failure("no purl of the release's SPDX file has a + in its version to write %2B")


def cyclonedx_purl_plus_encoded(bom):
    def components(value, where):
        for i, component in enumerate(value.get("components", [])):
            yield f"{where}/components/{i}", component
            yield from components(component, f"{where}/components/{i}")
    for where, component in components(bom, ""):
        if plus_encoded(component.get("purl", "")):
            component["purl"] = plus_encoded(component["purl"])
            return f"{where}/purl: \"{component['purl']}\" is not in its canonical form"
    raise Failure("no component of the release's CycloneDX file has a + in its purl's version")


# The release's SPDX file with one fault planted: how, and the function
# that plants it and returns the words its refusal must print.
RELEASE_BROKEN = [
    ("unanalysed-package-contains-file",
     "a package whose files were not analysed given a CONTAINS of a file", unanalysed_contains_file),
    ("purpose-spelt-as-tag-value", "the product's purpose OPERATING-SYSTEM",
     purpose_spelt_as_tag_value),
    ("download-location-on-disk", "the product downloaded from git+file:///…",
     download_location_on_disk),
    ("licence-ref-with-empty-text", "a LicenseRef declared with an empty text",
     licence_ref_with_empty_text),
    ("licence-ref-undeclared", "the product's licence an undeclared LicenseRef",
     licence_ref_undeclared),
    ("purl-plus-encoded", "a purl's version with its + written %2B", spdx_purl_plus_encoded),
]


def release_refused_case(plant):
    def case():
        spdx = release_document(SPDX)
        words = plant(spdx)
        return refused(validate(spdx), words)
    return case


def case_release_spdx_as_it_is():
    accepted(validate(release_files()[SPDX]))


def case_release_cyclonedx_as_it_is():
    accepted(validate(release_files()[SBOM], CYCLONEDX_VALIDATOR, SBOM))


def case_release_cyclonedx_purl_plus_encoded():
    bom = release_document(SBOM)
    words = cyclonedx_purl_plus_encoded(bom)
    return refused(validate(bom, CYCLONEDX_VALIDATOR, SBOM), words)


def case_cyclonedx_tool_purl_not_canonical():
    # A tool's purl, out of the components' tree, is checked too.
    bom = release_document(SBOM)
    tool = bom["metadata"]["tools"]["components"][0]
    tool["purl"] = tool["purl"].replace("pkg:deb/", "pkg:DEB/", 1)
    refused(validate(bom, CYCLONEDX_VALIDATOR, SBOM),
            "/metadata/tools/components/0/purl: \"pkg:DEB/")


CASES = {
    **{name[5:].replace("_", "-"): case for name, case in globals().items()
       if name.startswith("case_")},
    **{f"refuses-{name}": refused_case(spoil, words)
       for name, _, spoil, words in BROKEN},
    **{f"accepts-{name}": accepted_case(spoil) for name, _, spoil in ACCEPTED},
    **{f"release-refuses-{name}": release_refused_case(plant)
       for name, _, plant in RELEASE_BROKEN},
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv[1:], workers=len(os.sched_getaffinity(0))))
