"""The release's inventory (release.inventory), made once from the parts
built into the exe (release.dist.parts), the exe as released, the tools and
what the build was made from:

    make_inventory(parts, headers, exe, product, tools, build, platform)

product is the product's identity (a ProductIdentity); build what the
release was built from and on (a Build: its commit, that commit's time,
the repository's public URL, the distribution that supplied the parts);
platform what the exe asks of Windows (pe_pdb.Platform); tools the Tools
tool() made. It depends on its inputs alone: its time is the commit's.
release.dist.cyclonedx and release.dist.spdx write it.
"""

import datetime
import hashlib
import os
import sys
from dataclasses import dataclass
from urllib.parse import quote

from .. import inventory
from ..inventory import Licence, Supplier
from . import debian_packages, objects
from .errors import LinkedPartsError
from .parts import read_bytes

# The system the exe runs on, which the DLLs it imports are part of.
WINDOWS_CPE = "cpe:2.3:o:microsoft:windows:-:*:*:*:*:*:*:*"
WINDOWS_PUBLISHER = "Microsoft"


@dataclass(frozen=True)
class ProductIdentity:
    name: str
    version: str
    company: str
    copyright: str


@dataclass(frozen=True)
class Build:
    commit: str | None          # a full commit hash, or None for uncommitted changes
    time: int | None            # the commit's time (seconds since the epoch)
    source_url: str | None      # the repository's public URL
    distribution: debian_packages.Distribution


class SbomError(Exception):
    pass


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# A purl's parts, percent-encoded as packageurl-js writes them, so that
# every purl of a package has one spelling: a name and each subpath
# segment as encodeURIComponent does, a version keeping ':' and '+' too,
# a qualifier's value more strictly.
_NAME_SAFE = "-_.!~*'()"
_VERSION_SAFE = _NAME_SAFE + ":+"
_QUALIFIER_SAFE = "-_.*"


def deb_purl(package, version, architecture, distribution, subpath=None):
    purl = (f"pkg:deb/{distribution.id}/{quote(package, safe=_NAME_SAFE)}"
            f"@{quote(version, safe=_VERSION_SAFE)}"
            f"?arch={quote(architecture, safe=_QUALIFIER_SAFE)}"
            f"&distro={quote(distribution.purl_distro, safe=_QUALIFIER_SAFE)}")
    if subpath:
        segments = [s for s in subpath.split("/") if s not in ("", ".", "..")]
        purl += "#" + "/".join(quote(s, safe=_NAME_SAFE) for s in segments)
    return purl


def _supplier(distribution):
    return Supplier(distribution.name, distribution.home_url)


def _licence(part_licence, text, where):
    """A part's licence; one SPDX has no identifier for keeps the terms the
    copyright file gives, which its LicenseRef is declared with."""
    if part_licence.spdx is None and not text.strip():
        raise SbomError(f"{where}: the copyright file names the licence "
                        f"{part_licence.debian!r}, which SPDX has no identifier for, "
                        f"and gives no terms of it")
    return Licence(part_licence.debian, part_licence.spdx,
                   "" if part_licence.spdx else text)


def _licences(parts):
    return tuple(sorted({_licence(p.licence, p.licence_text, p.name) for p in parts},
                        key=lambda lic: lic.ref))


def _copyright(parts):
    return "\n".join(dict.fromkeys(p.copyright for p in parts if p.copyright))


def _origin(part):
    """Where a part's licence was read: which stanza, for which source file."""
    notes = [("licence-from", part.stanza)]
    if part.source:
        notes.append(("source-file", part.source))
    return tuple(notes)


def _file(kind, ref, name, purl, part, distribution, data):
    return inventory.File(
        ref=ref, kind=kind, name=name, path=part.name, version=part.version, purl=purl,
        supplier=_supplier(distribution), sha256=hashlib.sha256(data).hexdigest(),
        sha1=hashlib.sha1(data).hexdigest(), licences=_licences([part]),
        copyright=part.copyright, notes=(("path", part.name),) + _origin(part))


def linked_packages(parts, distribution):
    """One package per archive (or object file) of a Debian package, its
    linked members as its files. Per archive because that is what the
    package installs and the link reads, and what its purl's subpath can
    name; the members, each with its own licence, because the licence is
    decided per member (its source file's copyright stanza)."""
    groups = {}
    for part in parts:
        groups.setdefault((part.package, part.archive), []).append(part)
    packages = []
    for (package, archive), members in sorted(groups.items()):
        first = members[0]
        purl = deb_purl(package, first.version, first.architecture, distribution, archive)
        data = read_bytes(archive)
        files, notes = (), ()
        if first.member:
            contents = objects.members_bytes(archive, [m.member for m in members])
            files = tuple(
                _file(inventory.OBJECT, f"{purl}:{m.member}", str(m.member), purl, m,
                      distribution, contents[(str(m.member), m.member.ordinal)])
                for m in members)
        else:
            notes = _origin(first)
        name = os.path.basename(archive)
        packages.append(inventory.Package(
            ref=purl, held_as=inventory.LINKED, name=name, version=first.version,
            purl=purl, supplier=_supplier(distribution),
            description=(f"{name} of the Debian package {package}"
                         + (f": {len(members)} of its members linked"
                            if first.member else ": linked as it is")),
            sha256=hashlib.sha256(data).hexdigest(), sha1=hashlib.sha1(data).hexdigest(),
            licences=_licences(members), copyright=_copyright(members), files=files,
            notes=(("debian-package", package), ("path", archive),
                   ("copyright-file", first.copyright_file)) + notes))
    return packages


def headers_package(headers, distribution):
    """The libstdc++ headers whose code the compiler inlined, as the Debian
    package that installs them and the files of it; None when there are
    none."""
    if not headers:
        return None
    packages = {(h.package, h.version, h.architecture) for h in headers}
    if len(packages) != 1:
        raise SbomError(f"the inlined headers come from several packages: {sorted(packages)}")
    package, version, architecture = packages.pop()
    purl = deb_purl(package, version, architecture, distribution)
    files = []
    for header in headers:
        header_purl = deb_purl(package, version, architecture, distribution, header.archive)
        files.append(_file(inventory.HEADER, header_purl, header.source, header_purl, header,
                           distribution, read_bytes(header.archive)))
    return inventory.Package(
        ref=purl, held_as=inventory.INLINED, name="libstdc++ headers", version=version,
        purl=purl, supplier=_supplier(distribution),
        description=(f"headers of the C++ standard library from the Debian package "
                     f"{package}: the code of {len(headers)} of them is inlined into "
                     f"the exe"),
        sha256=None, sha1=None, licences=_licences(headers), copyright=_copyright(headers),
        files=tuple(files),
        notes=(("debian-package", package), ("copyright-file", headers[0].copyright_file)))


def system(platform):
    """The operating system the exe runs on, not bundled with it, and the
    DLLs of it that the exe imports (from its import table)."""
    return inventory.System(
        ref="os:windows", name="Windows", publisher=WINDOWS_PUBLISHER,
        version=platform.os_version, machine=platform.machine,
        subsystem=platform.subsystem, cpe=WINDOWS_CPE,
        dlls=tuple(inventory.Dll(f"os:windows:{dll}", dll, tuple(functions))
                   for dll, functions in platform.imports))


def tool(role, path, distribution):
    """A tool that made the exe: the program that ran, wherever links lead,
    by its hash; its version, licence and copyright are its Debian
    package's (its Version field, its copyright file's `Files: *`)."""
    try:
        sha256 = sha256_file(os.path.realpath(path))
    except OSError as error:
        raise SbomError(f"the {role} {path}: cannot read: {error.strerror}") from None
    package = debian_packages.owning_package_if_any(path)
    if package is None:
        # Named by its path and hash alone, and said so, never left vague.
        print(f"sbom: warning: the {role} {path} is not from a Debian package: "
              f"the SBOM names no version of it", file=sys.stderr)
        return inventory.Tool(role=role, name=os.path.basename(path), path=path,
                              sha256=sha256, package=None, version=None, purl=None,
                              supplier=None)
    version, architecture = debian_packages.package_version(package)
    licences, copyright_text = (), ""
    try:
        stanza = debian_packages.package_stanza(debian_packages.copyright_path(package))
    except LinkedPartsError as error:
        raise SbomError(f"the {role} {path}: {error}") from None
    if stanza is not None:
        licence = debian_packages.dep5_licence(stanza.licence_name)
        licences = (_licence(licence, stanza.licence_text, path),)
        copyright_text = stanza.copyright
    return inventory.Tool(role=role, name=os.path.basename(path), path=path, sha256=sha256,
                          package=package, version=version,
                          purl=deb_purl(package, version, architecture, distribution),
                          supplier=_supplier(distribution), licences=licences,
                          copyright=copyright_text)


def _one_text_each(packages, tools):
    """A LicenseRef stands for one text: two copyright files' licences that
    share a name but not their terms cannot both be written."""
    every = [lic for p in packages for part in (p, *p.files) for lic in part.licences]
    every += [lic for t in tools for lic in t.licences]
    texts = {}
    for licence in every:
        if texts.setdefault(licence.ref, licence.text) != licence.text:
            raise SbomError(f"two licences go by {licence.ref}, with different terms")


def timestamp(build):
    """The commit's time, so that the same commit gives the same document;
    now, for uncommitted changes."""
    when = (datetime.datetime.fromtimestamp(build.time, datetime.timezone.utc)
            if build.time is not None else datetime.datetime.now(datetime.timezone.utc))
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def make_inventory(parts, headers, exe, product, tools, build, platform):
    if build.commit and not inventory.COMMIT.fullmatch(build.commit):
        raise SbomError(f"--commit {build.commit!r} is not a full commit hash")
    packages = linked_packages(parts, build.distribution)
    inlined = headers_package(headers, build.distribution)
    if inlined:
        packages.append(inlined)
    _one_text_each(packages, tools)
    return inventory.Inventory(
        product=inventory.Product(product.name, product.version, product.company,
                                  product.copyright, os.path.basename(exe),
                                  sha256_file(exe)),
        source=inventory.Source(build.commit, build.source_url if build.commit else None),
        created=timestamp(build),
        packages=tuple(packages), system=system(platform), tools=tuple(tools))
