"""Checks a release archive made by release/dist.sh, and proves what it can
before it runs anything from it.

Usage: python3 -m release.verify [--expect-sha256 HASH] [--ca CERT.pem]
           [--signer-sha256 FINGERPRINT] [--tsa-ca CERT.pem] [--crl CRL.pem]
           [--require-signed] [--require-timestamp] [--symbols ZIP]
           [--rebuild [--repo DIR]] ZIP

The archive is read once, into memory, and every check works on those
bytes. First the checks that read it as data: its SHA-256 (when
--expect-sha256 names the published one), its form (exactly the entries
and bytes that dist's packer writes, so that every unzip tool unpacks the
same files), the checksums, the PDB against the exe, the SBOM, the
signatures (the exe's Authenticode signature, proved from its bytes, with
its time stamp, and the signature of SHA256SUMS by the same signer), the
image's headers and resources, and the symbols zip (--symbols, or the one
beside the archive). With --rebuild, the commit the SBOM names is built
again as dist builds it, and the results compared. Only when all of that
has passed does the exe run, once, under Wine and contained by the
operating system (release/contained_run.sh), for its identity as Windows
reads it and for its notice.

--expect-sha256 HASH   the archive's SHA-256, as published with the release
                       on a channel of its own
--ca CERT.pem          the signature is required and must chain to CERT.pem
--signer-sha256 HASH   the signing certificate's SHA-256 fingerprint
--tsa-ca CERT.pem      a time stamp must chain to CERT.pem
--crl CRL.pem          a CRL to check the chain against (none is fetched)
--require-signed       the exe must be signed
--require-timestamp    the signature must carry a time stamp
--symbols ZIP          the symbols zip to check
--rebuild              build the commit again and compare
--repo DIR             the git repository that holds the commit (default:
                       this source tree)

Uses the Windows build folder $OMBRIX_BUILD_DIR (default build/windows-x64 in
the source tree): its identity_check.exe (release/identity_check.cpp), its
Wine wrapper, and the product's identity, notice and exit statuses as it
read them from the sources (product-identity.env). Prints one line per check and a verdict
that says what was proved. Exits 0 when every check passed, 1 when one
failed, 2 on a usage or environment error (a missing tool, a sandbox that
cannot be made, a time limit).
"""

import argparse
import hashlib
import io
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

import pefile

from . import archive as release_archive
from . import authenticode, build_env, image, layout, pe_pdb, tools
from .archive import escaped
from .layout import EXE, NOTICES, PDB, SBOM, SPDX, SUMS, SUMS_SIGNATURE

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LISTED = list(layout.LISTED)
ENTRIES = list(layout.entries(signed=False))
SIGNED_ENTRIES = list(layout.entries(signed=True))
TOOL_TIMEOUT = 120
REBUILD_TIMEOUT = 900


class EnvironmentProblem(Exception):
    """Verify cannot do its work here; no verdict on the archive."""


class Checks:
    def __init__(self):
        self.total = 0
        self.failed = 0
        self.ran = False  # whether anything from the archive was run
        self.proved = []  # what the verdict names

    def passed(self, name, detail, proved=None):
        self.total += 1
        self.proved.append(proved or name)
        print(f"PASS {name}: {detail}", flush=True)
        return True

    def fail(self, name, reason, details=()):
        self.total += 1
        self.failed += 1
        print(f"FAIL {name}: {reason}", flush=True)
        for line in details:
            print(f"     {line}", flush=True)
        return False


def sha256_of(data):
    return hashlib.sha256(data).hexdigest()


# --- Tools ------------------------------------------------------------------

def excerpt(text, lines=20):
    """The last lines of what a tool or a run said, each short and escaped:
    shown, never obeyed by the terminal."""
    return [line if len(line) <= 200 else line[:200] + "..."
            for line in map(escaped, text.splitlines()[-lines:])]


def run_capped(command, timeout=TOOL_TIMEOUT, kept_bytes=64 * 1024, env=None):
    """Runs a command with no terminal and bounded time, keeping at most
    kept_bytes of each of its streams (the rest is read and dropped)."""
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   start_new_session=True, env=env)
    except FileNotFoundError as error:
        raise EnvironmentProblem(tools.missing(command[0])) from error
    kept = {process.stdout: b"", process.stderr: b""}
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        for stream in kept:
            selector.register(stream, selectors.EVENT_READ)
        while selector.get_map():
            ready = selector.select(max(0, deadline - time.monotonic()))
            if not ready:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                raise EnvironmentProblem(
                    f"{os.path.basename(command[0])} ran longer than "
                    f"{timeout} s")
            for key, _ in ready:
                data = os.read(key.fd, 65536)
                if not data:
                    selector.unregister(key.fileobj)
                elif len(kept[key.fileobj]) < kept_bytes:
                    kept[key.fileobj] = (kept[key.fileobj] + data)[:kept_bytes]
    return subprocess.CompletedProcess(
        command, process.wait(),
        kept[process.stdout].decode("utf-8", "replace"),
        kept[process.stderr].decode("utf-8", "replace"))


# --- The archive as data ------------------------------------------------------

def read_archive(path, options, checks):
    """The archive's bytes, read once; None when refused."""
    try:
        data, digest = release_archive.read_once(path)
    except release_archive.Refused as refusal:
        checks.fail("archive", str(refusal))
        return None
    except OSError as error:
        raise EnvironmentProblem(f"cannot read {escaped(path)}: "
                                 f"{error.strerror}") from error
    if options.expect_sha256:
        if digest != options.expect_sha256:
            checks.fail("archive", f"its SHA-256 is {digest}, not the "
                        f"published {options.expect_sha256}")
            return None
        checks.passed("archive", f"read once, {len(data)} bytes, SHA-256 is "
                      "the published one", "the published hash")
    else:
        checks.passed("archive", f"read once, {len(data)} bytes, SHA-256 "
                      f"{digest}", "read once")
    return data


def read_entries(data, checks):
    """The entries' bytes by name, when the archive is in its one form."""
    try:
        names = zipfile.ZipFile(io.BytesIO(data)).namelist()
    except (zipfile.BadZipFile, ValueError, OSError):
        names = []
    expected = SIGNED_ENTRIES if SUMS_SIGNATURE in names else ENTRIES
    try:
        contents = release_archive.canonical_entries(data, expected)
    except release_archive.NotCanonical as refusal:
        checks.fail("entries", str(refusal))
        return None
    checks.passed("entries", " ".join(expected) + ", byte for byte as dist "
                  "packs them", "canonical archive")
    return contents


def check_sums(contents, checks):
    listed = contents[SUMS].decode("utf-8", "replace").splitlines()
    pattern = re.compile(r"^([0-9a-f]{64})  (\S+)$")
    matches = [pattern.match(line) for line in listed]
    if not all(matches) or [m[2] for m in matches] != LISTED:
        return checks.fail("checksums", f"{SUMS} should list "
                           f"{' '.join(LISTED)} as sha256sum writes them")
    wrong = [m[2] for m in matches if sha256_of(contents[m[2]]) != m[1]]
    if wrong:
        return checks.fail("checksums", "wrong for " + " ".join(wrong))
    return checks.passed("checksums", f"{SUMS} matches {' '.join(LISTED)}")


def sbom_of(contents):
    """The SBOM's document and the product's component in it."""
    document = json.loads(contents[SBOM])
    return document, document["metadata"]["component"]


def commit_of(component):
    """The commit the SBOM says the exe was built from, or None."""
    try:
        commit = component["pedigree"]["commits"][0]["uid"]
    except (KeyError, IndexError, TypeError):
        return None
    if isinstance(commit, str) and \
            re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", commit):
        return commit
    return None


def _cyclonedx_inventory(document):
    """The purls of the packaged parts and the SHA-256s of the files, of
    every component however deeply nested."""
    purls, files, pending = set(), set(), list(document.get("components", []))
    while pending:
        component = pending.pop()
        if component.get("type") == "file":
            files.update(h["content"] for h in component.get("hashes", [])
                         if h.get("alg") == "SHA-256")
        elif "purl" in component:
            purls.add(component["purl"])
        pending += component.get("components", [])
    return purls, files


def _spdx_inventory(document):
    """The same of an SPDX document, and its product package: the one the
    document DESCRIBES."""
    described = [r["relatedSpdxElement"] for r in document["relationships"]
                 if r["spdxElementId"] == "SPDXRef-DOCUMENT"
                 and r["relationshipType"] == "DESCRIBES"]
    packages = {p["SPDXID"]: p for p in document["packages"]}
    if len(described) != 1 or described[0] not in packages:
        raise ValueError("it does not describe one package")
    purls = {r["referenceLocator"] for p in document["packages"]
             for r in p.get("externalRefs", []) if r["referenceType"] == "purl"}
    files = {c["checksumValue"] for f in document.get("files", [])
             for c in f["checksums"] if c["algorithm"] == "SHA256"}
    return packages[described[0]], purls, files


def check_bill_of_materials(contents, checks):
    """The SBOMs describe this exe and the same parts, and the notices are
    there."""
    exe_sha256 = sha256_of(contents[EXE])
    try:
        document, component = sbom_of(contents)
        hashes = {h["alg"]: h["content"] for h in component.get("hashes", [])}
        parts = document.get("components", [])
        purls, files = _cyclonedx_inventory(document)
        tool_purls = {t["purl"] for t in document["metadata"]["tools"]["components"]
                      if "purl" in t}
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        return checks.fail("SBOM", f"{SBOM} is not a CycloneDX document "
                           f"naming the exe ({escaped(error)})")
    if document.get("bomFormat") != "CycloneDX" or \
            document.get("specVersion") != "1.6":
        return checks.fail("SBOM", f"{SBOM} is not CycloneDX 1.6")
    if hashes.get("SHA-256") != exe_sha256:
        return checks.fail("SBOM", f"{SBOM} describes another exe: its "
                           f"SHA-256 is {escaped(hashes.get('SHA-256'))}")
    if not parts:
        return checks.fail("SBOM", f"{SBOM} lists no linked parts")
    try:
        spdx = json.loads(contents[SPDX])
        if spdx.get("spdxVersion") != "SPDX-2.3":
            return checks.fail("SBOM", f"{SPDX} is not SPDX 2.3")
        product, spdx_purls, spdx_files = _spdx_inventory(spdx)
        spdx_sha256 = {c["checksumValue"] for c in product.get("checksums", [])
                       if c["algorithm"] == "SHA256"}
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        return checks.fail("SBOM", f"{SPDX} is not an SPDX document naming "
                           f"the exe ({escaped(error)})")
    if spdx_sha256 != {exe_sha256}:
        return checks.fail("SBOM", f"{SPDX} describes another exe")
    if (spdx_purls - tool_purls, spdx_files) != (purls, files):
        return checks.fail("SBOM", f"{SPDX} and {SBOM} do not list the same "
                           "parts")
    if not contents[NOTICES].strip():
        return checks.fail("SBOM", f"{NOTICES} is empty")
    commit = commit_of(component)
    return checks.passed("SBOM", f"CycloneDX 1.6 and SPDX 2.3, both naming "
                         f"this exe's SHA-256 and the same {len(purls)} "
                         f"packaged parts and {len(files)} files, built from "
                         f"{'commit ' + commit if commit else 'no commit'}; "
                         f"{NOTICES} present")


def check_pdb(contents, checks):
    try:
        exe_guid, exe_age = pe_pdb.codeview_identity(contents[EXE])
    except ValueError as error:
        return checks.fail("PDB", "cannot read the exe's debug record: "
                           f"{escaped(error)}")
    try:
        pdb_guid, pdb_age = pe_pdb.pdb_identity(contents[PDB])
    except ValueError as error:
        return checks.fail("PDB", f"{PDB} is not a readable PDB: "
                           f"{escaped(error)}")
    if (exe_guid, exe_age) != (pdb_guid, pdb_age):
        return checks.fail("PDB", f"{PDB} is not the exe's: the exe names "
                           f"{exe_guid.hex()} age {exe_age}, the PDB is "
                           f"{pdb_guid.hex()} age {pdb_age}")
    return checks.passed("PDB", f"GUID and age match the exe's ({exe_age})")


def check_signature(contents, options, display_name, checks):
    """(passed, the exe signature's Proof or None when unsigned)."""
    try:
        signed = authenticode.is_signed(contents[EXE])
    except pefile.PEFormatError as error:
        return checks.fail("signature", "the exe is not a PE image "
                           f"({escaped(error)})"), None
    if not signed:
        if SUMS_SIGNATURE in contents:
            return checks.fail("signature", f"{SUMS} is signed, but the exe "
                               "is not"), None
        if options.require_signed or options.ca:
            return checks.fail("signature", "the exe is not signed, but a "
                               "signature is required"), None
        return checks.passed("signature", "none (an unsigned archive)",
                             "unsigned"), None
    if not options.ca:
        return checks.fail("signature", "the exe is signed; pass --ca "
                           "CERT.pem to check it against its certificate "
                           "authority"), None
    try:
        proof = authenticode.prove_exe(
            contents[EXE], options.ca, tsa_ca_path=options.tsa_ca,
            require_timestamp=options.require_timestamp,
            signer_sha256=options.signer_sha256, crl_path=options.crl)
        if proof.description != display_name:
            return checks.fail("signature", "proved, but its description is "
                               f"\"{proof.description}\", not "
                               f"\"{display_name}\""), None
        # The rest of the release, by the same signer.
        if SUMS_SIGNATURE not in contents:
            return checks.fail("signature", f"the exe is signed, but {SUMS} "
                               "is not"), None
        authenticode.prove_detached(contents[SUMS], contents[SUMS_SIGNATURE],
                                    options.ca, proof.signer_sha256,
                                    options.crl)
    except authenticode.NotProven as refusal:
        return checks.fail("signature", str(refusal)), None
    except authenticode.ToolProblem as problem:
        raise EnvironmentProblem(str(problem)) from problem
    ca = escaped(options.ca)
    checks.passed("signature", f"by {proof.signer_subject} (certificate "
                  f"SHA-256 {proof.signer_sha256}"
                  f"{', the pinned one' if options.signer_sha256 else ''}), "
                  f"chaining to {ca}; SHA-256, \"{display_name}\"; "
                  f"{SUMS_SIGNATURE} by the same signer",
                  f"signature by {proof.signer_subject} chaining to {ca}")
    if proof.timestamp_time:
        checks.passed("time stamp", f"by {proof.tsa_name} at "
                      f"{proof.timestamp_time.isoformat()}, chaining to "
                      f"{escaped(options.tsa_ca)}",
                      f"time stamp by {proof.tsa_name} at "
                      f"{proof.timestamp_time.isoformat()}")
    else:
        print("note: no time stamp: the signature verifies only until the "
              "signing certificate expires", flush=True)
    return True, proof


def check_image(contents, signed, expected, work, checks):
    name = "image: headers and resources"
    data = contents[EXE]
    if signed:
        name += " of the exe without its signature"
        signed_path = os.path.join(work, "image.exe")
        unsigned = os.path.join(work, "signature-removed.exe")
        with open(signed_path, "wb") as file:
            file.write(data)
        result = run_capped(["osslsigncode", "remove-signature", "-in",
                             signed_path, "-out", unsigned])
        if result.returncode != 0:
            return checks.fail(name, "osslsigncode could not remove the "
                               "signature", excerpt(result.stderr, 5))
        with open(unsigned, "rb") as file:
            data = file.read()
    try:
        report = image.check(pefile.PE(data=data), expected)
    except pefile.PEFormatError as error:
        return checks.fail(name, f"not a PE image ({escaped(error)})")
    if report.failures:
        return checks.fail(name, "does not hold", excerpt("\n".join(report.failures)))
    return checks.passed(name, f"{report.passed} passed", "image")


def check_symbols(path, contents, checks):
    try:
        data, _ = release_archive.read_once(path)
        said = release_archive.check_symbols(data, contents[EXE],
                                             contents[PDB])
    except release_archive.Refused as refusal:
        return checks.fail("symbols", f"{escaped(os.path.basename(path))}: "
                           f"{refusal}")
    except OSError as error:
        raise EnvironmentProblem(f"cannot read {escaped(path)}: "
                                 f"{error.strerror}") from error
    return checks.passed("symbols", f"{escaped(os.path.basename(path))} is "
                         f"{said}", "symbols")


# --- Built again ------------------------------------------------------------------

def first_difference(name, release, rebuilt):
    for offset, (a, b) in enumerate(zip(release, rebuilt)):
        if a != b:
            return (f"{name} differs at byte {offset} (the release has "
                    f"{a:#04x}, the rebuild {b:#04x})")
    return (f"{name} differs in length ({len(release)} bytes in the release, "
            f"{len(rebuilt)} rebuilt)")


def rebuild_differences(contents, rebuilt, signed):
    """What differs between the release and the rebuild of its commit: the
    exe (byte for byte, or as its signature covers it when the release is
    signed), the PDB, the SBOMs' parts and tools, the notices."""
    differences = []
    if (authenticode.image_digest(contents[EXE]) !=
            authenticode.image_digest(rebuilt[EXE]) if signed
            else contents[EXE] != rebuilt[EXE]):
        differences.append(first_difference(EXE, contents[EXE], rebuilt[EXE]))
    for name in (PDB, NOTICES):
        if contents[name] != rebuilt[name]:
            differences.append(first_difference(name, contents[name],
                                                rebuilt[name]))
    (release_sbom, _), (rebuilt_sbom, _) = sbom_of(contents), sbom_of(rebuilt)

    def builders(document):
        # The rebuild is not signed: the signer is the release's alone.
        return [tool for tool in document["metadata"]["tools"]["components"]
                if tool.get("bom-ref") != "tool:signer"]

    for key, value in (("components", lambda d: d.get("components")),
                       ("dependencies", lambda d: d.get("dependencies")),
                       ("tools", builders)):
        if value(release_sbom) != value(rebuilt_sbom):
            differences.append(f"the SBOM's {key} differ")
    release_spdx, rebuilt_spdx = json.loads(contents[SPDX]), json.loads(rebuilt[SPDX])
    for key in ("files", "hasExtractedLicensingInfos"):
        if release_spdx.get(key) != rebuilt_spdx.get(key):
            differences.append(f"the SPDX file's {key} differ")
    return differences


def check_rebuild(contents, signed, options, checks):
    """The commit the SBOM names, built again as dist builds it, gives the
    same exe, PDB, parts and notices."""
    commit = commit_of(sbom_of(contents)[1])
    if commit is None:
        return checks.fail("rebuild", f"{SBOM} names no commit to build")
    repo = options.repo or ROOT
    if run_capped(["git", "-C", repo, "cat-file", "-e",
                   f"{commit}^{{commit}}"]).returncode != 0:
        return checks.fail("rebuild", f"the repository {escaped(repo)} has "
                           f"no commit {commit}")
    with tempfile.TemporaryDirectory(prefix="ombrix-rebuild.") as work:
        checkout, out = os.path.join(work, "checkout"), os.path.join(work, "out")
        # The clone's origin is the repository's path, no URL for its SBOM
        # to name (dist refuses one with a space): it names none, and the
        # URL is not among what is compared.
        for command in (["git", "clone", "-q", "--shared", "--no-checkout",
                         repo, checkout],
                        ["git", "-C", checkout, "remote", "remove", "origin"],
                        ["git", "-C", checkout, "checkout", "-q", "--detach",
                         commit]):
            result = run_capped(command)
            if result.returncode != 0:
                raise EnvironmentProblem(f"git could not check out {commit}: "
                                         + " ".join(excerpt(result.stderr, 2)))
        # dist as a release engineer runs it, unsigned, settings of its own.
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("OMBRIX_")}
        env["OMBRIX_DIST_DIR"] = out
        result = run_capped([os.path.join(checkout, "release", "dist.sh")],
                            timeout=REBUILD_TIMEOUT, env=env)
        if result.returncode != 0:
            return checks.fail("rebuild", f"dist could not build {commit}",
                               excerpt(result.stderr, 10))
        archives = [name for name in os.listdir(out)
                    if name.endswith("-windows-x64.zip")]
        try:
            data, _ = release_archive.read_once(os.path.join(out, archives[0]))
            rebuilt = release_archive.canonical_entries(data, ENTRIES)
        except (IndexError, release_archive.Refused) as problem:
            return checks.fail("rebuild", "dist's archive of the commit "
                               f"cannot be read ({escaped(problem)})")
    differences = rebuild_differences(contents, rebuilt, signed)
    if differences:
        return checks.fail("rebuild", f"{commit} built again gives another "
                           "release", differences)
    return checks.passed("rebuild", f"{commit} built again gives the same "
                         f"exe{' (as signed)' if signed else ''}, PDB, SBOM "
                         "parts and notices",
                         f"rebuild of {commit} identical")


# --- The exe run, contained -------------------------------------------------

CONTAINED_RUN = os.path.join(HERE, "contained_run.sh")
NOTICE_CHECK = os.path.join(HERE, "notice_check.py")
# One run, one Wine prefix: the identity check, then the notice, each
# followed by a line with its exit status.
BOTH_CHECKS = ('wine=$1 identity=$2 exe=$3 notice_check=$4 notice=$5 status=$6; '
               'shift 6; "$wine" "$identity" "$exe" "$@"; '
               'echo "ombrix-verify: identity $?"; '
               '/usr/bin/python3 -B "$notice_check" "$wine" "$exe" "$notice" '
               '"$status"; echo "ombrix-verify: notice $?"')


def contained_refusal(result):
    """contained_run's own line when it could not make the sandbox."""
    lines = result.stderr.splitlines()
    if result.returncode == 2 and lines and \
            lines[0].startswith("contained_run: cannot contain"):
        return excerpt(lines[0])[0]
    return None


def check_containment():
    """The sandbox can be made here with every property it needs; else no
    verdict, and nothing is run."""
    result = run_capped([CONTAINED_RUN, "--check"])
    if result.returncode != 0:
        said = contained_refusal(result) or " ".join(
            excerpt(result.stdout + result.stderr, 2)) or \
            f"contained_run.sh --check exited with {result.returncode}"
        raise EnvironmentProblem(f"the exe cannot be run contained here, so "
                                 f"nothing from the archive would be run: "
                                 f"{said}")


def check_running(build, identity, contents, work, checks):
    """The identity and the notice, from one contained run that sees (read-
    only) the exe and only the files of the build and the release tools the
    checks need."""
    unpacked = os.path.join(work, "unpacked")
    os.mkdir(unpacked, 0o700)
    exe = os.path.join(unpacked, EXE)
    with open(exe, "wb") as file:
        file.write(contents[EXE])
    wine = os.path.join(build, "wine")
    identity_check = identity_check_of(build)
    needed = [unpacked, wine, identity_check, NOTICE_CHECK]
    reads = [argument for path in needed for argument in ("--read", path)]
    expected = expected_identity(identity)
    checks.ran = True
    result = run_capped([CONTAINED_RUN, *reads, "--", "/bin/bash", "-c",
                         BOTH_CHECKS, "checks", wine, identity_check, exe,
                         NOTICE_CHECK, identity["OMBRIX_NOTICE"],
                         identity["OMBRIX_STATUS_NOTICE_GIVEN"],
                         ".".join(map(str, expected["file_version"])),
                         expected["version"], expected["display_name"],
                         expected["company_name"], expected["copyright"]])
    refusal = contained_refusal(result)
    if refusal:
        raise EnvironmentProblem(f"the exe could not be run contained: "
                                 f"{refusal}")
    # What each check said, up to the line with its status.
    said, statuses, lines = {}, {}, []
    for line in result.stdout.splitlines():
        match = re.fullmatch(r"ombrix-verify: (identity|notice) (\d+)", line)
        if match:
            said[match[1]], statuses[match[1]], lines = lines, match[2], []
        else:
            lines.append(line)
    errors = excerpt(result.stderr, 10)
    for name, title, detail in (
            ("identity", "identity as Windows reads it", None),
            ("notice", "notice", "standard error is exactly the notice, "
             "standard output empty, exit status 1")):
        output = excerpt("\n".join(said.get(name, lines)))
        if statuses.get(name) != "0":
            status = statuses.get(name)
            checks.fail(title, "does not hold" if status else
                        f"did not finish (the contained run ended with "
                        f"{result.returncode})", output + errors)
        else:
            checks.passed(title, detail or (output[-1] if output else "")
                          .removeprefix("identity: "), "runtime")


# ---------------------------------------------------------------------------

def identity_check_of(build):
    return os.path.join(build, "release", "identity_check.exe")


IDENTITY_KEYS = ("OMBRIX_DISPLAY_NAME", "OMBRIX_COMPANY_NAME", "OMBRIX_COPYRIGHT",
                 "OMBRIX_VERSION", "OMBRIX_FILE_VERSION", "OMBRIX_NOTICE",
                 "OMBRIX_STATUS_NOTICE_GIVEN")


def build_folder():
    """The Windows build and the product's identity as it read it."""
    build = os.environ.get("OMBRIX_BUILD_DIR") or os.path.join(
        ROOT, "build", "windows-x64")
    try:
        identity = build_env.identity(build)
        for key in IDENTITY_KEYS:
            build_env.value(identity, key, build_env.IDENTITY)
    except build_env.BuildEnvError as error:
        raise EnvironmentProblem(f"{error} (make build)") from error
    if not os.path.isfile(identity_check_of(build)):
        raise EnvironmentProblem(f"no identity_check.exe in {build} "
                                 "(make build)")
    return build, identity


def expected_identity(identity):
    """What the exe must say of itself, as image.check takes it."""
    return {"display_name": identity["OMBRIX_DISPLAY_NAME"],
            "company_name": identity["OMBRIX_COMPANY_NAME"],
            "copyright": identity["OMBRIX_COPYRIGHT"],
            "version": identity["OMBRIX_VERSION"],
            "file_version": [int(n) for n in identity["OMBRIX_FILE_VERSION"].split(".")]}


def symbols_path(options):
    """The symbols zip named, or the one beside the archive, or None."""
    if options.symbols:
        return options.symbols
    beside = re.sub(r"\.zip$", "-symbols.zip", options.zip)
    return beside if beside != options.zip and os.path.isfile(beside) else None


def verify(options, checks):
    build, identity = build_folder()
    display_name = identity["OMBRIX_DISPLAY_NAME"]
    # Before anything: whether what is run at the end can be contained.
    check_containment()
    data = read_archive(options.zip, options, checks)
    contents = None if data is None else read_entries(data, checks)
    if contents is None or not check_sums(contents, checks) or \
            not check_pdb(contents, checks) or \
            not check_bill_of_materials(contents, checks):
        return
    passed, proof = check_signature(contents, options, display_name, checks)
    if not passed:
        return
    symbols = symbols_path(options)
    with tempfile.TemporaryDirectory(prefix="ombrix-verify.") as work:
        if not check_image(contents, proof is not None,
                           expected_identity(identity), work, checks) or \
                (symbols and not check_symbols(symbols, contents, checks)) or \
                (options.rebuild and not check_rebuild(
                    contents, proof is not None, options, checks)):
            return
        if not symbols:
            checks.proved.append("no symbols zip")
        check_running(build, identity, contents, work, checks)


def main(argv):
    parser = argparse.ArgumentParser(
        prog="verify", usage="make verify DIST=ZIP [VERIFY_...=...] | "
        "python3 -m release.verify [options] ZIP",
        description=__doc__.split("\n")[0])
    parser.add_argument("zip", metavar="ZIP")
    parser.add_argument("--expect-sha256", metavar="HASH")
    parser.add_argument("--ca", metavar="CERT.pem")
    parser.add_argument("--signer-sha256", metavar="FINGERPRINT")
    parser.add_argument("--tsa-ca", metavar="CERT.pem")
    parser.add_argument("--crl", metavar="CRL.pem")
    parser.add_argument("--require-signed", action="store_true")
    parser.add_argument("--require-timestamp", action="store_true")
    parser.add_argument("--symbols", metavar="ZIP")
    parser.add_argument("--rebuild", action="store_true")
    parser.add_argument("--repo", metavar="DIR")
    options = parser.parse_args(argv[1:])
    for name in ("expect_sha256", "signer_sha256"):
        value = getattr(options, name)
        if value is not None:
            value = value.replace(":", "").lower()
            if not re.fullmatch(r"[0-9a-f]{64}", value):
                parser.error(f"--{name.replace('_', '-')} takes 64 "
                             "hexadecimal digits")
            setattr(options, name, value)
    for name in ("zip", "ca", "tsa_ca", "crl", "symbols"):
        path = getattr(options, name)
        if path is not None and not os.path.isfile(path):
            parser.error(f"{escaped(path)} is not a file")
    if options.repo and not options.rebuild:
        parser.error("--repo goes with --rebuild")

    checks = Checks()
    try:
        verify(options, checks)
    except EnvironmentProblem as problem:
        print(f"verify: {problem}", file=sys.stderr)
        return 2
    where = escaped(options.zip)
    if checks.failed:
        print(f"verdict: FAIL, {checks.failed} of {checks.total} checks "
              f"failed for {where}" +
              ("" if checks.ran else "; nothing from it was run"))
        return 1
    proved = list(dict.fromkeys(checks.proved))
    if not options.expect_sha256:
        proved.append("no published hash given")
    if not options.rebuild:
        proved.append("not rebuilt")
    print(f"verdict: PASS, all {checks.total} checks passed for {where}: "
          + ", ".join(proved))
    if not (options.expect_sha256 or options.rebuild):
        print("note: this proves the archive consistent with itself, not "
              "where it came from: give the hash published on a channel of "
              "its own (--expect-sha256) or build it again (--rebuild)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
