"""The release's own record of what it is: the product's identity, the
notice and the exit statuses the exe must show, and the files the archive
holds. dist writes it from the build's product-identity.env; SHA256SUMS
lists it, so its signature, the published hash or a rebuild prove it; and
verify judges the release against it, never against the verifier's own
checkout, which may be of another version.

    python3 -m release.record IDENTITY_ENV OUT    writes the record

The record is JSON in one canonical form (keys sorted, two-space indent,
UTF-8, a final line break): read() accepts that form alone, with exactly
the fields below.
"""

import dataclasses
import json
import re
import sys

from . import build_env, layout

FORMAT = "ombrix-release-record/1"
_FILE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
_VERSION = re.compile(r"(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*)){2}")
ROLES = tuple(layout.FILES)
LISTED_ROLES = ROLES[:-2]  # SHA256SUMS lists all but itself and its signature


class RecordError(Exception):
    """The record is missing, or not in its one form; the message says why."""


@dataclasses.dataclass(frozen=True)
class Record:
    display_name: str
    company_name: str
    copyright: str
    version: str
    file_version: tuple   # four numbers
    notice: str
    notice_status: int    # the exit status after the notice is written
    abnormal_status: int  # the exit status when it cannot be
    files: dict           # role: name

    @property
    def listed(self):
        """What SHA256SUMS lists, in its order."""
        return tuple(self.files[role] for role in LISTED_ROLES)

    def entries(self, signed):
        """The archive's entries, in the order they are packed."""
        return self.listed + (self.files["sums"],) + (
            (self.files["sums_signature"],) if signed else ())

    @property
    def identity(self):
        """What the exe must say of itself, as image.check takes it."""
        return {"display_name": self.display_name,
                "company_name": self.company_name,
                "copyright": self.copyright, "version": self.version,
                "file_version": list(self.file_version)}


def canonical(document):
    return (json.dumps(document, indent=2, sort_keys=True, ensure_ascii=False)
            + "\n").encode("utf-8")


def made(identity_values):
    """The record's bytes, from the build's product-identity.env values."""
    def value(key):
        return build_env.value(identity_values, key, build_env.IDENTITY)
    document = {
        "format": FORMAT,
        "product": {
            "display_name": value("OMBRIX_DISPLAY_NAME"),
            "company_name": value("OMBRIX_COMPANY_NAME"),
            "copyright": value("OMBRIX_COPYRIGHT"),
            "version": value("OMBRIX_VERSION"),
            "file_version": value("OMBRIX_FILE_VERSION"),
        },
        "notice": value("OMBRIX_NOTICE"),
        "exit_status": {
            "notice_given": int(value("OMBRIX_STATUS_NOTICE_GIVEN")),
            "abnormal_end": int(value("OMBRIX_STATUS_ABNORMAL_END")),
        },
        "files": dict(layout.FILES),
    }
    data = canonical(document)
    read(data)  # what dist writes, verify must accept
    return data


def _fields(value, keys, where):
    if not isinstance(value, dict) or set(value) != set(keys):
        raise RecordError(f"{where} must hold exactly {', '.join(sorted(keys))}")
    return value


def _text(value, where):
    if not isinstance(value, str) or not value or "\0" in value:
        raise RecordError(f"{where} must be a text")
    return value


def _status(value, where):
    if type(value) is not int or not 0 <= value <= 255:
        raise RecordError(f"{where} must be an exit status, 0 to 255")
    return value


def read(data):
    """The Record in data, which must be the one canonical form."""
    try:
        document = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise RecordError(f"not JSON ({error})") from None
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise RecordError(f"not a record of the form {FORMAT}")
    if canonical(document) != data:
        raise RecordError("not in the one form dist writes (sorted keys, "
                          "two-space indent, a final line break)")
    _fields(document, ("format", "product", "notice", "exit_status", "files"),
            "the record")
    product = _fields(document["product"], (
        "display_name", "company_name", "copyright", "version",
        "file_version"), "its product")
    statuses = _fields(document["exit_status"],
                       ("notice_given", "abnormal_end"), "its exit_status")
    files = _fields(document["files"], ROLES, "its files")
    for role, name in files.items():
        if not isinstance(name, str) or not _FILE_NAME.fullmatch(name):
            raise RecordError(f"its {role} file must be a plain file name")
    if len(set(files.values())) != len(files):
        raise RecordError("its files must each have a name of their own")
    version = _text(product["version"], "its version")
    if not _VERSION.fullmatch(version):
        raise RecordError("its version must be MAJOR.MINOR.PATCH")
    file_version = _text(product["file_version"], "its file_version")
    if not re.fullmatch(r"(0|[1-9][0-9]{0,4})(\.(0|[1-9][0-9]{0,4})){3}",
                        file_version) or \
            any(int(n) > 0xFFFF for n in file_version.split(".")):
        raise RecordError("its file_version must be four numbers of 0 to 65535")
    return Record(
        _text(product["display_name"], "its display_name"),
        _text(product["company_name"], "its company_name"),
        _text(product["copyright"], "its copyright"), version,
        tuple(int(n) for n in file_version.split(".")),
        _text(document["notice"], "its notice"),
        _status(statuses["notice_given"], "its notice_given status"),
        _status(statuses["abnormal_end"], "its abnormal_end status"),
        dict(files))


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        data = made(build_env.read(argv[1]))
    except (build_env.BuildEnvError, RecordError, ValueError) as error:
        print(f"record: {error}", file=sys.stderr)
        return 1
    with open(argv[2], "wb") as file:
        file.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
