"""Proves the release's signatures from their bytes: the exe's Authenticode
signature (with its RFC 3161 time stamp, when it has one) and the detached
CMS signature over SHA256SUMS.

    proof = authenticode.prove_exe(exe_bytes, "ca.pem", now=now,
                                   tsa_ca_path=..., require_timestamp=...,
                                   signer_sha256=...)
    proof = authenticode.prove_detached(data, p7s_bytes, "ca.pem", now=now,
                                        ...)

Either returns a Proof or raises NotProven(reason) (ToolProblem when
openssl is missing or times out). Nothing is taken from a
tool's text: the image digest, the message digest and the signer's
signature are computed here; openssl checks the chain (`openssl verify`) and
the time stamp (`openssl ts -verify`), and only its exit status counts. Only
SHA-256 is accepted, only one signature (a nested one is refused: dist never
writes one, and it is where a second, weaker signer would hide), only an
end-entity code-signing certificate as the signer. CRLs are never fetched;
one can be given.

The caller reads the clock once and passes it as `now`; nothing here reads
it. Each signature is judged at one time: its RFC 3161 time stamp's, when it
has one that proves (the exe's as Authenticode carries it, the detached
signature's as CAdES-T does: signatureTimeStampToken), or else `now`. So a
time-stamped release outlives its certificate, and an unstamped one does not.

Every text in a Proof or a reason is escaped (escape()): subjects and
descriptions are the signer's to choose, terminal escape codes included.
"""

import dataclasses
import datetime
import hashlib
import os
import re
import struct
import tempfile

import pefile
from asn1crypto import algos, cms, core, parser, pem, tsp
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID

from ..oids import (COUNTERSIGNATURE, NESTED_SIGNATURE, RFC3161_TOKEN,
                    SIGNATURE_TIME_STAMP_TOKEN, SPC_INDIRECT_DATA,
                    SPC_PE_IMAGE_DATA, SPC_SP_OPUS_INFO, TST_INFO)
from .. import tools
from ..text import escaped as escape

WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
OPENSSL_TIMEOUT = 60
CMS_ATTRIBUTES = ("content_type", "message_digest", "signing_time")
# How far a time stamp may lie after `now`: the TSA's clock and the
# verifier's differ a little. A stamp later than that is a wrong clock or a
# forgery, and would let a signature outlive its certificate.
TIMESTAMP_SKEW = datetime.timedelta(minutes=5)


class NotProven(Exception):
    """The signature does not prove what it would; str() is the reason."""


# openssl missing or too slow: the machine's fault, not the release's, so
# that verify tells it apart (str() names the tool).
ToolProblem = tools.ToolProblem


@dataclasses.dataclass(frozen=True)
class Proof:
    signer_subject: str          # escaped, RFC 4514
    signer_sha256: str           # of the certificate's DER, lower-case hex
    signing_time: object         # datetime from the signed attributes, or None
    timestamp_time: object       # datetime the TSA stamped, or None
    tsa_name: object             # the TSA certificate's subject, escaped, or None
    validity_time: datetime.datetime  # when the signer and chain were judged
    validity_basis: str          # why that time: its time stamp's, or now's
    description: object = None   # the exe signature's description, escaped
    url: object = None           # and its URL, escaped


def fingerprint_of(text):
    """A SHA-256 fingerprint as given (upper or lower case, colons or not),
    in the one form compared here (64 lower-case hex digits); None when it
    is not one."""
    normal = text.replace(":", "").lower()
    return normal if re.fullmatch(r"[0-9a-f]{64}", normal) else None


def _first_line(error):
    return escape(str(error).splitlines()[0] if str(error) else repr(error))


# --- The structures Authenticode adds to CMS -----------------------------

class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier),
               ("value", core.Any, {"optional": True})]


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm),
               ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue),
               ("message_digest", DigestInfo)]


class SpcString(core.Choice):
    _alternatives = [("unicode", core.BMPString, {"implicit": 0}),
                     ("ascii", core.IA5String, {"implicit": 1})]


class SpcSerializedObject(core.Sequence):
    _fields = [("class_id", core.OctetString),
               ("serialized_data", core.OctetString)]


class SpcLink(core.Choice):
    _alternatives = [("url", core.IA5String, {"implicit": 0}),
                     ("moniker", SpcSerializedObject, {"implicit": 1}),
                     ("file", SpcString, {"explicit": 2})]


class SpcSpOpusInfo(core.Sequence):
    _fields = [("program_name", SpcString, {"explicit": 0, "optional": True}),
               ("more_info", SpcLink, {"explicit": 1, "optional": True})]


# --- The PE's certificate table --------------------------------------------

def _signed_ranges(exe_bytes):
    """The signature's DER and the image digest: SHA-256 over the file
    without the checksum, the certificate-table entry and the table. The
    table must be the file's end and hold one signature and its zero
    padding, since no byte outside the digest may carry anything."""
    try:
        pe = pefile.PE(data=exe_bytes, fast_load=True)
    except pefile.PEFormatError as error:
        raise NotProven(f"not a PE image ({_first_line(error)})") from None
    security = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directories) <= security:
        raise NotProven("the PE header has no certificate-table entry")
    entry = directories[security]
    checksum_at = pe.OPTIONAL_HEADER.get_file_offset() + 64
    entry_at = entry.get_file_offset()
    start, size, end = entry.VirtualAddress, entry.Size, len(exe_bytes)
    if size == 0:
        raise NotProven("the exe is not signed")
    sections_end = max([pe.OPTIONAL_HEADER.SizeOfHeaders] + [
        s.PointerToRawData + s.SizeOfRawData for s in pe.sections])
    if start % 8 or start < sections_end or start < entry_at + 8:
        raise NotProven(f"the certificate table's offset {start:#x} is not "
                        "8-aligned after the headers and sections")
    if start + size > end:
        raise NotProven("the certificate table runs past the end of the file")
    if start + size < end:
        raise NotProven(f"{end - start - size} bytes follow the certificate "
                        "table")
    table = exe_bytes[start:]
    if size < 8:
        raise NotProven("the certificate table is too short for an entry")
    length, revision, kind = struct.unpack_from("<IHH", table)
    if revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
        raise NotProven(f"the certificate table's entry has revision "
                        f"{revision:#06x} and type {kind:#06x}, not a "
                        "PKCS#7 signature (0x0200, 0x0002)")
    if length <= 8 or length > size:
        raise NotProven(f"the certificate entry's length {length} does not "
                        f"fit the table's {size}")
    padded = (length + 7) // 8 * 8
    if padded < size:
        raise NotProven(f"the certificate table holds {size - padded} bytes "
                        "after its one entry")
    if padded != size:
        raise NotProven(f"the certificate table's size {size} is not its "
                        f"entry's {length} padded to 8 bytes")
    try:
        der_length = parser.peek(table[8:length])
    except ValueError as error:
        raise NotProven(f"the signature is not DER ({_first_line(error)})") from None
    tail = table[8 + der_length:]
    if len(tail) >= 8 or tail.strip(b"\0"):
        raise NotProven(f"{len(tail)} bytes follow the signature inside the "
                        "certificate table")
    digest = hashlib.sha256()
    for begin, stop in ((0, checksum_at), (checksum_at + 4, entry_at),
                        (entry_at + 8, start)):
        digest.update(exe_bytes[begin:stop])
    return table[8:8 + der_length], digest.digest()


def image_digest(exe_bytes):
    """The image digest (hex) of a signed or an unsigned exe: what a
    signature covers, so that an unsigned rebuild compares with a signed
    release."""
    pe = pefile.PE(data=exe_bytes, fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    if entry.Size:
        return _signed_ranges(exe_bytes)[1].hex()
    checksum_at = pe.OPTIONAL_HEADER.get_file_offset() + 64
    entry_at = entry.get_file_offset()
    digest = hashlib.sha256()
    for begin, stop in ((0, checksum_at), (checksum_at + 4, entry_at),
                        (entry_at + 8, len(exe_bytes))):
        digest.update(exe_bytes[begin:stop])
    return digest.hexdigest()


# --- CMS ---------------------------------------------------------------------

def _sha256_only(algorithm, what):
    name = algorithm["algorithm"].native
    if name != "sha256":
        raise NotProven(f"{what} uses {escape(name)}, not SHA-256")


def _signed_data(der, what):
    try:
        info = cms.ContentInfo.load(der, strict=True)
        if info["content_type"].native != "signed_data":
            raise NotProven(f"{what} is a {escape(info['content_type'].native)}"
                            ", not a CMS SignedData")
        signed = info["content"]
        # Reads the fields used later now, so a bad one fails here.
        for name in ("digest_algorithms", "certificates"):
            signed[name].native
        for signer_info in signed["signer_infos"]:
            for name in ("sid", "digest_algorithm", "signature_algorithm",
                         "signature"):
                signer_info[name].native
            for attribute in signer_info["signed_attrs"] or []:
                if attribute["type"].native in CMS_ATTRIBUTES:
                    attribute["values"].native
    except (ValueError, TypeError) as error:
        raise NotProven(f"{what} cannot be read ({_first_line(error)})") from None
    for algorithm in signed["digest_algorithms"]:
        _sha256_only(algorithm, what)
    if len(signed["signer_infos"]) != 1:
        raise NotProven(f"{what} has {len(signed['signer_infos'])} signers, "
                        "not one")
    return signed


def _certificates(signed, what):
    found = []
    for choice in signed["certificates"] or []:
        if choice.name != "certificate":
            raise NotProven(f"{what} carries a {escape(choice.name)}, "
                            "not only certificates")
        found.append(choice.chosen)
    return found


def _signer_certificate(signer_info, certificates, what):
    sid = signer_info["sid"]
    if sid.name == "issuer_and_serial_number":
        wanted = sid.chosen
        matches = [c for c in certificates
                   if c.issuer == wanted["issuer"]
                   and c.serial_number == wanted["serial_number"].native]
    else:
        matches = [c for c in certificates
                   if c.key_identifier == sid.chosen.native]
    # The same certificate twice is still one (a TSA may add its own again).
    if len({c.dump() for c in matches}) != 1:
        raise NotProven(f"{what} carries {len(matches)} different "
                        "certificates that match its signer, not one")
    return matches[0]


def _attribute(attributes, name, what):
    """The one value of the signed attribute, or None when it is absent."""
    values = [a["values"] for a in attributes if a["type"].native == name]
    if not values:
        return None
    if len(values) != 1 or len(values[0]) != 1:
        raise NotProven(f"{what} has its {name} attribute more than once")
    return values[0][0]


def _verify_signer(signed, content, what, attributes_optional=False):
    """The signer's certificate (asn1crypto) and its SignerInfo, once the
    signed attributes are shown to carry the content's SHA-256 and the
    signer's key to have signed them. With attributes_optional, a signature
    without signed attributes is one over the content itself."""
    signer_info = signed["signer_infos"][0]
    _sha256_only(signer_info["digest_algorithm"], f"{what}'s signer")
    attributes = signer_info["signed_attrs"]
    if attributes:
        content_type = _attribute(attributes, "content_type", what)
        if content_type is None or content_type.dotted != \
                signed["encap_content_info"]["content_type"].dotted:
            raise NotProven(f"{what}'s signed content type is not its "
                            "content's")
        message_digest = _attribute(attributes, "message_digest", what)
        if message_digest is None or \
                message_digest.native != hashlib.sha256(content).digest():
            raise NotProven(f"{what}'s message digest is not its content's "
                            "SHA-256")
        # The signature covers the attributes as a SET, not as the [0] they
        # are tagged with in the SignerInfo.
        signed_bytes = b"\x31" + attributes.dump()[1:]
    elif attributes_optional:
        signed_bytes = content
    else:
        raise NotProven(f"{what} has no signed attributes")
    certificate = _signer_certificate(signer_info, _certificates(signed, what),
                                      what)
    key = x509.load_der_x509_certificate(certificate.dump()).public_key()
    algorithm = signer_info["signature_algorithm"]["algorithm"].native
    signature = signer_info["signature"].native
    try:
        if isinstance(key, rsa.RSAPublicKey) and \
                algorithm in ("rsassa_pkcs1v15", "sha256_rsa"):
            key.verify(signature, signed_bytes, padding.PKCS1v15(),
                       hashes.SHA256())
        elif isinstance(key, ec.EllipticCurvePublicKey) and \
                algorithm == "sha256_ecdsa":
            key.verify(signature, signed_bytes, ec.ECDSA(hashes.SHA256()))
        else:
            raise NotProven(f"{what} uses the signature algorithm "
                            f"{escape(algorithm)} with a "
                            f"{type(key).__name__}, which is not accepted")
    except InvalidSignature:
        raise NotProven(f"{what}'s signature does not verify with its "
                        "signer's key") from None
    return certificate, signer_info


def _check_code_signer(certificate, signer_sha256):
    """The signer is an end-entity code-signing certificate, the pinned one
    when one is pinned."""
    cert = x509.load_der_x509_certificate(certificate.dump())
    subject = escape(cert.subject.rfc4514_string())
    fingerprint = hashlib.sha256(certificate.dump()).hexdigest()

    def extension(kind):
        try:
            return cert.extensions.get_extension_for_class(kind).value
        except x509.ExtensionNotFound:
            return None
    constraints = extension(x509.BasicConstraints)
    if constraints is not None and constraints.ca:
        raise NotProven(f"the signer {subject} is a CA certificate")
    usage = extension(x509.KeyUsage)
    if usage is None or not usage.digital_signature:
        raise NotProven(f"the signer {subject}'s key usage does not include "
                        "digitalSignature")
    extended = extension(x509.ExtendedKeyUsage)
    if extended is None or ExtendedKeyUsageOID.CODE_SIGNING not in extended:
        raise NotProven(f"the signer {subject}'s extended key usage does not "
                        "include code signing")
    pinned = None if signer_sha256 is None else fingerprint_of(signer_sha256)
    if pinned is None and signer_sha256 is not None:
        raise NotProven("the pinned signer fingerprint is not 64 hex digits")
    if pinned is not None and fingerprint != pinned:
        raise NotProven(f"the signer {subject} (SHA-256 {fingerprint}) is not "
                        "the pinned signer")
    return cert, subject, fingerprint


def _openssl(command, what):
    try:
        result = tools.run(["openssl", *command], timeout=OPENSSL_TIMEOUT)
    except ToolProblem as problem:
        raise ToolProblem(f"{problem}, checking {what}") from None
    if result.returncode != 0:
        # openssl's own error line, which may quote a subject: escaped.
        lines = [line for line in (result.stdout + result.stderr).splitlines()
                 if line.startswith(("error", "Verification: FAILED"))]
        said = f": {escape(lines[0])[:200]}" if lines else ""
        raise NotProven(f"{what} does not verify{said}")


def _write_pem(path, certificates):
    with open(path, "wb") as file:
        for certificate in certificates:
            file.write(pem.armor("CERTIFICATE", certificate.dump()))


def _check_chain(certificate, certificates, ca_path, at, crl_path, stamped):
    """openssl verify: the signer chains to the CA alone (no system store)
    through the signature's other certificates, at the time given. A CRL is
    checked at that time too, unless it is a time stamp's: a CRL issued
    later is not valid then, so a stamped signer is looked up in the CRL in
    a run of its own, whatever the time (a signer it names is refused)."""
    with tempfile.TemporaryDirectory(prefix="authenticode-") as work:
        leaf = os.path.join(work, "signer.pem")
        _write_pem(leaf, [certificate])
        command = ["verify", "-no-CApath", "-no-CAstore", "-CAfile", ca_path]
        others = list({c.dump(): c for c in certificates
                       if c.dump() != certificate.dump()}.values())
        if others:
            untrusted = os.path.join(work, "untrusted.pem")
            _write_pem(untrusted, others)
            command += ["-untrusted", untrusted]
        revocation = [] if crl_path is None else \
            ["-crl_check", "-CRLfile", crl_path]
        at_time = ["-attime", str(int(at.timestamp()))]
        what = f"the signer's chain to {escape(ca_path)}"
        if not stamped:
            _openssl(command + at_time + revocation + ["--", leaf], what)
            return
        _openssl(command + at_time + ["--", leaf], what)
        if revocation:
            _openssl(command + ["-no_check_time"] + revocation + ["--", leaf],
                     f"{what} against {escape(crl_path)}")


def _utc(naive):
    return naive.replace(tzinfo=datetime.timezone.utc).isoformat()


def _check_valid_at(cert, at, who, basis):
    """The certificate was valid at the time its signature is judged at."""
    naive = at.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    before, after = cert.not_valid_before, cert.not_valid_after
    if not before <= naive <= after:
        state = "had expired" if naive > after else "was not yet valid"
        raise NotProven(f"{who} {state} at {at.isoformat()} ({basis}): its "
                        f"certificate is valid from {_utc(before)} to "
                        f"{_utc(after)}")


def _aware(now):
    """The caller's one reading of the clock, in UTC."""
    if not isinstance(now, datetime.datetime) or now.utcoffset() is None:
        raise TypeError("now must be an aware datetime")
    return now.astimezone(datetime.timezone.utc)


# --- The time stamp ---------------------------------------------------------

def _tokens(signer_info, token_type, what):
    """The DER of each time-stamp token among the signer's unsigned
    attributes. Nothing else may be there: none of it is signed."""
    tokens = []
    try:
        for attribute in signer_info["unsigned_attrs"] or []:
            kind = attribute["type"].dotted
            if kind == NESTED_SIGNATURE:
                raise NotProven(f"{what} holds a nested signature; only "
                                "one signature is accepted")
            if kind == COUNTERSIGNATURE:
                raise NotProven(f"{what} has a legacy countersignature "
                                "time stamp; only RFC 3161 ones are accepted")
            if kind != token_type:
                raise NotProven(f"{what} has the unsigned attribute {kind}; "
                                f"only a time stamp ({token_type}) is "
                                "accepted")
            tokens.extend(value.dump() for value in attribute["values"])
    except (ValueError, TypeError) as error:
        raise NotProven(f"{what}'s unsigned attributes cannot be read "
                        f"({_first_line(error)})") from None
    return tokens


def _check_tsa(cert, name, at):
    """RFC 3161's rule for a TSA certificate (timeStamping its one extended
    key usage, marked critical), and its validity when it stamped."""
    try:
        extended = cert.extensions.get_extension_for_class(
            x509.ExtendedKeyUsage)
    except x509.ExtensionNotFound:
        extended = None
    if extended is None or not extended.critical or \
            list(extended.value) != [ExtendedKeyUsageOID.TIME_STAMPING]:
        raise NotProven(f"the TSA {name}'s certificate does not have "
                        "timeStamping as its one extended key usage, marked "
                        "critical")
    _check_valid_at(cert, at, f"the TSA {name}", "the time it stamped")


def _time_stamp(signer_info, token_type, what, tsa_ca_path, now):
    """The time and TSA name of the signature's RFC 3161 token, once it is
    shown to stamp this signature's value, by a TSA chaining to tsa_ca_path
    and valid then, at a time not after now; None when there is none."""
    tokens = _tokens(signer_info, token_type, what)
    if not tokens:
        return None
    if len(tokens) != 1:
        raise NotProven(f"{what} has {len(tokens)} time stamps, not one")
    if tsa_ca_path is None:
        raise NotProven(f"{what} is time-stamped; pass --tsa-ca "
                        "CERT.pem to check its time stamp")
    token = tokens[0]
    stamp = f"{what}'s time stamp"
    signed = _signed_data(token, stamp)
    content = signed["encap_content_info"]
    if content["content_type"].dotted != TST_INFO:
        raise NotProven(f"{stamp} does not hold a TSTInfo")
    try:
        tst_info = content["content"].parse(tsp.TSTInfo)
        tst_info.native
    except (ValueError, TypeError) as error:
        raise NotProven(f"{stamp} cannot be read ({_first_line(error)})") from None
    imprint = tst_info["message_imprint"]
    _sha256_only(imprint["hash_algorithm"], f"{stamp}'s imprint")
    stamped = hashlib.sha256(signer_info["signature"].native).digest()
    if imprint["hashed_message"].native != stamped:
        raise NotProven(f"{stamp}'s imprint is not the SHA-256 of this "
                        "signature")
    tsa, _ = _verify_signer(signed, content["content"].contents, stamp)
    gen_time = tst_info["gen_time"].native
    if gen_time > now + TIMESTAMP_SKEW:
        raise NotProven(f"{stamp} is dated {gen_time.isoformat()}, more than "
                        f"{TIMESTAMP_SKEW.total_seconds() / 60:g} minutes "
                        f"after now ({now.isoformat()}): the TSA's clock is "
                        "wrong, or the stamp is forged")
    tsa_cert = x509.load_der_x509_certificate(tsa.dump())
    tsa_name = escape(tsa_cert.subject.rfc4514_string())
    _check_tsa(tsa_cert, tsa_name, gen_time)
    with tempfile.TemporaryDirectory(prefix="authenticode-") as work:
        path = os.path.join(work, "token.der")
        with open(path, "wb") as file:
            file.write(token)
        _openssl(["ts", "-verify", "-token_in", "-in", path, "-digest",
                  stamped.hex(), "-CAfile", tsa_ca_path,
                  "-attime", str(int(gen_time.timestamp()))],
                 f"{stamp} against {escape(tsa_ca_path)}")
    return gen_time, tsa_name


def _judged(signed, signer_info, signer, what, *, token_type, ca_path, now,
            tsa_ca_path, require_timestamp, crl_path):
    """(the time stamp or None, the time the signer is judged at, and why
    that time), once the signer was valid then and chained to the CA.
    signer: its certificate as asn1crypto and as cryptography read it, and
    its subject."""
    certificate, cert, subject = signer
    stamp = _time_stamp(signer_info, token_type, what, tsa_ca_path, now)
    if stamp is None and require_timestamp:
        raise NotProven(f"{what} has no time stamp, and one is required")
    if stamp is None:
        at, basis = now, "now: no time stamp"
    else:
        at, basis = stamp[0], f"the time stamp by {stamp[1]} at " \
                              f"{stamp[0].isoformat()}"
    _check_valid_at(cert, at, f"the signer {subject}", basis)
    _check_chain(certificate, _certificates(signed, what), ca_path, at,
                 crl_path, stamped=stamp is not None)
    return stamp, at, basis


# --- What verify calls ------------------------------------------------------

def _opus_info(signer_info):
    value = _attribute(signer_info["signed_attrs"], SPC_SP_OPUS_INFO,
                       "the signature")
    if value is None:
        return None, None
    try:
        opus = value.parse(SpcSpOpusInfo)
        opus.native
    except (ValueError, TypeError) as error:
        raise NotProven(f"the signature's description cannot be read "
                        f"({_first_line(error)})") from None
    name, link = opus["program_name"], opus["more_info"]
    description = None if name.native is None else escape(name.chosen.native)
    url = None
    if link.native is not None:
        url = escape(link.chosen.native if link.name == "url" else link.native)
    return description, url


def prove_exe(exe_bytes, ca_path, *, now, tsa_ca_path=None,
              require_timestamp=False, signer_sha256=None, crl_path=None):
    """Proves the exe's one Authenticode signature (see the module's text)."""
    now = _aware(now)
    der, image_digest = _signed_ranges(exe_bytes)
    what = "the signature"
    signed = _signed_data(der, what)
    content = signed["encap_content_info"]
    if content["content_type"].dotted != SPC_INDIRECT_DATA:
        raise NotProven("the signature's content is not Authenticode's "
                        "SpcIndirectDataContent")
    try:
        indirect = content["content"].parse(SpcIndirectDataContent)
        indirect["data"]["type"].native
        indirect["message_digest"].native
    except (ValueError, TypeError) as error:
        raise NotProven(f"the signature's content cannot be read "
                        f"({_first_line(error)})") from None
    if indirect["data"]["type"].dotted != SPC_PE_IMAGE_DATA:
        raise NotProven("the signature is not over a PE image")
    _sha256_only(indirect["message_digest"]["digest_algorithm"],
                 "the image digest")
    if indirect["message_digest"]["digest"].native != image_digest:
        raise NotProven("the exe's image digest is not the signed one: the "
                        "exe changed after signing")
    # Authenticode's message digest covers the content's value without its
    # SEQUENCE tag and length.
    certificate, signer_info = _verify_signer(signed, indirect.contents, what)
    cert, subject, fingerprint = _check_code_signer(certificate, signer_sha256)
    stamp, at, basis = _judged(
        signed, signer_info, (certificate, cert, subject), what,
        token_type=RFC3161_TOKEN, ca_path=ca_path, now=now,
        tsa_ca_path=tsa_ca_path, require_timestamp=require_timestamp,
        crl_path=crl_path)
    description, url = _opus_info(signer_info)
    signing_time = _attribute(signer_info["signed_attrs"], "signing_time", what)
    return Proof(subject, fingerprint,
                 None if signing_time is None else signing_time.native,
                 None if stamp is None else stamp[0],
                 None if stamp is None else stamp[1],
                 at, basis, description, url)


def prove_detached(data_bytes, cms_der_bytes, ca_path, *, now,
                   tsa_ca_path=None, require_timestamp=False,
                   signer_sha256=None, crl_path=None):
    """Proves a detached CMS signature over the data (as `openssl cms -sign
    -binary -outform DER -md sha256` makes it, with or without -noattr, and
    with or without a signatureTimeStampToken that release.dist.cms_timestamp
    adds), by the exe's signer rules."""
    now = _aware(now)
    what = "the detached signature"
    signed = _signed_data(cms_der_bytes, what)
    content = signed["encap_content_info"]
    if content["content_type"].native != "data" or \
            content["content"].native is not None:
        raise NotProven("the detached signature is not over detached data")
    certificate, signer_info = _verify_signer(signed, data_bytes, what,
                                              attributes_optional=True)
    cert, subject, fingerprint = _check_code_signer(certificate, signer_sha256)
    stamp, at, basis = _judged(
        signed, signer_info, (certificate, cert, subject), what,
        token_type=SIGNATURE_TIME_STAMP_TOKEN, ca_path=ca_path, now=now,
        tsa_ca_path=tsa_ca_path, require_timestamp=require_timestamp,
        crl_path=crl_path)
    signing_time = (_attribute(signer_info["signed_attrs"], "signing_time",
                               what) if signer_info["signed_attrs"] else None)
    return Proof(subject, fingerprint,
                 None if signing_time is None else signing_time.native,
                 None if stamp is None else stamp[0],
                 None if stamp is None else stamp[1], at, basis)
