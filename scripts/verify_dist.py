"""Checks a release archive made by scripts/dist.sh, and proves what it can
before it runs anything from it.

Usage: verify_dist.py [--ca CERT.pem] [--require-signed]
                      [--expect-sha256 HASH] ZIP

First the checks that read the archive as data: its own SHA-256 (when
--expect-sha256 names it), its entries (regular files only, no links,
folders, encrypted entries, duplicates or paths that leave the folder), the
checksums, the PDB against the exe, the signature (when there is one, or
one is required) and the image's headers and resources. Only when all of
them have passed does the exe run, under Wine and contained by the
operating system (scripts/contained_run.sh), for its identity as Windows
reads it and for its notice.

--ca CERT.pem     the signature is required and must chain to CERT.pem
--require-signed  the exe must be signed
--expect-sha256   the archive's SHA-256, as published with the release: the
                  one check that an archive consistent with itself cannot pass

Uses the Windows build folder $OMBRIX_BUILD_DIR (default build/windows-x64 in
the source tree): its identity_check.exe, its Wine wrapper and the product
identity it was configured with. Prints one line per check and a verdict.
Exits 0 when every check passed, 1 when one failed, 2 on a usage or
environment error.
"""

import argparse
import hashlib
import json
import os
import re
import selectors
import signal
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

import pefile

import pe_pdb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE = "ombrix_vpn_service.exe"
PDB = "ombrix_vpn_service.pdb"
SBOM = "ombrix_vpn_service.cdx.json"
NOTICES = "THIRD-PARTY-NOTICES.txt"
SUMS = "SHA256SUMS"
SUMS_SIGNATURE = "SHA256SUMS.p7s"  # a signed release's
LISTED = [EXE, PDB, SBOM, NOTICES]  # in SHA256SUMS, in this order
ENTRIES = LISTED + [SUMS]
LARGEST_ENTRY = 64 * 1024 * 1024
TOOL_TIMEOUT = 120


class EnvironmentProblem(Exception):
    """Verify cannot do its work here; no verdict on the archive."""


class Checks:
    def __init__(self):
        self.total = 0
        self.failed = 0
        self.ran = False  # whether anything from the archive was run

    def passed(self, name, detail):
        self.total += 1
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


# --- The archive as data --------------------------------------------------

def entry_problem(info):
    """Why an entry may not be unpacked, or None."""
    name = info.filename
    parts = name.split("/")
    mode = info.external_attr >> 16
    if name.startswith("/") or "\\" in name or re.match(r"^[A-Za-z]:", name):
        return "an absolute path or a Windows path"
    if ".." in parts or "" in parts or "." in parts:
        return "a path that leaves or repeats its folder"
    if info.flag_bits & 0x1:
        return "encrypted"
    if info.create_system == 3 and mode and not stat.S_ISREG(mode):
        kind = ("a symbolic link" if stat.S_ISLNK(mode) else
                "a folder" if stat.S_ISDIR(mode) else "not a regular file")
        return kind
    if info.is_dir() or info.external_attr & 0x10:
        return "a folder"
    if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        return f"compressed with method {info.compress_type}"
    if info.file_size > LARGEST_ENTRY:
        return f"{info.file_size} bytes, more than a release holds"
    return None


def read_entries(zip_path, checks):
    """The entries' bytes by name, or None when the entry list fails."""
    try:
        archive = zipfile.ZipFile(zip_path)
    except (OSError, zipfile.BadZipFile) as error:
        checks.fail("entries", f"not a readable zip archive ({error})")
        return None
    with archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        problems = [f"{info.filename!r} is {problem}" for info in infos
                    if (problem := entry_problem(info))]
        duplicates = sorted({n for n in names if names.count(n) > 1})
        problems += [f"{name!r} appears more than once" for name in duplicates]
        if problems:
            checks.fail("entries", "refused: " + "; ".join(problems))
            return None
        if names not in (ENTRIES, ENTRIES + [SUMS_SIGNATURE]):
            checks.fail("entries", f"expected {' '.join(ENTRIES)} (and "
                        f"{SUMS_SIGNATURE} when signed), found "
                        f"{' '.join(names) or 'none'}")
            return None
        try:
            # Read as data: nothing is written where the archive says.
            contents = {name: archive.read(name) for name in names}
        except (OSError, zipfile.BadZipFile, RuntimeError) as error:
            checks.fail("entries", f"unreadable ({error})")
            return None
    checks.passed("entries", " ".join(names) + ", regular files")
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


def check_bill_of_materials(contents, checks):
    """The SBOM describes this exe, and the notices are there."""
    try:
        document = json.loads(contents[SBOM])
        component = document["metadata"]["component"]
        hashes = {h["alg"]: h["content"] for h in component.get("hashes", [])}
        parts = document.get("components", [])
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        return checks.fail("SBOM", f"{SBOM} is not a CycloneDX document "
                           f"naming the exe ({error})")
    if document.get("bomFormat") != "CycloneDX" or \
            document.get("specVersion") != "1.6":
        return checks.fail("SBOM", f"{SBOM} is not CycloneDX 1.6")
    if hashes.get("SHA-256") != sha256_of(contents[EXE]):
        return checks.fail("SBOM", f"{SBOM} describes another exe: its "
                           f"SHA-256 is {hashes.get('SHA-256')}")
    if not parts:
        return checks.fail("SBOM", f"{SBOM} lists no linked parts")
    if not contents[NOTICES].strip():
        return checks.fail("SBOM", f"{NOTICES} is empty")
    return checks.passed("SBOM", f"CycloneDX 1.6, names this exe's SHA-256 "
                         f"and {len(parts)} linked parts; {NOTICES} present")


def check_pdb(contents, checks):
    try:
        exe_guid, exe_age = pe_pdb.codeview_identity(contents[EXE])
    except ValueError as error:
        return checks.fail("PDB", f"cannot read the exe's debug record: {error}")
    try:
        pdb_guid, pdb_age = pe_pdb.pdb_identity(contents[PDB])
    except ValueError as error:
        return checks.fail("PDB", f"{PDB} is not a readable PDB: {error}")
    if (exe_guid, exe_age) != (pdb_guid, pdb_age):
        return checks.fail("PDB", f"{PDB} is not the exe's: the exe names "
                           f"{exe_guid.hex()} age {exe_age}, the PDB is "
                           f"{pdb_guid.hex()} age {pdb_age}")
    return checks.passed("PDB", f"GUID and age match the exe's ({exe_age})")


def security_size(exe_bytes):
    pe = pefile.PE(data=exe_bytes, fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return entry.Size if entry.VirtualAddress else 0


def tool(command):
    """Runs a tool on data from the archive: no terminal, bounded time."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True,
                              timeout=TOOL_TIMEOUT, check=False)
    except FileNotFoundError as error:
        raise EnvironmentProblem(f"{command[0]} not found") from error


def check_signature(exe, exe_bytes, options, display_name, work, checks):
    """Returns the path of the exe as the image check should read it (the
    exe without its signature), or None when the check failed."""
    required = options.require_signed or options.ca
    try:
        signed = security_size(exe_bytes) > 0
    except pefile.PEFormatError as error:
        checks.fail("signature", f"the exe is not a PE image ({error})")
        return None
    if not signed:
        if required:
            checks.fail("signature", "the exe is not signed, but a signature "
                        "is required")
            return None
        checks.passed("signature", "none (an unsigned archive)")
        return exe
    if not options.ca:
        checks.fail("signature", "the exe is signed; pass --ca CERT.pem to "
                    "check it against its certificate")
        return None
    result = tool(["osslsigncode", "verify", "-in", exe,
                   "-CAfile", options.ca])
    said = (result.stdout + result.stderr).splitlines()
    if result.returncode != 0:
        reasons = [line.strip() for line in said if re.search(
            r"error|fail|purpose|expired|not yet valid|mismatch|invalid",
            line, re.I)]
        checks.fail("signature", f"does not verify against {options.ca}",
                    reasons[:8])
        return None
    if not any(re.match(r"^Message digest algorithm\s*:\s*SHA256", line)
               for line in said):
        checks.fail("signature", "verifies, but its digest is not SHA-256")
        return None
    if f"\tText description: {display_name}" not in said:
        checks.fail("signature", f"verifies, but its description is not "
                    f"\"{display_name}\"")
        return None
    checks.passed("signature", f"verifies against {options.ca} (SHA-256, "
                  f"\"{display_name}\")")
    unsigned = os.path.join(work, "signature-removed.exe")
    if tool(["osslsigncode", "remove-signature", "-in", exe, "-out",
             unsigned]).returncode != 0:
        checks.fail("image", "osslsigncode could not remove the signature")
        return None
    return unsigned


def check_image(image, signed, checks):
    name = "image: headers and resources"
    if signed:
        name += " of the exe without its signature"
    result = tool(["/usr/bin/python3", "-B",
                   os.path.join(ROOT, "tests", "image", "check_image.py"),
                   image])
    lines = result.stdout.splitlines()
    if result.returncode != 0:
        return checks.fail(name, "does not hold", lines[-20:])
    summary = lines[-1] if lines else ""
    return checks.passed(name, summary.removeprefix("image: "))


# --- The exe run, contained -----------------------------------------------

CONTAINED_RUN = os.path.join(ROOT, "scripts", "contained_run.sh")
OUTPUT_KEPT = 64 * 1024  # of each stream of a contained run
EXCERPT_LINES = 20


def excerpt(text, lines=EXCERPT_LINES):
    """The last lines of what a run said, short, control characters
    escaped: the exe's output is shown, never obeyed by the terminal."""
    def escaped(line):
        line = re.sub(r"[\x00-\x1f\x7f-\x9f]",
                      lambda m: f"\\x{ord(m[0]):02x}", line)
        return line if len(line) <= 200 else line[:200] + "..."
    return [escaped(line) for line in text.splitlines()[-lines:]]


def run_capped(command):
    """Runs a command with no terminal and bounded time, keeping at most
    OUTPUT_KEPT bytes of each of its streams (the rest is read and
    dropped)."""
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   start_new_session=True)
    except FileNotFoundError as error:
        raise EnvironmentProblem(f"{command[0]} not found") from error
    kept = {process.stdout: b"", process.stderr: b""}
    deadline = time.monotonic() + TOOL_TIMEOUT
    with selectors.DefaultSelector() as selector:
        for stream in kept:
            selector.register(stream, selectors.EVENT_READ)
        while selector.get_map():
            ready = selector.select(max(0, deadline - time.monotonic()))
            if not ready:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                raise EnvironmentProblem(f"{command[0]} ran longer than "
                                         f"{TOOL_TIMEOUT} s")
            for key, _ in ready:
                data = os.read(key.fd, 65536)
                if not data:
                    selector.unregister(key.fileobj)
                elif len(kept[key.fileobj]) < OUTPUT_KEPT:
                    kept[key.fileobj] = (kept[key.fileobj] +
                                         data)[:OUTPUT_KEPT]
    return subprocess.CompletedProcess(
        command, process.wait(),
        kept[process.stdout].decode("utf-8", "replace"),
        kept[process.stderr].decode("utf-8", "replace"))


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
                                 f"nothing from the archive was run: {said}")


def contained(build, folder, command):
    """Runs the command contained, seeing (read-only) the unpacked archive
    and only the files of the build and the source tree it needs."""
    needed = [folder, os.path.join(build, "wine"),
              os.path.join(build, "tests", "windows", "identity_check.exe"),
              os.path.join(ROOT, "tests", "wine", "notice_cases.py"),
              os.path.join(ROOT, "tests", "wine", "cases.py"),
              os.path.join(ROOT, "tests", "expected.json")]
    reads = [argument for path in needed for argument in ("--read", path)]
    result = run_capped([CONTAINED_RUN, *reads, "--", *command])
    refusal = contained_refusal(result)
    if refusal:
        raise EnvironmentProblem(f"the exe could not be run contained: "
                                 f"{refusal}")
    return result


def check_running(build, unpacked, exe, checks):
    check_containment()
    checks.ran = True
    wine = os.path.join(build, "wine")
    identity_check = os.path.join(build, "tests", "windows",
                                  "identity_check.exe")
    result = contained(build, unpacked, [wine, identity_check, exe])
    if result.returncode != 0:
        checks.fail("identity as Windows reads it", "does not hold",
                    excerpt(result.stdout) + excerpt(result.stderr, 5))
    else:
        last = excerpt(result.stdout, 1)
        checks.passed("identity as Windows reads it",
                      (last[0] if last else "").removeprefix("identity: "))
    result = contained(build, unpacked, [
        "/usr/bin/python3", "-B",
        os.path.join(ROOT, "tests", "wine", "notice_cases.py"), wine, exe,
        "stderr-to-file"])
    if result.returncode != 0:
        checks.fail("notice", "does not hold",
                    excerpt(result.stdout) + excerpt(result.stderr, 5))
    else:
        checks.passed("notice", "standard error is exactly the notice, "
                      "standard output empty, exit status 1")


# --------------------------------------------------------------------------

def build_folder():
    build = os.environ.get("OMBRIX_BUILD_DIR") or os.path.join(
        ROOT, "build", "windows-x64")
    identity = os.path.join(build, "product-identity.env")
    try:
        with open(identity, encoding="utf-8") as file:
            values = dict(line.rstrip("\n").split("=", 1) for line in file
                          if "=" in line)
    except OSError as error:
        raise EnvironmentProblem(f"{build} holds no configured Windows build "
                                 "(make build)") from error
    if not os.path.isfile(os.path.join(build, "tests", "windows",
                                       "identity_check.exe")):
        raise EnvironmentProblem(f"no identity_check.exe in {build} "
                                 "(make build)")
    return build, values["OMBRIX_DISPLAY_NAME"]


def verify(options, checks):
    build, display_name = build_folder()
    with open(options.zip, "rb") as file:
        archive_bytes = file.read()
    if options.expect_sha256:
        actual = sha256_of(archive_bytes)
        if actual != options.expect_sha256.lower():
            checks.fail("archive", f"its SHA-256 is {actual}, not the "
                        f"expected {options.expect_sha256.lower()}")
            return
        checks.passed("archive", "SHA-256 is the expected one")

    contents = read_entries(options.zip, checks)
    if contents is None or not check_sums(contents, checks) or \
            not check_pdb(contents, checks) or \
            not check_bill_of_materials(contents, checks):
        return
    with tempfile.TemporaryDirectory(prefix="ombrix-verify.") as work:
        unpacked = os.path.join(work, "unpacked")
        os.mkdir(unpacked, 0o700)
        for name, data in contents.items():
            with open(os.path.join(unpacked, name), "wb") as file:
                file.write(data)
        exe = os.path.join(unpacked, EXE)
        image = check_signature(exe, contents[EXE], options, display_name,
                                work, checks)
        if image is None or not check_image(image, image != exe, checks):
            return
        check_running(build, work, exe, checks)


def main(argv):
    parser = argparse.ArgumentParser(
        prog="verify", usage="make verify DIST=ZIP [VERIFY_CA=CERT.pem] | "
        "scripts/verify_dist.py [--ca CERT.pem] [--require-signed] "
        "[--expect-sha256 HASH] ZIP",
        description=__doc__.split("\n")[0])
    parser.add_argument("zip", metavar="ZIP")
    parser.add_argument("--ca", metavar="CERT.pem")
    parser.add_argument("--require-signed", action="store_true")
    parser.add_argument("--expect-sha256", metavar="HASH")
    options = parser.parse_args(argv[1:])
    if options.expect_sha256 and not re.fullmatch(r"[0-9a-fA-F]{64}",
                                                  options.expect_sha256):
        parser.error("--expect-sha256 takes 64 hexadecimal digits")
    if not os.path.isfile(options.zip):
        parser.error(f"{options.zip} is not a file")
    if options.ca and not os.path.isfile(options.ca):
        parser.error(f"--ca {options.ca} is not a file")

    checks = Checks()
    try:
        verify(options, checks)
    except EnvironmentProblem as problem:
        print(f"verify: {problem}", file=sys.stderr)
        return 2
    if checks.failed:
        print(f"verdict: FAIL, {checks.failed} of {checks.total} checks "
              f"failed for {options.zip}" +
              ("" if checks.ran else "; nothing from it was run"))
        return 1
    print(f"verdict: PASS, all {checks.total} checks passed for "
          f"{options.zip}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
