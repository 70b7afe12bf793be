"""The repository a release names as its source, as the SBOM can state it:

    python3 -m release.dist.vcs [--local-unnamed] URL

prints git's remote URL as a URL to publish: without a password, ever, nor
an http(s) user name (where tokens go); git's scp-like `user@host:path` as
the ssh:// URL it stands for. A URL it cannot state so (a scheme other than
https, http, ssh and git, a query or fragment, spaces or control
characters) is refused with one line saying why, and exit status 1; the
line never repeats what the URL held before its host.

A local repository (a path, as git reads one, or a file: URL) is the
builder's own folder: a release never names it, since every clone's would
differ and none is anyone else's to fetch. It is refused as above; with
--local-unnamed it is named not at all: nothing is printed, the reason goes
to standard error and the exit status is 0.
"""

import re
import sys
from urllib.parse import urlsplit, urlunsplit

_SCHEMES = ("https", "http", "ssh", "git")
# user@host:path, where git reads a URL without a scheme as ssh.
_SCP_LIKE = re.compile(r"^(?:(?P<user>[^@/:]+)@)?(?P<host>[^@/:\[\]]+):(?P<path>[^/].*|/.*)$")
# scheme://..., which git reads as a URL.
_WITH_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
# transport::address, which git hands to a remote helper: no URL at all.
_REMOTE_HELPER = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*::")


class UrlRefused(Exception):
    pass


class LocalRepository(UrlRefused):
    pass


def _shown(url):
    """The URL with what it held before its host left out, for messages."""
    return re.sub(r"^([A-Za-z][A-Za-z0-9+.-]*://)[^/@]*@", r"\1", url).split("@")[-1]


def is_local(url):
    """Whether git takes the URL for a repository on this machine: a file:
    URL, or neither scheme://... nor user@host:path (whose colon comes
    before any slash), and so a path."""
    if url.lower().startswith("file:"):
        return True
    return not (_WITH_SCHEME.match(url) or _REMOTE_HELPER.match(url) or _SCP_LIKE.match(url))


def source_url(url):
    if not url:
        raise UrlRefused("the repository URL is empty")
    # Before the checks below: a folder's name may hold spaces, and its
    # path is not shown, so that nothing of the builder's place is.
    if is_local(url):
        raise LocalRepository("a local repository (a path or a file: URL), "
                              "which a release never names")
    if re.search(r"[\s\x00-\x1f\x7f]", url):
        raise UrlRefused("the repository URL holds spaces or control characters")
    if _REMOTE_HELPER.match(url):
        raise UrlRefused("a remote helper's address (transport::address), not a repository URL")
    scp = _SCP_LIKE.match(url)
    if scp and "://" not in url:
        user = f"{scp['user']}@" if scp["user"] else ""
        return f"ssh://{user}{scp['host']}/{scp['path'].lstrip('/')}"
    parts = urlsplit(url)
    if parts.scheme not in _SCHEMES:
        raise UrlRefused(f"{_shown(url)}: not a repository URL git names "
                         f"(user@host:path, or {', '.join(_SCHEMES)})")
    if parts.query or parts.fragment or "#" in url or "?" in url:
        raise UrlRefused(f"{_shown(url)}: a repository URL with a query or fragment")
    host = parts.hostname or ""
    if not host:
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
    arguments = argv[1:]
    local_unnamed = arguments[:1] == ["--local-unnamed"]
    if local_unnamed:
        arguments = arguments[1:]
    if len(arguments) != 1:
        print("usage: python3 -m release.dist.vcs [--local-unnamed] URL", file=sys.stderr)
        return 2
    try:
        print(source_url(arguments[0]))
    except LocalRepository as local:
        print(f"vcs: {local}", file=sys.stderr)
        return 0 if local_unnamed else 1
    except UrlRefused as refusal:
        print(f"vcs: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
