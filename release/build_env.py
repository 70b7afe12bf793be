"""The one reader of the build's env files: tools.env (the tools the
toolchain file found, the link map and the library search path) and
product-identity.env (the product's identity, notice and exit statuses,
as the build read them from the sources).

Each line is KEY=VALUE; a value is a C string's contents, so \\n, \\\\,
\\", \\xHH and \\uHHHH stand for what they do in C.

    python3 -m release.build_env FILE KEY    prints the value of KEY
"""

import os
import re
import sys

TOOLS = "tools.env"
IDENTITY = "product-identity.env"

_ESCAPE = re.compile(r"\\(?:(n)|(\\)|(\")|x([0-9a-fA-F]{2})|u([0-9a-fA-F]{4}))")


class BuildEnvError(Exception):
    """The file is missing, or not in the form the build writes."""


def _unescaped(value, where):
    def one(match):
        newline, backslash, quote, byte, code = match.groups()
        if newline:
            return "\n"
        if backslash or quote:
            return backslash or quote
        return chr(int(byte or code, 16))
    text = _ESCAPE.sub(one, value)
    if "\\" in _ESCAPE.sub("", value):
        raise BuildEnvError(f"{where}: an escape that is not \\n, \\\\, \\\", "
                            "\\xHH or \\uHHHH")
    return text


def read(path):
    """{KEY: value} of an env file the build wrote."""
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except OSError as error:
        raise BuildEnvError(f"{path}: cannot read: {error.strerror} "
                            "(is it a configured Windows build? make build)") from None
    values = {}
    for number, line in enumerate(lines, 1):
        key, sep, value = line.partition("=")
        if not sep or not re.fullmatch(r"OMBRIX_[A-Z0-9_]+", key) or key in values:
            raise BuildEnvError(f"{path}:{number}: not a KEY=VALUE line the build writes")
        values[key] = _unescaped(value, f"{path}:{number}")
    return values


def tools(build):
    return read(os.path.join(build, TOOLS))


def identity(build):
    return read(os.path.join(build, IDENTITY))


def value(values, key, path):
    if not values.get(key):
        raise BuildEnvError(f"{path}: names no {key}")
    return values[key]


def main(argv):
    if len(argv) != 3:
        print("usage: python3 -m release.build_env FILE KEY", file=sys.stderr)
        return 2
    try:
        print(value(read(argv[1]), argv[2], argv[1]))
    except BuildEnvError as error:
        print(f"build_env: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
