"""THIRD-PARTY-NOTICES.txt: the notices that the licences of the parts
statically linked into the executable ask to accompany it, from the parts
(release.dist.parts) and the Debian copyright files of those parts:

    make_notices(parts, headers, name, version)

For each package: the parts linked, then for each licence among them the
copyright statement and the terms as the copyright file gives them. GCC's
runtime library gets its copyright statement, where the GPL's text is, and
the GCC Runtime Library Exception's text as the copyright file includes
it; so do the libstdc++ headers whose code is inlined into the exe, though
the exception asks no notice for them. The text depends on its inputs
alone. release.dist.records writes it.
"""

import os
import re
import textwrap

from . import debian_packages

WIDTH = 76
RULE = "=" * WIDTH
# Where the FSF publishes the texts, for a reader without a Debian system.
GPL_URL = "https://www.gnu.org/licenses/gpl-{}.0.html"
EXCEPTION_URL = "https://www.gnu.org/licenses/gcc-exception-{}.html"


def _wrap(text, indent=""):
    return textwrap.fill(" ".join(text.split()), WIDTH, initial_indent=indent,
                         subsequent_indent=indent, break_on_hyphens=False,
                         break_long_words=False)


def _inventory(parts):
    """The parts as lines: an object file, or an archive and its members."""
    by_archive = {}
    for part in parts:
        by_archive.setdefault(part.archive, []).append(part.member)
    lines = []
    for archive, members in sorted(by_archive.items()):
        if members == [None]:
            lines.append(f"  {archive}")
            continue
        count = f"{len(members)} member{'s' if len(members) > 1 else ''}"
        lines.append(f"  {archive}, {count}:")
        lines.append(_wrap(" ".join(sorted(members)), "      "))
    return lines


def _dep5_section(number, parts, dep5):
    lines = []
    groups = {}
    for part in parts:
        stanza, _ = debian_packages.dep5_stanza(dep5, part.source)
        groups.setdefault((stanza.licence_name, stanza.copyright, stanza.licence_text),
                          []).append(part)
    for index, ((licence_name, copyright_text, terms), members) in enumerate(
            sorted(groups.items()), start=1):
        licence = members[0].licence
        spdx = f" (SPDX: {licence.spdx})" if licence.spdx and licence.spdx != licence_name else ""
        lines += ["", f"{number}.{index} {licence_name}{spdx}, for these parts:", ""]
        lines += _inventory(members)
        lines += ["", f"Copyright: {copyright_text}", ""]
        if terms:
            lines += [terms, ""]
        else:
            lines += [_wrap(f"The copyright file gives no text for {licence_name}."), ""]
    return lines


def _gcc_section(number, parts, runtime, inlined):
    gpl, exception = runtime.gpl_version, runtime.exception_version
    if inlined:
        lines = ["", "Headers whose code is inlined into the program:", ""]
        lines += _inventory(parts) + [""]
        lines += [_wrap(
            f"The GCC Runtime Library Exception, version {exception}, lets code "
            f"compiled from these headers go out under terms of one's choice, and "
            f"asks no notice for it; the notice is given here all the same."), ""]
    else:
        lines = ["", "Parts linked:", ""] + _inventory(parts) + [""]
    lines += [_wrap(
        f"Licence: {runtime.licence.spdx}, that is the GNU General Public "
        f"License, version {gpl} or (at your option) any later version, with "
        f"the GCC Runtime Library Exception, version {exception}."), ""]
    if runtime.copyright:
        lines += [_wrap(runtime.copyright), ""]
    common = f"/usr/share/common-licenses/GPL-{gpl}"
    where = f"{GPL_URL.format(gpl)}"
    if os.path.isfile(common):
        where += f", and on Debian systems in {common}"
    lines += [_wrap(f"The text of the GNU General Public License, version {gpl}, "
                    f"is at {where}."), ""]
    source = parts[0].copyright_file
    if runtime.exception_text:
        lines += [_wrap(
            f"The GCC Runtime Library Exception, version {exception}, is also at "
            f"{EXCEPTION_URL.format(exception)}; its text, as Debian's copyright "
            f"file {source} includes it:"), "", runtime.exception_text, ""]
    else:
        lines += [_wrap(
            f"The GCC Runtime Library Exception, version {exception}, is at "
            f"{EXCEPTION_URL.format(exception)}. Debian's copyright file {source} "
            f"names it but does not include its text, so it is not reproduced "
            f"here."), ""]
    return lines


def make_notices(parts, headers, name, version):
    by_package = {}
    for part in parts:
        by_package.setdefault((part.package, False), []).append(part)
    for header in headers:
        by_package.setdefault((header.package, True), []).append(header)
    title = f"Third-party notices for {name} {version}"
    lines = [title, "=" * len(title), ""]
    lines += [_wrap(
        f"{name} is linked statically with parts of the runtime libraries "
        f"below, as Debian packages them"
        + (", and holds code inlined from the C++ standard library's headers"
           if headers else "")
        + ". Their licences ask that the following notices accompany the program."), ""]
    for number, ((package, inlined), members) in enumerate(sorted(by_package.items()),
                                                           start=1):
        first = members[0]
        licensing = debian_packages.read_copyright(first.copyright_file)
        upstream = (licensing.upstream_name if isinstance(licensing, debian_packages.Dep5)
                    else "GCC's C++ standard library headers" if inlined
                    else "GCC runtime library")
        lines += [RULE, f"{number}. {upstream or package}: Debian package {package}, "
                  f"version {first.version}",
                  f"   (copyright file: {first.copyright_file})", RULE]
        if isinstance(licensing, debian_packages.Dep5):
            lines += _dep5_section(number, members, licensing)
        else:
            lines += _gcc_section(number, members, licensing, inlined)
    # One blank line between blocks, whichever of them ends or starts one.
    text = "\n".join(line.rstrip() for line in lines)
    text = re.sub(r"\n{3,}", "\n\n", text)
    return text.strip("\n") + "\n"
