"""The release's SBOM and third-party notices, made by release.dist.records from
the build's own link map and exe, as dist makes them, and the parts read
from a small fixture map.

Usage: release_cases.py BUILD-DIR EXE [CASE...]   (CTest runs them all)

BUILD-DIR is the Windows build: its tools.env names the map, the library
search path and the tools; EXE is the executable built there. Runs the
cases named, or all, and prints "PASS <case>" or "FAIL <case>: <reason>"
for each; exits 0 when all passed.

What is expected is written here: the Debian packages linked and their
licences. Their versions are what dpkg-query says now.
"""

import contextlib
import dataclasses
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import uuid
from urllib.parse import unquote

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
from cases import EXPECTED, Failure, expect, run as run_cases  # noqa: E402
from release import build_env, inventory  # noqa: E402
from release.dist import debian_packages, linkmap, notices, objects, pdb_record  # noqa: E402
from release.dist import parts as release_parts  # noqa: E402
from release.dist.errors import LinkedPartsError  # noqa: E402

# -B: no __pycache__ in the checkout; -P: modules from PYTHONPATH only.
PYTHON = ["/usr/bin/python3", "-B", "-P"]
VALIDATOR = os.path.join(ROOT, "release", "sbom_validator", "validate.mjs")
SPDX_VALIDATOR = os.path.join(ROOT, "release", "sbom_validator", "validate_spdx.mjs")
CDX_VALIDATE = os.path.join(HERE, "compliance", "node_modules", ".bin", "cdx-validate")
FIXTURE_MAP = os.path.join(HERE, "fixture.map")
VERSION = EXPECTED["version"]
NAME = "ombrix_vpn_service"

MINGW = "mingw-w64-x86-64-dev"
LIBGCC = "gcc-mingw-w64-x86-64-win32"
# The packages the exe is linked with, and the licences of what is linked
# from each, as SPDX names them: the mingw-w64 runtime's public-domain
# files by the LicenseRef the SPDX file declares.
EXPECTED_LICENCES = {
    MINGW: {"ZPL-2.1", "LicenseRef-public-domain"},
    LIBGCC: {"GPL-3.0-or-later WITH GCC-exception-3.1"},
}
# The tools' licences, from their packages' copyright files.
TOOL_LICENCES = {"clang-19": "Apache-2.0 WITH LLVM-exception",
                 "lld-19": "Apache-2.0 WITH LLVM-exception",
                 "llvm-19": "Apache-2.0 WITH LLVM-exception",
                 "osslsigncode": "LicenseRef-GPL-3.0-OpenSSL"}
# What the map names that is the product's own, or the linker's.
PRODUCT_ORIGINS = {"<linker-defined>", "ombrix_vpn_service.exe.lto.obj",
                   "ombrix_vpn_service.rc.res"}


TOOLS = {}
BUILD = EXE = None


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=False,
                          stdin=subprocess.DEVNULL, **kwargs)


def dpkg_version(package):
    result = run(["dpkg-query", "-W", "-f=${Version}", package])
    if result.returncode != 0:
        raise Failure(f"dpkg-query -W {package}: {result.stderr.strip()}")
    return result.stdout


# What dist would pass of the commit: made up here, so that the cases can
# tell each went where it belongs.
COMMIT = "0123456789abcdef0123456789abcdef01234567"
COMMIT_TIME, COMMIT_ISO = 1767323045, "2026-01-02T03:04:05Z"
VCS_URL = "https://example.invalid/ombrix.git"


def records(folder, what, map_path=None, exe=None, build_dir=None, pdb=None):
    """Writes the SBOMs ("sbom": the CycloneDX file, with the SPDX file
    beside it) or the notices ("notices") into folder, as dist does, for
    the commit above; returns the path of the CycloneDX file or the
    notices."""
    output = os.path.join(folder, {"sbom": f"{NAME}.cdx.json",
                                   "notices": "THIRD-PARTY-NOTICES.txt"}[what])
    command = [*PYTHON, "-m", "release.dist.records", BUILD, "--exe", exe or EXE,
               "--commit", COMMIT, "--commit-time", str(COMMIT_TIME), "--vcs-url", VCS_URL,
               f"--{what}", output]
    if what == "sbom":
        command += ["--spdx", spdx_path(output)]
    if map_path:
        command += ["--map", map_path]
    if pdb:
        command += ["--pdb", pdb]
    if build_dir:
        command += ["--build-dir", build_dir]
    result = run(command)
    if result.returncode != 0:
        raise Failure(f"records: exit status {result.returncode}: {result.stderr.strip()}")
    return output


def spdx_path(sbom_path):
    return sbom_path.removesuffix(".cdx.json") + ".spdx.json"


def sbom(folder, map_path=None, exe=None, build_dir=None, pdb=None):
    return records(folder, "sbom", map_path, exe, build_dir, pdb)


def notices_file(folder):
    with open(records(folder, "notices"), encoding="utf-8") as f:
        return f.read()


# The SBOM and notices of the build, made once and shared by the cases that
# only read them.
# The cases run side by side: the first to ask makes each, the others wait.
_SCRATCH = tempfile.TemporaryDirectory()
_MADE = {}
_MAKING = threading.Lock()


def _made(what, make):
    with _MAKING:
        if what not in _MADE:
            _MADE[what] = make(_SCRATCH.name)
        return _MADE[what]


def build_sbom():
    return _made("sbom", sbom)


def build_notices():
    return _made("notices", notices_file)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def validate(path, validator=VALIDATOR):
    node = shutil.which("node")
    if node is None:
        raise Failure("node not found on PATH")
    if not os.path.isdir(os.path.join(os.path.dirname(validator), "node_modules")):
        raise Failure(f"{validator} is not installed: run scripts/ensure-npm-deps.sh")
    return run([node, validator, path])


def package_of(component):
    for prop in component.get("properties", []):
        if prop["name"] == "ombrix:debian-package":
            return prop["value"]
    raise Failure(f"{component['name']}: names no Debian package")


def licences_of(component):
    """The licences a component names, each as SPDX writes it: an
    identifier, or an expression's terms that all apply (A AND B)."""
    out = set()
    for choice in component.get("licenses", []):
        if "expression" in choice:
            out.update(term.strip("()") for term in choice["expression"].split(" AND "))
        else:
            if set(choice["license"]) != {"id"}:
                raise Failure(f"{component['name']}: a licence that is not an SPDX "
                              f"identifier: {choice['license']}")
            out.add(choice["license"]["id"])
    return out


def map_origins(path):
    """The last column of the map's symbol lines, read here on its own."""
    origins = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            # section:offset, name, address, origin: not the section list's
            # section:offset, length, name, class.
            if (re.fullmatch(r"[0-9a-f]{4}:[0-9a-f]{8}", fields[0] if fields else "")
                    and len(fields) >= 4 and re.fullmatch(r"[0-9a-f]{16}", fields[-2])):
                origins.add(fields[-1])
    return origins


def prop(component, name):
    values = [p["value"] for p in component.get("properties", ())
              if p["name"] == f"ombrix:{name}"]
    return values[0] if values else None


def linked(document):
    """The components of the archives and objects linked in."""
    return [c for c in document["components"] if prop(c, "in-the-exe") == "linked"]


def sbom_members(document):
    """lib:member or object, as the map names them, of every part linked."""
    out = set()
    for component in linked(document):
        nested = component.get("components")
        if nested is None:
            out.add(component["name"])
            continue
        library = component["name"].rsplit(".", 1)[0]
        out.update(f"{library}:{member['name']}" for member in nested)
    return out


def every_component(document):
    pending, out = list(document["components"]), []
    while pending:
        component = pending.pop(0)
        out.append(component)
        pending += component.get("components", [])
    return out


def os_release():
    """The build machine's os-release, read here on its own."""
    values = {}
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                values[key] = value.strip('"')
    return values


def pdbutil_dump(what):
    """llvm-pdbutil's own text dump of the build's PDB (-modules, -files)."""
    result = run([TOOLS["OMBRIX_PDBUTIL"], "dump", what, TOOLS["OMBRIX_PDB"]])
    if result.returncode != 0:
        raise Failure(f"llvm-pdbutil dump {what}: {result.stderr.strip()}")
    return result.stdout


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# --- The SBOMs of the build's exe -------------------------------------------

def case_sbom_valid():
    # The CycloneDX library's strict validator, and the SPDX validator.
    for path, validator in ((build_sbom(), VALIDATOR),
                            (spdx_path(build_sbom()), SPDX_VALIDATOR)):
        result = validate(path, validator)
        if result.returncode != 0:
            raise Failure(f"{os.path.basename(path)} refused: {result.stderr.strip()}")


def case_sbom_validator_rejects():
    # The validator does refuse what is wrong: an SBOM with a licence id
    # SPDX does not have.
    with tempfile.TemporaryDirectory() as folder:
        document = load(build_sbom())
        document["components"][0]["licenses"] = [{"license": {"id": "Not-A-Licence"}}]
        path = os.path.join(folder, "wrong.cdx.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(document, f)
        result = validate(path)
        expect("validator's exit status on a wrong licence id", result.returncode, 1)


# cdxgen's compliance controls that this SBOM cannot meet: it is not signed
# itself (a signed release signs SHA256SUMS, which lists it), and the
# product names no contact for vulnerability reports.
NOT_MET = {"SCVS-2.4", "CRA-MIN-002"}
# Controls for what a component has (a purl, a licence, a copyright, a
# hash). Windows and its DLLs are not shipped: they have none of these,
# though each has a version, and the headers' package has no one file to
# hash (each header has its own).
PER_COMPONENT = {"SCVS-2.13", "SCVS-2.14", "SCVS-2.16", "SCVS-2.18",
                 "SCVS-3.18", "CRA-MIN-007"}


def case_sbom_compliance():
    # cdx-validate --strict: its schema and deep checks pass, and every
    # compliance control holds but the two above and, where a component
    # cannot have it, the system's and the headers' package's.
    if not os.path.exists(CDX_VALIDATE):
        raise Failure("cdxgen is not installed: run scripts/ensure-npm-deps.sh "
                      "tests/release/compliance")
    # To a file: node ends before a pipe takes the whole report.
    with tempfile.TemporaryDirectory() as folder:
        report_path = os.path.join(folder, "report.json")
        result = run([CDX_VALIDATE, "-i", build_sbom(), "--strict", "--no-include-manual",
                      "-r", "json", "-o", report_path])
        try:
            report = load(report_path)
        except (OSError, ValueError):
            report = None
    if report is None:
        raise Failure(f"cdx-validate (exit status {result.returncode}) wrote no report: "
                      f"{result.stderr.strip()[-400:]}") from None
    expect("schema and deep validation", (report["schemaValid"], report["deepValid"]),
           (True, True))
    document = load(build_sbom())
    unshipped = {c["bom-ref"] for c in every_component(document)
                 if c["bom-ref"].startswith("os:")}
    headers = {c["bom-ref"] for c in document["components"]
               if prop(c, "in-the-exe") == "inlined"}
    failing = []
    for finding in report["findings"]:
        if finding["status"] != "fail" or finding["ruleId"] in NOT_MET:
            continue
        where = {location.get("bomRef") for location in finding.get("locations", ())}
        if finding["ruleId"] in PER_COMPONENT and where and where <= unshipped | headers:
            continue
        failing.append(f"{finding['ruleId']}: {finding['message']} {sorted(map(str, where))}")
    if failing:
        raise Failure("; ".join(failing))


def case_sbom_packages():
    document = load(build_sbom())
    found = {}
    for component in linked(document):
        package = package_of(component)
        version = dpkg_version(package)
        expect(f"{component['name']}: version", component["version"], version)
        purl = component["purl"]
        prefix = f"pkg:deb/debian/{package}@"
        if not purl.startswith(prefix):
            raise Failure(f"{component['name']}: purl {purl} is not of {package}")
        expect(f"{component['name']}: version in purl",
               unquote(purl[len(prefix):].split("?")[0]), version)
        found.setdefault(package, set()).update(licences_of(component))
        for member in component.get("components", []):
            if not licences_of(member) <= licences_of(component):
                raise Failure(f"{member['name']}: a licence its archive does not list")
    expect("packages and their licences", found, EXPECTED_LICENCES)


def case_sbom_suppliers_and_distro():
    # Every Debian part, nested ones and tools too, names the distribution
    # as its supplier and in its purl, as this machine's os-release says.
    release = os_release()
    distro = f"{release['ID']}-{release['VERSION_ID']}"
    document = load(build_sbom())
    debs = [c for c in every_component(document) + document["metadata"]["tools"]["components"]
            if c.get("purl", "").startswith("pkg:deb/")]
    expect("Debian components", len(debs) > len(linked(document)), True)
    for component in debs:
        qualifiers = dict(q.split("=", 1) for q in
                          component["purl"].split("#")[0].split("?", 1)[1].split("&"))
        expect(f"{component['name']}: distro", qualifiers.get("distro"), distro)
        expect(f"{component['name']}: supplier", component.get("supplier", {}).get("name"),
               release["NAME"])


def case_sbom_product():
    document = load(build_sbom())
    product = document["metadata"]["component"]
    expect("type", product["type"], "application")
    expect("name", product["name"], NAME)
    expect("version", product["version"], VERSION)
    with open(EXE, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    expect("hashes", product["hashes"], [{"alg": "SHA-256", "content": digest}])
    maker = {"name": EXPECTED["company_name"]}
    expect("maker", (product.get("manufacturer"), product.get("supplier"),
                     document["metadata"].get("manufacturer"),
                     document["metadata"].get("supplier")), (maker,) * 4)
    expect("copyright", product.get("copyright"), EXPECTED["copyright"])
    expect("time stamp", document["metadata"].get("timestamp"), COMMIT_ISO)
    expect("vcs", product.get("externalReferences"),
           [{"type": "vcs", "url": VCS_URL, "comment": f"commit {COMMIT}"}])
    expect("pedigree", product.get("pedigree"),
           {"commits": [{"uid": COMMIT, "url": VCS_URL}]})


def case_sbom_minimum_elements():
    # Every component, nested ones and tools too, has a name, a version, a
    # supplier or publisher and an identifier (a purl, or the system's
    # cpe); each has a licence and a copyright text but Windows and its
    # DLLs, which are not Debian's and have no copyright file: those the
    # SPDX file states as NOASSERTION, with the product's own licence,
    # which the build does not state, and nothing else.
    document = load(build_sbom())
    system = {c["name"] for c in every_component(document) if c["bom-ref"].startswith("os:")}
    expect("Windows and the DLLs the exe imports", len(system) > 2, True)
    missing = []
    for component in every_component(document) + document["metadata"]["tools"]["components"]:
        name = component["name"]
        for fact, present in (
                ("a version", component.get("version")),
                ("a supplier", component.get("supplier") or component.get("publisher")),
                ("an identifier", component.get("purl") or component.get("cpe")),
                ("a licence", component.get("licenses") or name in system),
                ("a copyright text", component.get("copyright") or name in system)):
            if not present:
                missing.append(f"{name}: {fact}")
    if missing:
        raise Failure("; ".join(missing))
    spdx = load(spdx_path(build_sbom()))
    unasserted = {p.get("name", p.get("fileName")) for p in spdx["packages"] + spdx["files"]
                  for key in (
        "licenseConcluded", "copyrightText") if p.get(key) == "NOASSERTION"}
    expect("SPDX elements with a NOASSERTION licence or copyright", unasserted,
           system | {NAME})


def case_sbom_tools():
    # Each tool the build names, objcopy (which strips the exe) among them,
    # with the SHA-256 of the program that ran, and its Debian package's
    # version (its Version field, never what the tool prints), licence and
    # copyright; and for a signed exe, osslsigncode too.
    roles = {"compiler": "OMBRIX_CXX_COMPILER", "linker": "OMBRIX_LINKER",
             "resource-compiler": "OMBRIX_RC_COMPILER", "objcopy": "OMBRIX_OBJCOPY"}
    with tempfile.TemporaryDirectory() as folder:
        signed = sign_throwaway(folder)
        documents = [(load(build_sbom()), roles),
                     (load(sbom(folder, exe=signed)),
                      {**roles, "signer": shutil.which("osslsigncode")})]
        for document, expected in documents:
            tools = {prop(t, "role"): t for t in document["metadata"]["tools"]["components"]}
            expect("tools", sorted(tools), sorted(expected))
            for role, key in expected.items():
                path = TOOLS.get(key, key)
                tool = tools[role]
                expect(f"{role}: name", tool["name"], os.path.basename(path))
                expect(f"{role}: hash", tool.get("hashes"),
                       [{"alg": "SHA-256", "content": sha256_of(os.path.realpath(path))}])
                owner = run(["dpkg-query", "-S", os.path.realpath(path)]).stdout
                package = owner.split(":")[0]
                expect(f"{role}: version", tool.get("version"), dpkg_version(package))
                expect(f"{role}: licence", licences_of(tool), {TOOL_LICENCES[package]})
                if not tool.get("copyright", "").strip():
                    raise Failure(f"{role}: no copyright text")


def sign_throwaway(folder):
    """The build's exe signed with a throwaway self-signed certificate."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    signed = os.path.join(folder, "signed.exe")
    for command in (["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     key, "-out", cert, "-subj", "/CN=throwaway", "-days", "2"],
                    ["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256",
                     "-in", EXE, "-out", signed]):
        result = run(command)
        if result.returncode != 0:
            raise Failure(f"{command[0]}: {result.stderr.strip()[-300:]}")
    return signed


def case_sbom_members_from_map():
    # Every origin the map names, other than the product's own, is listed.
    document = load(build_sbom())
    expect("parts listed", sbom_members(document) & map_origins(TOOLS["OMBRIX_LINK_MAP"]),
           map_origins(TOOLS["OMBRIX_LINK_MAP"]) - PRODUCT_ORIGINS)


def pdb_inputs():
    """Every input the linker read, as the PDB's module list names it:
    archive(member) or the object's path, the product's own left out."""
    inputs, module = set(), None
    for line in pdbutil_dump("-modules").splitlines():
        heading = re.match(r"\s*Mod \d+ \| `(.*)`:", line)
        obj = re.match(r"\s*Obj: `(.*)`:", line)
        if heading:
            module = heading.group(1)
        elif obj and module is not None:
            path = obj.group(1)
            if path.startswith("/"):
                inputs.add(path if path == module else f"{path}({module})")
            module = None
    return inputs


def case_sbom_every_input():
    # Both files list every input lld read, those the map leaves out (they
    # gave the image no symbol) included: crtbegin.o, crtend.o, _ctors.o,
    # pseudo-reloc-list.o.
    inputs = pdb_inputs()
    for symbol_less in ("/crtbegin.o", "/crtend.o", "(_ctors.o)",
                        "(lib64_libmingw32_a-pseudo-reloc-list.o)"):
        if not any(name.endswith(symbol_less) for name in inputs):
            raise Failure(f"the PDB names no {symbol_less}: the case reads it wrongly")
    document = load(build_sbom())
    listed = set()
    for component in linked(document):
        listed.update([prop(m, "path") for m in component.get("components", [])]
                      or [prop(component, "path")])
    expect("inputs in the CycloneDX file", listed, inputs)
    spdx = load(spdx_path(build_sbom()))
    names = {f["fileName"].removeprefix(".") for f in spdx["files"]}
    names |= {c.split(": ", 1)[1] for p in spdx["packages"]
              for c in p.get("comment", "").splitlines() if c.startswith("path: ")}
    missing = inputs - names
    if missing:
        raise Failure(f"not in the SPDX file: {sorted(missing)}")


def case_sbom_inlined_headers():
    # The third-party sources the PDB's line tables name are the headers
    # component's files, with their package, version, licence and hashes;
    # the notices name them and say the exception asks no notice.
    named = set()
    for line in pdbutil_dump("-files").splitlines():
        match = re.match(r"\s*- \([^)]*\) (/.*)$", line)
        if match:
            named.add(match.group(1))
    if not named:
        raise Failure("the PDB names no third-party source: the case reads it wrongly")
    document = load(build_sbom())
    headers = [c for c in document["components"] if prop(c, "in-the-exe") == "inlined"]
    expect("headers components", len(headers), 1)
    package = package_of(headers[0])
    expect("its package", package, "g++-mingw-w64-x86-64-win32")
    expect("its version", headers[0]["version"], dpkg_version(package))
    expect("its licence", licences_of(headers[0]),
           {"GPL-3.0-or-later WITH GCC-exception-3.1"})
    files = {prop(f, "path"): f for f in headers[0]["components"]}
    expect("its files", set(files), named)
    for path, entry in files.items():
        expect(f"{path}: hash", entry["hashes"][0],
               {"alg": "SHA-256", "content": sha256_of(path)})
    text = " ".join(build_notices().split())
    for words in ["Headers whose code is inlined into the program:", *named,
                  "asks no notice for it; the notice is given here all the same"]:
        if words not in text:
            raise Failure(f"the notices lack {words!r}")


def case_sbom_windows_imports():
    # The DLLs the exe imports, as llvm-readobj reads its import table,
    # are the system component's, under the product in the graph.
    result = run([llvm_program("llvm-readobj"), "--coff-imports", EXE])
    if result.returncode != 0:
        raise Failure(f"llvm-readobj: {result.stderr.strip()}")
    imports, dll = {}, None
    for line in result.stdout.splitlines():
        if re.match(r"\s*Name: (\S+\.dll)$", line, re.I):
            dll = line.split(":", 1)[1].strip()
            imports[dll] = 0
        elif re.match(r"\s*Symbol: \S+", line) and dll:
            imports[dll] += 1
    system = [c for c in document_components_of_type(load(build_sbom()), "operating-system")]
    expect("system components", len(system), 1)
    listed = {c["name"]: len(prop(c, "imports").split()) for c in system[0]["components"]}
    expect("imported DLLs and how many functions of each", listed, imports)
    graph = {d["ref"]: d["dependsOn"] for d in load(build_sbom())["dependencies"]}
    if system[0]["bom-ref"] not in graph[f"{NAME}@{VERSION}"]:
        raise Failure("the product does not depend on the system")


def document_components_of_type(document, kind):
    return [c for c in document["components"] if c["type"] == kind]


def case_sbom_graph():
    # Walking the dependency graph from the product reaches every
    # component, nested ones too; in SPDX, every package and file is reached from the
    # product or is a tool of it.
    document = load(build_sbom())
    graph = {d["ref"]: d["dependsOn"] for d in document["dependencies"]}
    reached, pending = set(), [f"{NAME}@{VERSION}"]
    while pending:
        ref = pending.pop()
        if ref not in reached:
            reached.add(ref)
            pending += graph.get(ref, [])
    refs = {c["bom-ref"] for c in every_component(document)}
    expect("components not reached", refs - reached, set())
    # Each has an entry of its own, if only to say it depends on nothing,
    # and the graph names no component the document lacks.
    expect("components without an entry", refs - set(graph), set())
    expect("entries of no component", set(graph) - refs - {f"{NAME}@{VERSION}"}, set())
    spdx = load(spdx_path(build_sbom()))
    edges = {}
    for relation in spdx["relationships"]:
        edges.setdefault(relation["spdxElementId"], []).append(relation["relatedSpdxElement"])
    reached, pending = set(), ["SPDXRef-DOCUMENT"]
    while pending:
        element = pending.pop()
        if element not in reached:
            reached.add(element)
            pending += edges.get(element, [])
    tools = {r["spdxElementId"] for r in spdx["relationships"]
             if r["relationshipType"] == "BUILD_TOOL_OF"}
    elements = {p["SPDXID"] for p in spdx["packages"]} | {f["SPDXID"] for f in spdx["files"]}
    expect("SPDX elements not reached", elements - reached - tools, set())
    expect("tools", len(tools), len(document["metadata"]["tools"]["components"]))


def case_spdx_same_as_cyclonedx():
    # The SPDX file says what the CycloneDX file says: the exe, its maker,
    # the time, the commit, the same packages (by purl) and files (by hash),
    # and each of them with the same licence and copyright, as verify
    # reads the two.
    document, spdx = load(build_sbom()), load(spdx_path(build_sbom()))
    with open(build_sbom(), "rb") as a, open(spdx_path(build_sbom()), "rb") as b:
        from_cyclonedx, from_spdx = inventory.read_cyclonedx(a.read()), \
            inventory.read_spdx(b.read())
    expect("what both state", from_spdx, from_cyclonedx)
    licensed = {p.licence for p in from_spdx.packages} | {f.licence for f in from_spdx.files}
    if "LicenseRef-public-domain" not in licensed:
        raise Failure("no part is under LicenseRef-public-domain: the case reads them wrongly")
    product = [p for p in spdx["packages"] if p["SPDXID"] == "SPDXRef-Product"][0]
    expect("product", (product["checksums"], product["supplier"], product["copyrightText"],
                       product["downloadLocation"]),
           ([{"algorithm": "SHA256", "checksumValue": sha256_of(EXE)}],
            f"Organization: {EXPECTED['company_name']}", EXPECTED["copyright"],
            f"git+{VCS_URL}@{COMMIT}"))
    expect("created", spdx["creationInfo"]["created"], COMMIT_ISO)
    components = every_component(document) + document["metadata"]["tools"]["components"]
    expect("purls", {r["referenceLocator"] for p in spdx["packages"]
                     for r in p.get("externalRefs", []) if r["referenceType"] == "purl"},
           {c["purl"] for c in components if c["type"] != "file" and "purl" in c})
    expect("files", {c["checksumValue"] for f in spdx["files"] for c in f["checksums"]
                     if c["algorithm"] == "SHA256"},
           {c["hashes"][0]["content"] for c in components if c["type"] == "file"})


def case_sbom_deterministic():
    with tempfile.TemporaryDirectory() as folder:
        again = sbom(folder)
        for first, second in ((build_sbom(), again),
                              (spdx_path(build_sbom()), spdx_path(again))):
            with open(first, "rb") as a, open(second, "rb") as b:
                if a.read() != b.read():
                    raise Failure(f"two runs wrote different {os.path.basename(first)}")
    document = load(build_sbom())
    serial = document["serialNumber"]
    if not serial.startswith("urn:uuid:") or uuid.UUID(serial[9:]).version != 5:
        raise Failure(f"serial number {serial} is not a name-based UUID")


REFUSED, LOCAL = "refused", "local"


def case_vcs_urls():
    # The repository as the SBOM may name it: never a password nor an http
    # user name (a token's place); git's other forms as URLs; what cannot
    # be named so, refused in one line without what came before the host.
    # A local repository (a path as git reads one, a file: URL) is refused
    # too, and with --local-unnamed (an origin's) not named, exit status 0;
    # its path is never shown. Every row is run both ways.
    for given, named in [
            ("https://example.invalid/o.git", "https://example.invalid/o.git"),
            ("https://user:secret@example.invalid/o.git", "https://example.invalid/o.git"),
            ("https://secret_token@example.invalid/o.git", "https://example.invalid/o.git"),
            ("ssh://git:secret@example.invalid:2222/o.git",
             "ssh://git@example.invalid:2222/o.git"),
            ("git@example.invalid:team/o.git", "ssh://git@example.invalid/team/o.git"),
            ("/srv/git/secret.git", LOCAL), ("/srv/a secret/o.git", LOCAL),
            ("../secret/o.git", LOCAL), ("secret/o:git", LOCAL),
            ("file:///srv/secret/o.git", LOCAL), ("FILE://secret@host/o.git", LOCAL),
            ("https://secret@example.invalid/o.git?x=1", REFUSED),
            ("ftp://secret@example.invalid/o", REFUSED),
            ("https://example.invalid/secret two", REFUSED),
            ("ext::secret", REFUSED), ("", REFUSED)]:
        for option in ([], ["--local-unnamed"]):
            result = run([*PYTHON, "-m", "release.dist.vcs", *option, given])
            what = " ".join([*option, repr(given)])
            if named not in (REFUSED, LOCAL):
                expect(what, (result.returncode, result.stdout, result.stderr),
                       (0, named + "\n", ""))
                continue
            unnamed = named is LOCAL and option
            expect(f"{what}: exit status and output", (result.returncode, result.stdout),
                   (0 if unnamed else 1, ""))
            if ("secret" in result.stderr or not result.stderr.startswith("vcs: ")
                    or result.stderr.count("\n") != 1):
                raise Failure(f"{what}: said {result.stderr!r}")
            if ("a local repository" in result.stderr) != (named is LOCAL):
                raise Failure(f"{what}: the reason is {result.stderr.strip()!r}")


def case_pdb_refusals():
    # What the PDB says is taken only where it is of this link and of the
    # files here: another link's PDB, a header changed since the build and
    # code from a source of unknown origin are refused.
    pdbutil, source_path = TOOLS["OMBRIX_PDBUTIL"], TOOLS["OMBRIX_PDB_SOURCE_PATH"]
    stdlib = linkmap.split_dirs(TOOLS["OMBRIX_STDLIBXX_INCLUDE_DIRS"])
    record = pdb_record.read(pdbutil, TOOLS["OMBRIX_PDB"])
    other = pdb_record.read(pdbutil, os.path.join(BUILD, "bench", "empty_program.pdb"))
    header = next(s for s in record.sources if not s.path.startswith(source_path[:2]))
    changed = dataclasses.replace(header, checksum_kind="SHA256", checksum="0" * 64)
    elsewhere = dataclasses.replace(header, path="/usr/include/stdio.h")
    for what, call, words in [
            ("another link's PDB", lambda: release_parts.linked_parts(
                TOOLS["OMBRIX_LINK_MAP"], linkmap.split_dirs(TOOLS["OMBRIX_LINK_LIBRARY_DIRS"]),
                None, other, source_path), "the PDB is not of this link"),
            ("a header changed since the build", lambda: release_parts.inlined_headers(
                dataclasses.replace(record, sources=(changed,)), source_path, stdlib),
             "not the file the exe was compiled with"),
            ("code from a source of unknown origin", lambda: release_parts.inlined_headers(
                dataclasses.replace(record, sources=(elsewhere,)), source_path, stdlib),
             "neither the checkout's nor a libstdc++ header")]:
        try:
            call()
        except LinkedPartsError as error:
            if words not in str(error):
                raise Failure(f"{what}: refused, but not saying so: {error}") from None
        else:
            raise Failure(f"{what}: accepted")


# --- The notices ------------------------------------------------------------

ZPL_TERMS = [
    "2009-2016 the mingw-w64 project",
    "2. Redistributions in binary form must reproduce the accompanying",
    "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS ``AS IS'' AND ANY",
]
GCC_EXCEPTION = [
    "GCC RUNTIME LIBRARY EXCEPTION",
    "Version 3.1, 31 March 2009",
    "1. Grant of Additional Permission.",
    "2. No Weakening of GCC Copyleft.",
    "requirements of the license of GCC.",
]


def case_licences_debian_to_spdx():
    # Debian's short names through the table, checked and combined by
    # license-expression; what SPDX has no name for keeps Debian's.
    for short_name, spdx in [("GPL-3+", "GPL-3.0-or-later"),
                             ("GPL-2+ or Expat", "GPL-2.0-or-later OR MIT"),
                             ("ZPL-2.1 and BSD-3-clause", "ZPL-2.1 AND BSD-3-Clause"),
                             ("public-domain", None)]:
        expect(short_name, debian_packages.dep5_licence(short_name).spdx, spdx)
    for text in ("GPL-3+", "GPL-3.0-or-later WITH MIT", "Lucent"):
        try:
            debian_packages.spdx_expression(text)
        except LinkedPartsError as error:
            if "not an SPDX expression" not in str(error):
                raise
        else:
            raise Failure(f"{text!r} accepted as an SPDX expression")


def case_notices_zpl():
    text = build_notices()
    for line in ZPL_TERMS:
        if line not in text:
            raise Failure(f"the ZPL-2.1 terms lack {line!r}")
    heading = f"Debian package {MINGW}, version {dpkg_version(MINGW)}"
    if heading not in text:
        raise Failure(f"no {heading!r}")


def case_notices_gcc_exception():
    text = build_notices()
    for line in GCC_EXCEPTION:
        if line not in text:
            raise Failure(f"the GCC Runtime Library Exception lacks {line!r}")
    for line in (f"Debian package {LIBGCC}, version {dpkg_version(LIBGCC)}",
                 "GPL-3.0-or-later WITH GCC-exception-3.1"):
        if line not in text:
            raise Failure(f"no {line!r}")
    # Only the exception: the copyright file's next heading stays out.
    if "libquadmath" in text:
        raise Failure("more of the copyright file than the exception")


def case_notices_without_exception_text():
    # Where the copyright file names the exception without its text, the
    # notices say so rather than reproduce one.
    path = debian_packages.copyright_path(LIBGCC)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    cut = text.index("GCC RUNTIME LIBRARY EXCEPTION")
    runtime = debian_packages._read_gcc_runtime(text[:cut])
    if runtime is None:
        raise Failure("the runtime libraries' paragraph was not found")
    parts = [p for p in release_parts.linked_parts(
        TOOLS["OMBRIX_LINK_MAP"], linkmap.split_dirs(TOOLS["OMBRIX_LINK_LIBRARY_DIRS"]))
        if p.package == LIBGCC]
    section = " ".join(" ".join(notices._gcc_section(1, parts, runtime, False)).split())
    if "does not include its text" not in section or "No Weakening" in section:
        raise Failure(f"not said plainly: {section}")


def case_notices_deterministic():
    with tempfile.TemporaryDirectory() as folder:
        if build_notices() != notices_file(folder):
            raise Failure("two runs wrote different text")


# --- The parts, from a fixture map -----------------------------------------

# The fixture's third-party lines: (archive's file name, member, package,
# licence), and the product's own (the LTO object, the resource object and
# a symbol of the linker's), which are not parts.
FIXTURE_PARTS = [
    ("libgcc.a", "_chkstk_ms.o", LIBGCC, "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("crt2.o", None, MINGW, "public-domain"),
    ("libkernel32.a", "libkernel32s00365.o", MINGW, "ZPL-2.1"),
    ("libkernel32.a", "libkernel32s00742.o", MINGW, "ZPL-2.1"),
    ("libmingw32.a", "lib64_libmingw32_a-gccmain.o", MINGW, "public-domain"),
]
# A member of another stanza: gdtoa/qnan.c has one of its own after the
# one for gdtoa/*, and the last that matches applies.
ADDED_LINE = (" 0001:00001100       __QNAN                     0000000140002100"
              "     libmingwex:lib64_libmingwex_a-qnan.o\n")
ADDED_PART = ("libmingwex.a", "lib64_libmingwex_a-qnan.o", MINGW, "David-Gay")


@contextlib.contextmanager
def fixture_build():
    """A build folder holding the product's resource object, as a real one
    does; removed afterwards."""
    with tempfile.TemporaryDirectory() as folder:
        os.makedirs(os.path.join(folder, "src"))
        open(os.path.join(folder, "src", "ombrix_vpn_service.rc.res"), "wb").close()
        yield folder


def parts_of(map_path, build_dir):
    parts = release_parts.linked_parts(
        map_path, linkmap.split_dirs(TOOLS["OMBRIX_LINK_LIBRARY_DIRS"]), build_dir)
    return [(os.path.basename(p.archive), p.member, p.package,
             p.licence.spdx or p.licence.debian) for p in parts]


def with_line(line):
    """The fixture with one more symbol line in its public symbols."""
    with open(FIXTURE_MAP, encoding="utf-8") as f:
        text = f.read()
    at = text.index("\n entry point at")
    return text[:at] + "\n" + line.rstrip("\n") + text[at:]


def case_parts_fixture():
    with fixture_build() as build:
        expect("parts", parts_of(FIXTURE_MAP, build), FIXTURE_PARTS)


def case_parts_added_member():
    with fixture_build() as build:
        map_path = os.path.join(build, "more.map")
        with open(map_path, "w", encoding="utf-8") as f:
            f.write(with_line(ADDED_LINE))
        expect("parts", parts_of(map_path, build),
               sorted(FIXTURE_PARTS + [ADDED_PART], key=lambda p: (p[2], p[0], p[1] or "")))
        document = load(sbom(build, map_path=map_path, build_dir=build))
        expect("listed in the SBOM", sbom_members(document) - map_origins(FIXTURE_MAP),
               {"libmingwex:lib64_libmingwex_a-qnan.o"})


def case_parts_unknown_member():
    # A member the archive does not have is an error, not a guess.
    with fixture_build() as build:
        map_path = os.path.join(build, "bad.map")
        with open(map_path, "w", encoding="utf-8") as f:
            f.write(with_line(ADDED_LINE.replace("qnan.o", "no-such-member.o")))
        try:
            parts_of(map_path, build)
        except LinkedPartsError as error:
            if "no-such-member.o" not in str(error):
                raise Failure(f"the error does not name the member: {error}") from None
        else:
            raise Failure("a member that is not in its archive was accepted")


def case_parts_product_objects():
    # An object found neither in the library folders nor in the build is
    # not taken for the product's own.
    with fixture_build() as build:
        os.remove(os.path.join(build, "src", "ombrix_vpn_service.rc.res"))
        try:
            parts_of(FIXTURE_MAP, build)
        except LinkedPartsError as error:
            if "ombrix_vpn_service.rc.res" not in str(error):
                raise Failure(f"the error does not name the object: {error}") from None
        else:
            raise Failure("an object of unknown origin was left out silently")


# libmingwex.a holds two members named lib64_libmingwex_a-strtof.o: gdtoa's
# (__mingw_strtof) and stdio's (strtof). A map line for a symbol gets the
# member that defines it; a symbol neither defines is refused. (symbol,
# the member's position among those of its name, source file, licence),
# or (symbol, None, the words the refusal must contain).
SAME_NAME = "lib64_libmingwex_a-strtof.o"
SAME_NAMED_MEMBERS = [
    ("strtof", 2, "mingw-w64-crt/stdio/strtof.c", "public-domain"),
    ("__mingw_strtof", 1, "mingw-w64-crt/gdtoa/strtof.c", "Lucent"),
    ("no_such_symbol", None, "cannot tell which"),
]


def llvm_program(name):
    """A tool of the build compiler's own LLVM release."""
    return run([TOOLS["OMBRIX_CXX_COMPILER"], f"-print-prog-name={name}"]).stdout.strip()


def case_parts_same_named_members():
    for symbol, ordinal, *want in SAME_NAMED_MEMBERS:
        line = (f" 0001:00001100       {symbol:<26} 0000000140002100"
                f"     libmingwex:{SAME_NAME}\n")
        with fixture_build() as build:
            map_path = os.path.join(build, "same-name.map")
            with open(map_path, "w", encoding="utf-8") as f:
                f.write(with_line(line))
            if ordinal is None:
                try:
                    parts_of(map_path, build)
                except LinkedPartsError as error:
                    if want[0] not in str(error) or SAME_NAME not in str(error):
                        raise Failure(f"{symbol}: the refusal does not say so: {error}") \
                            from None
                    continue
                raise Failure(f"{symbol}: defined by neither member, yet one was taken")
            parts = [p for p in release_parts.linked_parts(
                map_path, linkmap.split_dirs(TOOLS["OMBRIX_LINK_LIBRARY_DIRS"]), build)
                if p.member == SAME_NAME]
            expect(f"{symbol}: its member's source and licence",
                   [(p.source, p.licence.spdx or p.licence.debian) for p in parts], [tuple(want)])
            # The SBOM hashes that member's bytes, as llvm-ar xN extracts it.
            with tempfile.TemporaryDirectory() as folder:
                result = run([llvm_program("llvm-ar"), "xN", str(ordinal),
                              parts[0].archive, SAME_NAME], cwd=folder)
                if result.returncode != 0:
                    raise Failure(f"llvm-ar xN {ordinal}: {result.stderr.strip()}")
                with open(os.path.join(folder, SAME_NAME), "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            document = load(sbom(build, map_path=map_path, build_dir=build))
            hashes = [member["hashes"][0]["content"]
                      for component in document["components"]
                      for member in component.get("components", [])
                      if member["name"] == SAME_NAME]
            expect(f"{symbol}: the SBOM's hash of its member", hashes, [digest])


# A clang object with DWARF 5 (its names are DW_FORM_strx*), without debug
# information, and copies with one debug section spoilt: (variant, the
# section and how it is spoilt, the source expected, or None for none, or
# False for a refusal).
FIXTURE_SOURCE = "int fixture_value(void) { return 42; }\n"
DEBUG_INFORMATION = [
    ("dwarf5", None, "fixture.c"),
    ("no-debug", None, None),
    ("string-offsets-spoilt", (".debug_str_offsets", "overwrite"), False),
    ("info-cut-short", (".debug_info", "truncate"), False),
    ("abbreviations-spoilt", (".debug_abbrev", "overwrite"), False),
]
UNREADABLE = "debug information I cannot read"


def fixture_object(folder, variant, spoil):
    source = os.path.join(folder, "fixture.c")
    with open(source, "w", encoding="utf-8") as f:
        f.write(FIXTURE_SOURCE)
    obj = os.path.join(folder, "fixture.o")
    debug = [] if variant == "no-debug" else ["-gdwarf-5"]
    result = run([TOOLS["OMBRIX_CXX_COMPILER"], "--target=x86_64-w64-mingw32", "-x", "c",
                  *debug, "-O1", "-c", "fixture.c", "-o", obj], cwd=folder)
    if result.returncode != 0:
        raise Failure(f"{variant}: compiling the fixture: {result.stderr.strip()}")
    if spoil:
        section, how = spoil
        dumped = os.path.join(folder, "section.bin")
        objcopy = llvm_program("llvm-objcopy")
        if run([objcopy, f"--dump-section={section}={dumped}", obj]).returncode != 0:
            raise Failure(f"{variant}: {section} not dumped")
        with open(dumped, "rb") as f:
            data = f.read()
        # Past the 8-byte header the offsets (or the whole table) become
        # 0xFF; a cut leaves the unit header claiming more than is there.
        data = data[:20] if how == "truncate" else (
            data[:8] + b"\xff" * (len(data) - 8) if section == ".debug_str_offsets"
            else b"\x7f" * len(data))
        with open(dumped, "wb") as f:
            f.write(data)
        result = run([objcopy, f"--update-section={section}={dumped}", obj])
        if result.returncode != 0:
            raise Failure(f"{variant}: {section} not replaced: {result.stderr.strip()}")
    return obj


def case_parts_debug_information():
    for variant, spoil, want in DEBUG_INFORMATION:
        with tempfile.TemporaryDirectory() as folder:
            obj = fixture_object(folder, variant, spoil)
            with open(obj, "rb") as f:
                data = f.read()
            # The object on its own.
            try:
                source = objects.compile_unit_source(data)
            except LinkedPartsError as error:
                if want is not False or UNREADABLE not in str(error):
                    raise Failure(f"{variant}: {error}") from None
            else:
                if want is False:
                    raise Failure(f"{variant}: read as {source!r}, not refused")
                expect(f"{variant}: its source", source, want)
            # As a member the map names: refused for its debug information, or
            # read and then refused only because no Debian package owns it.
            archive = os.path.join(folder, "libfixture.a")
            result = run([llvm_program("llvm-ar"), "rcs", archive, obj])
            if result.returncode != 0:
                raise Failure(f"{variant}: llvm-ar: {result.stderr.strip()}")
            with fixture_build() as build:
                map_path = os.path.join(build, "fixture-member.map")
                with open(map_path, "w", encoding="utf-8") as f:
                    f.write(with_line(" 0001:00001100       fixture_value              "
                                      "0000000140002100     libfixture:fixture.o\n"))
                try:
                    release_parts.linked_parts(map_path, [folder, *linkmap.split_dirs(
                        TOOLS["OMBRIX_LINK_LIBRARY_DIRS"])], build)
                except LinkedPartsError as error:
                    said = UNREADABLE if want is False else "no Debian package owns it"
                    if said not in str(error):
                        raise Failure(f"{variant} in an archive: {error}") from None
                else:
                    raise Failure(f"{variant} in an archive: a part of no package accepted")


CASES = {name[5:].replace("_", "-"): case for name, case in globals().items()
         if name.startswith("case_")}


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print("usage: release_cases.py BUILD-DIR EXE [CASE...]", file=sys.stderr)
        sys.exit(2)
    BUILD, EXE = sys.argv[1:3]
    TOOLS.update(build_env.tools(BUILD))
    sys.exit(run_cases(CASES, sys.argv[3:], workers=len(os.sched_getaffinity(0))))
