"""The template Wine prefix that contained runs start from: made by
verify itself, in contained_run.sh's sandbox, by Wine's own wineboot and
nothing else; kept in the verifier's cache, where no contained run can
write; each run lays out a prefix of its own from it (fresh_prefix.py),
in its own /tmp. Making a prefix takes about 10 s; laying one out, a few
milliseconds.

    template(wine[, making=CALLBACK]) -> path
                                 the template, made with this Wine wrapper
                                 when missing, outdated or unsound
    cached() -> bool             whether a sound one is kept already
    contained(template) -> (options, command)
                                 what contained_run.sh is given, before and
                                 after its --, to run a command in a fresh
                                 prefix laid out from it

The cache is /var/cache/ombrix-verify for root, else
${XDG_CACHE_HOME:-~/.cache}/ombrix-verify (cache= names another). One
folder a key: the Debian packages of Wine (dpkg) and the recipe (the Wine
wrapper's source, contained_run.sh and this file, which together make it). Each is
made under a temporary name and renamed into place once whole, its
listing (every entry's type, mode, size and target, and the contents of
what a run copies) written beside it; one not whole, not the verifier's,
writable by anyone else or not as listed is never used, and is made again.
Deleting the cache is always safe.
"""

import contextlib
import fcntl
import hashlib
import os
import shutil
import stat
import tempfile
import time

from .. import tools
from . import fresh_prefix

HERE = os.path.dirname(os.path.abspath(__file__))
CONTAINED_RUN = os.path.join(HERE, "contained_run.sh")
FRESH_PREFIX = os.path.join(HERE, "fresh_prefix.py")
ROOTS_CACHE = "/var/cache/ombrix-verify"
MAKING_SECONDS = 300
LOCK = ".lock"
# A template no verify has used for this long is removed when another is
# made (a run uses one for minutes at most).
UNUSED_SECONDS = 7 * 24 * 3600
# The files that make a prefix, besides the packages: the Wine wrapper's
# source (a build's wrapper differs from another's by its own folder
# alone), the sandbox, and this.
RECIPE = (os.path.join(os.path.dirname(os.path.dirname(HERE)), "cmake",
                       "wine.sh.in"), CONTAINED_RUN, os.path.abspath(__file__))


class TemplateProblem(Exception):
    """No template can be had here; a run then makes its own prefix."""


def cache_folder():
    if os.geteuid() == 0:
        return ROOTS_CACHE
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(
        os.path.expanduser("~"), ".cache")
    return os.path.join(base, "ombrix-verify")


def wine_packages():
    """Every Debian package of Wine installed, with its version."""
    try:
        result = tools.run(["dpkg-query", "-W", "-f",
                            "${db:Status-Abbrev} ${binary:Package} ${Version}\n",
                            "*wine*"])
    except tools.ToolProblem as problem:
        raise TemplateProblem(str(problem)) from None
    installed = sorted(line.split(None, 1)[1] for line in
                       result.stdout.splitlines() if line.startswith("ii "))
    if not installed:
        raise TemplateProblem("dpkg knows of no Wine package")
    return installed


def key_of():
    """(the folder name, the text it stands for)."""
    lines = wine_packages()
    for path in RECIPE:
        with open(path, "rb") as file:
            lines.append(f"{hashlib.sha256(file.read()).hexdigest()} "
                         f"{os.path.basename(path)}")
    text = "".join(line + "\n" for line in lines)
    return hashlib.sha256(text.encode()).hexdigest()[:32], text


def listing(prefix):
    """The digest of what the prefix holds. Raises TemplateProblem when an
    entry is not the verifier's or is writable by others."""
    digest = hashlib.sha256()
    pending = [""]
    while pending:
        below = pending.pop()
        entries = sorted(os.scandir(os.path.join(prefix, below)),
                         key=lambda entry: entry.name)
        for entry in entries:
            relative = os.path.join(below, entry.name)
            status = entry.stat(follow_symlinks=False)
            if status.st_uid != os.geteuid() or (
                    not stat.S_ISLNK(status.st_mode) and
                    status.st_mode & 0o022):
                raise TemplateProblem(f"{entry.path} is not the verifier's "
                                      "alone")
            digest.update(f"{relative}\0{status.st_mode:o}\0".encode())
            if entry.is_symlink():
                digest.update(f"link\0{os.readlink(entry.path)}\0".encode())
            elif entry.is_dir():
                pending.append(relative)
            elif entry.is_file():
                digest.update(f"{status.st_size}\0".encode())
                if fresh_prefix.copied(relative, status.st_size):
                    with open(entry.path, "rb") as file:
                        digest.update(hashlib.sha256(file.read()).digest())
            else:
                raise TemplateProblem(f"{entry.path} is not a file, folder "
                                      "or link")
    return digest.hexdigest()


def sound(folder):
    """Whether a key's folder holds a whole template, as it was made."""
    try:
        if not (owned_alone(folder) and
                owned_alone(os.path.join(folder, "prefix"))):
            return False
        with open(os.path.join(folder, "listing"), encoding="ascii") as file:
            made = file.read()
        return made == listing(os.path.join(folder, "prefix"))
    except (OSError, TemplateProblem):
        return False


def owned_alone(path):
    status = os.lstat(path)
    return stat.S_ISDIR(status.st_mode) and \
        status.st_uid == os.geteuid() and not status.st_mode & 0o022


def open_to_the_sandbox(cache):
    """Run by root, the sandbox is an unused uid: it reaches the template
    only through folders that all may enter."""
    if os.geteuid() != 0:
        return
    path = cache
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            raise TemplateProblem(f"{path} is not open to all, so the "
                                  "sandbox could not read a template below it")
        if path == "/":
            return
        path = os.path.dirname(path)


def usable_cache(cache):
    try:
        if not os.path.isdir(cache):
            os.makedirs(cache, exist_ok=True)
            os.chmod(cache, 0o755)  # whatever the umask
        if not owned_alone(cache):
            raise TemplateProblem(f"{cache} is not the verifier's alone")
        open_to_the_sandbox(cache)
    except OSError as error:
        raise TemplateProblem(f"{cache}: {error.strerror}") from None


def readable_by_all(prefix):
    """The prefix as wineboot left it, readable by all and writable by its
    owner alone."""
    for folder, folders, files in os.walk(prefix):
        os.chmod(folder, 0o755)
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                mode = os.lstat(path).st_mode
                os.chmod(path, 0o755 if mode & 0o111 else 0o644)


def make(wine, folder, key_text):
    """A template made under a temporary name beside folder, then renamed
    to it."""
    cache = os.path.dirname(folder)
    staging = tempfile.mkdtemp(prefix=".making-", dir=cache)
    try:
        os.chmod(staging, 0o755)
        prefix = os.path.join(staging, "prefix")
        os.mkdir(prefix, 0o755)
        result = tools.run(
            [CONTAINED_RUN, "--read", wine, "--write", prefix, "--",
             "/usr/bin/env", f"OMBRIX_WINEPREFIX={prefix}", wine, "--init"],
            timeout=MAKING_SECONDS, kept_bytes=64 * 1024)
        if result.returncode != 0:
            said = (result.stderr.strip().splitlines() or [""])[-1][:200]
            raise TemplateProblem(f"wineboot in the sandbox exited with "
                                  f"{result.returncode}: {said}")
        readable_by_all(prefix)
        for name, text in (("key", key_text), ("listing", listing(prefix))):
            with open(os.path.join(staging, name), "w", encoding="utf-8") as file:
                file.write(text)
        os.rename(staging, folder)
    except tools.ToolProblem as problem:
        raise TemplateProblem(str(problem)) from None
    finally:
        if os.path.lexists(staging):
            shutil.rmtree(staging, ignore_errors=True)


def set_aside(folder):
    """An unsound template out of the way (renamed, then removed)."""
    aside = tempfile.mkdtemp(prefix=".unsound-", dir=os.path.dirname(folder))
    with contextlib.suppress(FileNotFoundError):
        os.rename(folder, os.path.join(aside, "template"))
    shutil.rmtree(aside, ignore_errors=True)


def prune(cache, keep):
    """Called with the cache locked, when no other verify can be making a
    template: folders half made by a verify that was killed, and templates
    no verify has used for UNUSED_SECONDS."""
    now = time.time()
    for entry in os.scandir(cache):
        if entry.name in (keep, LOCK):
            continue
        if entry.name.startswith(".") or now - entry.stat(
                follow_symlinks=False).st_mtime > UNUSED_SECONDS:
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path, ignore_errors=True)
            else:
                os.unlink(entry.path)


def folder_of(cache=None):
    """Where the template is, or would be, kept."""
    try:
        key, key_text = key_of()
    except OSError as error:
        raise TemplateProblem(f"{error.filename}: {error.strerror}") from None
    return os.path.join(os.path.abspath(cache or cache_folder()), key), key_text


def cached(cache=None):
    """Whether a sound template is kept already."""
    return sound(folder_of(cache)[0])


def template(wine, cache=None, making=None):
    """The path of a sound template prefix, made first with this wrapper
    when the cache has none (making(folder) is called then). Raises
    TemplateProblem when none can be had."""
    folder, key_text = folder_of(cache)
    cache, key = os.path.split(folder)
    usable_cache(cache)
    # Shared to use one (marked used while held, so never pruned as unused
    # while a run may use it), alone to make one: one verify makes it, any
    # other waits, then finds it made.
    try:
        with open(os.path.join(cache, LOCK), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_SH)
            if not sound(folder):
                fcntl.flock(lock, fcntl.LOCK_EX)
                if not sound(folder):
                    if making:
                        making(folder)
                    if os.path.lexists(folder):
                        set_aside(folder)
                    prune(cache, key)
                    make(wine, folder, key_text)
                    if not sound(folder):
                        raise TemplateProblem(f"{folder} is not as it was made")
            os.utime(folder)
    except OSError as error:
        raise TemplateProblem(f"{error.filename or cache}: "
                              f"{error.strerror}") from None
    return os.path.join(folder, "prefix")


def contained(prefix):
    """contained_run.sh's options and the start of its command, for a run
    in a prefix of its own laid out from the template prefix."""
    return (["--tree", prefix, "--read", FRESH_PREFIX],
            ["/usr/bin/python3", "-I", "-S", FRESH_PREFIX, prefix])
