"""verify (release/verify.py) refusing what it cannot prove: forgeries of
the shared unsigned release, each consistent with itself, and archives,
settings and command lines that are not a release's. Verify runs as make
verify runs it, a program of its own (PYTHONPATH=<checkout> python3 -B -P
-m release.verify): its exit status and the FAIL line it prints are what
each case checks.

Usage: verify_cases.py [CASE...]

Reads the releases that tests/dist/releases.sh makes (CTest's fixture
dist.releases), in the folder OMBRIX_TEST_RELEASES names; without it, they
are made first, in a temporary folder. OMBRIX_BUILD_DIR is the Windows
build (default build/windows-x64), which verify uses and which holds the
foreign programs and PDB that forgeries slip in. A forgery takes the
release's files and their order from the release's layout
(release.layout), and is packed by the release's own packer
(release.pack_zip), so that only what it forges differs. Runs the cases
named, or all, side by side, and prints "PASS <case>" or "FAIL <case>:
<reason>" for each; exits 0 when all passed.
"""

import hashlib
import io
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import zipfile

from cases import EXPECTED, Failure, run as run_cases, shared_releases
from release import inventory, layout, pack_zip, pe_pdb, record, symbol_store
from release.layout import EXE, NOTICES, PDB, RECORD, SBOM, SPDX, SUMS

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(os.environ.get("OMBRIX_BUILD_DIR") or
                        os.path.join(ROOT, "build", "windows-x64"))
# A Windows program that is not the product, and another build's PDB.
FOREIGN_EXE = os.path.join(BUILD, "tests", "windows", "marker_writer.exe")
OTHER_PDB = os.path.join(BUILD, "bench", "empty_program.pdb")
VERIFY = ["/usr/bin/python3", "-B", "-P", "-m", "release.verify"]
VERIFY_ENV = dict(os.environ, PYTHONPATH=ROOT, OMBRIX_BUILD_DIR=BUILD)
# What a traced verify starts that would run something from the archive:
# the exe, Wine, or the sandbox around them (not its own check, which runs
# nothing).
RUN_FROM_ARCHIVE = re.compile(
    r'execve\("[^"]*wine|\.exe"|contained_run\.sh", \[[^]]*"--read"')


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as file:
        return file.read()


class Releases:
    """The shared releases, read: the unsigned archive's bytes and files,
    and the checkout they were built from."""

    def __init__(self, folder):
        with open(os.path.join(folder, "releases.json"), encoding="utf-8") as file:
            index = json.load(file)
        self.unsigned = index["unsigned"]
        self.signed = index["signed"]
        self.checkout = index["checkout"]
        self.ca = os.path.join(folder, "ca", "cert.pem")
        self.signer_certificate = os.path.join(folder, "signer", "cert.pem")
        self.data = read(self.unsigned)
        with zipfile.ZipFile(self.unsigned) as archive:
            self.files = {name: archive.read(name)
                          for name in layout.entries(signed=False)}
        self.published = read(self.unsigned + ".sha256").decode().split()[0]


GENUINE = None  # the Releases, once main has found or made them


class Work:
    """A case's temporary folder."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as file:
            file.write(data)
        return self.path(name)

    def unpacked(self):
        """The genuine release's files, in this folder."""
        for name, data in GENUINE.files.items():
            self.write(name, data)


def in_a_folder(case):
    """The case, run with a Work of its own, removed after it."""
    def run_in_folder():
        with tempfile.TemporaryDirectory(prefix="ombrix-verify-case.") as folder:
            return case(Work(folder))
    return run_in_folder


def run(*command, **options):
    result = subprocess.run(command, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, **options)
    if result.returncode != 0:
        raise Failure(f"{shlex.join(command)} failed: "
                      f"{(result.stdout + result.stderr).strip()[-300:]}")
    return result.stdout


def verify(*arguments, under=()):
    """(exit status, what verify said on both streams)."""
    result = subprocess.run([*under, *VERIFY, *arguments], env=VERIFY_ENV,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True,
                            errors="replace")
    return result.returncode, result.stdout


def tail(said, lines=12):
    return " | ".join(said.strip().splitlines()[-lines:])


def expect_said(status, said, expected_status, texts):
    """The status expected, and the text (or each of the texts) said."""
    if status != expected_status:
        raise Failure(f"verify exited with {status}, not {expected_status}: "
                      f"{tail(said)}")
    for text in (texts,) if isinstance(texts, str) else texts:
        if text not in said:
            raise Failure(f"verify did not say {text!r}: {tail(said)}")


def expect_verify(expected_status, text, *arguments, under=()):
    status, said = verify(*arguments, under=under)
    expect_said(status, said, expected_status, text)
    return said


# --- Forgeries ------------------------------------------------------------

def packed(files):
    """An unsigned release's archive of these files, with checksums that
    match them."""
    files = dict(files)
    files[SUMS] = "".join(f"{sha256(files[name])}  {name}\n"
                          for name in layout.LISTED).encode()
    return pack_zip.pack_bytes([(name, files[name])
                                for name in layout.entries(signed=False)])


def product_package(spdx):
    """The package that the SPDX document describes."""
    described = {r["relatedSpdxElement"] for r in spdx["relationships"]
                 if r["spdxElementId"] == "SPDXRef-DOCUMENT"
                 and r["relationshipType"] == "DESCRIBES"}
    return next(p for p in spdx["packages"] if p["SPDXID"] in described)


def set_product_sha256(cyclonedx, digest):
    for entry in cyclonedx["metadata"]["component"]["hashes"]:
        if entry["alg"] == "SHA-256":
            entry["content"] = digest


def name_exe(cyclonedx, spdx, digest):
    """Both SBOMs made to name the exe whose SHA-256 is digest."""
    set_product_sha256(cyclonedx, digest)
    product_package(spdx)["checksums"] = [
        {"algorithm": "SHA256", "checksumValue": digest}]


def forged(exe=None, pdb=None, edit=None):
    """An archive consistent with itself: the genuine release's files with
    EXE and PDB in their place, both SBOMs made to name EXE (then changed
    by edit(cyclonedx, spdx), when given), and checksums that match them
    all."""
    files = dict(GENUINE.files)
    files[EXE] = files[EXE] if exe is None else exe
    files[PDB] = files[PDB] if pdb is None else pdb
    cyclonedx, spdx = json.loads(files[SBOM]), json.loads(files[SPDX])
    name_exe(cyclonedx, spdx, sha256(files[EXE]))
    if edit:
        edit(cyclonedx, spdx)
    files[SBOM] = inventory.canonical(cyclonedx)
    files[SPDX] = inventory.canonical(spdx)
    return packed(files)


def as_packed(files, names=None):
    """The files packed as they are, SHA256SUMS included, in the layout's
    order or that of names."""
    names = layout.entries(signed=False) if names is None else names
    return pack_zip.pack_bytes([(name, files[name]) for name in names])


def with_record(edit, sbom_edit=None):
    """An archive consistent with itself whose record edit(document)
    changed (and its SBOMs sbom_edit(cyclonedx, spdx), when given)."""
    files = dict(GENUINE.files)
    document = json.loads(files[RECORD])
    edit(document)
    files[RECORD] = record.canonical(document)
    if sbom_edit:
        cyclonedx, spdx = json.loads(files[SBOM]), json.loads(files[SPDX])
        sbom_edit(cyclonedx, spdx)
        files[SBOM] = inventory.canonical(cyclonedx)
        files[SPDX] = inventory.canonical(spdx)
    return packed(files)


def name_version(version):
    """An edit that makes both SBOMs name the product's version."""
    def edit(cyclonedx, spdx):
        cyclonedx["metadata"]["component"]["version"] = version
        product_package(spdx)["versionInfo"] = version
    return edit


def name_commit(cyclonedx, spdx, commit):
    """Both SBOMs made to name commit as the one the exe was built from;
    returns the one the CycloneDX file named."""
    named = cyclonedx["metadata"]["component"]["pedigree"]["commits"][0]
    was, named["uid"] = named["uid"], commit
    product = product_package(spdx)
    product["sourceInfo"] = f"built from commit {commit}"
    product["downloadLocation"] = product["downloadLocation"].replace(was, commit)
    return was


def set_in(path, value):
    """An edit that sets the value at a path of keys."""
    def edit(document):
        *folders, last = path.split("/")
        for key in folders:
            document = document[key]
        document[last] = value
    return edit


def without_record():
    """An archive consistent with itself that holds no record."""
    files = dict(GENUINE.files)
    listed = [name for name in layout.LISTED if name != RECORD]
    files[SUMS] = "".join(f"{sha256(files[name])}  {name}\n"
                          for name in listed).encode()
    return as_packed(files, listed + [SUMS])


def notices_changed_after_the_sums():
    """The notices changed, SHA256SUMS as it was."""
    files = dict(GENUINE.files)
    files[NOTICES] += b"One line more.\n"
    return as_packed(files)


def pdb_changed_beside_its_key():
    """The PDB with one byte changed where its GUID and age still read the
    same: only a rebuild tells it from the release's."""
    genuine = GENUINE.files[PDB]
    key = pe_pdb.pdb_identity(genuine)
    for offset in range(len(genuine) // 2, len(genuine)):
        changed = bytearray(genuine)
        changed[offset] ^= 0xFF
        try:
            if pe_pdb.pdb_identity(bytes(changed)) == key:
                return bytes(changed)
        except ValueError:
            continue
    raise Failure("no byte of the PDB's second half leaves its key as it is")


def stripped_signed_exe(work):
    """The shared signed release's exe with its signature removed."""
    with zipfile.ZipFile(GENUINE.signed) as archive:
        work.write("signed.exe", archive.read(EXE))
    run("osslsigncode", "remove-signature", "-in", work.path("signed.exe"),
        "-out", work.path("stripped.exe"))
    return read(work.path("stripped.exe"))


def fingerprint(certificate):
    """The certificate's SHA-256, as openssl prints it."""
    said = run("openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
               certificate)
    return said.strip().split("=", 1)[1]


def exe_a_symbolic_link(target):
    """The genuine archive with its exe entry a symbolic link to target."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name in layout.entries(signed=False):
            entry = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            entry.create_system = 3  # Unix, so that the mode says what it is
            entry.external_attr = (0o120777 if name == EXE else pack_zip.MODE) << 16
            archive.writestr(entry, target.encode() if name == EXE
                             else GENUINE.files[name])
    return buffer.getvalue()


def signed_for_tls(work):
    """The genuine exe, signed with a certificate for TLS servers, not for
    code, by a throwaway CA (work's ca.pem)."""
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-days",
        "2", "-subj", "/CN=Ombrix test CA", "-keyout", work.path("ca.key"),
        "-out", work.path("ca.pem"))
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-noenc", "-subj",
        "/CN=Ombrix VPN test signer", "-keyout", work.path("key.pem"),
        "-out", work.path("tls.csr"))
    extensions = work.write("tls.cnf", b"basicConstraints = CA:FALSE\n"
                            b"keyUsage = digitalSignature\n"
                            b"extendedKeyUsage = serverAuth\n")
    run("openssl", "x509", "-req", "-in", work.path("tls.csr"), "-CA",
        work.path("ca.pem"), "-CAkey", work.path("ca.key"), "-set_serial",
        "2", "-days", "2", "-extfile", extensions, "-out", work.path("tls.pem"))
    run("osslsigncode", "sign", "-certs", work.path("tls.pem"), "-key",
        work.path("key.pem"), "-h", "sha256", "-n", EXPECTED["display_name"],
        "-in", work.write("genuine.exe", GENUINE.files[EXE]),
        "-out", work.path("tls.exe"))
    return read(work.path("tls.exe"))


def repacked(work):
    """The genuine archive with SHA256SUMS packed again (stored), by zip:
    consistent with itself, but not the archive published."""
    path = work.write("repacked.zip", GENUINE.data)
    work.write(SUMS, GENUINE.files[SUMS])
    run("zip", "-q", "-0", "-X", path, SUMS, cwd=work.folder)
    return path


def too_large(work):
    """A file too large to be a release (sparse: nothing is written)."""
    with open(work.path("huge.zip"), "wb") as file:
        file.truncate(300 * 1024 * 1024)
    return work.path("huge.zip")


def other_build_symbols(work):
    """A symbols zip of the release's exe and another build's PDB."""
    return work.write("other-symbols.zip", symbol_store.store_zip(
        EXE, GENUINE.files[EXE], PDB, read(OTHER_PDB)))


def zeros():
    return "0" * 64


# Each refused, with exit status 1 and that text: name, (the arguments to
# verify, from the case's folder), what verify must say (or each of the
# texts).
REFUSALS = {
    "exe-a-symbolic-link": (
        lambda work: [work.write("symlink.zip", exe_a_symbolic_link("/etc/passwd"))],
        f'"{EXE}" is a symbolic link'),
    # A PDB that is not the exe's, with checksums to match.
    "pdb-unreadable": (
        lambda work: [work.write("random-pdb.zip", forged(pdb=os.urandom(155648)))],
        f"FAIL PDB: {PDB} is not a readable PDB"),
    "pdb-of-another-build": (
        lambda work: [work.write("other-pdb.zip", forged(pdb=read(OTHER_PDB)))],
        f"FAIL PDB: {PDB} is not the exe's"),
    # SBOMs that describe another exe, or leave out a part that the other
    # lists, with checksums to match.
    "cyclonedx-of-another-exe": (
        lambda work: [work.write("other-sbom.zip", forged(
            edit=lambda cyclonedx, spdx: set_product_sha256(cyclonedx, zeros())))],
        f"FAIL SBOM: {SBOM} describes another exe"),
    "spdx-of-another-exe": (
        lambda work: [work.write("other-spdx-exe.zip", forged(
            edit=lambda cyclonedx, spdx: product_package(spdx)["checksums"][0]
            .update(checksumValue=zeros())))],
        f"FAIL SBOM: {SPDX} and {SBOM} do not state the same"),
    "spdx-missing-a-file": (
        lambda work: [work.write("fewer-spdx-files.zip", forged(
            edit=lambda cyclonedx, spdx: spdx["files"].pop()))],
        f"FAIL SBOM: {SPDX} and {SBOM} do not state the same"),
    # The two SBOMs state each fact alike: a licence the SPDX file states
    # otherwise is found, though the parts and hashes agree.
    "spdx-states-another-licence": (
        lambda work: [work.write("other-licence.zip", forged(
            edit=lambda cyclonedx, spdx: spdx["files"][0].update(
                licenseConcluded="MIT")))],
        (f"FAIL SBOM: {SPDX} and {SBOM} do not state the same", "they differ in their files")),
    # A licence the writers never give, a free-text name that readers map
    # to no SPDX licence, is not read as one.
    "sbom-licence-by-name": (
        lambda work: [work.write("named-licence.zip", forged(
            edit=lambda cyclonedx, spdx: cyclonedx["components"][1].update(
                licenses=[{"license": {"name": "public-domain"}}])))],
        f"FAIL SBOM: {SBOM} cannot be read as the release's SBOM: component "),
    # An SBOM in another spelling than the one the release writes: a key
    # given twice, the first saying one thing, the last (which Python
    # reads) another.
    "sbom-with-a-key-twice": (
        lambda work: [work.write("twice.zip", packed(dict(
            GENUINE.files, **{SBOM: GENUINE.files[SBOM].replace(
                b'  "bomFormat": "CycloneDX",',
                b'  "bomFormat": "SPDX",\n  "bomFormat": "CycloneDX",', 1)})))],
        f"FAIL SBOM: {SBOM} cannot be read as the release's SBOM: not in the one form"),
    # Signed with a certificate that is not for code signing.
    "signed-for-another-purpose": (
        lambda work: [work.write("tls.zip", forged(exe=signed_for_tls(work))),
                      "--ca", work.path("ca.pem")],
        "extended key usage does not include code signing"),
    # A second archive before the real one: another tool would unpack the
    # first.
    "second-archive-before-it": (
        lambda work: [work.write("prepended.zip", GENUINE.data * 2)],
        "not as the release's packer writes these entries"),
    # Refused by its size, before it is read.
    "too-large": (lambda work: [too_large(work)],
                  ("FAIL archive:", "bytes, more than the")),
    "not-the-published-one": (
        lambda work: [repacked(work), "--expect-sha256", GENUINE.published],
        "FAIL published hash: the archive's SHA-256 is"),
    "unsigned-where-a-signature-is-required": (
        lambda work: [GENUINE.unsigned, "--require-signed"],
        "the exe is not signed, but --require-signed asks for a signature"),
    # SHA256SUMS is what signs everything else: a hash of it that does not
    # hold refuses the release.
    "a-checksum-that-does-not-hold": (
        lambda work: [work.write("notices.zip", notices_changed_after_the_sums())],
        f"FAIL checksums: wrong for {NOTICES}"),
    # The release is judged by its own record, which must be there, in its
    # one form, naming the archive's entries; and what it says is held to.
    "no-record": (
        lambda work: [work.write("no-record.zip", without_record())],
        f"FAIL record: the archive holds no {RECORD}"),
    "record-not-in-its-form": (
        lambda work: [work.write("spaced.zip", packed(dict(
            GENUINE.files, **{RECORD: GENUINE.files[RECORD].replace(b": ", b":  ", 1)})))],
        f"FAIL record: {RECORD}: not in the one form"),
    "record-naming-other-entries": (
        lambda work: [work.write("other-entries.zip", with_record(
            set_in("files/notices", "NOTICES.txt")))],
        "FAIL record: the record names the entries"),
    "record-and-sbom-disagree": (
        lambda work: [work.write("versions.zip", with_record(
            set_in("product/version", "4.3.0")))],
        "names version 4.2.0 by Quillmoor Ltd, the record 4.3.0"),
    "record-of-another-version": (
        lambda work: [work.write("version.zip", with_record(
            set_in("product/version", "4.3.0"), name_version("4.3.0")))],
        "FAIL image: headers and resources: does not hold"),
    # The contained checks' exit statuses count: the exe ends with 1 where
    # this record says 7.
    "record-of-another-exit-status": (
        lambda work: [work.write("status.zip", with_record(
            set_in("exit_status/notice_given", 7)))],
        ("FAIL notice: does not hold", "exit status: expected 7, got 1")),
    # A signature stripped from a signed release, the signer pinned: what
    # the pin asks for is a signature, so the release is refused.
    "signature-stripped-signer-pinned": (
        lambda work: [work.write("stripped.zip", forged(exe=stripped_signed_exe(work))),
                      "--signer-sha256", fingerprint(GENUINE.signer_certificate)],
        "the exe is not signed, but --signer-sha256 asks for a signature"),
    "symbols-of-another-build": (
        lambda work: [GENUINE.unsigned, "--symbols", other_build_symbols(work)],
        "FAIL symbols: other-symbols.zip: holds another PDB than the release's"),
}


# Each option that names what a signature must be asks for one: given
# alone, each refuses the unsigned release, naming itself.
for option, value in (("--ca", "ca"), ("--tsa-ca", "ca"), ("--crl", "ca"),
                      ("--signer-sha256", "fingerprint"),
                      ("--require-timestamp", None)):
    REFUSALS[f"unsigned-with{option}"] = (
        lambda work, option=option, value=value: [GENUINE.unsigned, option] + (
            [GENUINE.ca] if value == "ca" else
            [fingerprint(GENUINE.signer_certificate)] if value else []),
        f"the exe is not signed, but {option} asks for a signature")


def refused(arguments, text):
    def case(work):
        expect_verify(1, text, *arguments(work))
    return in_a_folder(case)


# --- Cases of their own ----------------------------------------------------

def foreign_exe_never_run(work):
    """A foreign program with consistent checksums is never run: verify
    starts neither it nor Wine, and no check of a run is reported."""
    zip_path = work.write("foreign.zip", forged(exe=read(FOREIGN_EXE)))
    execs = work.path("verify.execs")
    said = expect_verify(1, "nothing from it was run", zip_path, under=[
        "strace", "-f", "-qq", "-e", "trace=execve", "-s", "4096", "-o", execs])
    with open(execs, encoding="utf-8", errors="replace") as file:
        started = [line[:200] for line in file if RUN_FROM_ARCHIVE.search(line)]
    if started:
        raise Failure(f"verify ran a program from the archive: {started[:3]}")
    if re.search(r"^(PASS|FAIL) (identity as Windows|notice)", said, re.M):
        raise Failure(f"verify went on to run checks: {tail(said)}")


def encrypted_on_a_terminal(work):
    """An encrypted entry, on a terminal where a password prompt would
    hang: refused at once."""
    work.unpacked()
    names = list(layout.entries(signed=False))
    run("zip", "-q", "-P", "secret", work.path("encrypted.zip"), *names,
        cwd=work.folder)
    command = shlex.join([*VERIFY, work.path("encrypted.zip")])
    result = subprocess.run(["timeout", "60", "script", "-qec", command,
                             "/dev/null"], env=VERIFY_ENV, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace")
    if result.returncode != 1 or "is encrypted" not in result.stdout:
        raise Failure(f"verify did not refuse the encrypted entry at once "
                      f"(status {result.returncode}): {tail(result.stdout)}")


def rebuild_of_another_source(work):
    """The commit a release names, built again, must give its files: the
    shared release, made to name a commit one source byte apart from its
    own, is refused."""
    repo = work.path("repo")
    # A clone that borrows the shared checkout's objects and writes none
    # there.
    run("git", "clone", "-q", "--shared", GENUINE.checkout, repo)
    built = run("git", "-C", GENUINE.checkout, "rev-parse", "HEAD").strip()
    with open(os.path.join(repo, "src", "main.cpp"), "a", encoding="utf-8") as file:
        file.write("// one byte more\n")
    run("git", "-C", repo, "-c", "user.name=test", "-c",
        "user.email=test@example.invalid", "commit", "-q", "-am", "another source")
    named = run("git", "-C", repo, "rev-parse", "HEAD").strip()
    was = []

    def rename(cyclonedx, spdx):
        was.append(name_commit(cyclonedx, spdx, named))

    zip_path = work.write("renamed.zip", forged(edit=rename))
    if was != [built]:
        raise Failure(f"the shared release names {was}, not its checkout's {built}")
    said = expect_verify(1, f"FAIL rebuild: {named} built again gives another release",
                         zip_path, "--rebuild", "--repo", repo)
    if f"{EXE} differs at byte" not in said:
        raise Failure(f"verify did not say where the exe differs: {tail(said)}")


def rebuild_compares_the_pdb(work):
    """A release whose PDB differs from its commit's build only beside its
    key passes every check of its own, and is refused by the rebuild."""
    files = dict(GENUINE.files, **{PDB: pdb_changed_beside_its_key()})
    zip_path = work.write("pdb.zip", packed(files))
    said = expect_verify(1, "FAIL rebuild:", zip_path, "--rebuild", "--repo",
                         GENUINE.checkout)
    for text in ("PASS PDB:", f"{PDB} differs at byte"):
        if text not in said:
            raise Failure(f"verify did not say {text!r}: {tail(said)}")


def git(repo, *arguments):
    return run("git", "-C", repo, "-c", "user.name=test", "-c",
               "user.email=test@example.invalid", *arguments).strip()


def clone_of_the_checkout(work):
    """A repository of the shared checkout's commit, to add commits to: it
    borrows the checkout's objects and writes none there."""
    repo = work.path("repo")
    run("git", "clone", "-q", "--shared", GENUINE.checkout, repo)
    git(repo, "remote", "remove", "origin")
    return repo


def naming(commit):
    """The genuine release, its SBOM made to name another commit."""
    return forged(edit=lambda cyclonedx, spdx: name_commit(cyclonedx, spdx, commit))


def on_no_branch(repo):
    """A commit of the checkout's tree that no ref reaches, as a fetched
    pull request's is: ([], the commit)."""
    return [], git(repo, "commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m",
                   "on no branch")


def after_the_ref_given(repo):
    """A commit on HEAD, after the branch that --rebuild-ref names."""
    git(repo, "branch", "before")
    git(repo, "commit", "-q", "--allow-empty", "-m", "after")
    return ["--rebuild-ref", "before"], git(repo, "rev-parse", "HEAD")


def commit_not_on_the_ref(make_commit, ref):
    """The release named a commit of the repository that is not of ref's
    history: refused, naming both, and never built."""
    def case(work):
        repo = clone_of_the_checkout(work)
        arguments, commit = make_commit(repo)
        zip_path = work.write("elsewhere.zip", naming(commit))
        said = expect_verify(1, f"FAIL rebuild: {commit} is not reachable "
                             f"from {ref} of {repo}", zip_path, "--rebuild",
                             "--repo", repo, *arguments)
        if "NOT CHECKED identity" not in said:
            raise Failure(f"verify went on past the rebuild: {tail(said)}")
    return in_a_folder(case)


# What the probing commit's dist tries first, and then builds on whatever
# happened: to read a file only root may read, and to connect to the
# test's TCP port and unix socket. It stops dist, and so the rebuild,
# when it reached any of them (or at once, when told to stop), saying
# what it found and the uid it ran as.
PROBE = r"""
probed=$( {
  echo "probe: uid $(id -u)."
  cat {secret}
  (exec 3<>/dev/tcp/127.0.0.1/{port}) && echo "probe: reached the TCP port"
  /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' {socket} &&
    echo "probe: reached the unix socket"
} 2>&1 ) || true
echo "$probed" >&2
case $probed in *{marker}* | *"probe: reached"*) exit 1 ;; esac
"""


# What the filling commit's dist does first: holds ever more memory in
# memfds (shared memory, which no per-process limit counts), each under the
# sandbox's largest file, until something stops it.
FILL = r"""
/usr/bin/python3 -c '
import os
chunk, held = b"\1" * (60 << 20), []
while True:
    held.append(os.memfd_create("fill"))
    os.write(held[-1], chunk)
'
"""


def with_probe(repo, probe):
    """A commit more on the repository, its dist.sh probing first."""
    dist = os.path.join(repo, "release", "dist", "dist.sh")
    with open(dist, encoding="utf-8") as file:
        text = file.read()
    start = "set -euo pipefail\n"
    with open(dist, "w", encoding="utf-8") as file:
        file.write(text.replace(start, start + probe, 1))
    git(repo, "commit", "-q", "-am", "dist probes first")
    return git(repo, "rev-parse", "HEAD")


def rebuild_contained(work):
    """The rebuild of a commit whose dist first tries to read a file only
    root may read and to connect to a TCP port and a unix socket: built in
    the sandbox, it reaches none of them and builds the same release as
    dist on the host did, which verify then proves; stopped after its probe,
    it shows it ran as another uid than root, reading and reaching
    nothing; filling memory, it is stopped at the rebuild's memory cap, and
    verify says so."""
    marker = f"probe-marker-{os.urandom(8).hex()}"
    secret = work.path("root-only")
    tcp = socket.socket()
    unix = socket.socket(socket.AF_UNIX)
    with tcp, unix:
        # Bound, not yet listening: the release engineer's dist below
        # reaches nothing either (and the secret is not there yet).
        tcp.bind(("127.0.0.1", 0))
        unix.bind(work.path("probe.sock"))
        repo = clone_of_the_checkout(work)
        packages = os.path.join("release", "sbom_validator", "node_modules")
        shutil.copytree(os.path.join(ROOT, packages),
                        os.path.join(repo, packages), symlinks=True)
        # Installed after the checkout, so that dist installs nothing.
        os.utime(os.path.join(repo, packages, ".package-lock.json"))
        probe = PROBE.replace("{secret}", shlex.quote(secret)).replace(
            "{port}", str(tcp.getsockname()[1])).replace(
            "{socket}", shlex.quote(work.path("probe.sock"))).replace(
            "{marker}", marker)
        probing = with_probe(repo, probe)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("OMBRIX_")}
        run(os.path.join(repo, "release", "dist", "dist.sh"), env=dict(
            env, OMBRIX_DIST_DIR=work.path("out"), TMPDIR=work.folder))
        released = os.path.join(work.path("out"), os.path.basename(GENUINE.unsigned))
        stopping = with_probe(repo, probe + "exit 3\n")
        filling = with_probe(repo, FILL)
        with open(secret, "w", encoding="utf-8") as file:
            file.write(marker)
        os.chmod(secret, 0o600)
        for listener in (tcp, unix):
            listener.listen(8)
            listener.setblocking(False)
        said = expect_verify(0, f"PASS rebuild: {probing} built again gives "
                             "the same exe", released, "--rebuild", "--repo", repo)
        stopped = expect_verify(1, f"FAIL rebuild: dist could not build {stopping}",
                                work.write("stopping.zip", naming(stopping)),
                                "--rebuild", "--repo", repo)
        expect_verify(2, f"COULD NOT RUN rebuild: dist did not build {filling}: "
                      "the sandbox stopped at the memory cap of 4096 MiB",
                      work.write("filling.zip", naming(filling)),
                      "--rebuild", "--repo", repo)
        for listener, what in ((tcp, "TCP port"), (unix, "unix socket")):
            try:
                listener.accept()[0].close()
            except BlockingIOError:
                continue
            raise Failure(f"the rebuild connected to the test's {what}")
    if marker in said + stopped:
        raise Failure(f"the rebuild read the root-only file: {tail(said + stopped)}")
    ran_as = re.search(r"probe: uid (\d+)\.", stopped)
    if not ran_as:
        raise Failure(f"the stopped rebuild did not show its probe: {tail(stopped)}")
    if os.geteuid() == 0 and ran_as[1] == "0":
        raise Failure("the rebuild, verified by root, ran as root")


def a_later_version_verifies_it(work):
    """A checkout of a later version (its product identity made 4.3.0 and
    committed) verifies this release, as the release's own record says
    what it must be."""
    later = work.path("later")
    run("git", "clone", "-q", "--shared", GENUINE.checkout, later)
    identity = os.path.join(later, "src", "product_identity.h")
    with open(identity, encoding="utf-8") as file:
        text = file.read()
    bumped = text.replace("#define OMBRIX_VERSION_MINOR 2", "#define OMBRIX_VERSION_MINOR 3")
    if bumped == text:
        raise Failure("the product's identity does not hold the minor version as this case changes it")
    with open(identity, "w", encoding="utf-8") as file:
        file.write(bumped)
    run("git", "-C", later, "-c", "user.name=test", "-c",
        "user.email=test@example.invalid", "commit", "-q", "-am", "4.3.0")
    result = subprocess.run([*VERIFY, GENUINE.unsigned], env=dict(
        VERIFY_ENV, PYTHONPATH=later), stdin=subprocess.DEVNULL,
        capture_output=True, text=True)
    if result.returncode != 0 or "verdict: PASS" not in result.stdout:
        raise Failure(f"verify of 4.3.0 exited with {result.returncode} on "
                      f"the 4.2.0 release: {tail(result.stdout + result.stderr)}")


def exit_statuses(work):
    """2 for a usage error, 1 for an archive refused; make verify without
    DIST says how, and would build nothing."""
    empty = work.write("empty.zip", b"")
    for status, text, arguments in (
            (2, "usage:", []),
            (2, "is not a file", [work.path("absent.zip")]),
            (2, "unrecognized arguments", [empty, "--no-such-option"]),
            (2, "--rebuild-ref goes with --rebuild", [empty, "--rebuild-ref", "HEAD"]),
            (1, "not a readable zip archive", [empty])):
        expect_verify(status, text, *arguments)
    env = {key: value for key, value in os.environ.items() if key != "DIST"}
    result = subprocess.run(["make", "-s", "-C", ROOT, "verify"], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 2 or "usage: make verify DIST=ZIP" not in result.stderr:
        raise Failure(f"make verify without DIST: status {result.returncode}, "
                      f"{tail(result.stdout + result.stderr)}")
    planned = subprocess.run(["make", "-n", "-C", ROOT, "verify"], env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if "cmake" in planned.stdout:
        raise Failure("make verify without DIST would build")


CASES = {name: refused(arguments, text)
         for name, (arguments, text) in REFUSALS.items()}
CASES.update({
    "foreign-exe-never-run": in_a_folder(foreign_exe_never_run),
    "encrypted-entry-on-a-terminal": in_a_folder(encrypted_on_a_terminal),
    "rebuild-of-another-source": in_a_folder(rebuild_of_another_source),
    "exit-statuses": in_a_folder(exit_statuses),
    "rebuild-compares-the-pdb": in_a_folder(rebuild_compares_the_pdb),
    "a-later-version-verifies-it": in_a_folder(a_later_version_verifies_it),
    "rebuild-of-a-commit-on-no-branch": commit_not_on_the_ref(on_no_branch, "HEAD"),
    "rebuild-of-a-commit-after-the-ref-given": commit_not_on_the_ref(
        after_the_ref_given, "before"),
    "rebuild-contained": in_a_folder(rebuild_contained),
})


def main(argv):
    global GENUINE
    names = argv[1:]
    if any(name not in CASES for name in names):
        return run_cases(CASES, names)  # names the cases, runs none
    with tempfile.TemporaryDirectory(prefix="ombrix-dist-releases.") as made:
        GENUINE = Releases(shared_releases(made, BUILD))
        return run_cases(CASES, names, workers=8)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
