"""The release's inventory (release.inventory) as SPDX 2.3 JSON, for
pipelines that take SPDX:

    document(inventory) -> dict

The product, each archive or object of a Debian package, the libstdc++
headers' package, Windows and its DLLs, and each tool are packages; the
archives' linked members and the inlined headers are files. No package's
files were analysed (SPDX's filesAnalyzed: its verification code would
cover every file of it, not the few the exe takes), so none CONTAINS a
file: a member or a header is EXPANDED_FROM_ARCHIVE its package (the
archive the linker took it from, the Debian package dpkg unpacked it
from), and the product STATIC_LINKs each member and each object linked as
it is, is GENERATED_FROM each header whose code it inlines, and
DEPENDS_ON Windows, which CONTAINS the DLLs; each tool is a BUILD_TOOL_OF
it. A licence SPDX has no identifier for is a LicenseRef, declared with
the terms the copyright file gives.
"""

import json
import uuid

from ..inventory import HEADER, INLINED, NOASSERTION, expression

_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "urn:ombrix:spdx")
# What the document says of itself: the kind of SBOM it is.
_SBOM_TYPE = ("SBOM type: Build. Made when the exe was built, from its link map, "
              "its PDB and the Debian packages the build machine installed.")
PRODUCT_ID = "SPDXRef-Product"


def _checksums(sha256, sha1=None):
    checksums = [{"algorithm": "SHA256", "checksumValue": sha256}]
    if sha1:
        checksums.append({"algorithm": "SHA1", "checksumValue": sha1})
    return checksums


def _comment(element, notes):
    """The element with its notes as its comment, a `name: value` line each."""
    if notes:
        element["comment"] = "\n".join(f"{name}: {value}" for name, value in notes)
    return element


def _purl(purl):
    return {"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
            "referenceLocator": purl}


def _cpe(cpe):
    return {"referenceCategory": "SECURITY", "referenceType": "cpe23Type",
            "referenceLocator": cpe}


def _package(spdx_id, name, version, supplier, licences, copyright_text, purpose,
             checksums=None, references=(), description=None, notes=()):
    said = expression(licences)
    package = {
        "SPDXID": spdx_id,
        "name": name,
        "versionInfo": version,
        "supplier": f"Organization: {supplier}" if supplier else NOASSERTION,
        "downloadLocation": NOASSERTION,
        "filesAnalyzed": False,
        "licenseConcluded": said,
        "licenseDeclared": said,
        "copyrightText": copyright_text or NOASSERTION,
        "primaryPackagePurpose": purpose,
    }
    if version is None:
        del package["versionInfo"]
    if checksums:
        package["checksums"] = checksums
    if references:
        package["externalRefs"] = list(references)
    if description:
        package["description"] = description
    return _comment(package, notes)


def _product(inventory):
    product, source = inventory.product, inventory.source
    package = {
        "SPDXID": PRODUCT_ID,
        "name": product.name,
        "versionInfo": product.version,
        "supplier": f"Organization: {product.company}",
        "originator": f"Organization: {product.company}",
        "downloadLocation": NOASSERTION,
        "filesAnalyzed": False,
        "checksums": _checksums(product.sha256),
        "licenseConcluded": NOASSERTION,
        "licenseDeclared": NOASSERTION,
        "copyrightText": product.copyright,
        "primaryPackagePurpose": "APPLICATION",
    }
    if source.commit:
        if source.url:
            package["downloadLocation"] = f"git+{source.url}@{source.commit}"
        package["sourceInfo"] = f"built from commit {source.commit}"
    return _comment(package, (("file-name", product.file_name),))


def document(inventory):
    packages, files, relationships = [_product(inventory)], [], []
    counter = {"Package": 0, "File": 0}

    def new_id(kind):
        counter[kind] += 1
        return f"SPDXRef-{kind}-{counter[kind]}"

    def relate(source, kind, target):
        relationships.append({"spdxElementId": source, "relationshipType": kind,
                              "relatedSpdxElement": target})

    relate("SPDXRef-DOCUMENT", "DESCRIBES", PRODUCT_ID)
    licences = set()
    for part in inventory.packages:
        package_id = new_id("Package")
        licences.update(part.licences)
        packages.append(_package(
            package_id, part.name, part.version, part.supplier.name, part.licences,
            part.copyright, "LIBRARY",
            _checksums(part.sha256, part.sha1) if part.sha256 else None,
            [_purl(part.purl)], part.description,
            (("in-the-exe", part.held_as),) + part.notes))
        held_as = "GENERATED_FROM" if part.held_as == INLINED else "STATIC_LINK"
        if not part.files:
            relate(PRODUCT_ID, held_as, package_id)
        for file in part.files:
            file_id = new_id("File")
            licences.update(file.licences)
            files.append(_comment({
                "SPDXID": file_id,
                "fileName": "./" + file.path.lstrip("/"),
                "checksums": _checksums(file.sha256, file.sha1),
                "fileTypes": ["SOURCE" if file.kind == HEADER else "BINARY"],
                "licenseConcluded": expression(file.licences),
                "copyrightText": file.copyright or NOASSERTION,
            }, file.notes))
            relate(PRODUCT_ID, held_as, file_id)
            relate(file_id, "EXPANDED_FROM_ARCHIVE", package_id)

    system = inventory.system
    system_id = new_id("Package")
    packages.append(_package(
        system_id, system.name, system.version, system.publisher, (), "", "OPERATING_SYSTEM",
        references=[_cpe(system.cpe)],
        description=system.description,
        notes=(("machine", system.machine), ("subsystem", system.subsystem))))
    relate(PRODUCT_ID, "DEPENDS_ON", system_id)
    for dll in system.dlls:
        dll_id = new_id("Package")
        packages.append(_package(
            dll_id, dll.name, system.dll_version, system.publisher, (), "", "LIBRARY",
            references=[_cpe(system.cpe)],
            description=system.dll_description(dll),
            notes=(("imports", " ".join(dll.functions)),)))
        relate(system_id, "CONTAINS", dll_id)

    for tool in inventory.tools:
        tool_id = f"SPDXRef-Tool-{tool.role}"
        licences.update(tool.licences)
        notes = [("role", tool.role), ("path", tool.path)]
        packages.append(_package(
            tool_id, tool.name, tool.version, tool.supplier.name if tool.supplier else None,
            tool.licences, tool.copyright, "APPLICATION", _checksums(tool.sha256),
            [_purl(tool.purl)] if tool.purl else (), tool.description, notes))
        relate(tool_id, "BUILD_TOOL_OF", PRODUCT_ID)

    product = inventory.product
    # One declaration a LicenseRef (release.dist.sbom has seen that each
    # stands for one text).
    declared = sorted({lic.ref: lic for lic in licences if not lic.spdx}.values(),
                      key=lambda lic: lic.ref)
    spdx = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{product.name}-{product.version}",
        "documentNamespace": "",
        "creationInfo": {
            "created": inventory.created,
            "creators": [f"Organization: {product.company}",
                         f"Tool: {product.name}-release-records-{product.version}"],
            "comment": _SBOM_TYPE,
        },
        "packages": packages,
        "files": files,
        "hasExtractedLicensingInfos": [
            {"licenseId": lic.ref, "name": lic.name, "extractedText": lic.text}
            for lic in declared],
        "relationships": relationships,
    }
    if not declared:
        del spdx["hasExtractedLicensingInfos"]
    # As for the CycloneDX serial number: derived from the document with
    # the namespace left empty.
    content = json.dumps(spdx, sort_keys=True, separators=(",", ":"))
    spdx["documentNamespace"] = f"urn:uuid:{uuid.uuid5(_NAMESPACE, content)}"
    return spdx
