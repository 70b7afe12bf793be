"""The executable's software bill of materials, CycloneDX 1.6 JSON, from the
parts the linker's map names (release.parts) and the exe as released:

    make_document(parts, exe, name, version, tools, commit)

The document carries the exe's SHA-256 (the signed file's, when signed),
the tools that built it, and the commit it was built from (as the
product's pedigree), so that it can be built again and compared. It
depends on its inputs alone: no time stamp, and a serial number derived
from the rest of the document. release.records writes it.
"""

import hashlib
import json
import os
import re
import subprocess
import uuid
from urllib.parse import quote

from . import debian_packages, objects
from .errors import LinkedPartsError

# The serial number is a name-based UUID of the document's content within
# this namespace, so that the same inputs give the same document.
_SERIAL_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "urn:ombrix:sbom")


class SbomError(Exception):
    pass


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def deb_purl(package, version, architecture, subpath=None):
    # The version keeps its epoch's colon; `+` and the like are escaped.
    purl = f"pkg:deb/debian/{package}@{quote(version, safe=':~')}?arch={architecture}"
    if subpath:
        purl += "#" + quote(subpath.strip("/"), safe="/")
    return purl


def licence_choices(licences):
    """CycloneDX licences for a set of Licences: one object each where each
    is a single identifier or a name; otherwise one expression, in which a
    licence SPDX has no identifier for becomes a LicenseRef."""
    distinct = sorted(set(licences), key=lambda lic: (lic.spdx or "", lic.debian))
    simple = all(lic.spdx is None or " " not in lic.spdx for lic in distinct)
    if simple:
        return [{"license": {"id": lic.spdx} if lic.spdx else {"name": lic.debian}}
                for lic in distinct]
    if len(distinct) == 1:
        return [{"expression": distinct[0].spdx}]
    terms = []
    for lic in distinct:
        if lic.spdx is None:
            terms.append("LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", lic.debian))
        elif " " in lic.spdx:
            terms.append(f"({lic.spdx})")
        else:
            terms.append(lic.spdx)
    return [{"expression": " AND ".join(terms)}]


def _property(name, value):
    return {"name": f"ombrix:{name}", "value": value}


def group_components(parts):
    """One component per archive (or object file) of a Debian package, its
    linked members nested inside it. Per archive because that is what the
    package installs and the link reads, and what its purl's subpath can
    name; the members inside it, each with its own licence, because the
    licence is decided per member (its source file's copyright stanza)."""
    groups = {}
    for part in parts:
        groups.setdefault((part.package, part.archive), []).append(part)
    components = []
    for (package, archive), members in sorted(groups.items()):
        first = members[0]
        purl = deb_purl(package, first.version, first.architecture, archive)
        component = {
            "type": "library",
            "bom-ref": purl,
            "name": os.path.basename(archive),
            "version": first.version,
            "description": (
                f"{os.path.basename(archive)} of the Debian package {package}"
                + (f": {len(members)} of its members linked"
                   if first.member else ": linked as it is")),
            "hashes": [{"alg": "SHA-256", "content": sha256_file(archive)}],
            "licenses": licence_choices(m.licence for m in members),
            "copyright": "\n".join(dict.fromkeys(m.copyright for m in members if m.copyright)),
            "purl": purl,
            "properties": [
                _property("debian-package", package),
                _property("path", archive),
                _property("copyright-file", first.copyright_file),
            ],
        }
        if not component["copyright"]:
            del component["copyright"]
        if first.member:
            component["components"] = [_member_component(purl, m) for m in members]
        else:
            component["properties"] += _origin_properties(first)
        components.append(component)
    return components


def _origin_properties(part):
    properties = [_property("licence-from", part.stanza)]
    if part.source:
        properties.append(_property("source-file", part.source))
    return properties


def _member_component(parent_ref, part):
    data = objects.archive_members(part.archive)[part.member]
    return {
        "type": "library",
        "bom-ref": f"{parent_ref}:{part.member}",
        "name": part.member,
        "version": part.version,
        "hashes": [{"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()}],
        "licenses": licence_choices([part.licence]),
        "properties": _origin_properties(part),
    }


# What --version says, first line with a version number in it: the rest
# (the build machine's processor, for LLVM's tools) is no fact about the
# tool.
_VERSION = re.compile(r"\b(\d+\.\d+(?:\.\d+)*)\b")


def tool_component(role, path):
    try:
        result = subprocess.run([path, "--version"], capture_output=True, text=True,
                                check=False)
    except OSError as error:
        raise SbomError(f"{path}: cannot run: {error.strerror}") from None
    if result.returncode != 0:
        raise SbomError(f"{path} --version: exit status {result.returncode}")
    for line in result.stdout.splitlines():
        match = _VERSION.search(line)
        if match:
            break
    else:
        raise SbomError(f"{path} --version: no version in what it says")
    component = {
        "type": "application",
        "bom-ref": f"tool:{role}",
        "name": os.path.basename(path),
        "version": match.group(1),
        "description": line.strip(),
    }
    try:
        package = debian_packages.owning_package(path)
        deb_version, architecture = debian_packages.package_version(package)
        component["purl"] = deb_purl(package, deb_version, architecture)
    except LinkedPartsError:
        pass                                    # a tool not from a package
    component["properties"] = [_property("role", role), _property("path", path)]
    return component


def pedigree(commit):
    """The commit the product was built from, as its pedigree."""
    if not commit:
        return {}
    if not re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", commit):
        raise SbomError(f"--commit {commit!r} is not a full commit hash")
    return {"pedigree": {"commits": [{"uid": commit}]}}


def make_document(parts, exe, name, version, tools, commit=None):
    product_ref = f"{name}@{version}"
    components = group_components(parts)
    document = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": "",
        "version": 1,
        "metadata": {
            "lifecycles": [{"phase": "build"}],
            "tools": {"components": tools},
            "component": {
                "type": "application",
                "bom-ref": product_ref,
                "name": name,
                "version": version,
                "hashes": [{"alg": "SHA-256", "content": sha256_file(exe)}],
                "properties": [_property("file-name", os.path.basename(exe))],
                **pedigree(commit),
            },
        },
        "components": components,
        "dependencies": [
            {"ref": product_ref, "dependsOn": [c["bom-ref"] for c in components]},
        ],
    }
    # Derived from the document with the serial number left empty; it then
    # takes that empty one's place.
    content = json.dumps(document, sort_keys=True, separators=(",", ":"))
    document["serialNumber"] = f"urn:uuid:{uuid.uuid5(_SERIAL_NAMESPACE, content)}"
    return document
