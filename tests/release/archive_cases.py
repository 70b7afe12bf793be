"""The release archive as verify reads it (release/archive.py):
read once, accepted only in the packer's one form, and the symbols zip
built again and compared.

Usage: archive_cases.py EXE OTHER-PDB [CASE...]

EXE is the built ombrix_vpn_service.exe, with its PDB beside it; OTHER-PDB
is another build's PDB. A good release-like archive is packed once from
them and small text files, and each forgery is made from it. Runs the
cases named, or all, and prints "PASS <case>" or "FAIL <case>: <reason>"
for each (and what the tools did, indented); exits 0 when all passed.

Each forged archive must be refused, and must also be one that matters: at
least one of unzip, bsdtar (from the file and streaming from a pipe) and
7-Zip unpacks something other than Python's zipfile does. From the good
archive, all of them unpack the same files.

The streams may come from any deflater: the good entries deflated at zlib
levels 1 and 6 and by zopfli, in the packer's structure, are accepted.
Streams that lie about themselves (bytes after their end, cut short, not
deflate, a wrong CRC-32 or size, stored) are refused with the reason, and
inflation bombs are refused within a stated memory, measured in a process
of their own.
"""

import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, ROOT)
from cases import Failure, expect, run as run_cases  # noqa: E402
from release import archive as release_archive  # noqa: E402
from release import pack_zip, symbol_store  # noqa: E402

EXE = "ombrix_vpn_service.exe"
PDB = "ombrix_vpn_service.pdb"
SBOM = "ombrix_vpn_service.cdx.json"
SPDX = "ombrix_vpn_service.spdx.json"
NOTICES = "THIRD-PARTY-NOTICES.txt"
RECORD = "ombrix_vpn_service.release.json"
SUMS = "SHA256SUMS"
NAMES = [EXE, PDB, SBOM, SPDX, NOTICES, RECORD, SUMS]


# --- The good archive, made once ------------------------------------------

def release_entries(exe, pdb, notices=b"The notices of the linked parts.\n"):
    """A release's entries, SHA256SUMS consistent with the rest."""
    sbom = b'{"bomFormat": "CycloneDX", "specVersion": "1.6"}\n'
    spdx = b'{"spdxVersion": "SPDX-2.3"}\n'
    record = b'{\n  "format": "ombrix-release-record/1"\n}\n'
    files = [(EXE, exe), (PDB, pdb), (SBOM, sbom), (SPDX, spdx), (NOTICES, notices),
             (RECORD, record)]
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                   for name, data in files).encode()
    return files + [(SUMS, sums)]


class Fixture:
    def __init__(self, exe_path, other_pdb_path):
        self.exe = read(exe_path)
        self.pdb = read(os.path.splitext(exe_path)[0] + ".pdb")
        self.other_pdb = read(other_pdb_path)
        # Another exe of the same size: what a forgery slips in.
        self.evil_exe = self.exe[:-4] + b"EVIL"
        self.entries = release_entries(self.exe, self.pdb)
        self.good = pack_zip.pack_bytes(self.entries)


def read(path):
    with open(path, "rb") as file:
        return file.read()


# --- Zip records written by hand, for forgeries ---------------------------

DOS_DATE = (0 << 9) | (1 << 5) | 1  # 1980-01-01


def deflated(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def records(entries, base=0, descriptor_crc=None):
    """(local part, central directory) for entries of (name bytes, data,
    extra field); base is where the local part starts in the file. With
    descriptor_crc, the first entry has a data descriptor carrying it."""
    local, central = b"", b""
    for index, (name, data, extra) in enumerate(entries):
        packed, crc = deflated(data), zlib.crc32(data)
        flags = 0x8 if descriptor_crc is not None and index == 0 else 0
        offset = base + len(local)
        sizes = (0, 0, 0) if flags else (crc, len(packed), len(data))
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 8, 0,
                             DOS_DATE, *sizes, len(name), len(extra))
        local += name + extra + packed
        if flags:
            local += struct.pack("<IIII", 0x08074B50, descriptor_crc,
                                 len(packed), len(data))
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x314, 20,
                               flags, 8, 0, DOS_DATE, crc, len(packed),
                               len(data), len(name), len(extra), 0, 0, 0,
                               0o100644 << 16, offset)
        central += name + extra
    return local, central


def end_record(count, central_size, central_offset, comment=b""):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count,
                       central_size, central_offset, len(comment)) + comment


def archive(entries, before=b"", between=b"", comment=b""):
    """A consistent archive: the entries' local part after `before` and
    followed by `between`, then the central directory for them."""
    local, central = records(entries, len(before))
    offset = len(before) + len(local) + len(between)
    return (before + local + between + central +
            end_record(len(entries), len(central), offset, comment))


def plain(pairs):
    return [(name.encode(), data, b"") for name, data in pairs]


def unicode_path(name, new_name):
    """An Info-ZIP Unicode path extra field (0x7075) naming the entry
    new_name, tied to its name by CRC-32, as readers require."""
    body = struct.pack("<BI", 1, zlib.crc32(name)) + new_name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


def renamed(entries, which, new_name):
    return [(name, data, unicode_path(name, new_name)
             if name.decode() == which else extra)
            for name, data, extra in entries]


def zip64_locator_elsewhere(good, evil):
    """The evil archive, then the good one, whose zip64 end record zipfile
    finds just before the locator; the locator points at the evil one's."""
    evil_local, evil_central = records(plain(evil))
    evil_z64 = len(evil_local) + len(evil_central)
    start = evil_z64 + 56
    good_local, good_central = records(plain(good), start)

    def zip64_end(count, size, offset):
        return struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0,
                           count, count, size, offset)
    good_z64 = start + len(good_local) + len(good_central)
    return (evil_local + evil_central +
            zip64_end(len(evil), len(evil_central), len(evil_local)) +
            good_local + good_central +
            zip64_end(len(good), len(good_central), good_z64 - len(good_central)) +
            struct.pack("<IIQI", 0x07064B50, 0, evil_z64, 1) +
            struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF,
                        0xFFFFFFFF, 0xFFFFFFFF, 0))


def end_record_in_entry_comment(good, evil):
    """The good archive, whose last central entry's comment holds the evil
    entries' central directory and an end record for it. The good end
    record's comment length runs past the end of the file: zipfile takes
    it anyway, a reader that looks further back finds the hidden one."""
    good_local, good_central = records(plain(good))
    evil_local, evil_central = records(plain(evil), len(good_local))
    central_offset = len(good_local) + len(evil_local)
    last = good_central.rfind(b"PK\x01\x02")
    hidden = evil_central + end_record(len(evil), len(evil_central),
                                       len(good_local))
    hidden_central = (good_central[:last + 32] + struct.pack("<H", len(hidden)) +
                      good_central[last + 34:] + hidden)
    return (good_local + evil_local + hidden_central +
            struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(good), len(good),
                        len(hidden_central), central_offset, 0x100))


def forgeries(f):
    good = f.entries
    evil = release_entries(f.evil_exe, f.pdb)
    notices_twin = [(n, f.evil_exe if n == NOTICES else d) for n, d in good]
    return {
        "prepended-archive": pack_zip.pack_bytes(evil) + f.good,
        "zip64-locator-elsewhere": zip64_locator_elsewhere(good, evil),
        "end-record-in-entry-comment": end_record_in_entry_comment(good, evil),
        # The whole good archive is the evil one's comment.
        "end-record-in-archive-comment": pack_zip.pack_bytes(evil)[:-2] +
        struct.pack("<H", len(f.good)) + f.good,
        "local-entry-hidden-before": archive(plain(good), before=records(
            plain([("version.dll", f.evil_exe)]))[0]),
        "local-entry-hidden-after": archive(plain(good), between=records(
            plain([(EXE, f.evil_exe)]))[0]),
        "unicode-path-case-twin": archive(renamed(
            plain(notices_twin), NOTICES, "OMBRIX_VPN_SERVICE.EXE")),
        "unicode-path-leaves-folder": archive(renamed(
            plain(notices_twin), NOTICES, "..\\..\\x.exe")),
        "unicode-path-replaces-notices": archive(renamed(
            plain(good), SUMS, NOTICES)),
        "nul-in-name": archive(
            [(EXE.encode(), f.exe, b""), (PDB.encode(), f.pdb, b"")] +
            [(name.encode() + (b"\0/../x.exe" if name == NOTICES else b""),
              data, b"") for name, data in good[2:]]),
        "data-descriptor-crc-lies": records_archive(plain(good), 0x12345678),
    }


def records_archive(entries, descriptor_crc):
    local, central = records(entries, 0, descriptor_crc)
    return local + central + end_record(len(entries), len(central), len(local))


# --- What each tool unpacks -----------------------------------------------

# (command, whether the archive comes on a pipe): bsdtar given a file, even
# on its standard input, reads the central directory; only from a pipe does
# it read the local headers in order, as a download would be read.
TOOLS = {
    "unzip": lambda path, out: (["unzip", "-qq", "-o", path, "-d", out], False),
    "bsdtar": lambda path, out: (["bsdtar", "-xf", path, "-C", out], False),
    "bsdtar-stream": lambda path, out: (["bsdtar", "-xf", "-", "-C", out], True),
    "7z": lambda path, out: (["7z", "x", "-y", "-bso0", "-bsp0", f"-o{out}",
                              path], False),
}


def unpacked_by(tool, path, work):
    """{path relative to the output folder: bytes} of what the tool wrote
    anywhere under work (a path that leaves the folder shows as ../...)."""
    out = os.path.join(work, "a", "b", "out")
    os.makedirs(out)
    if tool == "zipfile":
        try:
            with zipfile.ZipFile(path) as archive:
                archive.extractall(out)
        except (zipfile.BadZipFile, OSError, ValueError) as error:
            return {}, f"refused ({error})"
        status = "0"
    else:
        command, piped = TOOLS[tool](path, out)
        result = subprocess.run(command, input=read(path) if piped else b"",
                                capture_output=True, check=False, timeout=120)
        status = str(result.returncode)
    found = {}
    for folder, _, files in os.walk(work):
        for name in files:
            full = os.path.join(folder, name)
            found[os.path.relpath(full, out)] = read(full)
    return found, status


def unpack_all(data):
    """{tool: ({path: bytes}, status)} for the archive's bytes."""
    results = {}
    with tempfile.TemporaryDirectory(prefix="archive-cases.") as tmp:
        path = os.path.join(tmp, "release.zip")
        with open(path, "wb") as file:
            file.write(data)
        for tool in ["zipfile", *TOOLS]:
            work = os.path.join(tmp, tool)
            results[tool] = unpacked_by(tool, path, work)
    return results


def differing_tools(data):
    """[(tool, what differs from zipfile)] for the archive's bytes."""
    results = unpack_all(data)
    reference, _ = results.pop("zipfile")
    differ = []
    for tool, (found, status) in results.items():
        if found != reference:
            paths = sorted(set(found) ^ set(reference)) or sorted(
                p for p in found if found[p] != reference[p])
            differ.append((tool, f"exit {status}, differs in "
                           f"{' '.join(release_archive.escaped(p) for p in paths)}"))
    return differ


# --- The cases ------------------------------------------------------------

def refused(what, function, *args, expect=release_archive.NotCanonical):
    try:
        function(*args)
    except expect as error:
        return str(error)
    raise Failure(f"{what} was accepted")


# Forgeries refused although no tool on this system unpacks them otherwise,
# and why.
SAME_FOR_EVERY_TOOL_HERE = {
    "nul-in-name": "unzip, bsdtar and 7-Zip here all cut the name at the "
                   "NUL, as zipfile does",
}


def forgery_case(name):
    def case(f):
        data = forgeries(f)[name]
        reason = refused(name, release_archive.canonical_entries, data, NAMES)
        differ = differing_tools(data)
        if not differ and name in SAME_FOR_EVERY_TOOL_HERE:
            return [f"reason: {reason}", SAME_FOR_EVERY_TOOL_HERE[name]]
        if not differ:
            raise Failure("every tool unpacks what zipfile does: not a "
                          "forgery that matters")
        return [f"reason: {reason}"] + [f"{tool}: {what}"
                                          for tool, what in differ]
    return case


def good_archive(f):
    contents = release_archive.canonical_entries(f.good, NAMES)
    if contents != dict(f.entries):
        raise Failure("the entries read are not the ones packed")
    expected = dict(f.entries)
    for tool, (found, status) in unpack_all(f.good).items():
        if found != expected:
            raise Failure(f"{tool} (exit {status}) unpacked "
                          f"{' '.join(sorted(found))}, not the release's files "
                          "with their bytes")
    return [f"zipfile, {', '.join(TOOLS)}: the same files"]


def pack_command_line(f):
    with tempfile.TemporaryDirectory(prefix="archive-cases.") as tmp:
        for name, data in f.entries:
            with open(os.path.join(tmp, name), "wb") as file:
                file.write(data)
        path = os.path.join(tmp, "out.zip")
        # As dist packs: the layout's entries, from the folder.
        subprocess.run(["/usr/bin/python3", "-B", "-P", "-m", "release.dist.package",
                        "pack", path, tmp], check=True,
                       env={**os.environ, "PYTHONPATH": ROOT})
        if read(path) != f.good:
            raise Failure("dist's packing differs from pack_bytes()'s")
    if zipfile_packed(f.entries) != f.good:
        raise Failure("pack_bytes() no longer writes what zipfile writes "
                      "for these entries")
    with zipfile.ZipFile(io.BytesIO(f.good)) as archive:
        for info in archive.infolist():
            wrong = [what for what, ok in [
                ("time", info.date_time == (1980, 1, 1, 0, 0, 0)),
                ("mode", info.external_attr >> 16 == 0o100644),
                ("system", info.create_system == 3),
                ("deflate", info.compress_type == zipfile.ZIP_DEFLATED),
                ("extra", info.extra == b""), ("comment", info.comment == b""),
                ("descriptor", not info.flag_bits & 0x8)] if not ok]
            if wrong:
                raise Failure(f"{info.filename}: {' '.join(wrong)}")
    return []


def oversized(f):
    with tempfile.TemporaryDirectory(prefix="archive-cases.") as tmp:
        path = os.path.join(tmp, "big.zip")
        size = release_archive.LARGEST_ARCHIVE + 1
        subprocess.run(["truncate", "-s", str(size), path], check=True)
        reason = refused("an oversized archive", release_archive.read_once,
                         path, release_archive.LARGEST_ARCHIVE,
                         expect=release_archive.TooLarge)
        # The size the file was opened with, not bytes counted as read.
        if f"is {size} bytes" not in reason:
            raise Failure(f"refused, but not by its size: {reason}")
    return [f"refused: {reason}"]


def swapped_after_read(f):
    evil = pack_zip.pack_bytes(release_entries(f.evil_exe, f.pdb))
    with tempfile.TemporaryDirectory(prefix="archive-cases.") as tmp:
        path = os.path.join(tmp, "release.zip")
        with open(path, "wb") as file:
            file.write(f.good)
        data, digest = release_archive.read_once(path)
        # Swapped both ways: in place and by a rename over it.
        with open(path, "r+b") as file:
            file.write(evil)
        os.replace(path, path + ".old")
        with open(path, "wb") as file:
            file.write(evil)
        if release_archive.read_once(path)[1] == digest:
            raise Failure("the swap did not change the file")
    if digest != hashlib.sha256(f.good).hexdigest() or data != f.good:
        raise Failure("read_once did not return the good archive's bytes")
    if release_archive.canonical_entries(data, NAMES)[EXE] != f.exe:
        raise Failure("the entries read after the swap are not the good ones")
    return []


def symbols_case(build, expected):
    def case(f):
        data = build(f)
        if expected is None:
            return [release_archive.check_symbols(data, f.exe, f.pdb)]
        reason = refused("the symbols zip", release_archive.check_symbols,
                         data, f.exe, f.pdb)
        if expected not in reason:
            raise Failure(f"refused, but not for \"{expected}\": {reason}")
        return [f"refused: {reason}"]
    return case


def store(f, pdb=None, change=lambda entries: entries):
    entries = symbol_store.store_entries(EXE, f.exe, PDB, pdb or f.pdb)
    return pack_zip.pack_bytes(change(entries))


def escapes(f):
    cases = [("\x1b[32mPASS\x1b[0m", "\\x1b[32mPASS\\x1b[0m"),
             ("a\x00b\x7fc\x9bd", "a\\x00b\\x7fc\\x9bd"),
             ("line\nreturn\r\ttab", "line\\x0areturn\\x0d\\x09tab"),
             ("\u202eexe.txt\u2028", "\\u202eexe.txt\\u2028"),
             ("C:\\x1b", "C:\\\\x1b"),
             (b"\xff\xe9t\xc3\xa9", "\\xff\\xe9t\u00e9")]
    for text, expected in cases:
        if release_archive.escaped(text) != expected:
            raise Failure(f"{text!r} shown as {release_archive.escaped(text)!r}")
    return []



# --- Streams from other deflaters, and streams that lie -------------------

def zlib_deflater(level):
    def deflate(data):
        packer = zlib.compressobj(level, zlib.DEFLATED, -zlib.MAX_WBITS)
        return packer.compress(data) + packer.flush()
    return deflate


def zopfli_deflate(data):
    with tempfile.TemporaryDirectory(prefix="archive-cases.") as tmp:
        path = os.path.join(tmp, "entry")
        with open(path, "wb") as file:
            file.write(data)
        return subprocess.run(["zopfli", "--deflate", "-c", path],
                              capture_output=True, check=True,
                              timeout=120).stdout


def restreamed(entries, deflate=pack_zip.deflate, change=None):
    """The packer's structure around the entries' streams from deflate;
    change(name, (stream, CRC-32, size)) gives what one entry declares."""
    streams = []
    for name, data in entries:
        declared = (deflate(data), zlib.crc32(data), len(data))
        streams.append((name, *(change(name, declared) if change else
                                declared)))
    return pack_zip.zip_around(streams)


def zipfile_packed(entries, stored=()):
    """What Python's zipfile writes for the entries in the packer's form
    (the names in stored not deflated): the layout that pack_zip has
    always written, from a writer that shares no code with it."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            info.compress_type = (zipfile.ZIP_STORED if name in stored else
                                  zipfile.ZIP_DEFLATED)
            archive.writestr(info, data, compresslevel=9)
    return buffer.getvalue()


def other_deflater_case(deflate):
    def case(f):
        data = restreamed(f.entries, deflate)
        if data == f.good:
            raise Failure("the streams are the packer's own: nothing shown")
        if release_archive.canonical_entries(data, NAMES) != dict(f.entries):
            raise Failure("the entries read are not the ones packed")
        return [f"accepted, {len(data)} bytes where the packer writes "
                f"{len(f.good)}"]
    return case


def declaring(which, stream=None, crc=None, size=None):
    """change for restreamed(): entry which declares other values."""
    def change(name, declared):
        if name != which:
            return declared
        stream_is, crc_is, size_is = declared
        return (stream(stream_is) if stream else stream_is,
                crc(crc_is) if crc else crc_is,
                size(size_is) if size else size_is)
    return change


# (archive from the fixture, what the reason must say)
LYING_STREAMS = {
    "stream-trailing-byte": (
        lambda f: restreamed(f.entries, change=declaring(
            EXE, stream=lambda s: s + b"\0")),
        "data after the end of its deflate stream"),
    "stream-truncated": (
        lambda f: restreamed(f.entries, change=declaring(
            EXE, stream=lambda s: s[:-8])), "is cut short"),
    "stream-not-deflate": (
        lambda f: restreamed(f.entries, change=declaring(
            SBOM, stream=lambda s: b"\xff" + s[1:])),
        "is not a deflate stream"),
    "crc-wrong": (
        lambda f: restreamed(f.entries, change=declaring(
            PDB, crc=lambda c: c ^ 1)), "CRC-32 is"),
    "size-declared-larger": (
        lambda f: restreamed(f.entries, change=declaring(
            EXE, size=lambda s: s + 1)), "where it declares"),
    "size-declared-smaller": (
        lambda f: restreamed(f.entries, change=declaring(
            EXE, size=lambda s: s - 1)), "inflates to more than"),
    "stored-entry": (
        lambda f: zipfile_packed(f.entries, stored={SBOM}),
        f"\"{SBOM}\" not deflated, where the release's packer deflates"),
}


def lying_stream_case(name):
    def case(f):
        build, expected = LYING_STREAMS[name]
        reason = refused(name, release_archive.canonical_entries, build(f),
                         NAMES)
        if expected not in reason:
            raise Failure(f"refused, but not for \"{expected}\": {reason}")
        return [f"refused: {reason}"]
    return case


# --- Inflation bombs, and the cap on an entry -----------------------------

def zeros_stream(mebibytes):
    """A raw deflate stream of that many MiB of zeros, made in no time: a
    fully flushed stream of 1 MiB of zeros refers to nothing before it, so
    that copies of it follow each other, and an empty final block ends
    them."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    one = packer.compress(bytes(1 << 20)) + packer.flush(zlib.Z_FULL_FLUSH)
    return one * mebibytes + b"\x03\x00"


BOMB_MIB = 2048  # inflates to 2 GiB
MIB = 1 << 20
SMALL_MEMORY = 64 * MIB

# The reader as verify runs it, in a process of its own: prints the reason
# it refused for, and the peak resident set size (KiB) before and after it
# read the archive. The peak is the process's own (VmHWM): getrusage's
# ru_maxrss also holds that of the parent it was started from, since Linux
# keeps it across exec.
READER = """
import json, sys
from release import archive
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status
                    if line.startswith("VmHWM:"))
baseline = peak()
data, _ = archive.read_once(sys.argv[1])
try:
    archive.canonical_entries(data, sys.argv[2:])
    reason = None
except archive.NotCanonical as refusal:
    reason = str(refusal)
print(json.dumps({"reason": reason, "baseline": baseline, "peak": peak()}))
"""


def read_in_child(data, names):
    """(reason, peak RSS before, peak RSS after, in bytes) of reading the
    archive as verify does, in a new process."""
    with tempfile.TemporaryDirectory(prefix="archive-cases.") as tmp:
        path = os.path.join(tmp, "bomb.zip")
        with open(path, "wb") as file:
            file.write(data)
        result = subprocess.run(
            ["/usr/bin/python3", "-B", "-P", "-c", READER, path, *names],
            capture_output=True, check=False, timeout=300, text=True,
            env={**os.environ, "PYTHONPATH": ROOT})
    if result.returncode:
        raise Failure(f"the reader failed: {result.stderr.strip()}")
    said = json.loads(result.stdout)
    return said["reason"], said["baseline"] * 1024, said["peak"] * 1024


# (size the bomb entry declares, what the reason must say, memory bound)
BOMBS = {
    "declared-small": (1024, "inflates to more than 1024 bytes",
                       SMALL_MEMORY),
    "declared-huge": (pack_zip.TOO_LARGE - 1, "more than a release holds",
                      SMALL_MEMORY),
    # Inflated up to the cap before it shows: the cap and a little more.
    "declared-at-cap": (release_archive.LARGEST_ENTRY,
                        "inflates to more than", release_archive.LARGEST_ENTRY
                        + SMALL_MEMORY),
}


def inflation_bombs(f):
    bomb = zeros_stream(BOMB_MIB)
    notes = []
    for what, (size, expected, bound) in BOMBS.items():
        data = restreamed(f.entries, change=declaring(
            EXE, stream=lambda _: bomb,
            size=lambda _, declared=size: declared))
        reason, baseline, peak = read_in_child(data, NAMES)
        if reason is None or expected not in reason:
            raise Failure(f"{what}: not refused for \"{expected}\": {reason}")
        if peak - baseline > bound:
            raise Failure(f"{what}: reading it took the peak RSS to "
                          f"{peak / MIB:.1f} MiB from {baseline / MIB:.1f}, "
                          f"more than {bound / MIB:.0f} MiB above")
        notes.append(f"{what}: {len(bomb)} bytes inflating to {BOMB_MIB} "
                     f"MiB refused, peak RSS {peak / MIB:.1f} MiB from the "
                     f"interpreter's {baseline / MIB:.1f} (at most "
                     f"{bound / MIB:.0f} MiB above): {reason}")
    return notes


def entry_cap(f):
    cap = release_archive.LARGEST_ENTRY

    def notices_of(size):
        return pack_zip.pack_bytes([(n, bytes(size) if n == NOTICES else d)
                                    for n, d in f.entries])
    at_cap = release_archive.canonical_entries(notices_of(cap), NAMES)
    if at_cap[NOTICES] != bytes(cap):
        raise Failure("the entry at the cap was not read back")
    reason = refused("an entry over the cap",
                     release_archive.canonical_entries, notices_of(cap + 1),
                     NAMES)
    if f"{cap + 1} bytes, more than a release holds" not in reason:
        raise Failure(f"refused, but not for its size: {reason}")
    return [f"{cap} bytes accepted; {cap + 1} refused: {reason}"]


# --- The entries an archive lists -----------------------------------------

# (entries from the good ones, the names listed_names() must give)
ENTRY_LISTS = {
    "entry-missing": (lambda e: [x for x in e if x[0] != NOTICES],
                      [n for n in NAMES if n != NOTICES]),
    "entry-extra": (lambda e: e + [("version.dll", b"MZ")],
                    NAMES + ["version.dll"]),
    "entries-swapped": (lambda e: e[:2] + [e[3], e[2]] + e[4:],
                        NAMES[:2] + [SPDX, SBOM] + NAMES[4:]),
}


def entry_list_case(name):
    def case(f):
        change, listed = ENTRY_LISTS[name]
        data = pack_zip.pack_bytes(change(f.entries))
        expect("listed_names", release_archive.listed_names(data), listed)
        reason = refused(name, release_archive.canonical_entries, data, NAMES)
        if "expected the entries" not in reason:
            raise Failure(f"refused, but not for its entries: {reason}")
        return [f"refused: {reason}"]
    return case


def listed_names(f):
    expect("the good archive's names", release_archive.listed_names(f.good),
           NAMES)
    notes = []
    for what, data, expected in [
            ("a name with a NUL", forgeries(f)["nul-in-name"], "NUL"),
            ("a link", zipfile_linked(f.entries[:1]), "a symbolic link"),
            ("a name twice", pack_zip.pack_bytes(f.entries + f.entries[:1]),
             "appears more than once"),
            ("not a zip", f.exe, "not a readable zip archive"),
            ("a flood of entries",
             pack_zip.pack_bytes([(f"{n}.txt", b"") for n in range(20000)]),
             "more than the 64 a release may hold")]:
        reason = refused(what, release_archive.listed_names, data)
        if expected not in reason:
            raise Failure(f"{what} refused, but not for \"{expected}\": "
                          f"{reason}")
        notes.append(f"{what}: {reason}")
    return notes


def zipfile_linked(entries):
    """The entries, and a symbolic link to the first after them."""
    data = io.BytesIO(zipfile_packed(entries))
    with zipfile.ZipFile(data, "a") as archive:
        link = zipfile.ZipInfo("link", date_time=(1980, 1, 1, 0, 0, 0))
        link.create_system = 3
        link.external_attr = 0o120777 << 16
        archive.writestr(link, entries[0][0])
    return data.getvalue()


# --- Files that are not what they seem ------------------------------------

def fifo_archive(f):
    with tempfile.TemporaryDirectory(prefix="archive-cases.") as tmp:
        path = os.path.join(tmp, "release.zip")
        os.mkfifo(path)
        said = []
        reader = threading.Thread(target=lambda: said.append(refused(
            "a FIFO", release_archive.read_once, path,
            expect=release_archive.Refused)), daemon=True)
        reader.start()
        reader.join(20)
        if reader.is_alive():
            # A writer lets the blocked open() return, so that the thread
            # ends.
            os.close(os.open(path, os.O_WRONLY))
            reader.join()
            raise Failure("read_once waited for a writer on the FIFO")
    if not said or "is not a regular file" not in said[0]:
        raise Failure(f"not refused as not a regular file: {said}")
    return [f"refused: {said[0]}"]


def grows_while_read(f):
    # A regular file whose size as opened (fstat) says 0 and that reads
    # more: what read_once sees of a file that grows between its fstat and
    # its reads, without a race to set it up.
    path = "/proc/self/status"
    if os.stat(path).st_size != 0 or len(read(path)) <= 64:
        raise Failure(f"{path} is not a file that reads more than its size")
    reason = refused("a file that grew", release_archive.read_once, path, 64,
                     expect=release_archive.TooLarge)
    if "grew past 64 bytes while it was read" not in reason:
        raise Failure(f"refused, but not as grown: {reason}")
    return [f"refused: {reason}"]


CASES = {
    "good-archive": good_archive,
    "pack-command-line": pack_command_line,
    **{f"forgery-{name}": forgery_case(name) for name in [
        "prepended-archive", "zip64-locator-elsewhere",
        "end-record-in-entry-comment", "end-record-in-archive-comment",
        "local-entry-hidden-before", "local-entry-hidden-after",
        "unicode-path-case-twin", "unicode-path-leaves-folder",
        "unicode-path-replaces-notices", "nul-in-name",
        "data-descriptor-crc-lies"]},
    **{f"deflated-by-{name}": other_deflater_case(deflate) for name, deflate
       in [("zlib-level-1", zlib_deflater(1)),
           ("zlib-level-6", zlib_deflater(6)), ("zopfli", zopfli_deflate)]},
    **{name: lying_stream_case(name) for name in LYING_STREAMS},
    "inflation-bombs": inflation_bombs,
    "entry-cap": entry_cap,
    **{name: entry_list_case(name) for name in ENTRY_LISTS},
    "listed-names": listed_names,
    "oversized-archive": oversized,
    "fifo-archive": fifo_archive,
    "grows-while-read": grows_while_read,
    "swapped-after-read": swapped_after_read,
    "symbols-good": symbols_case(store, None),
    "symbols-deflated-by-zlib-level-1": symbols_case(
        lambda f: restreamed(symbol_store.store_entries(EXE, f.exe, PDB,
                                                        f.pdb),
                             zlib_deflater(1)), None),
    "symbols-another-pdb": symbols_case(
        lambda f: store(f, pdb=f.other_pdb),
        "holds another PDB than the release's"),
    "symbols-another-pdb-same-key": symbols_case(
        lambda f: store(f, change=lambda e: e[:1] + [(e[1][0], f.other_pdb)]
                        + e[2:]), "holds another PDB than the release's"),
    "symbols-extra-entry": symbols_case(
        lambda f: store(f, change=lambda e: e + [("000Admin/history.txt",
                                                  b"1\n")]),
        "which the store does not"),
    "symbols-no-pingme": symbols_case(
        lambda f: store(f, change=lambda e: e[1:]), "lacks \"pingme.txt\""),
    "symbols-trailing-bytes": symbols_case(
        lambda f: store(f) + b"\0", "after the end of the archive"),
    "escapes": escapes,
}


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    fixture = Fixture(argv[1], argv[2])
    return run_cases({name: (lambda case=case: case(fixture))
                      for name, case in CASES.items()}, argv[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
