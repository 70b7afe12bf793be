"""The commands the release tools start, found on PATH, and what to install
when one is missing: the Debian package that scripts/debian-packages.tsv
names for it."""

import os

_TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "scripts", "debian-packages.tsv")


def package_of(command):
    """The Debian package that provides a command, or None."""
    with open(_TABLE, encoding="utf-8") as file:
        for line in file:
            if line.startswith("#") or "\t" not in line:
                continue
            package, commands = line.rstrip("\n").split("\t")[:2]
            if command in commands.split(","):
                return package
    return None


def missing(command):
    """The message for a command that is not found."""
    package = package_of(command)
    return f"{command} not found" + (
        f"; install the Debian package {package}" if package else "")

