"""Checks a release archive made by release/dist/dist.sh, judging it only by what
it proves of itself, and proves what it can before it runs anything from it.

Usage: python3 -m release.verify [--expect-sha256 HASH] [--ca CERT.pem]
           [--signer-sha256 FINGERPRINT] [--tsa-ca CERT.pem] [--crl CRL.pem]
           [--require-signed] [--require-timestamp] [--symbols ZIP]
           [--rebuild [--repo DIR] [--rebuild-ref REF]] ZIP

The options are the policy, and the policy makes a plan of checks. Each
check ends proved, failed (why), not checked (why) or could not run (what
this machine lacks); a check runs only when every one before it proved, so
nothing from the archive runs before all of it is proved as data. The
archive is read once, into memory, and every check works on those bytes.
What the release is checked against (its name, version, company, copyright,
notice, exit statuses and files) is its own record
(ombrix_vpn_service.release.json), which SHA256SUMS lists, and so its
signature, the published hash or the rebuild prove: a verifier of any
version judges any release. The clock is read once; each signature is
judged at the time its own verified time stamp gives, else at that time.

--expect-sha256 HASH   the archive's SHA-256, as published with the release
                       on a channel of its own
--ca CERT.pem          the signature must chain to CERT.pem
--signer-sha256 HASH   the signing certificate's SHA-256 fingerprint
--tsa-ca CERT.pem      a time stamp must chain to CERT.pem
--crl CRL.pem          a CRL to check the chain against (none is fetched)
--require-signed       the exe must be signed
--require-timestamp    the signatures must carry a time stamp
--symbols ZIP          the symbols zip to check
--rebuild              build the commit again, in the sandbox, and compare
--repo DIR             the git repository that holds the commit (default:
                       this source tree)
--rebuild-ref REF      the commit must be of REF's history, else it is not
                       built (default: HEAD of that repository)
Each of --ca, --signer-sha256, --tsa-ca, --crl, --require-signed and
--require-timestamp asks for a signature: an unsigned release is then
refused.

The rebuild runs the commit's own release/dist/dist.sh in the sandbox the
exe runs in (release/sandbox/contained_run.sh: no network, an unused uid
when verify is root, limits, an environment of its own), with up to 600 s
of wall time. It sees /usr, dpkg's database, and a checkout git made here
of the commit's history alone, read-only, with the validators' npm
packages put in; it writes only to a folder of its own, from which the
archive is read without following links. Nothing of the commit runs
outside it: the tools it needs are installed first from this verifier's
own tables (scripts/ensure-deps.sh, scripts/ensure-npm-deps.sh), so that
the commit's copies of those scripts find them all and install nothing.

Runs the exe with the Windows build's Wine wrapper and identity_check.exe
(release/sandbox/identity_check.cpp) from $OMBRIX_BUILD_DIR (default
build/windows-x64 in the source tree; `make verify` builds just those).
Prints one line per planned check and a verdict. Exits 0 when every
planned check proved, 1 when one failed (the release is refused), 2 when
verify could not judge it (a usage error, a missing tool, a sandbox that
cannot be made here, a time limit).
"""

import argparse
import dataclasses
import datetime
import enum
import hashlib
import os
import re
import secrets
import shutil
import stat
import sys
import tempfile

import pefile

from . import authenticode, image
from ..sandbox import wine_template
from .. import archive as release_archive
from .. import inventory, layout, pe_pdb, tools
from ..record import Record, RecordError, read as read_record
from ..text import escaped, quoted

HERE = os.path.dirname(os.path.abspath(__file__))
RELEASE = os.path.dirname(HERE)
ROOT = os.path.dirname(RELEASE)
SANDBOX = os.path.join(RELEASE, "sandbox")
CONTAINED_TIMEOUT = 300
# Of what a contained run or a build says: the 64 KiB of each stream the
# sandbox passes, and room for the lines it adds after them (stopped at a
# limit), which are to be seen whatever came before.
SHOWN_BYTES = 65 * 1024
# The options that name what a signature must be, and so ask for one.
SIGNATURE_OPTIONS = ("ca", "signer_sha256", "tsa_ca", "crl", "require_signed",
                     "require_timestamp")


class Outcome(enum.Enum):
    PROVED = "PASS"
    FAILED = "FAIL"
    NOT_CHECKED = "NOT CHECKED"
    COULD_NOT_RUN = "COULD NOT RUN"


@dataclasses.dataclass
class Result:
    outcome: Outcome
    detail: str
    lines: tuple = ()
    summary: str = None  # what a proved check adds to the verdict


def proved(detail, summary=None):
    return Result(Outcome.PROVED, detail, (), summary)


class Refusal(Exception):
    """The release fails a check; str() is why, lines show more."""

    def __init__(self, reason, lines=()):
        super().__init__(reason)
        self.lines = tuple(lines)


class CouldNotRun(Exception):
    """This machine cannot do the check: no verdict on the release."""


def sha256_of(data):
    return hashlib.sha256(data).hexdigest()


def excerpt(text, lines=20):
    """The last lines of what a tool or a run said, each short and escaped:
    shown, never obeyed by the terminal."""
    return [line if len(line) <= 200 else line[:200] + "..."
            for line in map(escaped, text.splitlines()[-lines:])]


def run_tool(command, **options):
    try:
        return tools.run(command, **options)
    except tools.ToolProblem as problem:
        raise CouldNotRun(str(problem)) from None


# --- What the checks share ------------------------------------------------

@dataclasses.dataclass
class Release:
    """What the checks have proved of the release so far."""
    options: argparse.Namespace
    now: datetime.datetime  # read once: the one time a signature without
    #                         a verified time stamp is judged at
    data: bytes = None
    digest: str = None
    record: Record = None
    contents: dict = None  # entry name: bytes
    signature: object = None  # the exe's Proof, when signed
    sums_signature: object = None  # SHA256SUMS.p7s's Proof, when signed
    work: str = None  # verify's private folder
    ran: tuple = None  # what the one contained run said
    listing: object = None  # what the SBOMs state, once read and proved

    def file(self, role):
        return self.contents[self.record.files[role]]

    @property
    def signed(self):
        return self.record.files["sums_signature"] in self.contents


# --- The sandbox, before anything ------------------------------------------

CONTAINED_RUN = os.path.join(SANDBOX, "contained_run.sh")
NOTICE_CHECK = os.path.join(SANDBOX, "notice_check.py")


def build_folder():
    return os.environ.get("OMBRIX_BUILD_DIR") or os.path.join(
        ROOT, "build", "windows-x64")


def runner_files():
    """The Wine wrapper and the identity check, the verifier's own."""
    build = build_folder()
    files = (os.path.join(build, "wine"),
             os.path.join(build, "release", "sandbox", "identity_check.exe"))
    for path in files:
        if not os.path.isfile(path):
            raise CouldNotRun(f"no {escaped(path)}: make verify builds it "
                              "(cmake --build --preset windows-x64 --target "
                              "verify-tools)")
    return files


def contained_env():
    env = tools.clean_environment()
    for key in ("OMBRIX_CONTAINED_SECONDS", "TMPDIR"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env


def own_refusal(result, opening="contained_run: cannot contain"):
    """The line a tool of the sandbox's opens standard error with when it
    refused (exit 2) before running anything: contained_run's, when it could
    not make the sandbox, by default."""
    lines = result.stderr.splitlines()
    if result.returncode == 2 and lines and lines[0].startswith(opening):
        return excerpt(lines[0])[0]
    return None


def contained_stop(result):
    """Why the sandbox stopped the command before it ended, in the words of
    contained_run's closing line (the wall time or the memory cap), or
    None."""
    lines = result.stderr.splitlines()
    match = lines and result.returncode == 137 and re.fullmatch(
        r"contained_run: (stopped at the (?:wall-time limit|memory cap) of "
        r"\d+ (?:s|MiB))", lines[-1])
    return match[1] if match else None


def check_sandbox(release):
    """The exe can be run contained here, with every property the sandbox
    needs; else nothing from the archive would ever be run."""
    runner_files()
    result = run_tool([CONTAINED_RUN, "--check"], env=contained_env(),
                      kept_bytes=SHOWN_BYTES)
    if result.returncode != 0:
        said = own_refusal(result) or " ".join(
            excerpt(result.stdout + result.stderr, 2)) or \
            f"contained_run.sh --check exited with {result.returncode}"
        raise CouldNotRun(f"the exe cannot be run contained here: {said}")
    return proved("bubblewrap holds every property the run needs here",
                  "run contained")


# --- The archive as data ----------------------------------------------------

def check_archive(release):
    try:
        release.data, digest = release_archive.read_once(release.options.zip)
    except release_archive.Refused as refusal:
        raise Refusal(str(refusal)) from None
    except OSError as error:
        raise CouldNotRun(f"cannot read {escaped(release.options.zip)}: "
                          f"{error.strerror}") from None
    release.digest = digest
    return proved(f"read once, {len(release.data)} bytes, SHA-256 {digest}")


def check_published_hash(release):
    if release.digest != release.options.expect_sha256:
        raise Refusal(f"the archive's SHA-256 is {release.digest}, not the "
                      f"published {release.options.expect_sha256}")
    return proved("the archive's SHA-256 is the published one",
                  "the published hash")


def check_entries(release):
    """The archive is byte for byte what the release's packer makes of the
    entries it holds, each within bounds."""
    try:
        names = release_archive.listed_names(release.data)
        release.contents = release_archive.canonical_entries(release.data,
                                                             names)
    except release_archive.Refused as refusal:
        raise Refusal(str(refusal)) from None
    return proved(f"{len(names)} entries, laid out byte for byte as dist "
                  "packs them, each stream inflated strictly to its declared "
                  "size and CRC", "canonical archive")


def check_record(release):
    """The release's record of itself, in its one form, naming exactly the
    entries the archive holds, in their order."""
    data = release.contents.get(layout.RECORD)
    if data is None:
        raise Refusal(f"the archive holds no {layout.RECORD}, the release's "
                      "record of itself")
    try:
        release.record = made = read_record(data)
    except RecordError as problem:
        raise Refusal(f"{layout.RECORD}: {problem}") from None
    if made.files["record"] != layout.RECORD:
        raise Refusal(f"{layout.RECORD} names another file as the record")
    names = tuple(release.contents)
    expected = made.entries(made.files["sums_signature"] in names)
    if names != expected:
        raise Refusal(f"the record names the entries {' '.join(expected)}, "
                      "the archive holds "
                      + " ".join(quoted(n) for n in names))
    return proved(f"{escaped(made.display_name)} {escaped(made.version)} by "
                  f"{escaped(made.company_name)}, naming the archive's "
                  f"{len(names)} entries: {' '.join(names)}")


def check_sums(release):
    sums = release.record.files["sums"]
    listed = release.record.listed
    lines = release.contents[sums].decode("utf-8", "replace").splitlines()
    pattern = re.compile(r"^([0-9a-f]{64})  (\S+)$")
    matches = [pattern.match(line) for line in lines]
    if not all(matches) or tuple(m[2] for m in matches) != listed:
        raise Refusal(f"{sums} should list {' '.join(listed)} as sha256sum "
                      "writes them")
    wrong = [m[2] for m in matches if sha256_of(release.contents[m[2]]) != m[1]]
    if wrong:
        raise Refusal("wrong for " + " ".join(wrong))
    return proved(f"{sums} matches {' '.join(listed)}")


def check_pdb(release):
    pdb = release.record.files["pdb"]
    try:
        exe_guid, exe_age = pe_pdb.codeview_identity(release.file("exe"))
    except ValueError as error:
        raise Refusal("cannot read the exe's debug record: "
                      f"{escaped(error)}") from None
    try:
        pdb_guid, pdb_age = pe_pdb.pdb_identity(release.file("pdb"))
    except ValueError as error:
        raise Refusal(f"{pdb} is not a readable PDB: {escaped(error)}") from None
    if (exe_guid, exe_age) != (pdb_guid, pdb_age):
        raise Refusal(f"{pdb} is not the exe's: the exe names "
                      f"{exe_guid.hex()} age {exe_age}, the PDB is "
                      f"{pdb_guid.hex()} age {pdb_age}")
    return proved(f"GUID and age match the exe's ({exe_age})")


def listing_of(contents, name, reader):
    """What an SBOM of the release states (release.inventory), read once."""
    try:
        return reader(contents[name])
    except inventory.InventoryError as error:
        raise Refusal(f"{name} cannot be read as the release's SBOM: "
                      f"{escaped(error)}") from None


def check_bill_of_materials(release):
    """The SBOMs describe this exe, as the record names it, and both state
    the same of it: every part, file, licence, copyright, tool, the commit
    and the time; the notices are there."""
    sbom, spdx, notices = (release.record.files[role]
                           for role in ("sbom", "spdx", "notices"))
    listed = listing_of(release.contents, sbom, inventory.read_cyclonedx)
    product = listed.product
    if product.sha256 != sha256_of(release.file("exe")):
        raise Refusal(f"{sbom} describes another exe: its SHA-256 is "
                      f"{escaped(product.sha256)}")
    if (product.version, product.company) != (release.record.version,
                                              release.record.company_name):
        raise Refusal(f"{sbom} names version {escaped(product.version)} by "
                      f"{escaped(product.company)}, the record "
                      f"{escaped(release.record.version)} by "
                      f"{escaped(release.record.company_name)}")
    if not any(p.purl for p in listed.packages):
        raise Refusal(f"{sbom} lists no linked parts")
    differences = listing_differences(
        listed, listing_of(release.contents, spdx, inventory.read_spdx))
    if differences:
        raise Refusal(f"{spdx} and {sbom} do not state the same",
                      [f"they differ in {d}" for d in differences])
    if not release.contents[notices].strip():
        raise Refusal(f"{notices} is empty")
    release.listing = listed
    packaged = sum(1 for p in listed.packages if p.purl)
    return proved(f"CycloneDX 1.6 and SPDX 2.3, both naming this exe's "
                  f"SHA-256 and the same {packaged} packaged parts, "
                  f"{len(listed.files)} files and {len(listed.tools)} tools, "
                  f"built from "
                  f"{'commit ' + listed.commit if listed.commit else 'no commit'}; "
                  f"{notices} present")


def listing_differences(first, second, facts=("product", "commit", "url", "created",
                                                "packages", "files", "tools")):
    """Which facts two Listings state otherwise, and of the parts, the
    first few that only one of them lists."""
    differences = []
    for fact in facts:
        a, b = getattr(first, fact), getattr(second, fact)
        if a == b:
            continue
        if isinstance(a, frozenset):
            only = sorted(map(repr, a ^ b))[:2]
            differences.append(f"their {fact} ({'; '.join(escaped(o) for o in only)})")
        else:
            differences.append(f"their {fact} ({escaped(a)}, {escaped(b)})")
    return differences


# --- The signatures -----------------------------------------------------------

def signature_asked(options):
    """The options that ask for a signature, as they are spelled."""
    return ["--" + name.replace("_", "-") for name in SIGNATURE_OPTIONS
            if getattr(options, name)]


def judged(proof):
    return (f"judged at {proof.validity_time.isoformat()} "
            f"({proof.validity_basis})")


def check_signature(release):
    """Proves the exe's signature and SHA256SUMS.p7s by the same signer, each
    judged at its own verified time stamp, or else at the time verify read
    once; or, for an unsigned release, that no option asked for one."""
    options = release.options
    try:
        exe_signed = pe_pdb.is_signed(release.file("exe"))
    except pefile.PEFormatError as error:
        raise Refusal(f"the exe is not a PE image ({escaped(error)})") from None
    sums, p7s = release.record.files["sums"], release.record.files["sums_signature"]
    if not exe_signed:
        if release.signed:
            raise Refusal(f"{sums} is signed, but the exe is not")
        asked = signature_asked(options)
        if asked:
            raise Refusal(f"the exe is not signed, but {' and '.join(asked)} "
                          "asks for a signature")
        return proved("none: an unsigned release, and no option asked for a "
                      "signature", "unsigned")
    if not options.ca:
        raise Refusal("the exe is signed; pass --ca CERT.pem to check it "
                      "against its certificate authority")
    policy = dict(now=release.now, tsa_ca_path=options.tsa_ca,
                  require_timestamp=options.require_timestamp,
                  crl_path=options.crl)
    display_name = release.record.display_name
    try:
        exe = authenticode.prove_exe(release.file("exe"), options.ca,
                                     signer_sha256=options.signer_sha256,
                                     **policy)
        if exe.description != display_name:
            raise Refusal(f"proved, but its description is "
                          f"\"{exe.description}\", not \"{escaped(display_name)}\"")
        # The rest of the release, by the same signer.
        if not release.signed:
            raise Refusal(f"the exe is signed, but {sums} is not")
        detached = authenticode.prove_detached(
            release.contents[sums], release.contents[p7s], options.ca,
            signer_sha256=exe.signer_sha256, **policy)
    except authenticode.NotProven as refusal:
        raise Refusal(str(refusal)) from None
    except tools.ToolProblem as problem:
        raise CouldNotRun(str(problem)) from None
    release.signature, release.sums_signature = exe, detached
    ca = escaped(options.ca)
    result = proved(
        f"by {exe.signer_subject} (certificate SHA-256 {exe.signer_sha256}"
        f"{', the pinned one' if options.signer_sha256 else ''}), chaining "
        f"to {ca}; SHA-256, \"{escaped(display_name)}\"; {p7s} by the same "
        "signer",
        f"signature by {exe.signer_subject} chaining to {ca}, the exe's "
        f"{judged(exe)} and {p7s} {judged(detached)}")
    result.lines = (f"the exe's signature {judged(exe)}",
                    f"{p7s} {judged(detached)}")
    return result


# --- The rest as data -------------------------------------------------------

def check_image(release):
    try:
        report = image.check(pefile.PE(data=release.file("exe")),
                             release.record.identity)
    except pefile.PEFormatError as error:
        raise Refusal(f"not a PE image ({escaped(error)})") from None
    if report.failures:
        raise Refusal("does not hold", excerpt("\n".join(report.failures)))
    return proved(f"{report.passed} passed, against the record", "image")


def symbols_path(options):
    """The symbols zip named, or the one beside the archive, or None."""
    if options.symbols:
        return options.symbols
    beside = layout.symbols_name(options.zip)
    return beside if beside != options.zip and os.path.isfile(beside) else None


def check_symbols(release):
    path = symbols_path(release.options)
    shown = escaped(os.path.basename(path))
    try:
        data, _ = release_archive.read_once(path)
        said = release_archive.check_symbols(
            data, release.file("exe"), release.file("pdb"),
            release.record.files["exe"], release.record.files["pdb"])
    except release_archive.Refused as refusal:
        raise Refusal(f"{shown}: {refusal}") from None
    except OSError as error:
        raise CouldNotRun(f"cannot read {escaped(path)}: {error.strerror}") \
            from None
    return proved(f"{shown} is {said}", "symbols")


# --- Built again --------------------------------------------------------------

def first_difference(name, release, rebuilt):
    for offset, (a, b) in enumerate(zip(release, rebuilt)):
        if a != b:
            return (f"{name} differs at byte {offset} (the release has "
                    f"{a:#04x}, the rebuild {b:#04x})")
    return (f"{name} differs in length ({len(release)} bytes in the release, "
            f"{len(rebuilt)} rebuilt)")


def rebuild_differences(contents, listing, rebuilt, signed):
    """What differs between the release (its files, and what its SBOM
    states) and the rebuild of its commit: the exe (byte for byte, or as
    its signature covers it when the release is signed), the PDB, the
    SBOM's parts, files and tools, the notices, the record."""
    differences = []
    exe = layout.EXE
    if (authenticode.image_digest(contents[exe]) !=
            authenticode.image_digest(rebuilt[exe]) if signed
            else contents[exe] != rebuilt[exe]):
        differences.append(first_difference(exe, contents[exe], rebuilt[exe]))
    for name in (layout.PDB, layout.NOTICES, layout.RECORD):
        if contents[name] != rebuilt[name]:
            differences.append(first_difference(name, contents[name],
                                                rebuilt[name]))
    # The rebuild is not signed, so its exe's hash and its tools differ by
    # the signature and the signer; its checkout names no repository.
    rebuilt_listing = listing_of(rebuilt, layout.SBOM, inventory.read_cyclonedx)
    differences += [f"the SBOM: {d}" for d in listing_differences(
        listing.without_signer(), rebuilt_listing.without_signer(),
        ("commit", "created", "packages", "files", "tools"))]
    return differences


# What the rebuild's sandbox is given beyond what the exe's run is: the
# longest wall time contained_run.sh allows, and memory for a compiler and
# node at once (the exe's run has 2 GiB).
REBUILD_SECONDS = 600
REBUILD_SANDBOX = ("--memory", "4096")
# Where the rebuild's checkout and output are made: a folder any uid may
# pass through (the sandbox's, run by root, is an unused one), whatever
# TMPDIR is.
REBUILD_PLACE = "/tmp"
# dpkg's database, which dist reads for the SBOM's packages.
DPKG_DATABASE = "/var/lib/dpkg"
VALIDATOR = os.path.join("release", "sbom_validator")
NPM_PACKAGES = os.path.join(VALIDATOR, "node_modules")
NPM_LOCK = os.path.join(VALIDATOR, "package-lock.json")
# All the environment the commit's dist is given, in the sandbox.
REBUILD_ENVIRONMENT = ("PATH=/usr/bin", "HOME=/tmp", "TMPDIR=/tmp",
                       "LANG=C.UTF-8")


def git(repo, *arguments):
    return run_tool(["git", "-C", repo, *arguments])


def known_commit(repo, commit, ref):
    """The commit is one of the repository's history up to ref: a commit
    on no branch (a fetched pull request's, say) is never built."""
    tip = git(repo, "rev-parse", "--verify", "-q", "--end-of-options",
              f"{ref}^{{commit}}")
    if tip.returncode != 0:
        raise CouldNotRun(f"the repository {escaped(repo)} has no commit "
                          f"{escaped(ref)} (--rebuild-ref) to build from")
    if git(repo, "cat-file", "-e", f"{commit}^{{commit}}").returncode != 0:
        raise Refusal(f"the repository {escaped(repo)} has no commit {commit}")
    on = git(repo, "merge-base", "--is-ancestor", commit, tip.stdout.strip())
    if on.returncode == 1:
        raise Refusal(f"{commit} is not reachable from {escaped(ref)} of "
                      f"{escaped(repo)}: only a commit of its history is "
                      "built (--rebuild-ref names another ref)")
    if on.returncode != 0:
        raise CouldNotRun(f"git could not tell whether {commit} is on "
                          f"{escaped(ref)}: " + " ".join(excerpt(on.stderr, 2)))


def ensure_verifier_tools():
    """The packages the rebuild needs, installed from this verifier's own
    tables (never by the commit's scripts, which run only contained)."""
    env = dict(tools.clean_environment())
    if "HOME" in os.environ:
        env["HOME"] = os.environ["HOME"]  # npm's cache
    for script in ("ensure-deps.sh", "ensure-npm-deps.sh"):
        result = run_tool([os.path.join(ROOT, "scripts", script)],
                          timeout=REBUILD_SECONDS, env=env)
        if result.returncode != 0:
            raise CouldNotRun(f"the rebuild's tools could not be installed "
                              f"(scripts/{script}): "
                              + " ".join(excerpt(result.stderr, 2)))


def open_to_all(tree):
    """Every folder and file of the tree readable by any uid, as umask 022
    would have made them; links are left as they are, never followed."""
    os.chmod(tree, 0o755)
    for parent, folders, files in os.walk(tree):
        for name in folders + files:
            path = os.path.join(parent, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISDIR(mode):
                os.chmod(path, 0o755)
            elif stat.S_ISREG(mode):
                os.chmod(path, 0o755 if mode & stat.S_IXUSR else 0o644)


def check_out(repo, commit, tree):
    """The commit's history alone, fetched into a repository of its own
    whose HEAD is the commit, with its files."""
    os.mkdir(tree)
    # Protocol 2 serves any commit, not only a branch's tip.
    for command in (["init", "-q"],
                    ["-c", "protocol.version=2", "fetch", "-q", "--no-tags",
                     "--end-of-options", os.path.abspath(repo), commit],
                    ["-c", "advice.detachedHead=false", "checkout", "-q",
                     "--detach", commit]):
        result = git(tree, *command)
        if result.returncode != 0:
            raise CouldNotRun(f"git could not check out {commit}: "
                              + " ".join(excerpt(result.stderr, 2)))


def lock_bytes(root):
    """The validator's lock file of a tree, or None where it is not a file
    (never followed if a link)."""
    try:
        descriptor = os.open(os.path.join(root, NPM_LOCK),
                             os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    with open(descriptor, "rb") as file:
        return file.read() if stat.S_ISREG(os.fstat(descriptor).st_mode) \
            else None


def provide_npm_packages(tree, commit):
    """The verifier's own validator packages, put in the commit's tree so
    that its ensure-npm-deps.sh finds them newer than its lock and installs
    nothing; what to say when the commit's lock is not the verifier's."""
    # The commit's tree is its own: a link in it is never written through.
    folder = tree
    for part in VALIDATOR.split(os.sep):
        folder = os.path.join(folder, part)
        if os.path.islink(folder) or not os.path.isdir(folder):
            raise Refusal(f"{commit} holds no {VALIDATOR} folder for the "
                          "SBOMs' validators")
    target = os.path.join(tree, NPM_PACKAGES)
    if os.path.lexists(target):
        raise Refusal(f"{commit} holds a {NPM_PACKAGES} of its own")
    shutil.copytree(os.path.join(ROOT, NPM_PACKAGES), target, symlinks=True)
    # Installed after the checkout, as npm would have.
    os.utime(os.path.join(target, ".package-lock.json"))
    if lock_bytes(tree) != lock_bytes(ROOT):
        return [f"the commit's {NPM_LOCK} is not the verifier's: its SBOMs "
                "were validated with the verifier's packages"]
    return []


def rebuilt_archive(out, entries):
    """The archive dist left in the write folder (beside its symbols zip),
    as files of entries: opened without following a link, since the
    sandbox made them."""
    folder = os.open(out, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        names = os.listdir(folder)
        archives = [name for name in names if name.endswith(".zip") and
                    layout.symbols_name(name) in names]
        if len(archives) != 1:
            raise Refusal("dist left no one archive with its symbols zip: "
                          "its folder holds "
                          + (" ".join(quoted(name) for name in names)
                             or "nothing"))
        descriptor = os.open(archives[0], os.O_RDONLY | os.O_NOFOLLOW |
                             os.O_NONBLOCK, dir_fd=folder)
    except OSError as error:
        raise Refusal("dist's archive of the commit cannot be read "
                      f"({escaped(error.strerror)})") from None
    finally:
        os.close(folder)
    with open(descriptor, "rb") as file:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode) or \
                status.st_size > release_archive.LARGEST_ARCHIVE:
            raise Refusal("dist's archive of the commit is not a regular "
                          "file of a release's size")
        data = file.read()
    try:
        return release_archive.canonical_entries(data, entries)
    except release_archive.Refused as problem:
        raise Refusal("dist's archive of the commit cannot be read "
                      f"({escaped(problem)})") from None


def contained_dist(tree, out, commit):
    """The commit's own dist, run in the sandbox on its tree, its archive
    left in out."""
    # The commit's own dist, wherever its tree keeps it: a file of the tree
    # (a link in it is not followed here).
    dist = next((path for path in (
        os.path.join(tree, "release", "dist", "dist.sh"),
        os.path.join(tree, "release", "dist.sh")) if os.path.lexists(path)
        and stat.S_ISREG(os.lstat(path).st_mode)), None)
    if dist is None:
        raise Refusal(f"{commit} holds no release/dist/dist.sh to build it with")
    result = run_tool([CONTAINED_RUN, *REBUILD_SANDBOX, "--tree", tree,
                       "--tree", DPKG_DATABASE, "--write", out, "--",
                       "/usr/bin/env", "-i", *REBUILD_ENVIRONMENT,
                       f"OMBRIX_DIST_DIR={out}", dist],
                      timeout=REBUILD_SECONDS + 60, env=dict(
                          contained_env(),
                          OMBRIX_CONTAINED_SECONDS=str(REBUILD_SECONDS)),
                      kept_bytes=SHOWN_BYTES)
    refusal = own_refusal(result)
    if refusal:
        raise CouldNotRun(f"the commit could not be built contained: {refusal}")
    stop = contained_stop(result)
    if stop:
        raise CouldNotRun(f"dist did not build {commit}: the sandbox {stop}")
    if result.returncode != 0:
        raise Refusal(f"dist could not build {commit}",
                      excerpt(result.stderr, 10))


def check_rebuild(release):
    """The commit the SBOM names, one of the repository's history, built
    again by its own dist in the sandbox, gives the same exe, PDB, parts,
    notices and record."""
    commit = release.listing.commit
    if commit is None:
        raise Refusal(f"{release.record.files['sbom']} names no commit to build")
    options = release.options
    repo, ref = options.repo or ROOT, options.rebuild_ref or "HEAD"
    known_commit(repo, commit, ref)
    ensure_verifier_tools()
    # Unguessable names in a folder others may pass through but not list:
    # the tree must be readable by the sandbox's uid, the write folder
    # becomes its own.
    place = tempfile.mkdtemp(prefix="ombrix-rebuild.", dir=REBUILD_PLACE)
    try:
        os.chmod(place, 0o711)
        tree, out = (os.path.join(place, f"{what}-{secrets.token_hex(16)}")
                     for what in ("tree", "out"))
        check_out(repo, commit, tree)
        notes = provide_npm_packages(tree, commit)
        open_to_all(tree)
        os.mkdir(out, 0o700)
        try:
            contained_dist(tree, out, commit)
        except Refusal as refusal:
            raise Refusal(str(refusal), notes + list(refusal.lines)) from None
        rebuilt = rebuilt_archive(out, release.record.entries(signed=False))
    finally:
        shutil.rmtree(place)
    differences = rebuild_differences(release.contents, release.listing, rebuilt,
                                      release.signed)
    if differences:
        raise Refusal(f"{commit} built again gives another release",
                      notes + differences)
    result = proved(f"{commit} built again gives the same exe"
                    f"{' (as signed)' if release.signed else ''}, PDB, SBOM "
                    "parts, notices and record; built in the sandbox, a "
                    f"commit of {escaped(ref)}'s history",
                    f"rebuild of {commit} identical")
    result.lines = tuple(notes)
    return result


# --- The exe run, contained -------------------------------------------------

# One run, one Wine prefix: the identity check, then the notice, each
# followed by a line with its exit status.
BOTH_CHECKS = ('wine=$1 identity=$2 exe=$3 notice_check=$4 notice=$5 status=$6; '
               'shift 6; "$wine" "$identity" "$exe" "$@"; '
               'echo "ombrix-verify: identity $?"; '
               '/usr/bin/python3 -B "$notice_check" "$wine" "$exe" "$notice" '
               '"$status"; echo "ombrix-verify: notice $?"')


def contained_run(release):
    """What the identity check and the notice check said, and their exit
    statuses, from one contained run that sees (read-only) the exe and only
    the verifier's files that the checks need. Run once, for both checks."""
    if release.ran is not None:
        return release.ran
    wine, identity_check = runner_files()
    try:
        options, fresh = wine_template.contained(wine_template.template(
            wine, making=lambda folder: print(
                f"note: making verify's template Wine prefix in "
                f"{escaped(folder)} (once: about 10 s)", flush=True)))
    except wine_template.TemplateProblem as problem:
        print(f"note: no template Wine prefix ({escaped(problem)}): the run "
              "makes its own, which takes about 10 s", flush=True)
        options, fresh = [], []
    unpacked = os.path.join(release.work, "unpacked")
    os.mkdir(unpacked, 0o700)
    exe = os.path.join(unpacked, release.record.files["exe"])
    with open(exe, "wb") as file:
        file.write(release.file("exe"))
    made = release.record
    reads = [argument for path in (unpacked, wine, identity_check, NOTICE_CHECK)
             for argument in ("--read", path)]
    result = run_tool([CONTAINED_RUN, *reads, *options, "--", *fresh,
                       "/bin/bash", "-c",
                       BOTH_CHECKS, "checks", wine, identity_check, exe,
                       NOTICE_CHECK, made.notice, str(made.notice_status),
                       ".".join(map(str, made.file_version)), made.version,
                       made.display_name, made.company_name, made.copyright],
                      timeout=CONTAINED_TIMEOUT, env=contained_env(),
                      kept_bytes=SHOWN_BYTES)
    refusal = own_refusal(result) or own_refusal(
        result, "fresh_prefix: cannot lay out")
    if refusal:
        raise CouldNotRun(f"the exe could not be run contained: {refusal}")
    # What each check said, up to the line with its status.
    said, statuses, lines = {}, {}, []
    for line in result.stdout.splitlines():
        match = re.fullmatch(r"ombrix-verify: (identity|notice) (\d+)", line)
        if match:
            said[match[1]], statuses[match[1]], lines = lines, match[2], []
        else:
            lines.append(line)
    release.ran = (said, statuses, lines, result)
    return release.ran


def contained_check(name, detail):
    def check(release):
        said, statuses, rest, result = contained_run(release)
        output = excerpt("\n".join(said.get(name, rest)))
        status = statuses.get(name)
        if status is None:
            raise Refusal("did not finish (" + (
                contained_stop(result) or "the contained run ended with "
                f"{result.returncode}") + ")",
                output + excerpt(result.stderr, 10))
        if status != "0":
            raise Refusal(f"does not hold (exit status {status})",
                          output + excerpt(result.stderr, 10))
        return proved(detail or (output[-1] if output else "")
                      .removeprefix("identity: "), "runtime")
    return check


# --- The plan and the verdict -------------------------------------------------

def plan(options):
    """The checks the policy asks for, in the order they run: the sandbox
    first (nothing is worth proving that could not then be run), the
    archive as data, then the run."""
    checks = [("sandbox", check_sandbox), ("archive", check_archive)]
    if options.expect_sha256:
        checks.append(("published hash", check_published_hash))
    checks += [("entries", check_entries), ("record", check_record),
               ("checksums", check_sums), ("PDB", check_pdb),
               ("SBOM", check_bill_of_materials),
               ("signature", check_signature),
               ("image: headers and resources", check_image)]
    if symbols_path(options):
        checks.append(("symbols", check_symbols))
    if options.rebuild:
        checks.append(("rebuild", check_rebuild))
    checks += [("identity as Windows reads it",
                contained_check("identity", None)),
               ("notice", contained_check(
                   "notice", "standard error is exactly the record's notice, "
                   "standard output empty, the record's exit status"))]
    return checks


def carry_out(checks, release):
    """(name, Result) for every planned check: each runs only when all
    before it proved."""
    results, blocked = [], None
    for name, check in checks:
        if blocked:
            result = Result(Outcome.NOT_CHECKED, f"not reached: {blocked}")
        else:
            try:
                result = check(release)
            except Refusal as refusal:
                result = Result(Outcome.FAILED, str(refusal), refusal.lines)
            except CouldNotRun as problem:
                result = Result(Outcome.COULD_NOT_RUN, str(problem))
            if result.outcome is not Outcome.PROVED:
                blocked = f"{name} {'failed' if result.outcome is Outcome.FAILED else 'could not run'}"
        results.append((name, result))
        print(f"{result.outcome.value} {name}: {result.detail}", flush=True)
        for line in result.lines:
            print(f"     {line}", flush=True)
    return results


def verdict(results, options):
    """The verdict line, and the exit status: 1 when a check failed, 2 when
    one could not run, 0 when every planned check proved."""
    where = escaped(options.zip)
    outcomes = [result.outcome for _, result in results]
    failed = outcomes.count(Outcome.FAILED)
    unreached = outcomes.count(Outcome.NOT_CHECKED)
    ran = any(name in ("identity as Windows reads it", "notice") and
              result.outcome in (Outcome.PROVED, Outcome.FAILED)
              for name, result in results)
    if failed:
        return (f"verdict: FAIL, {failed} of {len(results)} planned checks "
                f"failed and {unreached} were not checked, for {where}"
                + ("" if ran else "; nothing from it was run")), 1
    if Outcome.COULD_NOT_RUN in outcomes:
        name = next(name for name, result in results
                    if result.outcome is Outcome.COULD_NOT_RUN)
        return (f"verdict: NONE, verify could not run the check {name} here, "
                f"so {where} was not judged"
                + ("" if ran else "; nothing from it was run")), 2
    summaries = list(dict.fromkeys(result.summary or name
                                   for name, result in results))
    not_asked = [what for what, asked in (
        ("no published hash given", options.expect_sha256),
        ("not rebuilt", options.rebuild)) if not asked]
    return (f"verdict: PASS, all {len(results)} planned checks proved for "
            f"{where}: " + ", ".join(summaries)
            + (f"; not asked: {', '.join(not_asked)}" if not_asked else "")), 0


def parse(argv):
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
    parser.add_argument("--rebuild-ref", metavar="REF")
    options = parser.parse_args(argv[1:])
    for name in ("expect_sha256", "signer_sha256"):
        value = getattr(options, name)
        if value is not None:
            value = authenticode.fingerprint_of(value)
            if value is None:
                parser.error(f"--{name.replace('_', '-')} takes 64 "
                             "hexadecimal digits")
            setattr(options, name, value)
    for name in ("zip", "ca", "tsa_ca", "crl", "symbols"):
        path = getattr(options, name)
        if path is not None and not os.path.isfile(path):
            parser.error(f"{escaped(path)} is not a file")
    for name in ("repo", "rebuild_ref"):
        if getattr(options, name) and not options.rebuild:
            parser.error(f"--{name.replace('_', '-')} goes with --rebuild")
    return options


def main(argv):
    options = parse(argv)
    release = Release(options, datetime.datetime.now(datetime.timezone.utc))
    print(f"verify: judging {escaped(options.zip)} at "
          f"{release.now.isoformat(timespec='seconds')} where no time stamp "
          "says otherwise", flush=True)
    with tempfile.TemporaryDirectory(prefix="ombrix-verify.") as work:
        release.work = work
        results = carry_out(plan(options), release)
    line, status = verdict(results, options)
    print(line)
    if status == 0 and not (options.expect_sha256 or options.rebuild):
        print("note: this proves the archive consistent with itself, not "
              "where it came from: give the hash published on a channel of "
              "its own (--expect-sha256) or build it again (--rebuild)")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
