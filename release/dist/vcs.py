"""The repository a release names as its source, as the SBOM can state it:

    python3 -m release.dist.vcs URL

prints git's remote URL as a URL to publish: without a password, ever, nor
an http(s) user name (where tokens go); git's scp-like `user@host:path` as
the ssh:// URL it stands for; a folder's absolute path as a file:// URL.
A URL it cannot state so (a relative path, a query or fragment, spaces or
control characters) is refused with one line saying why, and exit status
1; the line never repeats what the URL held before its host.
"""

import re
import sys
from urllib.parse import quote, urlsplit, urlunsplit

_SCHEMES = ("https", "http", "ssh", "git", "file")
# user@host:path, where git reads a URL without a scheme as ssh.
_SCP_LIKE = re.compile(r"^(?:(?P<user>[^@/:]+)@)?(?P<host>[^@/:\[\]]+):(?P<path>[^/].*|/.*)$")


class UrlRefused(Exception):
    pass


def _shown(url):
    """The URL with what it held before its host left out, for messages."""
    return re.sub(r"^([A-Za-z][A-Za-z0-9+.-]*://)[^/@]*@", r"\1", url).split("@")[-1]


def source_url(url):
    if not url or re.search(r"[\s\x00-\x1f\x7f]", url):
        raise UrlRefused("the repository URL is empty or holds spaces or control characters")
    if url.startswith("/"):
        return "file://" + quote(url)
    scp = _SCP_LIKE.match(url)
    if scp and "://" not in url:
        user = f"{scp['user']}@" if scp["user"] else ""
        return f"ssh://{user}{scp['host']}/{scp['path'].lstrip('/')}"
    parts = urlsplit(url)
    if parts.scheme not in _SCHEMES:
        raise UrlRefused(f"{_shown(url)}: not a repository URL git names "
                         f"(an absolute path, user@host:path, or {', '.join(_SCHEMES)})")
    if parts.query or parts.fragment or "#" in url or "?" in url:
        raise UrlRefused(f"{_shown(url)}: a repository URL with a query or fragment")
    host = parts.hostname or ""
    if parts.scheme != "file" and not host:
        raise UrlRefused(f"{_shown(url)}: names no host")
    if ":" in host:
        host = f"[{host}]"
    if parts.port:
        host += f":{parts.port}"
    # ssh's user name picks the account, and is no secret; http's may be a
    # token, and a password is one wherever it is.
    if parts.scheme in ("ssh", "git") and parts.username:
        host = f"{parts.username}@{host}"
    return urlunsplit((parts.scheme, host, parts.path, "", ""))


def main(argv):
    if len(argv) != 2:
        print("usage: python3 -m release.dist.vcs URL", file=sys.stderr)
        return 2
    try:
        print(source_url(argv[1]))
    except UrlRefused as refusal:
        print(f"vcs: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
