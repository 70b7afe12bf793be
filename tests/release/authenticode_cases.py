"""release/authenticode.py and release/cms_timestamp.py against signatures
made here: good ones, and the forgeries that a check of osslsigncode's text
and exit status let through.

Usage: authenticode_cases.py EXE [CASE...]

EXE is the built, unsigned exe. A throwaway root CA, an intermediate, the
leaves, a TSA CA and TSAs (openssl ts behind http.server on 127.0.0.1, each
on a port of its own) are made once and shared; so are the same made 21 and
40 days ago, with faketime, and signatures made and stamped then, to be
proved now. Each case signs or alters its copy of EXE with osslsigncode or
openssl and proves it, at a `now` read once for the case. Runs the cases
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
from release.dist import cms_timestamp  # noqa: E402
from release.verify import authenticode  # noqa: E402
import tsa_server  # noqa: E402 (beside this file)
from asn1crypto import cms, tsp  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

UTC = datetime.timezone.utc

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
[no_digital_signature]
basicConstraints = CA:FALSE
keyUsage = critical, nonRepudiation
extendedKeyUsage = codeSigning
[tls]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
[tsa]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
[tsa_code_signing]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
[tsa_not_critical]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = timeStamping
"""
# Text that osslsigncode prints about its own checks, and escape codes: a
# signer can put both in the description and the URL.
LYING_DESCRIPTION = ("Ombrix VPN\n\tMessage digest algorithm  : SHA256\n"
                     "\tText description: Ombrix VPN")
LYING_URL = "https://x.invalid/\nMessage digest algorithm: SHA256\n"
ESCAPE_DESCRIPTION = "Ombrix VPN\x1b[2K\rverdict: PASS\x07"
ESCAPE_SUBJECT_CN = "Escaper\x1b[31m"


def run(*command, clock=None, **options):
    """Runs the command, at the faketime offset clock when one is given."""
    faked = [] if clock is None else ["faketime", "-f", clock]
    result = subprocess.run([*faked, *command], capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, **options)
    if result.returncode != 0:
        raise Failure(f"{command[0]} {command[1]} failed: "
                      f"{(result.stdout + result.stderr).strip()[-300:]}")
    return result.stdout


def other_imprint(query):
    """The query, asking for a stamp over another digest."""
    request = tsp.TimeStampReq.load(query)
    request["message_imprint"]["hashed_message"] = \
        hashlib.sha256(b"another signature").digest()
    return request.dump()


def other_nonce(query):
    request = tsp.TimeStampReq.load(query)
    request["nonce"] = request["nonce"].native + 1
    return request.dump()


def sha512_imprint(query):
    """The query, with a digest the TSA does not stamp: it rejects it."""
    request = tsp.TimeStampReq.load(query)
    request["message_imprint"] = {"hash_algorithm": {"algorithm": "sha512"},
                                  "hashed_message": bytes(64)}
    return request.dump()


class Fixture:
    """The certificates, the TSAs and the signed exes, made once."""

    def __init__(self, work, exe):
        self.work, self.exe = work, exe
        self.started = datetime.datetime.now(UTC)
        self.issuers, self.serial, self.servers = {}, 1, []
        self.extensions = self.path("extensions.cnf")
        with open(self.extensions, "w", encoding="utf-8") as file:
            file.write(EXTENSIONS)
        self.certificate("root", "Ombrix Test Root", None, "ca")
        self.certificate("intermediate", "Ombrix Test Intermediate", "root",
                         "ca")
        self.certificate("signer", "Ombrix Test Signer", "intermediate", "code")
        self.certificate("other", "Ombrix Other Signer", "intermediate", "code",
                         ec=True)
        self.certificate("no_eku", "Ombrix No EKU", "intermediate", "no_eku")
        self.certificate("no_digital_signature", "Ombrix No Digital Signature",
                         "intermediate", "no_digital_signature")
        self.certificate("tls", "ombrix.invalid", "intermediate", "tls")
        self.certificate("escaper", ESCAPE_SUBJECT_CN, "intermediate", "code")
        self.certificate("evil_root", "Evil Root", None, "ca")
        self.certificate("evil", "Ombrix Test Signer", "evil_root", "code")
        self.certificate("tsa_root", "Ombrix Test TSA Root", None, "ca")
        self.certificate("tsa", "Ombrix Test TSA", "tsa_root", "tsa")
        self.certificate("tsa_code_signing", "Ombrix Code-Signing TSA",
                         "tsa_root", "tsa_code_signing")
        self.certificate("tsa_not_critical", "Ombrix Non-Critical TSA",
                         "tsa_root", "tsa_not_critical")
        self.revoke("revoked", "Ombrix Revoked Signer", "intermediate")
        self.tsa_url = self.start_tsa("tsa")
        self.tsa_ahead_url = self.start_tsa("tsa", clock="+365d")
        self.tsa_near_url = self.start_tsa("tsa", clock="+2m")
        self.tsa_other_imprint_url = self.start_tsa("tsa", alter=other_imprint)
        self.tsa_other_nonce_url = self.start_tsa("tsa", alter=other_nonce)
        self.tsa_rejecting_url = self.start_tsa("tsa", alter=sha512_imprint)
        self.past_tsa_urls = {days: self.past(days) for days in (21, 40)}
        # A TSA that stamps now with a certificate that expired 20 days ago.
        self.certificate("tsa_expired", "Ombrix Expired TSA", "d21_tsa_root",
                         "tsa", days=1, clock="-21d")
        self.tsa_expired_url = self.start_tsa("tsa_expired")

    def past(self, days):
        """What is made here made `days` ago: a CA (30 days), a signer (20),
        a TSA CA (30) and a TSA (29), named d<days>_..., and a revoked
        signer in a CRL made now; and that TSA, its clock as far behind.
        Returns its URL."""
        clock, name = f"-{days}d", f"d{days}_"
        self.certificate(name + "root", f"Ombrix Root of {days} Days Ago",
                         None, "ca", clock=clock)
        self.certificate(name + "signer", "Ombrix Test Signer", name + "root",
                         "code", clock=clock)
        self.revoke(name + "revoked", "Ombrix Revoked Signer", name + "root",
                    clock=clock)
        self.certificate(name + "tsa_root", f"Ombrix TSA Root of {days} Days "
                         "Ago", None, "ca", clock=clock)
        self.certificate(name + "tsa", "Ombrix Test TSA", name + "tsa_root",
                         "tsa", days=29, clock=clock)
        return self.start_tsa(name + "tsa", clock=clock)

    def path(self, name):
        return os.path.join(self.work, name)

    def certificate(self, name, common_name, issuer, section, ec=False,
                    days=None, clock=None):
        """A root CA (issuer None, 30 days) or a certificate issuer signs
        (20 days), valid from the clock's now."""
        key, cert = self.path(name + ".key"), self.path(name + ".pem")
        algorithm = (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
                     if ec else ["-newkey", "rsa:2048"])
        subject = "/CN=" + common_name
        self.issuers[name] = issuer
        if issuer is None:
            run("openssl", "req", "-x509", *algorithm, "-noenc", "-keyout", key,
                "-out", cert, "-days", str(days or 30), "-subj", subject,
                "-utf8", "-config", self.extensions, "-extensions", section,
                clock=clock)
        else:
            run("openssl", "req", "-new", *algorithm, "-noenc", "-keyout", key,
                "-out", cert + ".csr", "-subj", subject, "-utf8",
                "-config", self.extensions)
            self.serial += 1
            run("openssl", "x509", "-req", "-in", cert + ".csr", "-CA",
                self.path(issuer + ".pem"), "-CAkey", self.path(issuer + ".key"),
                "-set_serial", str(self.serial), "-days", str(days or 20),
                "-out", cert, "-extfile", self.extensions, "-extensions",
                section, clock=clock)
            # What goes into the signature: the leaf, and its issuer when
            # that is not a root.
            with open(self.path(name + ".chain.pem"), "w", encoding="ascii") as out:
                for part in [cert] + self.intermediates(name):
                    with open(part, encoding="ascii") as file:
                        out.write(file.read())

    def intermediates(self, name):
        """The issuer's certificate, when it is not a root."""
        issuer = self.issuers[name]
        return [] if issuer is None or self.issuers[issuer] is None else \
            [self.path(issuer + ".pem")]

    def revoke(self, name, common_name, issuer, clock=None):
        """A leaf made, then revoked: the issuer's CRL, made now, naming it
        (ISSUER.crl.pem)."""
        self.certificate(name, common_name, issuer, "code", clock=clock)
        serial = run("openssl", "x509", "-in", self.path(name + ".pem"),
                     "-noout", "-serial").strip().removeprefix("serial=")
        index, config = self.path(issuer + ".index"), self.path(issuer + ".cnf")
        with open(index, "w", encoding="ascii") as file:
            file.write(f"R\t491231000000Z\t240101000000Z\t{serial}\tunknown"
                       f"\t/CN={common_name}\n")
        with open(config, "w", encoding="ascii") as file:
            file.write(f"[ca]\ndefault_ca = crl\n[crl]\ndatabase = {index}\n"
                       "default_md = sha256\ndefault_crl_days = 30\n")
        run("openssl", "ca", "-gencrl", "-config", config, "-keyfile",
            self.path(issuer + ".key"), "-cert", self.path(issuer + ".pem"),
            "-out", self.path(issuer + ".crl.pem"))

    def chain(self, name):
        path = self.path(name + ".chain.pem")
        return path if os.path.exists(path) else self.path(name + ".pem")

    def certificate_x509(self, name):
        with open(self.path(name + ".pem"), "rb") as file:
            return x509.load_pem_x509_certificate(file.read())

    def fingerprint(self, name):
        return hashlib.sha256(self.certificate_x509(name).public_bytes(
            serialization.Encoding.DER)).hexdigest()

    def start_tsa(self, name, clock=None, alter=None):
        """A TSA signing with the certificate NAME (see tsa_server); its
        URL."""
        config = self.path(f"tsa{len(self.servers)}.cnf")
        with open(config + ".serial", "w", encoding="ascii") as file:
            file.write("01\n")
        with open(config, "w", encoding="utf-8") as file:
            file.write(f"""[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {config}.serial
signer_cert = {self.path(name + ".pem")}
signer_key = {self.path(name + ".key")}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
""")
        server, url = tsa_server.serve(config, clock, alter)
        self.servers.append(server)
        return url

    def sign(self, out, signer="signer", *, digest="sha256", description=DISPLAY_NAME,
             url=None, timestamp=None, nest=False, source=None, clock=None):
        """osslsigncode's signature, as dist makes it, written to out;
        time-stamped by the TSA at the URL timestamp, when one is given."""
        options = ["-h", digest, "-n", description]
        if url is not None:
            options += ["-i", url]
        if timestamp is not None:
            options += ["-ts", timestamp]
        if nest:
            options.append("-nest")
        target = self.path(out)
        run("osslsigncode", "sign", "-certs", self.chain(signer),
            "-key", self.path(signer + ".key"), *options,
            "-in", source or self.exe, "-out", target, clock=clock)
        return target

    def signed(self, name, *args, **kwargs):
        """The signed exe's bytes, signed once per name."""
        target = self.path(name + ".exe")
        if not os.path.exists(target):
            self.sign(name + ".exe", *args, **kwargs)
        with open(target, "rb") as file:
            return file.read()

    def detached(self, signer, data, attributes=False, clock=None):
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
        for certificate in self.intermediates(signer):
            command += ["-certfile", certificate]
        run(*command, clock=clock)
        with open(path + ".p7s", "rb") as file:
            return file.read()

    def stamped(self, signer, data, url, clock=None):
        """The detached signature time-stamped by release.cms_timestamp."""
        return cms_timestamp.time_stamped(url, self.detached(signer, data,
                                                             clock=clock))

    def forged_token(self, tsa, p7s):
        """A time-stamp token over the signature, as a TSA's but signed by
        openssl cms with the certificate NAME tsa, which openssl ts would
        not sign with."""
        signature = cms_timestamp.signer_of(p7s)[1]["signature"].native
        path = self.path(f"tst_info.{tsa}.der")
        with open(path, "wb") as file:
            file.write(tsp.TSTInfo({
                "version": "v1", "policy": "1.2.3.4.1", "serial_number": 1,
                "message_imprint": {
                    "hash_algorithm": {"algorithm": "sha256"},
                    "hashed_message": hashlib.sha256(signature).digest()},
                "gen_time": datetime.datetime.now(UTC).replace(microsecond=0),
            }).dump())
        run("openssl", "cms", "-sign", "-binary", "-nodetach", "-nosmimecap",
            "-md", "sha256", "-econtent_type", authenticode.TST_INFO,
            "-signer", self.path(tsa + ".pem"), "-inkey",
            self.path(tsa + ".key"), "-in", path, "-outform", "DER",
            "-out", path + ".p7s")
        with open(path + ".p7s", "rb") as file:
            return cms.ContentInfo.load(file.read())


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


def token_signature_flipped(blob, signature):
    """The blob (an exe, or a detached signature) with one byte of its time
    stamp's TSA signature changed; signature is the CMS DER in it."""
    signed = cms.ContentInfo.load(signature)
    token = signed["content"]["signer_infos"][0]["unsigned_attrs"][0]["values"][0]
    value = token["content"]["signer_infos"][0]["signature"].native
    at = blob.index(value) + len(value) // 2
    blob = bytearray(blob)
    blob[at] ^= 0x01
    return bytes(blob)


def exe_time_stamp_corrupted(exe):
    start, size, _ = security_entry(exe)
    return token_signature_flipped(exe, exe[start + 8:start + size].rstrip(b"\0"))


def with_unsigned(p7s, *attributes):
    """The detached signature with the attributes added after its signer's
    unsigned ones."""
    info = cms.ContentInfo.load(p7s)
    signer = info["content"]["signer_infos"][0]
    signer["unsigned_attrs"] = list(signer["unsigned_attrs"] or []) + \
        [cms.CMSAttribute(attribute) for attribute in attributes]
    return info.dump()


def token_of(p7s):
    return cms.ContentInfo.load(p7s)["content"]["signer_infos"][0][
        "unsigned_attrs"][0]["values"][0]


def nested(fixture, name, primary, nested_signer, nested_digest):
    target = fixture.path(name + ".exe")
    first = fixture.sign(name + ".first.exe", primary)
    fixture.sign(name + ".exe", nested_signer, digest=nested_digest, nest=True,
                 source=first)
    with open(target, "rb") as file:
        return file.read()


SUMS = (b"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
        b"  ombrix_vpn_service.exe\n")
OTHER_SUMS = SUMS.replace(b"0123", b"4567", 1)


# --- The cases -------------------------------------------------------------
# Each: what to prove (the exe's bytes, or the detached signature's data and
# signature), the options, and what must come of it: a regular expression
# the reason must match, or None when it must prove (then the signer, as
# named in the fixture, and what else the proof must show). The options
# name the fixture's files: ca (default "root") and tsa_ca certificates,
# the crl of an issuer, the pinned signer; and require_timestamp. A proof
# must always say it was judged at its time stamp's time, or else at now.
# "dates" in shows: the reason names the signer's dates and the now used.

def exe_case(make, options=None, refused=None, signer="signer", shows=()):
    return ("exe", make, options or {}, refused, signer, shows)


def detached_case(make, options=None, refused=None, signer="signer",
                  shows=()):
    return ("detached", make, options or {}, refused, signer, shows)


def past_exe(days, signer="signer", stamped=True):
    """The exe signed `days` ago by that time's signer, stamped by that
    time's TSA unless not stamped."""
    name = f"d{days}_{signer}"
    return lambda f: f.signed(
        f"{name}.{stamped}", name, clock=f"-{days}d",
        timestamp=f.past_tsa_urls[days] if stamped else None)


def past_detached(days, stamped=True):
    name, clock = f"d{days}_signer", f"-{days}d"
    if stamped:
        return lambda f: (SUMS, f.stamped(name, SUMS, f.past_tsa_urls[days],
                                          clock=clock))
    return lambda f: (SUMS, f.detached(name, SUMS, clock=clock))


def past(days, **options):
    return {"ca": f"d{days}_root", "tsa_ca": f"d{days}_tsa_root",
            "days_ago": days, **options}


TSA = {"tsa_ca": "tsa_root"}
AHEAD = r"is dated .*, more than 5 minutes after now \(.*\): the TSA's clock"
TSA_EXPIRED = (r"the TSA CN=Ombrix Expired TSA had expired at .* \(the time "
               r"it stamped\): its certificate is valid from")
TSA_EKU = r"does not have timeStamping as its one extended key usage"
SIGNER_EXPIRED = (r"^the signer CN=Ombrix Test Signer had expired at .* "
                  r"\(now: no time stamp\): its certificate is valid from .* to")

CASES = {
    "good": exe_case(lambda f: f.signed("good"), {"crl": "intermediate"},
                     shows=("signing_time", "description")),
    "timestamp-good": exe_case(
        lambda f: f.signed("stamped", timestamp=f.tsa_url),
        {**TSA, "require_timestamp": True}, shows=("timestamp",)),
    "timestamp-corrupted": exe_case(
        lambda f: exe_time_stamp_corrupted(
            f.signed("stamped", timestamp=f.tsa_url)),
        TSA, refused=r"time stamp.*does not verify"),
    "timestamp-other-tsa-ca": exe_case(
        lambda f: f.signed("stamped", timestamp=f.tsa_url), {"tsa_ca": "root"},
        refused=r"time stamp against .* does not verify"),
    "timestamp-without-tsa-ca": exe_case(
        lambda f: f.signed("stamped", timestamp=f.tsa_url),
        refused=r"time-stamped; pass --tsa-ca"),
    "timestamp-required-absent": exe_case(
        lambda f: f.signed("good"), {**TSA, "require_timestamp": True},
        refused=r"no time stamp, and one is required"),
    # Signed and stamped when the certificates were young, proved once the
    # signer's has expired: judged at the stamp's time. Unstamped, refused.
    "past-stamped": exe_case(past_exe(21), past(21, require_timestamp=True),
                             signer="d21_signer"),
    "past-unstamped": exe_case(past_exe(21, stamped=False), past(21),
                               refused=SIGNER_EXPIRED, signer="d21_signer",
                               shows=("dates",)),
    # Every certificate, the CAs' and the TSA's too, expired since.
    "past-stamped-all-expired": exe_case(past_exe(40), past(40),
                                         signer="d40_signer"),
    # A CRL issued after the stamp still counts, and one that names the
    # stamped signer refuses it.
    "past-stamped-crl": exe_case(past_exe(21), past(21, crl="d21_root"),
                                 signer="d21_signer"),
    "past-stamped-revoked": exe_case(
        past_exe(21, "revoked"), past(21, crl="d21_root"),
        refused=r"chain to .* against .* does not verify: .*revoked"),
    "timestamp-clock-year-ahead": exe_case(
        lambda f: f.signed("ahead", timestamp=f.tsa_ahead_url), TSA,
        refused=AHEAD),
    "timestamp-tsa-expired": exe_case(
        lambda f: f.signed("tsa-expired", timestamp=f.tsa_expired_url),
        {"tsa_ca": "d21_tsa_root"}, refused=TSA_EXPIRED),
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
    "leaf-without-digital-signature": exe_case(
        lambda f: f.signed("no_digital_signature", "no_digital_signature"),
        refused=r"key usage does not include digitalSignature"),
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
        lambda f: f.signed("revoked", "revoked"), {"crl": "intermediate"},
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
                                   {"pin": "signer", "crl": "intermediate"}),
    "detached-with-attributes": detached_case(
        lambda f: (SUMS, f.detached("signer", SUMS, attributes=True)),
        {"pin": "signer"}),
    "detached-data-changed": detached_case(
        lambda f: (OTHER_SUMS, f.detached("signer", SUMS)),
        refused=r"signature does not verify with its signer's key"),
    "detached-data-changed-with-attributes": detached_case(
        lambda f: (OTHER_SUMS, f.detached("signer", SUMS, attributes=True)),
        refused=r"message digest is not its content's SHA-256"),
    "detached-other-signer-pinned": detached_case(
        lambda f: (SUMS, f.detached("other", SUMS)), {"pin": "signer"},
        refused=r"is not the pinned signer"),
    "detached-without-digital-signature": detached_case(
        lambda f: (SUMS, f.detached("no_digital_signature", SUMS)),
        refused=r"key usage does not include digitalSignature"),
    # SHA256SUMS.p7s time-stamped by release.cms_timestamp.
    "detached-timestamp-good": detached_case(
        lambda f: (SUMS, f.stamped("signer", SUMS, f.tsa_url)),
        {**TSA, "pin": "signer", "require_timestamp": True},
        shows=("timestamp",)),
    "detached-past-stamped": detached_case(
        past_detached(21), past(21, require_timestamp=True),
        signer="d21_signer"),
    "detached-past-unstamped": detached_case(
        past_detached(21, stamped=False), past(21), refused=SIGNER_EXPIRED,
        signer="d21_signer", shows=("dates",)),
    "detached-past-stamped-all-expired": detached_case(
        past_detached(40), past(40), signer="d40_signer"),
    "detached-timestamp-clock-slightly-ahead": detached_case(
        lambda f: (SUMS, f.stamped("signer", SUMS, f.tsa_near_url)), TSA),
    "detached-timestamp-clock-year-ahead": detached_case(
        lambda f: (SUMS, f.stamped("signer", SUMS, f.tsa_ahead_url)), TSA,
        refused=AHEAD),
    "detached-timestamp-tsa-expired": detached_case(
        lambda f: (SUMS, f.stamped("signer", SUMS, f.tsa_expired_url)),
        {"tsa_ca": "d21_tsa_root"}, refused=TSA_EXPIRED),
    "detached-tsa-code-signing": detached_case(
        lambda f: (SUMS, cms_timestamp.with_token(
            *cms_timestamp.signer_of(f.detached("signer", SUMS)),
            f.forged_token("tsa_code_signing", f.detached("signer", SUMS)))),
        TSA, refused=TSA_EKU),
    "detached-tsa-eku-not-critical": detached_case(
        lambda f: (SUMS, cms_timestamp.with_token(
            *cms_timestamp.signer_of(f.detached("signer", SUMS)),
            f.forged_token("tsa_not_critical", f.detached("signer", SUMS)))),
        TSA, refused=TSA_EKU),
    "detached-timestamp-corrupted": detached_case(
        lambda f: (SUMS, (lambda p7s: token_signature_flipped(p7s, p7s))(
            f.stamped("signer", SUMS, f.tsa_url))),
        TSA, refused=r"time stamp's signature does not verify"),
    "detached-timestamp-of-another-signature": detached_case(
        lambda f: (SUMS, cms_timestamp.with_token(
            *cms_timestamp.signer_of(f.detached("signer", SUMS)),
            token_of(f.stamped("signer", OTHER_SUMS, f.tsa_url)))),
        TSA, refused=r"time stamp's imprint is not the SHA-256 of this "
                     r"signature"),
    "detached-timestamp-and-another-attribute": detached_case(
        lambda f: (SUMS, with_unsigned(
            f.stamped("signer", SUMS, f.tsa_url),
            {"type": "signing_time",
             "values": [cms.Time({"utc_time": datetime.datetime.now(UTC)})]})),
        TSA, refused=r"has the unsigned attribute 1\.2\.840\.113549\.1\.9\.5;"),
    "detached-authenticode-time-stamp": detached_case(
        lambda f: (SUMS, with_unsigned(
            f.detached("signer", SUMS),
            {"type": "microsoft_time_stamp_token",
             "values": [token_of(f.stamped("signer", SUMS, f.tsa_url))]})),
        TSA, refused=r"has the unsigned attribute 1\.3\.6\.1\.4\.1\.311\.3\.3\.1;"),
    "detached-timestamp-without-tsa-ca": detached_case(
        lambda f: (SUMS, f.stamped("signer", SUMS, f.tsa_url)),
        refused=r"time-stamped; pass --tsa-ca"),
    "detached-timestamp-required-absent": detached_case(
        lambda f: (SUMS, f.detached("signer", SUMS)),
        {**TSA, "require_timestamp": True},
        refused=r"no time stamp, and one is required"),
    # release.dist.cms_timestamp refuses a reply to another request than its own.
    "stamp-reply-other-imprint": detached_case(
        lambda f: (SUMS, f.stamped("signer", SUMS, f.tsa_other_imprint_url)),
        refused=r"^the time-stamp server stamped another digest than the one "
                r"asked for$"),
    "stamp-reply-other-nonce": detached_case(
        lambda f: (SUMS, f.stamped("signer", SUMS, f.tsa_other_nonce_url)),
        refused=r"^the time-stamp server's reply has another nonce"),
    "stamp-reply-rejected": detached_case(
        lambda f: (SUMS, f.stamped("signer", SUMS, f.tsa_rejecting_url)),
        refused=r"^the time-stamp server did not grant the stamp: rejection "
                r"\(Message digest algorithm is not supported\.\), bad_alg$"),
}


def prove(fixture, case, now):
    """Runs the case's proof at now: the Proof, or the refusal."""
    kind, make, options, _, _, _ = case
    pin = options.get("pin")
    pinned = None if pin is None else fixture.fingerprint(pin)
    ca = fixture.path(options.get("ca", "root") + ".pem")
    crl = options.get("crl") and fixture.path(options["crl"] + ".crl.pem")
    tsa_ca = options.get("tsa_ca") and fixture.path(options["tsa_ca"] + ".pem")
    common = {"now": now, "tsa_ca_path": tsa_ca, "signer_sha256": pinned,
              "require_timestamp": options.get("require_timestamp", False),
              "crl_path": crl}
    try:
        if kind == "detached":
            data, signature = make(fixture)
            return authenticode.prove_detached(data, signature, ca, **common)
        return authenticode.prove_exe(make(fixture), ca, **common)
    except (authenticode.NotProven, cms_timestamp.Refused) as refusal:
        return refusal


def dates(fixture, name):
    """The certificate's notBefore and notAfter, as a reason gives them."""
    cert = fixture.certificate_x509(name)
    return [time.replace(tzinfo=UTC).isoformat()
            for time in (cert.not_valid_before, cert.not_valid_after)]


def judged_at(result, now):
    """Why the proof's validity time and basis are wrong, or None."""
    if result.timestamp_time is None:
        expected = (now, "now: no time stamp")
    else:
        expected = (result.timestamp_time, f"the time stamp by "
                    f"{result.tsa_name} at {result.timestamp_time.isoformat()}")
    if (result.validity_time, result.validity_basis) != expected:
        return (f"judged at {result.validity_time} ({result.validity_basis}), "
                f"not {expected[0]} ({expected[1]})")
    return None


def expect(fixture, case, result, now):
    """Why the result is not what the case expects, or None."""
    _, _, options, refused, signer, shows = case
    if refused is not None:
        if not isinstance(result, Exception):
            return f"proved, but must be refused ({refused})"
        if not re.search(refused, str(result)):
            return f"refused for another reason: {result}"
        if "dates" in shows:
            missing = [text for text in dates(fixture, signer) +
                       [now.isoformat()] if text not in str(result)]
            if missing:
                return f"the reason does not name {missing}: {result}"
        return None
    if isinstance(result, Exception):
        return f"refused: {result}"
    if result.signer_sha256 != fixture.fingerprint(signer):
        return f"the signer reported is {result.signer_sha256}"
    wrong = judged_at(result, now)
    if wrong:
        return wrong
    # faketime's offset clock is read through its cache (seconds), and a
    # loaded machine stretches that: a minute either way still says "then".
    slack = datetime.timedelta(minutes=1)
    span = (fixture.started - slack, now + slack)
    if "days_ago" in options:
        ago = datetime.timedelta(days=options["days_ago"])
        if result.timestamp_time is None or \
                not span[0] - ago <= result.timestamp_time <= span[1] - ago:
            return (f"time stamp time {result.timestamp_time} is not "
                    f"{options['days_ago']} days before this run")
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
        now = datetime.datetime.now(UTC)
        try:
            reason = expect(fixture, case, prove(fixture, case, now), now)
        except OSError as error:
            raise Failure(f"could not be made: {error}") from None
        if reason is not None:
            raise Failure(reason)
    return run


def cms_timestamp_command(fixture):
    """`python3 -m release.dist.cms_timestamp URL IN OUT` as dist runs it: OUT
    proves, time-stamped; a reply to another request makes it say why in
    one line, exit 1 and write nothing."""
    def run():
        source = fixture.path("command.p7s")
        with open(source, "wb") as file:
            file.write(fixture.detached("signer", SUMS))
        command = [sys.executable, "-B", "-P", "-m", "release.dist.cms_timestamp"]
        environment = {**os.environ, "PYTHONPATH": ROOT}
        for url, target in ((fixture.tsa_url, "command.stamped.p7s"),
                            (fixture.tsa_other_imprint_url, "command.bad.p7s")):
            result = subprocess.run(
                command + [url, source, fixture.path(target)], text=True,
                capture_output=True, env=environment, stdin=subprocess.DEVNULL)
            if url == fixture.tsa_url and result.returncode != 0:
                raise Failure(f"exit status {result.returncode}: "
                              f"{result.stderr.strip()}")
        if result.returncode != 1 or result.stderr.splitlines() != [
                "cms_timestamp: the time-stamp server stamped another digest "
                "than the one asked for"] or \
                os.path.exists(fixture.path("command.bad.p7s")):
            raise Failure(f"another imprint gave exit status "
                          f"{result.returncode}, {result.stderr!r}")
        with open(fixture.path("command.stamped.p7s"), "rb") as file:
            stamped = file.read()
        now = datetime.datetime.now(UTC)
        proof = authenticode.prove_detached(
            SUMS, stamped, fixture.path("root.pem"), now=now,
            tsa_ca_path=fixture.path("tsa_root.pem"), require_timestamp=True)
        wrong = judged_at(proof, now)
        if wrong or proof.tsa_name != "CN=Ombrix Test TSA":
            raise Failure(wrong or f"TSA name {proof.tsa_name!r}")
    return run


def main(exe, names):
    for tool in ("openssl", "osslsigncode", "faketime"):
        if shutil.which(tool) is None:
            print(f"FAIL all: {tool} is not installed")
            return 1
    with contextlib.ExitStack() as stack:
        work = stack.enter_context(tempfile.TemporaryDirectory(
            prefix="authenticode-cases-"))
        try:
            fixture = Fixture(work, exe)
        except Failure as failure:
            # (the servers started are daemon threads: they end with it)
            print(f"FAIL fixture: {failure}")
            return 1
        for server in fixture.servers:
            stack.callback(server.shutdown)
        cases = {name: checked(fixture, case) for name, case in CASES.items()}
        cases["cms-timestamp-command"] = cms_timestamp_command(fixture)
        return run_cases(cases, names)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: authenticode_cases.py EXE [CASE...]", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
