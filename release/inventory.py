"""The release's inventory, one typed model that dist builds once and writes
as CycloneDX 1.6 and as SPDX 2.3 (release.dist.cyclonedx, release.dist.spdx),
and that verify reads back from either file:

    read_cyclonedx(data) -> Listing
    read_spdx(data) -> Listing
    inventory.listing() -> Listing

An Inventory holds what went into the exe: the product and its exe, the
commit and repository it was built from, the parts of Debian packages the
linker took (each archive or object file, with its linked members), the
libstdc++ headers whose code is inlined, the Windows DLLs it imports, and
the tools that built and signed it. A Listing is what both files state of
it in their own standard fields, so that the two files, a release and its
rebuild, can be compared fact for fact. A reader refuses (InventoryError)
what is not in the form the writers give; it never guesses a missing fact.
"""

import json
import re
from dataclasses import dataclass, field

# A git commit as the SBOM names it: SHA-1 or SHA-256, in full.
COMMIT = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")
# SPDX's word for a fact not stated.
NOASSERTION = "NOASSERTION"
LINKED, INLINED = "linked", "inlined"
OBJECT, HEADER = "object", "header"
# The tool that signs the exe: a signed release's alone, so a rebuild,
# which is not signed, is compared without it.
SIGNER_ROLE = "signer"


class InventoryError(Exception):
    pass


@dataclass(frozen=True)
class Licence:
    """A licence as the copyright file names it: its SPDX identifier or
    expression, or, where SPDX has none, a LicenseRef made from the file's
    own name for it, with the terms the file gives."""
    name: str                   # the copyright file's name for it
    spdx: str | None            # None where SPDX has no identifier
    text: str = ""              # its terms, for a LicenseRef

    @property
    def ref(self):
        if self.spdx:
            return self.spdx
        return "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", self.name).strip("-")


def expression(licences):
    """One SPDX expression of a component's licences (all of them apply),
    NOASSERTION for none."""
    terms = sorted({licence.ref for licence in licences})
    if not terms:
        return NOASSERTION
    if len(terms) == 1:
        return terms[0]
    return " AND ".join(f"({term})" if " " in term else term for term in terms)


@dataclass(frozen=True)
class Supplier:
    name: str
    url: str | None = None


@dataclass(frozen=True)
class File:
    """A member of an archive the linker took, or a header whose code is
    inlined: a file of a Debian package."""
    ref: str
    kind: str                   # OBJECT or HEADER
    name: str
    path: str                   # archive(member), or the header's path
    version: str
    purl: str
    supplier: Supplier
    sha256: str
    sha1: str
    licences: tuple
    copyright: str              # "" when the copyright file has none
    notes: tuple = ()           # (name, value): where a fact came from


@dataclass(frozen=True)
class Package:
    """An archive or object file of a Debian package that the linker took
    (LINKED), or the package whose headers' code is inlined (INLINED)."""
    ref: str
    held_as: str
    name: str
    version: str
    purl: str
    supplier: Supplier
    description: str
    sha256: str | None          # None for the headers' package: no one file
    sha1: str | None
    licences: tuple
    copyright: str
    files: tuple = ()
    notes: tuple = ()


@dataclass(frozen=True)
class Dll:
    ref: str
    name: str
    functions: tuple


@dataclass(frozen=True)
class System:
    """The Windows the exe runs on, not bundled with it: the oldest version
    it runs on, by its header, and the DLLs of it that it imports."""
    ref: str
    name: str
    publisher: str
    version: str
    machine: str
    subsystem: str
    cpe: str
    dlls: tuple

    @property
    def dll_version(self):
        """A DLL's version is the Windows's it runs on: any from the
        oldest up, a range, never one number."""
        return f"vers:generic/>={self.version}"

    @property
    def description(self):
        return (f"the system the exe runs on, {self.version} or later (its header's "
                f"operating-system version), for {self.machine}, {self.subsystem} "
                f"subsystem; not bundled with the exe")

    def dll_description(self, dll):
        return (f"a DLL of Windows the exe imports {len(dll.functions)} functions from: "
                f"the one of the Windows it runs on, {self.version} or later, whose "
                f"version is known only there")


@dataclass(frozen=True)
class Tool:
    role: str
    name: str
    path: str
    sha256: str
    package: str | None         # the Debian package, None when none owns it
    version: str | None         # the package's version; None without one
    purl: str | None
    supplier: Supplier | None
    licences: tuple = ()
    copyright: str = ""

    @property
    def ref(self):
        return f"tool:{self.role}"

    @property
    def description(self):
        return (f"the {self.role}, from the Debian package {self.package}" if self.package
                else f"the {self.role}, from no Debian package")


@dataclass(frozen=True)
class Product:
    name: str
    version: str
    company: str
    copyright: str
    file_name: str
    sha256: str

    @property
    def ref(self):
        return f"{self.name}@{self.version}"


@dataclass(frozen=True)
class Source:
    commit: str | None          # None for uncommitted changes
    url: str | None             # the repository's public URL, if any


@dataclass(frozen=True)
class Inventory:
    product: Product
    source: Source
    created: str                # ISO 8601, UTC, to the second
    packages: tuple
    system: System
    tools: tuple

    def listing(self):
        return Listing(
            product=ProductFacts(self.product.name, self.product.version,
                                 self.product.company, self.product.copyright,
                                 self.product.sha256),
            commit=self.source.commit, url=self.source.url, created=self.created,
            packages=frozenset(
                [PackageFacts(p.name, p.version, p.purl, p.sha256, expression(p.licences),
                              p.copyright) for p in self.packages]
                + [PackageFacts(self.system.name, self.system.version, None, None,
                                NOASSERTION, "")]
                + [PackageFacts(d.name, self.system.dll_version, None, None, NOASSERTION, "")
                   for d in self.system.dlls]),
            files=frozenset(FileFacts(f.sha256, f.sha1, expression(f.licences),
                                      f.copyright)
                            for p in self.packages for f in p.files),
            tools=frozenset(ToolFacts(t.role, t.name, t.version, t.purl, t.sha256)
                            for t in self.tools))


# --- What both files state, as verify reads it ---------------------------------

@dataclass(frozen=True)
class ProductFacts:
    name: str
    version: str
    company: str
    copyright: str
    sha256: str


@dataclass(frozen=True)
class PackageFacts:
    name: str
    version: str
    purl: str | None
    sha256: str | None
    licence: str                # one SPDX expression, or NOASSERTION
    copyright: str              # "" for none


@dataclass(frozen=True)
class FileFacts:
    """A file, known by its content: the two files name it each their own
    way (CycloneDX by its name, SPDX by its path)."""
    sha256: str
    sha1: str
    licence: str
    copyright: str


@dataclass(frozen=True)
class ToolFacts:
    role: str
    name: str
    version: str | None
    purl: str | None
    sha256: str


@dataclass(frozen=True)
class Listing:
    product: ProductFacts
    commit: str | None
    url: str | None
    created: str
    packages: frozenset = field(default_factory=frozenset)
    files: frozenset = field(default_factory=frozenset)
    tools: frozenset = field(default_factory=frozenset)

    def without_signer(self):
        return Listing(self.product, self.commit, self.url, self.created, self.packages,
                       self.files,
                       frozenset(t for t in self.tools if t.role != SIGNER_ROLE))


def canonical(document):
    """A document in the one form the release writes it: JSON indented by
    two spaces, UTF-8 as it is, a newline at the end."""
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode()


def _json(data, what):
    """The document, only from its one form: any other spelling of it (a
    key given twice, which readers settle each their own way, among them)
    is refused."""
    try:
        document = json.loads(data)
    except (ValueError, UnicodeDecodeError) as error:
        raise InventoryError(f"not JSON: {error}") from None
    if not isinstance(document, dict):
        raise InventoryError(f"not a {what} document")
    if canonical(document) != data:
        raise InventoryError("not in the one form the release writes: two-space "
                             "indented JSON, each key once, UTF-8 unescaped")
    return document


def _get(mapping, key, kind=str, where="", optional=False):
    """mapping[key], of that type; a fault names where it is."""
    if not isinstance(mapping, dict):
        raise InventoryError(f"{where or '(document)'}: not an object")
    if key not in mapping:
        if optional:
            return None
        raise InventoryError(f"{where}/{key}: missing")
    value = mapping[key]
    if not isinstance(value, kind):
        raise InventoryError(f"{where}/{key}: not a {kind.__name__}")
    return value


def _hash(hashes, algorithm, where, key="alg", value="content"):
    found = [h.get(value) for h in hashes if isinstance(h, dict) and h.get(key) == algorithm]
    if len(found) > 1 or (found and not isinstance(found[0], str)):
        raise InventoryError(f"{where}: more than one {algorithm}, or not a string")
    return found[0] if found else None


def walk(components):
    """Every CycloneDX component however deeply nested, breadth first."""
    pending = list(components)
    while pending:
        component = pending.pop(0)
        if not isinstance(component, dict):
            raise InventoryError("a component that is not an object")
        yield component
        children = component.get("components", [])
        if not isinstance(children, list):
            raise InventoryError(f"{component.get('bom-ref')}: components is not a list")
        pending += children


def _cdx_licence(component, where):
    """A CycloneDX component's licences as one SPDX expression: one
    identifier, or one expression; nothing else is the writers' form."""
    choices = component.get("licenses")
    if choices is None:
        return NOASSERTION
    if not isinstance(choices, list) or len(choices) != 1 or not isinstance(choices[0], dict):
        raise InventoryError(f"{where}: licenses is not one identifier or one expression")
    choice = choices[0]
    if set(choice) == {"expression"} and isinstance(choice["expression"], str):
        return choice["expression"]
    licence = choice.get("license")
    if set(choice) == {"license"} and isinstance(licence, dict) and set(licence) == {"id"} \
            and isinstance(licence["id"], str):
        return licence["id"]
    raise InventoryError(f"{where}: licenses is not one identifier or one expression")


def read_cyclonedx(data):
    """The Listing a CycloneDX 1.6 document of the release states."""
    document = _json(data, "CycloneDX")
    if (document.get("bomFormat"), document.get("specVersion")) != ("CycloneDX", "1.6"):
        raise InventoryError("not CycloneDX 1.6")
    metadata = _get(document, "metadata", dict)
    component = _get(metadata, "component", dict, "/metadata")
    at = "/metadata/component"
    hashes = _get(component, "hashes", list, at)
    sha256 = _hash(hashes, "SHA-256", at)
    if sha256 is None:
        raise InventoryError(f"{at}: no SHA-256")
    product = ProductFacts(
        _get(component, "name", str, at), _get(component, "version", str, at),
        _get(_get(component, "manufacturer", dict, at), "name", str, at),
        _get(component, "copyright", str, at), sha256)
    commit, url = None, None
    commits = _get(component.get("pedigree", {}), "commits", list, at + "/pedigree",
                       optional=True) or []
    if commits:
        if len(commits) != 1:
            raise InventoryError(f"{at}/pedigree/commits: not one commit")
        commit = _get(commits[0], "uid", str, at + "/pedigree/commits/0")
        url = _get(commits[0], "url", str, at + "/pedigree/commits/0", optional=True)
        if not COMMIT.fullmatch(commit):
            raise InventoryError(f"{at}/pedigree/commits/0/uid: not a full commit hash")
    packages, files = set(), set()
    for part in walk(_get(document, "components", list)):
        where = f"component {part.get('bom-ref')!r}"
        part_hashes = _get(part, "hashes", list, where, optional=True) or []
        licence = _cdx_licence(part, where)
        copyright_text = _get(part, "copyright", str, where, optional=True) or ""
        name = _get(part, "name", str, where)
        if part.get("type") == "file":
            sha1 = _hash(part_hashes, "SHA-1", where)
            file_sha256 = _hash(part_hashes, "SHA-256", where)
            if sha1 is None or file_sha256 is None:
                raise InventoryError(f"{where}: a file without its SHA-256 and SHA-1")
            files.add(FileFacts(file_sha256, sha1, licence, copyright_text))
        else:
            packages.add(PackageFacts(name, _get(part, "version", str, where),
                                      _get(part, "purl", str, where, optional=True),
                                      _hash(part_hashes, "SHA-256", where), licence,
                                      copyright_text))
    tools = set()
    for tool in _get(_get(metadata, "tools", dict, "/metadata"), "components", list,
                         "/metadata/tools"):
        where = f"tool {tool.get('bom-ref')!r}"
        ref = _get(tool, "bom-ref", str, where)
        if not ref.startswith("tool:"):
            raise InventoryError(f"{where}: its bom-ref names no role")
        tool_sha256 = _hash(_get(tool, "hashes", list, where), "SHA-256", where)
        if tool_sha256 is None:
            raise InventoryError(f"{where}: no SHA-256")
        tools.add(ToolFacts(ref.removeprefix("tool:"), _get(tool, "name", str, where),
                            _get(tool, "version", str, where, optional=True),
                            _get(tool, "purl", str, where, optional=True), tool_sha256))
    return Listing(product, commit, url, _get(metadata, "timestamp", str, "/metadata"),
                   frozenset(packages), frozenset(files), frozenset(tools))


# The commit the product was built from, as the SPDX file states it; its
# download location is then git+URL@commit, or NOASSERTION without a URL.
_SOURCE_INFO = re.compile(r"built from commit (?P<commit>[0-9a-f]+)")


def _spdx_text(value):
    return "" if value in (NOASSERTION, "NONE") else value


def read_spdx(data):
    """The Listing an SPDX 2.3 document of the release states: the package
    the document DESCRIBES is the product; tools are the packages whose
    SPDXID names their role."""
    document = _json(data, "SPDX")
    if document.get("spdxVersion") != "SPDX-2.3":
        raise InventoryError("not SPDX 2.3")
    relationships = _get(document, "relationships", list)
    described = [r.get("relatedSpdxElement") for r in relationships
                 if isinstance(r, dict) and r.get("spdxElementId") == "SPDXRef-DOCUMENT"
                 and r.get("relationshipType") == "DESCRIBES"]
    packages = {}
    for index, package in enumerate(_get(document, "packages", list)):
        packages[_get(package, "SPDXID", str, f"/packages/{index}")] = package
    if len(described) != 1 or described[0] not in packages:
        raise InventoryError("it does not describe one package")
    product_id = described[0]
    product_package = packages[product_id]
    at = f"package {product_id}"
    product_sha256 = _hash(_get(product_package, "checksums", list, at), "SHA256", at,
                           "algorithm", "checksumValue")
    supplier = _get(product_package, "supplier", str, at)
    if not supplier.startswith("Organization: ") or product_sha256 is None:
        raise InventoryError(f"{at}: no organisation as supplier, or no SHA256")
    product = ProductFacts(_get(product_package, "name", str, at),
                           _get(product_package, "versionInfo", str, at),
                           supplier.removeprefix("Organization: "),
                           _get(product_package, "copyrightText", str, at), product_sha256)
    commit = url = None
    source_info = _get(product_package, "sourceInfo", str, at, optional=True)
    if source_info is not None:
        match = _SOURCE_INFO.fullmatch(source_info)
        if not match or not COMMIT.fullmatch(match["commit"]):
            raise InventoryError(f"{at}: sourceInfo names no full commit")
        commit = match["commit"]
    download = _get(product_package, "downloadLocation", str, at)
    if download != NOASSERTION:
        url = download.removeprefix("git+").removesuffix(f"@{commit}")
        if commit is None or url in (download, download.removeprefix("git+")):
            raise InventoryError(f"{at}: downloadLocation is not git+URL@ the commit")
    listed, tools = set(), set()
    for spdx_id, package in packages.items():
        if spdx_id == product_id:
            continue
        where = f"package {spdx_id}"
        checksums = _get(package, "checksums", list, where, optional=True) or []
        purls = [r.get("referenceLocator") for r in
                 _get(package, "externalRefs", list, where, optional=True) or []
                 if isinstance(r, dict) and r.get("referenceType") == "purl"]
        if len(purls) > 1:
            raise InventoryError(f"{where}: more than one purl")
        purl = purls[0] if purls else None
        sha256 = _hash(checksums, "SHA256", where, "algorithm", "checksumValue")
        if spdx_id.startswith("SPDXRef-Tool-"):
            if sha256 is None:
                raise InventoryError(f"{where}: no SHA256")
            tools.add(ToolFacts(spdx_id.removeprefix("SPDXRef-Tool-"),
                                _get(package, "name", str, where),
                                _get(package, "versionInfo", str, where, optional=True),
                                purl, sha256))
            continue
        listed.add(PackageFacts(_get(package, "name", str, where),
                                _get(package, "versionInfo", str, where), purl, sha256,
                                _get(package, "licenseConcluded", str, where),
                                _spdx_text(_get(package, "copyrightText", str, where))))
    files = set()
    for index, entry in enumerate(_get(document, "files", list, optional=True) or []):
        where = f"/files/{index}"
        checksums = _get(entry, "checksums", list, where)
        sha256 = _hash(checksums, "SHA256", where, "algorithm", "checksumValue")
        sha1 = _hash(checksums, "SHA1", where, "algorithm", "checksumValue")
        if sha256 is None or sha1 is None:
            raise InventoryError(f"{where}: a file without its SHA256 and SHA1")
        _get(entry, "fileName", str, where)
        files.add(FileFacts(sha256, sha1, _get(entry, "licenseConcluded", str, where),
                            _spdx_text(_get(entry, "copyrightText", str, where))))
    created = _get(_get(document, "creationInfo", dict), "created", str,
                       "/creationInfo")
    return Listing(product, commit, url, created, frozenset(listed), frozenset(files),
                   frozenset(tools))
