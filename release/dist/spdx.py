"""The release's SBOM as SPDX 2.3 JSON, for pipelines that take SPDX:

    from_cyclonedx(document) -> dict

made from the CycloneDX document release.dist.sbom writes, so that both say the
same of the same reading of the parts. The product, each archive or
object, the libstdc++ headers' package, Windows and its DLLs and each tool
become packages; archive members and headers become files. The graph is
the CycloneDX one, with the relationship SPDX has for each edge: the
product STATIC_LINKs what is linked into it, is GENERATED_FROM the headers
whose code it inlines, DEPENDS_ON the system; each package CONTAINS what
is nested in it; each tool is a BUILD_TOOL_OF the product. A licence SPDX
has no identifier for is a LicenseRef, with the terms the copyright file
gives. Depends on the CycloneDX document alone.
"""

import json
import re
import uuid

from ..bom import walk
from .sbom import licence_ref_for

_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "urn:ombrix:spdx")
_ALGORITHMS = {"SHA-256": "SHA256", "SHA-1": "SHA1"}
_PURPOSES = {"library": "LIBRARY", "operating-system": "OPERATING-SYSTEM",
             "application": "APPLICATION"}
# How the product holds each component the CycloneDX document nests
# directly under it (its ombrix:in-the-exe property; none for the system).
_HELD_AS = {"linked": "STATIC_LINK", "inlined": "GENERATED_FROM", None: "DEPENDS_ON"}


class SpdxError(Exception):
    pass


def _property(component, name):
    for item in component.get("properties", ()):
        if item["name"] == f"ombrix:{name}":
            return item["value"]
    return None


class _Writer:
    def __init__(self):
        self.ids = {}          # bom-ref: SPDXID
        self.packages = []
        self.files = []
        self.texts = {}        # LicenseRef: (name, terms)
        self.used_refs = set()

    def new_id(self, ref, kind):
        if ref in self.ids:
            raise SpdxError(f"{ref}: two components of that bom-ref")
        count = sum(1 for value in self.ids.values() if value.startswith(f"SPDXRef-{kind}-"))
        self.ids[ref] = f"SPDXRef-{kind}-{count + 1}"
        return self.ids[ref]

    def licence(self, component):
        """The component's licences as one SPDX expression; NOASSERTION
        where the document gives none."""
        terms = []
        for choice in component.get("licenses", ()):
            if "expression" in choice:
                terms.append(choice["expression"])
                continue
            licence = choice["license"]
            if "id" in licence:
                terms.append(licence["id"])
                continue
            ref = licence_ref_for(licence["name"])
            terms.append(ref)
            text = licence.get("text", {}).get("content", "")
            if text or ref not in self.texts:
                self.texts[ref] = (licence["name"], text)
        if not terms:
            return "NOASSERTION"
        self.used_refs.update(re.findall(r"LicenseRef-[A-Za-z0-9.-]+", " ".join(terms)))
        if len(terms) == 1:
            return terms[0]
        return " AND ".join(f"({t})" if " " in t else t for t in terms)

    def checksums(self, component):
        return [{"algorithm": _ALGORITHMS[h["alg"]], "checksumValue": h["content"]}
                for h in component.get("hashes", ()) if h["alg"] in _ALGORITHMS]

    def supplier(self, component):
        if "supplier" in component:
            return f"Organization: {component['supplier']['name']}"
        if "publisher" in component:
            return f"Organization: {component['publisher']}"
        return "NOASSERTION"

    @staticmethod
    def with_comment(element, component):
        """The element with the component's properties as its comment, a
        `name: value` line each."""
        lines = [f"{item['name'].removeprefix('ombrix:')}: {item['value']}"
                 for item in component.get("properties", ())]
        if lines:
            element["comment"] = "\n".join(lines)
        return element

    def add_file(self, component):
        spdx_id = self.new_id(component["bom-ref"], "File")
        entry = {
            "SPDXID": spdx_id,
            "fileName": "./" + _property(component, "path").lstrip("/"),
            "checksums": self.checksums(component),
            "fileTypes": ["SOURCE" if component["mime-type"].startswith("text/")
                          else "BINARY"],
            "licenseConcluded": self.licence(component),
            "copyrightText": component.get("copyright", "NOASSERTION"),
        }
        if not any(c["algorithm"] == "SHA1" for c in entry["checksums"]):
            raise SpdxError(f"{component['bom-ref']}: a file without a SHA-1")
        self.files.append(self.with_comment(entry, component))
        return spdx_id

    def add_package(self, component):
        spdx_id = self.new_id(component["bom-ref"], "Package")
        licence = self.licence(component)
        package = {
            "SPDXID": spdx_id,
            "name": component["name"],
            "supplier": self.supplier(component),
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": licence,
            "licenseDeclared": licence,
            "copyrightText": component.get("copyright", "NOASSERTION"),
            "primaryPackagePurpose": _PURPOSES[component["type"]],
        }
        if "version" in component:
            package["versionInfo"] = component["version"]
        checksums = self.checksums(component)
        if checksums:
            package["checksums"] = checksums
        references = []
        if "purl" in component:
            references.append({"referenceCategory": "PACKAGE-MANAGER",
                               "referenceType": "purl",
                               "referenceLocator": component["purl"]})
        if "cpe" in component:
            references.append({"referenceCategory": "SECURITY",
                               "referenceType": "cpe23Type",
                               "referenceLocator": component["cpe"]})
        if references:
            package["externalRefs"] = references
        if "description" in component:
            package["description"] = component["description"]
        self.packages.append(self.with_comment(package, component))
        return spdx_id


def _product_package(product, maker):
    package = {
        "SPDXID": "SPDXRef-Product",
        "name": product["name"],
        "versionInfo": product["version"],
        "supplier": f"Organization: {maker}",
        "originator": f"Organization: {maker}",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": h["content"]}
                      for h in product["hashes"] if h["alg"] == "SHA-256"],
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": product["copyright"],
        "primaryPackagePurpose": "APPLICATION",
    }
    commits = product.get("pedigree", {}).get("commits", [])
    if commits:
        commit = commits[0]
        if "url" in commit:
            package["downloadLocation"] = f"git+{commit['url']}@{commit['uid']}"
        package["sourceInfo"] = f"built from commit {commit['uid']}"
    return package


def from_cyclonedx(document):
    metadata = document["metadata"]
    product = metadata["component"]
    writer = _Writer()
    writer.ids[product["bom-ref"]] = "SPDXRef-Product"
    nested_in = {}
    components = {}
    for component, parent in walk(document["components"]):
        if component["type"] == "file":
            writer.add_file(component)
        else:
            writer.add_package(component)
        if parent is not None:
            nested_in[component["bom-ref"]] = parent["bom-ref"]
        components[component["bom-ref"]] = component
    tools = metadata["tools"]["components"]
    for tool in tools:
        writer.add_package(tool)

    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": "SPDXRef-Product"}]
    for dependency in document["dependencies"]:
        source = dependency["ref"]
        for target in dependency.get("dependsOn", ()):
            if source == product["bom-ref"]:
                kind = _HELD_AS[_property(components[target], "in-the-exe")]
            elif nested_in.get(target) == source:
                kind = "CONTAINS"
            else:
                raise SpdxError(f"{source} depends on {target}, which is not nested in it")
            relationships.append({"spdxElementId": writer.ids[source],
                                  "relationshipType": kind,
                                  "relatedSpdxElement": writer.ids[target]})
    for tool in tools:
        relationships.append({"spdxElementId": writer.ids[tool["bom-ref"]],
                              "relationshipType": "BUILD_TOOL_OF",
                              "relatedSpdxElement": "SPDXRef-Product"})

    maker = metadata["manufacturer"]["name"]
    extracted = []
    for ref in sorted(writer.used_refs):
        name, text = writer.texts.get(ref, (ref.removeprefix("LicenseRef-"), ""))
        extracted.append({
            "licenseId": ref,
            "name": name,
            "extractedText": text or f"The terms Debian's copyright file calls {name}.",
        })
    spdx = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{product['name']}-{product['version']}",
        "documentNamespace": "",
        "creationInfo": {
            "created": metadata["timestamp"],
            "creators": [f"Organization: {maker}",
                         f"Tool: {product['name']}-release-records-{product['version']}"],
        },
        "packages": [_product_package(product, maker)] + writer.packages,
        "files": writer.files,
        "hasExtractedLicensingInfos": extracted,
        "relationships": relationships,
    }
    if not extracted:
        del spdx["hasExtractedLicensingInfos"]
    # As for the CycloneDX serial number: derived from the document with
    # the namespace left empty.
    content = json.dumps(spdx, sort_keys=True, separators=(",", ":"))
    spdx["documentNamespace"] = f"urn:uuid:{uuid.uuid5(_NAMESPACE, content)}"
    return spdx
