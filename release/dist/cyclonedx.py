"""The release's inventory (release.inventory) as CycloneDX 1.6 JSON:

    document(inventory) -> dict

The exe and its maker as the metadata's component, with the commit as its
pedigree and the repository as its vcs reference; each archive or object
of a Debian package as a library, its linked members nested in it as
files; the libstdc++ headers' package, its inlined headers nested in it;
Windows as the operating system, the DLLs the exe imports nested in it;
the tools in the metadata; and a dependency graph of all of it. A licence
is one SPDX identifier, or else one expression, in which a licence SPDX
has no identifier for is its LicenseRef (the SPDX file declares it, with
its terms). Facts no CycloneDX field holds (a part's path, its copyright
file, which stanza of it applies) are `ombrix:` properties. Its serial
number is derived from the rest of the document.
"""

import json
import uuid

from ..inventory import HEADER, expression

# The serial number is a name-based UUID of the document's content within
# this namespace, so that the same inventory gives the same document.
_SERIAL_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "urn:ombrix:sbom")
# The media types of the files listed: an archive's object, a C++ header.
_MEDIA_TYPES = {HEADER: "text/x-c++hdr"}
_OBJECT_MEDIA_TYPE = "application/x-object"


def _properties(notes):
    return [{"name": f"ombrix:{name}", "value": value} for name, value in notes]


def _licences(licences):
    said = expression(licences)
    if " " not in said and not said.startswith("LicenseRef-"):
        return [{"license": {"id": said}}]
    return [{"expression": said}]


def _hashes(sha256, sha1=None):
    hashes = [{"alg": "SHA-256", "content": sha256}]
    if sha1:
        hashes.append({"alg": "SHA-1", "content": sha1})
    return hashes


def _supplier(supplier):
    named = {"name": supplier.name}
    if supplier.url:
        named["url"] = [supplier.url]
    return named


def _with_copyright(component, text):
    if text:
        component["copyright"] = text
    return component


def _file(file):
    return _with_copyright({
        "type": "file",
        "mime-type": _MEDIA_TYPES.get(file.kind, _OBJECT_MEDIA_TYPE),
        "supplier": _supplier(file.supplier),
        "bom-ref": file.ref,
        "name": file.name,
        "version": file.version,
        "hashes": _hashes(file.sha256, file.sha1),
        "licenses": _licences(file.licences),
        "purl": file.purl,
        "properties": _properties(file.notes),
    }, file.copyright)


def _package(package):
    component = {
        "type": "library",
        "supplier": _supplier(package.supplier),
        "bom-ref": package.ref,
        "name": package.name,
        "version": package.version,
        "description": package.description,
    }
    if package.sha256:
        component["hashes"] = _hashes(package.sha256, package.sha1)
    component["licenses"] = _licences(package.licences)
    component["purl"] = package.purl
    component["properties"] = _properties((("in-the-exe", package.held_as),) + package.notes)
    _with_copyright(component, package.copyright)
    if package.files:
        component["components"] = [_file(file) for file in package.files]
    return component


def _system(system):
    return {
        "type": "operating-system",
        "publisher": system.publisher,
        "bom-ref": system.ref,
        "name": system.name,
        "version": system.version,
        "description": system.description,
        "scope": "required",
        "cpe": system.cpe,
        "properties": _properties((("machine", system.machine),
                                   ("subsystem", system.subsystem))),
        "components": [{
            "type": "library",
            "publisher": system.publisher,
            "bom-ref": dll.ref,
            "name": dll.name,
            "version": system.dll_version,
            "description": system.dll_description(dll),
            "scope": "required",
            "cpe": system.cpe,
            "properties": _properties((("imports", " ".join(dll.functions)),)),
        } for dll in system.dlls],
    }


def _tool(tool):
    component = {"type": "application", "bom-ref": tool.ref, "name": tool.name}
    if tool.version:
        component["version"] = tool.version
    component["description"] = tool.description
    component["hashes"] = _hashes(tool.sha256)
    if tool.supplier:
        component["supplier"] = _supplier(tool.supplier)
    if tool.licences:
        component["licenses"] = _licences(tool.licences)
    _with_copyright(component, tool.copyright)
    if tool.purl:
        component["purl"] = tool.purl
    notes = [("role", tool.role), ("path", tool.path)]
    if tool.package is None:
        notes.append(("package", "none"))
    component["properties"] = _properties(notes)
    return component


def _source(source):
    """The commit the product was built from, as its pedigree, and the
    repository it is in, as a vcs reference."""
    if not source.commit:
        return {}
    commit = {"uid": source.commit}
    said = {"pedigree": {"commits": [commit]}}
    if source.url:
        commit["url"] = source.url
        said["externalReferences"] = [{"type": "vcs", "url": source.url,
                                       "comment": f"commit {source.commit}"}]
    return said


def _graph(product_ref, components):
    """Every component in the dependency graph: the product on what it is
    made of and runs on, each of those on the parts nested in it."""
    dependencies = [{"ref": product_ref, "dependsOn": [c["bom-ref"] for c in components]}]
    pending = list(components)
    while pending:
        component = pending.pop(0)
        children = component.get("components", [])
        dependencies.append({"ref": component["bom-ref"],
                             "dependsOn": [c["bom-ref"] for c in children]})
        pending += children
    return dependencies


def document(inventory):
    product = inventory.product
    components = [_package(p) for p in inventory.packages] + [_system(inventory.system)]
    maker = {"name": product.company}
    said = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": "",
        "version": 1,
        "metadata": {
            "timestamp": inventory.created,
            "lifecycles": [{"phase": "build"}],
            "tools": {"components": [_tool(t) for t in inventory.tools]},
            "component": {
                "type": "application",
                "manufacturer": maker,
                "supplier": maker,
                "bom-ref": product.ref,
                "name": product.name,
                "version": product.version,
                "hashes": _hashes(product.sha256),
                "copyright": product.copyright,
                "properties": _properties((("file-name", product.file_name),)),
                **_source(inventory.source),
            },
            "manufacturer": maker,
            "supplier": maker,
        },
        "components": components,
        "dependencies": _graph(product.ref, components),
    }
    # Derived from the document with the serial number left empty; it then
    # takes that empty one's place.
    content = json.dumps(said, sort_keys=True, separators=(",", ":"))
    said["serialNumber"] = f"urn:uuid:{uuid.uuid5(_SERIAL_NAMESPACE, content)}"
    return said
