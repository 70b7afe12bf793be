"""The executable's software bill of materials, CycloneDX 1.6 JSON, from the
parts built into it (release.dist.parts) and the exe as released:

    make_document(parts, headers, exe, product, tools, build, platform)

product is the product's identity (a Product); build what the release was
built from and on (a Build: its commit, that commit's time, the
repository, and the distribution that supplied the parts); platform what
the exe asks of Windows (pe_pdb.Platform). The document
names the exe's SHA-256 (the signed file's, when signed) and its maker,
every part with its package, licence and supplier, the libstdc++ headers
whose code is inlined, the Windows DLLs it imports, the tools that built
it with their hashes, and a dependency graph of all of it. It depends on
its inputs alone: its time stamp is the commit's, and its serial number is
derived from the rest of the document. release.dist.records writes it, and
release.dist.spdx the same content as SPDX.
"""

import datetime
import hashlib
import json
import os
import re
import sys
import uuid
from dataclasses import dataclass
from urllib.parse import quote

from .. import tools
from . import debian_packages, objects
from ..bom import COMMIT, walk
from .parts import read_bytes

# The serial number is a name-based UUID of the document's content within
# this namespace, so that the same inputs give the same document.
_SERIAL_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "urn:ombrix:sbom")
# The system the exe runs on, which the DLLs it imports are part of.
WINDOWS_CPE = "cpe:2.3:o:microsoft:windows:-:*:*:*:*:*:*:*"
WINDOWS_PUBLISHER = "Microsoft"
# The media types of the files listed: an archive's object, a C++ header.
OBJECT_FILE = "application/x-object"
HEADER_FILE = "text/x-c++hdr"


@dataclass(frozen=True)
class Product:
    name: str
    version: str
    company: str
    copyright: str


@dataclass(frozen=True)
class Build:
    commit: str | None          # a full commit hash, or None for uncommitted changes
    time: int | None            # the commit's time (seconds since the epoch)
    vcs_url: str | None         # the repository it is in
    distribution: debian_packages.Distribution


class SbomError(Exception):
    pass


def file_hashes(data):
    """SHA-256 and SHA-1 of a file's bytes (SPDX asks SHA-1 of each file)."""
    return [{"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()},
            {"alg": "SHA-1", "content": hashlib.sha1(data).hexdigest()}]


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def deb_purl(package, version, architecture, distribution, subpath=None):
    # The version keeps its epoch's colon; `+` and the like are escaped.
    # Qualifiers in their names' order.
    purl = (f"pkg:deb/{distribution.id}/{package}@{quote(version, safe=':~')}"
            f"?arch={architecture}&distro={distribution.purl_distro}")
    if subpath:
        purl += "#" + quote(subpath.strip("/"), safe="/")
    return purl


def licence_ref_for(name):
    """The LicenseRef a licence SPDX has no identifier for goes by, from
    the copyright file's name for it."""
    return "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", name)


def licence_choices(parts):
    """CycloneDX licences of a set of parts: one object each where each is a
    single identifier or a name (with its terms, as the copyright file
    gives them); otherwise one expression, in which a licence SPDX has no
    identifier for becomes a LicenseRef."""
    texts = {}
    for part in parts:
        texts.setdefault(part.licence, part.licence_text)
    distinct = sorted(texts, key=lambda lic: (lic.spdx or "", lic.debian))
    simple = all(lic.spdx is None or " " not in lic.spdx for lic in distinct)
    if simple:
        choices = []
        for lic in distinct:
            if lic.spdx:
                choices.append({"license": {"id": lic.spdx}})
                continue
            named = {"name": lic.debian}
            if texts[lic]:
                named["text"] = {"content": texts[lic]}
            choices.append({"license": named})
        return choices
    if len(distinct) == 1:
        return [{"expression": distinct[0].spdx}]
    terms = []
    for lic in distinct:
        if lic.spdx is None:
            terms.append(licence_ref_for(lic.debian))
        elif " " in lic.spdx:
            terms.append(f"({lic.spdx})")
        else:
            terms.append(lic.spdx)
    return [{"expression": " AND ".join(terms)}]


def _property(name, value):
    return {"name": f"ombrix:{name}", "value": value}


def _supplier(distribution):
    return {"name": distribution.name, "url": [distribution.home_url]}


def _copyright(parts):
    return "\n".join(dict.fromkeys(p.copyright for p in parts if p.copyright))


def _with_copyright(component, parts):
    text = _copyright(parts)
    if text:
        component["copyright"] = text
    return component


def group_components(parts, distribution):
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
        purl = deb_purl(package, first.version, first.architecture, distribution, archive)
        component = {
            "type": "library",
            "supplier": _supplier(distribution),
            "bom-ref": purl,
            "name": os.path.basename(archive),
            "version": first.version,
            "description": (
                f"{os.path.basename(archive)} of the Debian package {package}"
                + (f": {len(members)} of its members linked"
                   if first.member else ": linked as it is")),
            "hashes": file_hashes(read_bytes(archive)),
            "licenses": licence_choices(members),
            "purl": purl,
            "properties": [
                _property("in-the-exe", "linked"),
                _property("debian-package", package),
                _property("path", archive),
                _property("copyright-file", first.copyright_file),
            ],
        }
        _with_copyright(component, members)
        if first.member:
            data = objects.members_bytes(archive, [m.member for m in members])
            component["components"] = [
                _file_component(f"{purl}:{m.member}", m.member, purl, OBJECT_FILE, m,
                                distribution, data[(str(m.member), m.member.ordinal)])
                for m in members]
        else:
            component["properties"] += _origin_properties(first)
        components.append(component)
    return components


def _origin_properties(part):
    properties = [_property("licence-from", part.stanza)]
    if part.source:
        properties.append(_property("source-file", part.source))
    return properties


def _file_component(ref, name, purl, mime_type, part, distribution, data):
    """An archive's member, or a header: a file of a package's, its path
    `archive(member)` or the header's."""
    return _with_copyright({
        "type": "file",
        "mime-type": mime_type,
        "supplier": _supplier(distribution),
        "bom-ref": ref,
        "name": name,
        "version": part.version,
        "hashes": file_hashes(data),
        "licenses": licence_choices([part]),
        "purl": purl,
        "properties": [_property("path", part.name)] + _origin_properties(part),
    }, [part])


def headers_component(headers, distribution):
    """The libstdc++ headers whose code the compiler inlined, as the Debian
    package that installs them and the files it was taken from; None when
    there are none."""
    if not headers:
        return None
    packages = {(h.package, h.version, h.architecture) for h in headers}
    if len(packages) != 1:
        raise SbomError(f"the inlined headers come from several packages: {sorted(packages)}")
    package, version, architecture = packages.pop()
    purl = deb_purl(package, version, architecture, distribution)
    component = {
        "type": "library",
        "supplier": _supplier(distribution),
        "bom-ref": purl,
        "name": "libstdc++ headers",
        "version": version,
        "description": (f"headers of the C++ standard library from the Debian package "
                        f"{package}: the code of {len(headers)} of them is inlined "
                        f"into the exe"),
        "licenses": licence_choices(headers),
        "purl": purl,
        "properties": [_property("in-the-exe", "inlined"),
                       _property("debian-package", package),
                       _property("copyright-file", headers[0].copyright_file)],
        "components": [
            _header_file(h, package, version, architecture, distribution)
            for h in headers],
    }
    return _with_copyright(component, headers)


def _header_file(header, package, version, architecture, distribution):
    purl = deb_purl(package, version, architecture, distribution, header.archive)
    return _file_component(purl, header.source, purl, HEADER_FILE, header, distribution,
                           read_bytes(header.archive))


def windows_component(platform):
    """The operating system the exe runs on, not bundled with it, and the
    DLLs of it that the exe imports (from its import table)."""
    ref = "os:windows"
    return {
        "type": "operating-system",
        "publisher": WINDOWS_PUBLISHER,
        "bom-ref": ref,
        "name": "Windows",
        "version": platform.os_version,
        "description": (f"the system the exe runs on, {platform.os_version} or later "
                        f"(its header's operating-system version), for "
                        f"{platform.machine}, {platform.subsystem} subsystem; not "
                        f"bundled with the exe"),
        "scope": "required",
        "cpe": WINDOWS_CPE,
        "properties": [_property("machine", platform.machine),
                       _property("subsystem", platform.subsystem)],
        "components": [{
            "type": "library",
            "publisher": WINDOWS_PUBLISHER,
            "bom-ref": f"{ref}:{dll}",
            "name": dll,
            "description": f"a DLL of Windows the exe imports {len(functions)} functions from",
            "scope": "required",
            "cpe": WINDOWS_CPE,
            "properties": [_property("imports", " ".join(functions))],
        } for dll, functions in platform.imports],
    }


# What --version says, first line with a version number in it: the rest
# (the build machine's processor, for LLVM's tools) is no fact about the
# tool.
_VERSION = re.compile(r"\b(\d+\.\d+(?:\.\d+)*)\b")


def tool_component(role, path, distribution):
    try:
        # In the environment dist gave the build: the tool as it ran there.
        result = tools.run([path, "--version"], env=dict(os.environ))
    except (OSError, tools.ToolProblem) as error:
        raise SbomError(f"{path}: cannot run: {error}") from None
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
        # The program that ran, wherever links lead.
        "hashes": [{"alg": "SHA-256", "content": sha256_file(os.path.realpath(path))}],
    }
    properties = [_property("role", role), _property("path", path)]
    package = debian_packages.owning_package_if_any(path)
    if package is None:
        # Named by its path and hash alone, and said so, never left vague.
        print(f"sbom: warning: the {role} {path} is not from a Debian package",
              file=sys.stderr)
        properties.append(_property("package", "none"))
    else:
        deb_version, architecture = debian_packages.package_version(package)
        component["supplier"] = _supplier(distribution)
        component["purl"] = deb_purl(package, deb_version, architecture, distribution)
    component["properties"] = properties
    return component


def _source(build):
    """The commit the product was built from, as its pedigree, and the
    repository it is in, as a vcs reference."""
    if not build.commit:
        return {}
    if not COMMIT.fullmatch(build.commit):
        raise SbomError(f"--commit {build.commit!r} is not a full commit hash")
    commit = {"uid": build.commit}
    source = {"pedigree": {"commits": [commit]}}
    if build.vcs_url:
        commit["url"] = build.vcs_url
        source["externalReferences"] = [{"type": "vcs", "url": build.vcs_url,
                                         "comment": f"commit {build.commit}"}]
    return source


def timestamp(build):
    """The commit's time, so that the same commit gives the same document;
    now, for uncommitted changes."""
    when = (datetime.datetime.fromtimestamp(build.time, datetime.timezone.utc)
            if build.time is not None else datetime.datetime.now(datetime.timezone.utc))
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def _graph(product_ref, components):
    """Every component in the dependency graph: the product on what it is
    made of and runs on, each of those on the parts nested in it."""
    dependencies = [{"ref": product_ref, "dependsOn": [c["bom-ref"] for c in components]}]
    for component, _ in walk(components):
        dependencies.append({"ref": component["bom-ref"],
                             "dependsOn": [c["bom-ref"] for c in
                                           component.get("components", [])]})
    return dependencies


def make_document(parts, headers, exe, product, tools, build, platform):
    product_ref = f"{product.name}@{product.version}"
    components = group_components(parts, build.distribution)
    inlined = headers_component(headers, build.distribution)
    if inlined:
        components.append(inlined)
    components.append(windows_component(platform))
    maker = {"name": product.company}
    document = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": "",
        "version": 1,
        "metadata": {
            "timestamp": timestamp(build),
            "lifecycles": [{"phase": "build"}],
            "tools": {"components": tools},
            "component": {
                "type": "application",
                "manufacturer": maker,
                "supplier": maker,
                "bom-ref": product_ref,
                "name": product.name,
                "version": product.version,
                "hashes": [{"alg": "SHA-256", "content": sha256_file(exe)}],
                "copyright": product.copyright,
                "properties": [_property("file-name", os.path.basename(exe))],
                **_source(build),
            },
            "manufacturer": maker,
            "supplier": maker,
        },
        "components": components,
        "dependencies": _graph(product_ref, components),
    }
    # Derived from the document with the serial number left empty; it then
    # takes that empty one's place.
    content = json.dumps(document, sort_keys=True, separators=(",", ":"))
    document["serialNumber"] = f"urn:uuid:{uuid.uuid5(_SERIAL_NAMESPACE, content)}"
    return document
