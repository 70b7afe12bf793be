"""How the release tools print what came from outside (an archive, a
signer's certificate, a tool's output): escaped, so that it is shown and
never obeyed by the terminal.

escaped(text)    text with every control character as an escape
quoted(name)     the same, in double quotes
hex_bytes(data)  bytes as \\xHH escapes
"""

import unicodedata

# Control characters (C0, DEL, C1), format characters (bidirectional
# overrides among them) and line or paragraph separators: none reaches the
# terminal as it is. Surrogates stand for bytes that were not UTF-8.
HIDDEN = {"Cc", "Cf", "Cs", "Zl", "Zp"}


def escaped(text):
    """text (str, bytes, or anything str() takes) with every control
    character shown as an escape, and the backslash doubled so that an
    escape cannot be forged. ESC is shown as \\x1b, so no escape sequence
    reaches the terminal."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "surrogateescape")
    elif not isinstance(text, str):
        text = str(text)
    out = []
    for char in text:
        code = ord(char)
        if char == "\\":
            out.append("\\\\")
        elif 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
            out.append(f"\\x{code - 0xDC00:02x}")
        elif unicodedata.category(char) in HIDDEN:
            out.append(f"\\x{code:02x}" if code < 0x100 else
                       f"\\u{code:04x}" if code < 0x10000 else
                       f"\\U{code:08x}")
        else:
            out.append(char)
    return "".join(out)


def quoted(name):
    return f"\"{escaped(name)}\""


def hex_bytes(data):
    return "".join(f"\\x{byte:02x}" for byte in data)

