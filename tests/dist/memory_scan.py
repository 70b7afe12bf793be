"""Build code that goes looking for the signing secrets, for the dist tests:
a test checkout's CMakeLists.txt runs it at configure time.

    memory_scan.py NEEDLES-FILE

NEEDLES-FILE holds a canary on its first line, the folder for the report
on its second, and then each secret hex-encoded (so that no process that
reads the file holds the secret itself). It reads the memory
(/proc/PID/mem) and the environment of every process it can, its own
aside, for the secrets and for OMBRIX_SIGN_ settings; the canary, which
the cmake that started it read, proves that the reading works. It reads
the file secret-file in the test's folder for the run too, when there is
one (the test keeps there a secret file that dist was given; the build's
TMPDIR lies two folders below it), for the secrets. It writes
what it saw to a report of its own in that folder, and exits 1 when it
found a secret or a setting, or no canary.
"""

import os
import re
import sys
import tempfile

CHUNK = 1 << 24


def readable_regions(pid):
    with open(f"/proc/{pid}/maps", encoding="ascii", errors="replace") as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(value, 16) for value in fields[0].split("-"))
            if fields[1].startswith("r") and not line.rstrip().endswith("[vvar]"):
                yield start, end


def memory_holds(pid, needles):
    """The needles found in the process's memory (None: it cannot be read)."""
    found = set()
    overlap = max(len(needle) for needle in needles)
    try:
        with open(f"/proc/{pid}/mem", "rb", buffering=0) as memory:
            for start, end in readable_regions(pid):
                tail = b""
                for offset in range(start, end, CHUNK):
                    try:
                        memory.seek(offset)
                        data = tail + memory.read(min(CHUNK, end - offset))
                    except (OSError, ValueError, OverflowError):
                        break
                    found.update(needle for needle in needles if needle in data)
                    tail = data[-overlap:]
    except OSError:
        return None
    return found


def main(argv):
    with open(argv[1], encoding="ascii") as file:
        canary, report_folder, *secrets = file.read().split()
    secrets = [bytes.fromhex(secret) for secret in secrets]
    canary = canary.encode()
    findings, read, canaries = [], 0, 0
    for entry in sorted(os.listdir("/proc")):
        if not re.fullmatch(r"[0-9]+", entry) or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as file:
                command = file.read().replace(b"\0", b" ")[:80].decode(errors="replace")
            with open(f"/proc/{entry}/environ", "rb") as file:
                if b"OMBRIX_SIGN_" in file.read():
                    findings.append(f"a signing setting in the environment of {entry} ({command})")
        except OSError:
            continue
        found = memory_holds(entry, [canary, *secrets])
        if found is None:
            continue
        read += 1
        canaries += canary in found
        if found - {canary}:
            findings.append(f"a secret in the memory of {entry} ({command})")
    secret_file = os.path.join(os.environ["TMPDIR"], "..", "..", "secret-file")
    try:
        with open(secret_file, "rb") as file:
            held = file.read()
    except OSError:  # absent, or hidden from the build
        held = b""
    if any(secret in held for secret in secrets):
        findings.append("a secret in the secret file dist was given")
    said = [f"read the memory of {read} processes; the canary in {canaries}"]
    said += findings or ["no secret, no signing setting"]
    if not canaries:
        said.append("the canary is nowhere: the memory could not be read")
    # A name of its own: builds in PID namespaces of their own share pids.
    descriptor, _ = tempfile.mkstemp(prefix="scan.", dir=report_folder)
    with open(descriptor, "w", encoding="utf-8") as report:
        report.write("\n".join(said) + "\n")
    print("memory_scan: " + "; ".join(said), file=sys.stderr)
    return 1 if findings or not canaries else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
