"""release/authenticode.py against signatures made here: good ones, and the
forgeries that a check of osslsigncode's text and exit status let through.

Usage: authenticode_cases.py EXE [CASE...]

EXE is the built, unsigned exe. A throwaway root CA, an intermediate, the
leaves, a TSA CA and a TSA (openssl ts behind http.server on 127.0.0.1, on
a port of its own) are made once and shared; each case signs or alters its
copy of EXE with osslsigncode or openssl and proves it. Runs the cases
named, or all, and prints "PASS <case>" or "FAIL <case>: <reason>" for each;
exits 0 when all passed. The keys have no password: they are thrown away.
"""

import contextlib
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
with open(os.path.join(ROOT, "tests", "expected.json"), encoding="utf-8") as _file:
    DISPLAY_NAME = json.load(_file)["display_name"]
sys.path.insert(0, ROOT)
from cases import Failure, run as run_cases  # noqa: E402
from release import authenticode  # noqa: E402
import tsa_server  # noqa: E402 (beside this file)
from asn1crypto import cms  # noqa: E402

EXTENSIONS = """
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[code]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[no_eku]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
[tls]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
[tsa]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
"""
# Text that osslsigncode prints about its own checks, and escape codes: a
# signer can put both in the description and the URL.
LYING_DESCRIPTION = ("Ombrix VPN\n\tMessage digest algorithm  : SHA256\n"
                     "\tText description: Ombrix VPN")
LYING_URL = "https://x.invalid/\nMessage digest algorithm: SHA256\n"
ESCAPE_DESCRIPTION = "Ombrix VPN\x1b[2K\rverdict: PASS\x07"
ESCAPE_SUBJECT_CN = "Escaper\x1b[31m"


def run(*command, **options):
    result = subprocess.run(command, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, **options)
    if result.returncode != 0:
        raise Failure(f"{command[0]} {command[1]} failed: "
                      f"{(result.stdout + result.stderr).strip()[-300:]}")
    return result.stdout


class Fixture:
    """The certificates, the TSA and the signed exes, made once."""

    def __init__(self, work, exe):
        self.work, self.exe = work, exe
        self.started = datetime.datetime.now(datetime.timezone.utc)
        self.roots, self.serial = set(), 1
        self.extensions = self.path("extensions.cnf")
        with open(self.extensions, "w", encoding="utf-8") as file:
            file.write(EXTENSIONS)
        self.root = self.certificate("root", "Ombrix Test Root", None, "ca")
        self.intermediate = self.certificate(
            "intermediate", "Ombrix Test Intermediate", "root", "ca")
        self.signer = self.certificate("signer", "Ombrix Test Signer",
                                       "intermediate", "code")
        self.other = self.certificate("other", "Ombrix Other Signer",
                                      "intermediate", "code", ec=True)
        self.certificate("no_eku", "Ombrix No EKU", "intermediate", "no_eku")
        self.certificate("tls", "ombrix.invalid", "intermediate", "tls")
        self.certificate("escaper", ESCAPE_SUBJECT_CN, "intermediate", "code")
        self.certificate("evil_root", "Evil Root", None, "ca")
        self.certificate("evil", "Ombrix Test Signer", "evil_root", "code")
        self.tsa_ca = self.certificate("tsa_root", "Ombrix Test TSA Root",
                                       None, "ca")
        self.certificate("tsa", "Ombrix Test TSA", "tsa_root", "tsa")
        self.crl = self.revoke("revoked", "Ombrix Revoked Signer")
        self.server = self.start_tsa()

    def path(self, name):
        return os.path.join(self.work, name)

    def certificate(self, name, common_name, issuer, section, ec=False):
        key, cert = self.path(name + ".key"), self.path(name + ".pem")
        algorithm = (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
                     if ec else ["-newkey", "rsa:2048"])
        subject = "/CN=" + common_name
        if issuer is None:
            self.roots.add(name)
            run("openssl", "req", "-x509", *algorithm, "-noenc", "-keyout", key,
                "-out", cert, "-days", "30", "-subj", subject, "-utf8",
                "-config", self.extensions, "-extensions", section)
        else:
            run("openssl", "req", "-new", *algorithm, "-noenc", "-keyout", key,
                "-out", cert + ".csr", "-subj", subject, "-utf8",
                "-config", self.extensions)
            self.serial += 1
            run("openssl", "x509", "-req", "-in", cert + ".csr", "-CA",
                self.path(issuer + ".pem"), "-CAkey", self.path(issuer + ".key"),
                "-set_serial", str(self.serial), "-days", "20", "-out", cert,
                "-extfile", self.extensions, "-extensions", section)
            # What goes into the signature: the leaf, and its issuer when
            # that is not a root.
            with open(self.path(name + ".chain.pem"), "w", encoding="ascii") as out:
                for part in [cert] + ([] if issuer in self.roots else
                                      [self.path(issuer + ".pem")]):
                    with open(part, encoding="ascii") as file:
                        out.write(file.read())
        return cert

    def revoke(self, name, common_name):
        """A leaf made, then revoked: the intermediate's CRL naming it."""
        self.certificate(name, common_name, "intermediate", "code")
        serial = run("openssl", "x509", "-in", self.path(name + ".pem"),
                     "-noout", "-serial").strip().removeprefix("serial=")
        with open(self.path("index.txt"), "w", encoding="ascii") as file:
            file.write(f"R\t491231000000Z\t240101000000Z\t{serial}\tunknown"
                       f"\t/CN={common_name}\n")
        with open(self.path("crl.cnf"), "w", encoding="ascii") as file:
            file.write(f"[ca]\ndefault_ca = crl\n[crl]\n"
                       f"database = {self.path('index.txt')}\n"
                       "default_md = sha256\ndefault_crl_days = 30\n")
        crl = self.path("intermediate.crl.pem")
        run("openssl", "ca", "-gencrl", "-config", self.path("crl.cnf"),
            "-keyfile", self.path("intermediate.key"), "-cert",
            self.intermediate, "-out", crl)
        return crl

    def chain(self, name):
        path = self.path(name + ".chain.pem")
        return path if os.path.exists(path) else self.path(name + ".pem")

    def fingerprint(self, name):
        der = subprocess.run(["openssl", "x509", "-in", self.path(name + ".pem"),
                              "-outform", "DER"], capture_output=True,
                             check=True).stdout
        return hashlib.sha256(der).hexdigest()

    def start_tsa(self):
        config = self.path("tsa.cnf")
        with open(self.path("tsa.serial"), "w", encoding="ascii") as file:
            file.write("01\n")
        with open(config, "w", encoding="utf-8") as file:
            file.write(f"""[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {self.path("tsa.serial")}
signer_cert = {self.path("tsa.pem")}
signer_key = {self.path("tsa.key")}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
""")
        server, self.tsa_url = tsa_server.serve(config)
        return server

    def sign(self, out, signer="signer", *, digest="sha256", description=DISPLAY_NAME,
             url=None, timestamp=False, nest=False, source=None):
        """osslsigncode's signature, as dist makes it, written to out."""
        options = ["-h", digest, "-n", description]
        if url is not None:
            options += ["-i", url]
        if timestamp:
            options += ["-ts", self.tsa_url]
        if nest:
            options.append("-nest")
        target = self.path(out)
        run("osslsigncode", "sign", "-certs", self.chain(signer),
            "-key", self.path(signer + ".key"), *options,
            "-in", source or self.exe, "-out", target)
        return target

    def signed(self, name, *args, **kwargs):
        """The signed exe's bytes, signed once per name."""
        target = self.path(name + ".exe")
        if not os.path.exists(target):
            self.sign(name + ".exe", *args, **kwargs)
        with open(target, "rb") as file:
            return file.read()

    def detached(self, signer, data, attributes=False):
        """As dist signs SHA256SUMS: no signed attributes, unless asked."""
        path = self.path(f"SHA256SUMS.{signer}.{attributes}")
        with open(path, "wb") as file:
            file.write(data)
        command = ["openssl", "cms", "-sign", "-binary", "-outform", "DER",
                   "-nosmimecap", "-md", "sha256", "-signer",
                   self.path(signer + ".pem"), "-inkey",
                   self.path(signer + ".key"), "-in", path, "-out", path + ".p7s"]
        if not attributes:
            command.append("-noattr")
        # The intermediate, as the signer's chain ends in the root.
        command += ["-certfile", self.intermediate]
        run(*command)
        with open(path + ".p7s", "rb") as file:
            return file.read()


# --- The forgeries -------------------------------------------------------

def security_entry(exe):
    """The certificate table's (offset, size) and where the entry lies."""
    import pefile
    pe = pefile.PE(data=bytes(exe), fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
    return entry.VirtualAddress, entry.Size, entry.get_file_offset()


def grown_table(exe, extra):
    """The exe with bytes added to its certificate table, after the one
    entry, and the table's size in the header grown to cover them."""
    exe = bytearray(exe)
    start, size, entry_at = security_entry(exe)
    exe[entry_at + 4:entry_at + 8] = (size + len(extra)).to_bytes(4, "little")
    return bytes(exe + extra)


def grown_entry(exe, extra):
    """The exe with bytes added after the signature inside its entry."""
    exe = bytearray(grown_table(exe, extra))
    start, size, _ = security_entry(exe)
    exe[start:start + 4] = size.to_bytes(4, "little")
    return bytes(exe)


def image_byte_changed(exe):
    """One byte of the .text section changed."""
    import pefile
    pe = pefile.PE(data=exe, fast_load=True)
    text = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".text")
    exe = bytearray(exe)
    exe[text.PointerToRawData + 16] ^= 0x01
    return bytes(exe)


def time_stamp_corrupted(exe):
    """One byte of the time stamp's TSA signature changed."""
    start, size, _ = security_entry(exe)
    signed = cms.ContentInfo.load(exe[start + 8:start + size].rstrip(b"\0"))
    token = signed["content"]["signer_infos"][0]["unsigned_attrs"][0]["values"][0]
    signature = token["content"]["signer_infos"][0]["signature"].native
    at = exe.index(signature) + len(signature) // 2
    exe = bytearray(exe)
    exe[at] ^= 0x01
    return bytes(exe)


def nested(fixture, name, primary, nested_signer, nested_digest):
    target = fixture.path(name + ".exe")
    first = fixture.sign(name + ".first.exe", primary)
    fixture.sign(name + ".exe", nested_signer, digest=nested_digest, nest=True,
                 source=first)
    with open(target, "rb") as file:
        return file.read()


SUMS = (b"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
        b"  ombrix_vpn_service.exe\n")


# --- The cases -------------------------------------------------------------
# Each: what to prove (the exe's bytes, or the detached signature's data and
# signature), the options, and what must come of it: a regular expression
# the reason must match, or None when it must prove (then the signer, as
# named in the fixture, and what else the proof must show).

def exe_case(make, options=None, refused=None, signer="signer", shows=()):
    return ("exe", make, options or {}, refused, signer, shows)


def detached_case(make, options=None, refused=None, signer="signer"):
    return ("detached", make, options or {}, refused, signer, ())


CASES = {
    "good": exe_case(lambda f: f.signed("good"), {"crl": True},
                     shows=("signing_time", "description")),
    "timestamp-good": exe_case(lambda f: f.signed("stamped", timestamp=True),
                               {"tsa_ca": True, "require_timestamp": True},
                               shows=("timestamp",)),
    "timestamp-corrupted": exe_case(
        lambda f: time_stamp_corrupted(f.signed("stamped", timestamp=True)),
        {"tsa_ca": True}, refused=r"time stamp.*does not verify"),
    "timestamp-other-tsa-ca": exe_case(
        lambda f: f.signed("stamped", timestamp=True), {"tsa_ca": "root"},
        refused=r"time stamp against .* does not verify"),
    "timestamp-without-tsa-ca": exe_case(
        lambda f: f.signed("stamped", timestamp=True),
        refused=r"time-stamped; pass --tsa-ca"),
    "timestamp-required-absent": exe_case(
        lambda f: f.signed("good"), {"tsa_ca": True, "require_timestamp": True},
        refused=r"no time stamp, and one is required"),
    "appended-inside-entry": exe_case(
        lambda f: grown_entry(f.signed("good"), b"FORGED!!" * 4),
        refused=r"\d+ bytes follow the signature inside the certificate table"),
    "appended-inside-table": exe_case(
        lambda f: grown_table(f.signed("good"), b"\x10\0\0\0\0\x02\x02\0FORGED!!"),
        refused=r"the certificate table holds 16 bytes after its one entry"),
    "appended-after-table": exe_case(
        lambda f: f.signed("good") + b"FORGED!!",
        refused=r"8 bytes follow the certificate table"),
    "image-byte-changed": exe_case(
        lambda f: image_byte_changed(f.signed("good")),
        refused=r"image digest is not the signed one"),
    "leaf-without-eku": exe_case(
        lambda f: f.signed("no_eku", "no_eku"),
        refused=r"extended key usage does not include code signing"),
    "leaf-tls-only": exe_case(
        lambda f: f.signed("tls", "tls"),
        refused=r"extended key usage does not include code signing"),
    "ca-as-signer": exe_case(
        lambda f: f.signed("ca", "root"),
        refused=r"is a CA certificate"),
    "other-leaf-pinned": exe_case(
        lambda f: f.signed("other", "other"), {"pin": "signer"},
        refused=r"is not the pinned signer"),
    "other-leaf-unpinned": exe_case(lambda f: f.signed("other", "other"),
                                    signer="other"),
    "revoked-leaf": exe_case(
        lambda f: f.signed("revoked", "revoked"), {"crl": True},
        refused=r"chain to .* does not verify: .*revoked"),
    "untrusted-signer": exe_case(
        lambda f: f.signed("evil", "evil"),
        refused=r"chain to .* does not verify"),
    "nested-trusted-under-untrusted": exe_case(
        lambda f: nested(f, "nested", "evil", "signer", "sha256"),
        refused=r"nested signature"),
    "sha1": exe_case(lambda f: f.signed("sha1", digest="sha1"),
                     refused=r"uses sha1, not SHA-256"),
    "sha1-nested": exe_case(
        lambda f: nested(f, "sha1-nested", "signer", "signer", "sha1"),
        refused=r"nested signature"),
    "lying-text-sha1": exe_case(
        lambda f: f.signed("lying", digest="sha1",
                           description=LYING_DESCRIPTION, url=LYING_URL),
        refused=r"uses sha1, not SHA-256"),
    "escape-codes": exe_case(
        lambda f: f.signed("escaper", "escaper", description=ESCAPE_DESCRIPTION,
                           url=LYING_URL),
        signer="escaper", shows=("escaped",)),
    "detached-good": detached_case(lambda f: (SUMS, f.detached("signer", SUMS)),
                                   {"pin": "signer", "crl": True}),
    "detached-with-attributes": detached_case(
        lambda f: (SUMS, f.detached("signer", SUMS, attributes=True)),
        {"pin": "signer"}),
    "detached-data-changed": detached_case(
        lambda f: (SUMS.replace(b"0123", b"4567", 1), f.detached("signer", SUMS)),
        refused=r"signature does not verify with its signer's key"),
    "detached-data-changed-with-attributes": detached_case(
        lambda f: (SUMS.replace(b"0123", b"4567", 1),
                   f.detached("signer", SUMS, attributes=True)),
        refused=r"message digest is not its content's SHA-256"),
    "detached-other-signer-pinned": detached_case(
        lambda f: (SUMS, f.detached("other", SUMS)), {"pin": "signer"},
        refused=r"is not the pinned signer"),
}


def prove(fixture, case):
    """Runs the case's proof: the Proof, or the NotProven it raised."""
    kind, make, options, _, _, _ = case
    pin = options.get("pin")
    pinned = None if pin is None else fixture.fingerprint(pin)
    ca = fixture.root
    crl = fixture.crl if options.get("crl") else None
    tsa_ca = {True: fixture.tsa_ca, "root": fixture.root}.get(
        options.get("tsa_ca"))
    try:
        if kind == "detached":
            data, signature = make(fixture)
            return authenticode.prove_detached(data, signature, ca,
                                               signer_sha256=pinned,
                                               crl_path=crl)
        return authenticode.prove_exe(
            make(fixture), ca, signer_sha256=pinned, tsa_ca_path=tsa_ca,
            require_timestamp=options.get("require_timestamp", False),
            crl_path=crl)
    except authenticode.NotProven as refusal:
        return refusal


def expect(fixture, case, result):
    """Why the result is not what the case expects, or None."""
    _, _, _, refused, signer, shows = case
    if refused is not None:
        if not isinstance(result, authenticode.NotProven):
            return f"proved, but must be refused ({refused})"
        if not re.search(refused, str(result)):
            return f"refused for another reason: {result}"
        return None
    if isinstance(result, authenticode.NotProven):
        return f"refused: {result}"
    if result.signer_sha256 != fixture.fingerprint(signer):
        return f"the signer reported is {result.signer_sha256}"
    now = datetime.datetime.now(datetime.timezone.utc)
    span = (fixture.started - datetime.timedelta(seconds=5), now)
    if "signing_time" in shows and not span[0] <= result.signing_time <= span[1]:
        return f"signing time {result.signing_time} is not this run's"
    if "description" in shows and result.description != DISPLAY_NAME:
        return f"description {result.description!r}"
    if "timestamp" in shows:
        if result.timestamp_time is None or \
                not span[0] <= result.timestamp_time <= span[1]:
            return f"time stamp time {result.timestamp_time} is not this run's"
        if result.tsa_name != "CN=Ombrix Test TSA":
            return f"TSA name {result.tsa_name!r}"
    if "escaped" in shows:
        for text in (result.signer_subject, result.description, result.url):
            if text is None or not text.isprintable():
                return f"unescaped or missing text {text!r}"
        if result.signer_subject != "CN=Escaper\\x1b[31m" or \
                result.description != authenticode.escape(ESCAPE_DESCRIPTION):
            return f"escaped as {result.signer_subject!r}, {result.description!r}"
    return None


def checked(fixture, case):
    """A case as the runner takes it: it fails with expect's reason."""
    def run():
        try:
            reason = expect(fixture, case, prove(fixture, case))
        except OSError as error:
            raise Failure(f"could not be made: {error}") from None
        if reason is not None:
            raise Failure(reason)
    return run


def main(exe, names):
    for tool in ("openssl", "osslsigncode"):
        if shutil.which(tool) is None:
            print(f"FAIL all: {tool} is not installed")
            return 1
    with contextlib.ExitStack() as stack:
        work = stack.enter_context(tempfile.TemporaryDirectory(
            prefix="authenticode-cases-"))
        try:
            fixture = Fixture(work, exe)
        except Failure as failure:
            print(f"FAIL fixture: {failure}")
            return 1
        stack.callback(fixture.server.shutdown)
        return run_cases({name: checked(fixture, case)
                          for name, case in CASES.items()}, names)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: authenticode_cases.py EXE [CASE...]", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
