"""Run inside contained_run.sh's sandbox: lays out a Wine prefix of the
run's own at $OMBRIX_WINEPREFIX (in the sandbox's /tmp) from a template
prefix bound read-only, then runs the command.

Usage: fresh_prefix.py TEMPLATE COMMAND [ARGUMENT...]

Every folder is made anew and every link copied as a link. Files Wine may
write are copied: those at the prefix's top (the registry, which the
wineserver writes back, and Wine's own state files) and every small one.
The larger files of drive_c are Wine's programs and libraries, which it
only reads: each is a link to the template's file, which the sandbox
cannot write. So the run starts as a new prefix does, in a few MiB, and
whatever it does ends with its /tmp. Standing alone (only the standard
library): release/sandbox/wine_template.py reads COPIED_UP_TO and copied()
from here too, to check what a run copies.
"""

import os
import shutil
import sys

COPIED_UP_TO = 64 * 1024  # bytes: larger files below the top are linked


def copied(relative, size):
    """Whether the file at this path below the prefix is copied (else
    linked)."""
    return os.sep not in relative or size <= COPIED_UP_TO


def lay_out(template, prefix):
    os.mkdir(prefix, 0o700)
    pending = [""]
    while pending:
        below = pending.pop()
        for entry in os.scandir(os.path.join(template, below)):
            relative = os.path.join(below, entry.name)
            there = os.path.join(prefix, relative)
            if entry.is_symlink():
                os.symlink(os.readlink(entry.path), there)
            elif entry.is_dir():
                os.mkdir(there, 0o755)
                pending.append(relative)
            elif entry.is_file():
                if copied(relative, entry.stat().st_size):
                    shutil.copyfile(entry.path, there)
                    os.chmod(there, 0o644)
                else:
                    os.symlink(entry.path, there)
            else:
                raise OSError(f"{entry.path} is not a file, folder or link")


def main(argv):
    if len(argv) < 3 or "OMBRIX_WINEPREFIX" not in os.environ:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        lay_out(argv[1], os.environ["OMBRIX_WINEPREFIX"])
    except OSError as error:
        print(f"fresh_prefix: cannot lay out the Wine prefix: {error}",
              file=sys.stderr)
        return 2
    os.execv(argv[2], argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
