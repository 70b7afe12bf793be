"""What Debian records of an installed file: the package that owns it, its
version and architecture (dpkg-query), and the licence that its copyright
file gives (DEP-5 files read with python3-debian; GCC's, which is not in
that format, by the one paragraph that names its runtime libraries), with
the SPDX identifiers of Debian's short names.
"""

import io
import os
import platform
import re
from dataclasses import dataclass
from functools import lru_cache

import debian.copyright
from license_expression import ExpressionError, get_spdx_licensing

from .. import tools
from .errors import LinkedPartsError


@dataclass(frozen=True)
class Licence:
    # The copyright file's own name for it (a DEP-5 short name, or the
    # words GCC's file uses), and the SPDX identifier or expression, or
    # None where SPDX has none (public domain).
    debian: str
    spdx: str | None


def _run(command):
    try:
        result = tools.run(command)
    except tools.ToolProblem as problem:
        raise LinkedPartsError(str(problem)) from None
    return result.returncode, result.stdout


# What dpkg-query -S said of each path asked about: the owners' part of its
# line, or None when it named none. One dpkg-query reads every package's
# file list however many paths it is given, so they are asked about
# together where they are known together (ask_owners).
_SAID = {}


def _candidates(path):
    """The path, and where its links lead when that is elsewhere: dpkg may
    know a file by either."""
    real = os.path.realpath(path)
    return [path] if real == path else [path, real]


def ask_owners(paths):
    """Asks dpkg in one run about every path not asked about yet."""
    wanted = [c for p in paths for c in _candidates(p) if c not in _SAID]
    wanted = list(dict.fromkeys(wanted))
    if not wanted:
        return
    _, out = _run(["dpkg-query", "-S", *wanted])
    said = dict.fromkeys(wanted)
    for line in out.splitlines():
        packages, sep, owned = line.rpartition(": ")
        if sep and owned in said and not line.startswith("diversion "):
            said[owned] = packages
    _SAID.update(said)


@lru_cache(maxsize=None)
def owning_package(path):
    """The Debian package that installed the file (dpkg-query -S)."""
    package = owning_package_if_any(path)
    if package is None:
        raise LinkedPartsError(f"{path}: no Debian package owns it (dpkg-query -S)")
    return package


def owning_package_if_any(path):
    """The same, or None when no package owns the file."""
    for candidate in _candidates(path):
        ask_owners([candidate])
        packages = _SAID[candidate]
        if packages is None:
            continue
        names = [p.strip() for p in packages.split(",")]
        if len(names) != 1:
            raise LinkedPartsError(f"{path}: owned by several packages ({packages})")
        return names[0].split(":")[0]
    return None


@lru_cache(maxsize=None)
def package_version(package):
    """(version, architecture) of an installed package."""
    status, out = _run(["dpkg-query", "-W", "-f=${Version}\t${Architecture}", package])
    if status != 0 or "\t" not in out:
        raise LinkedPartsError(f"{package}: not installed (dpkg-query -W)")
    version, architecture = out.split("\t", 1)
    return version, architecture


@dataclass(frozen=True)
class Distribution:
    """The build machine's distribution, which supplied the packages: its
    os-release ID, VERSION_ID, NAME and HOME_URL."""
    id: str
    version_id: str
    name: str
    home_url: str

    @property
    def purl_distro(self):
        """The purl qualifier that says which release a package is of."""
        return f"{self.id}-{self.version_id}"


@lru_cache(maxsize=None)
def distribution():
    try:
        release = platform.freedesktop_os_release()
    except OSError as error:
        raise LinkedPartsError(f"no os-release to name the distribution: {error.strerror}") \
            from None
    missing = [key for key in ("ID", "VERSION_ID", "NAME", "HOME_URL") if not release.get(key)]
    if missing:
        raise LinkedPartsError(f"os-release names no {', '.join(missing)}")
    return Distribution(release["ID"], release["VERSION_ID"], release["NAME"],
                        release["HOME_URL"])


def copyright_path(package):
    return f"/usr/share/doc/{package}/copyright"


# DEP-5 short names and their SPDX identifiers, for the names these
# copyright files use; a name not here keeps its Debian name (a CycloneDX
# licence name) rather than a guessed identifier.
_SPDX = {
    "ZPL-2.1": "ZPL-2.1",
    "GPL-2+": "GPL-2.0-or-later",
    "GPL-3+": "GPL-3.0-or-later",
    "LGPL-2+": "LGPL-2.0-or-later",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "expat": "MIT",
    "Expat": "MIT",
    "MIT": "MIT",
    "BSD-2-clause": "BSD-2-Clause",
    "BSD-3-clause": "BSD-3-Clause",
    "ISC": "ISC",
    "APACHE-2-LLVM-EXCEPTIONS": "Apache-2.0 WITH LLVM-exception",
}


_LICENSING = get_spdx_licensing()


def spdx_expression(text):
    """An SPDX expression as license-expression reads and writes it; one it
    refuses (an unknown identifier, a licence used as an exception) is an
    error, not a guess."""
    try:
        return str(_LICENSING.parse(text, validate=True, strict=True))
    except ExpressionError as error:
        raise LinkedPartsError(f"not an SPDX expression: {text}: {error}") from None


def dep5_licence(short_name):
    """A DEP-5 licence field's first line as a Licence. Debian's short names
    (GPL-3+) are not SPDX identifiers, so each is looked up in the table
    first; the library then checks and combines the result."""
    parts = re.split(r"\s+(and|or)\s+", short_name.strip())
    names, operators = parts[0::2], parts[1::2]
    if not all(name in _SPDX for name in names):
        return Licence(debian=short_name.strip(), spdx=None)
    spdx = _SPDX[names[0]]
    for operator, name in zip(operators, names[1:]):
        spdx += f" {operator.upper()} {_SPDX[name]}"
    return Licence(debian=short_name.strip(), spdx=spdx_expression(spdx))


@dataclass(frozen=True)
class Stanza:
    patterns: tuple
    copyright: str
    licence_name: str
    licence_text: str     # from the stanza, or its stand-alone paragraph


@dataclass(frozen=True)
class Dep5:
    upstream_name: str
    stanzas: tuple        # in the file's order: the last that matches wins


@dataclass(frozen=True)
class GccRuntime:
    gpl_version: str
    exception_version: str
    licence: Licence
    libraries: tuple      # the runtime libraries the paragraph names
    copyright: str
    exception_text: str   # the exception as the file includes it, or ""


@lru_cache(maxsize=None)
def read_copyright(path):
    """A package's copyright file, as a Dep5 or a GccRuntime."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        raise LinkedPartsError(f"{path}: cannot read: {error.strerror}") from None
    try:
        return _read_dep5(path, debian.copyright.Copyright(io.StringIO(text), strict=True))
    except debian.copyright.NotMachineReadableError:
        pass
    except debian.copyright.Error as error:
        raise LinkedPartsError(f"{path}: not a machine-readable file I can read: {error}") \
            from None
    gcc = _read_gcc_runtime(text)
    if gcc is None:
        raise LinkedPartsError(
            f"{path}: neither machine-readable nor GCC's: no licence found")
    return gcc


@lru_cache(maxsize=None)
def package_stanza(path):
    """A package's licence and copyright as a whole: its DEP-5 copyright
    file's `Files: *` stanza, or None for a file not in DEP-5. Read
    leniently: a fault in a stanza for other files (clang-19's names one
    without its License) leaves that one as it is; it must be whole."""
    try:
        with open(path, encoding="utf-8") as f:
            parsed = debian.copyright.Copyright(f, strict=False)
    except OSError as error:
        raise LinkedPartsError(f"{path}: cannot read: {error.strerror}") from None
    except debian.copyright.NotMachineReadableError:
        return None
    except debian.copyright.Error as error:
        raise LinkedPartsError(f"{path}: not a machine-readable file I can read: {error}") \
            from None
    paragraphs = list(parsed.all_files_paragraphs())
    if not paragraphs or tuple(paragraphs[0].files) != ("*",):
        raise LinkedPartsError(f"{path}: its first Files stanza is not Files: *")
    whole = paragraphs[0]
    if whole.license is None or not whole.copyright:
        raise LinkedPartsError(f"{path}: its Files: * stanza lacks its License or Copyright")
    return _read_dep5(path, parsed, [whole]).stanzas[0]


def _read_dep5(path, parsed, paragraphs=None):
    standalone = {paragraph.license.synopsis: paragraph.license.text
                  for paragraph in parsed.all_license_paragraphs()}
    stanzas = []
    for paragraph in paragraphs or parsed.all_files_paragraphs():
        licence = paragraph.license
        if licence is None:
            raise LinkedPartsError(f"{path}: Files: {paragraph.files[0]} has no License")
        # The statement as one holder a line, without the file's indentation.
        copyright_text = "\n".join(
            line.strip() for line in (paragraph.copyright or "").splitlines())
        stanzas.append(Stanza(tuple(paragraph.files), copyright_text.strip(),
                              licence.synopsis,
                              licence.text or standalone.get(licence.synopsis, "")))
    if not stanzas or stanzas[0].patterns != ("*",):
        raise LinkedPartsError(f"{path}: its first Files stanza is not Files: *")
    return Dep5(upstream_name=parsed.header.upstream_name or "", stanzas=tuple(stanzas))


# The paragraph of GCC's copyright file that names its runtime libraries
# and their licence, and the list that follows it; the words may be wrapped
# anywhere.
_GCC_RUNTIME = re.compile(
    r"The\s+following\s+runtime\s+libraries\s+are\s+licensed\s+under\s+the\s+"
    r"terms\s+of\s+the\s+GNU\s+General\s+Public\s+License\s+\(v(\d+)\s+or\s+later\)"
    r"\s+with\s+version\s+([\d.]+)\s+of\s+the\s+GCC\s+Runtime\s+Library\s+Exception"
    r"[^\n]*\n\n((?:[ \t]+-[^\n]*\n(?:[ \t]+[^\s-][^\n]*\n)*)+)")


def _read_gcc_runtime(text):
    match = _GCC_RUNTIME.search(text)
    if not match:
        return None
    gpl, exception = match.group(1), match.group(2)
    libraries = tuple(
        item.split()[0] for item in re.findall(r"^[ \t]+- (.*)$", match.group(3), re.M))
    copyright_match = re.search(r"^GCC is Copyright .*?(?=\n\n)", text, re.M | re.S)
    return GccRuntime(
        gpl_version=gpl,
        exception_version=exception,
        licence=Licence(
            debian=f"GPL-{gpl}+ with the GCC Runtime Library Exception {exception}",
            spdx=spdx_expression(f"GPL-{gpl}.0-or-later WITH GCC-exception-{exception}")),
        libraries=libraries,
        copyright=" ".join(copyright_match.group(0).split()) if copyright_match else "",
        exception_text=_gcc_exception_text(text, exception))


def _gcc_exception_text(text, version):
    """The exception's text where the copyright file includes it: from its
    heading through its last section, 2., up to the next heading of the
    file (a line of its own ending in a colon, or in capitals) or its end.
    Empty when the heading or that section is missing."""
    start = re.search(
        r"^GCC RUNTIME LIBRARY EXCEPTION\s*\n\s*\nVersion " + re.escape(version) + r"\b",
        text, re.M)
    if not start:
        return ""
    paragraphs = re.split(r"\n[ \t]*\n", text[start.start():])
    kept, last_section = [paragraphs[0].strip()], None
    for paragraph in paragraphs[1:]:
        paragraph = paragraph.strip("\n").rstrip()
        if not paragraph:
            continue
        single_line = "\n" not in paragraph
        if single_line and (paragraph.endswith(":") or (
                paragraph.isupper() and last_section is not None)):
            break
        if re.match(r"(\d+)\. ", paragraph):
            last_section = paragraph.split(".")[0]
        kept.append(paragraph)
    return "\n\n".join(kept) if last_section == "2" else ""


def dep5_stanza(dep5, source):
    """The stanza for a source file: the last whose patterns match it, or
    `Files: *` when the member names no source file."""
    if source is None:
        return dep5.stanzas[0], "Files: * (the member names no source file)"
    chosen, pattern_used = dep5.stanzas[0], "*"
    for stanza in dep5.stanzas:
        for pattern in stanza.patterns:
            if debian.copyright.globs_to_re([pattern]).match(source):
                chosen, pattern_used = stanza, pattern
    return chosen, f"Files: {pattern_used}"


def gcc_library(runtime, archive_path):
    """Which of the runtime libraries an archive belongs to: libgcc.a and
    libgcc_eh.a are libgcc, libstdc++.a is libstdc++-v3."""
    stem = os.path.basename(archive_path).rsplit(".", 1)[0]
    for name in (stem, stem.split("_")[0], stem + "-v3"):
        if name in runtime.libraries:
            return name
    return None
