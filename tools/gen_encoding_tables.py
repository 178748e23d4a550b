#!/usr/bin/env python3
"""Generates src/xml/encoding_tables.cpp from the WHATWG Encoding Standard data in
data/whatwg: encoding names, labels, single-byte indexes and the multi-byte indexes.

    python3 tools/gen_encoding_tables.py           # (re)write the generated file
    python3 tools/gen_encoding_tables.py --check   # exit 1 if the committed file is stale

The output depends only on the data files, so running it twice gives the same bytes.
"""
import argparse
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "data" / "whatwg"
HEADER = ROOT / "src" / "xml" / "encoding.hpp"
OUTPUT = ROOT / "src" / "xml" / "encoding_tables.cpp"

# The standard's name of each encoding -> its enumerator in encoding.hpp.
ENUMERATORS = {
    "UTF-8": "Utf8",
    "IBM866": "Ibm866",
    "ISO-8859-2": "Iso8859_2",
    "ISO-8859-3": "Iso8859_3",
    "ISO-8859-4": "Iso8859_4",
    "ISO-8859-5": "Iso8859_5",
    "ISO-8859-6": "Iso8859_6",
    "ISO-8859-7": "Iso8859_7",
    "ISO-8859-8": "Iso8859_8",
    "ISO-8859-8-I": "Iso8859_8I",
    "ISO-8859-10": "Iso8859_10",
    "ISO-8859-13": "Iso8859_13",
    "ISO-8859-14": "Iso8859_14",
    "ISO-8859-15": "Iso8859_15",
    "ISO-8859-16": "Iso8859_16",
    "KOI8-R": "Koi8R",
    "KOI8-U": "Koi8U",
    "macintosh": "Macintosh",
    "windows-874": "Windows874",
    "windows-1250": "Windows1250",
    "windows-1251": "Windows1251",
    "windows-1252": "Windows1252",
    "windows-1253": "Windows1253",
    "windows-1254": "Windows1254",
    "windows-1255": "Windows1255",
    "windows-1256": "Windows1256",
    "windows-1257": "Windows1257",
    "windows-1258": "Windows1258",
    "x-mac-cyrillic": "XMacCyrillic",
    "GBK": "Gbk",
    "gb18030": "Gb18030",
    "Big5": "Big5",
    "EUC-JP": "EucJp",
    "ISO-2022-JP": "Iso2022Jp",
    "Shift_JIS": "ShiftJis",
    "EUC-KR": "EucKr",
    "replacement": "Replacement",
    "UTF-16BE": "Utf16Be",
    "UTF-16LE": "Utf16Le",
    "x-user-defined": "XUserDefined",
}

SINGLE_BYTE_HEADING = "Legacy single-byte encodings"
# Single-byte encodings whose index file is not named after the encoding itself.
SHARED_INDEX = {"ISO-8859-8-I": "iso-8859-8"}


class DataError(Exception):
    pass


def read_index(name):
    """The (pointer, code point) entries of index-<name>.txt, by the standard's rule: lines that
    are empty or start with '#' are dropped; the first two tab-separated fields are the
    pointer (decimal) and the code point (hexadecimal)."""
    path = DATA / f"index-{name}.txt"
    entries = {}
    for line in path.read_text(encoding="utf-8").split("\n"):
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        pointer = int(fields[0])
        code_point = int(fields[1], 16)
        if pointer in entries:
            raise DataError(f"{path.name}: pointer {pointer} listed twice")
        if code_point == 0:
            raise DataError(f"{path.name}: pointer {pointer} maps to U+0000, which the tables use for 'none'")
        entries[pointer] = code_point
    if not entries:
        raise DataError(f"{path.name}: no entries")
    return entries


def read_encodings():
    """[(name, [labels], heading)] in the order of encodings.json."""
    groups = json.loads((DATA / "encodings.json").read_text(encoding="utf-8"))
    result = []
    for group in groups:
        for enc in group["encodings"]:
            result.append((enc["name"], list(enc["labels"]), group["heading"]))
    return result


def header_enumerators():
    text = HEADER.read_text(encoding="utf-8")
    match = re.search(r"enum class Encoding\s*:\s*std::uint8_t\s*\{(.*?)\};", text, re.S)
    if not match:
        raise DataError(f"{HEADER.name}: enum class Encoding not found")
    body = re.sub(r"//[^\n]*", "", match.group(1))
    return [item.strip() for item in body.split(",") if item.strip()]


def cxx_string(text):
    if not all(0x20 <= ord(c) < 0x7F and c not in '"\\' for c in text):
        raise DataError(f"unexpected character in {text!r}")
    return f'"{text}"'


def number_rows(values, per_line, fmt):
    lines = []
    for start in range(0, len(values), per_line):
        chunk = values[start:start + per_line]
        lines.append("    " + ", ".join(fmt(v) for v in chunk) + ",")
    return "\n".join(lines)


def hex16(value):
    return f"0x{value:04X}"


def hex32(value):
    return f"0x{value:08X}"


def emit_pointer_index(out, cname, var, entries, allow_plane2=False):
    """One uint16 array over the index's pointer span. With allow_plane2, code points in plane 2
    are stored as their low 16 bits and flagged in the returned bit words; any other code point
    above U+FFFF is rejected. Returns (first pointer, span, bit words)."""
    first = min(entries)
    last = max(entries)
    size = last - first + 1
    values = [0] * size
    plane2 = [0] * ((size + 31) // 32)
    for pointer, code_point in entries.items():
        at = pointer - first
        if code_point > 0xFFFF:
            if not allow_plane2 or not 0x20001 <= code_point <= 0x2FFFF:
                raise DataError(f"{cname}: pointer {pointer} maps to U+{code_point:X}, not representable")
            plane2[at // 32] |= 1 << (at % 32)
            code_point -= 0x20000
        values[at] = code_point
    out.append(f"// index {cname}: pointers {first}..{last}, {len(entries)} entries")
    out.append(f"const std::uint16_t {var}_code_points[{size}] = {{")
    out.append(number_rows(values, 12, hex16))
    out.append("};")
    out.append("")
    return first, size, plane2


def generate():
    encodings = read_encodings()
    names = [name for name, _, _ in encodings]
    if set(names) != set(ENUMERATORS) or len(names) != len(ENUMERATORS):
        raise DataError("encodings.json does not list exactly the known encodings")
    enumerators = [ENUMERATORS[name] for name in names]
    if header_enumerators() != enumerators:
        raise DataError("enum Encoding in encoding.hpp is not in the order of encodings.json")

    labels = []
    for name, enc_labels, _ in encodings:
        for label in enc_labels:
            if label != label.strip("\t\n\f\r ") or label != label.lower() or not label.isascii():
                raise DataError(f"label {label!r} is not trimmed lower-case ASCII")
            labels.append((label.encode("ascii"), ENUMERATORS[name]))
    labels.sort()
    for a, b in zip(labels, labels[1:]):
        if a[0] == b[0]:
            raise DataError(f"label {a[0]!r} listed twice")

    out = []
    out.append("// Generated by tools/gen_encoding_tables.py from data/whatwg (WHATWG Encoding Standard data,")
    out.append("// BSD 3-Clause License as portions in source code; see data/whatwg/LICENSE). Do not edit.")
    out.append('#include "xml/encoding_tables.hpp"')
    out.append("")
    out.append("namespace kestrabel::xml::tables {")
    out.append("")
    out.append("namespace {")
    out.append("")

    # Single-byte indexes, one row per distinct index file.
    single_rows = {}
    for name, _, heading in encodings:
        if heading != SINGLE_BYTE_HEADING:
            continue
        file = SHARED_INDEX.get(name, name.lower())
        if file in single_rows:
            continue
        entries = read_index(file)
        if max(entries) > 127 or any(cp > 0xFFFF for cp in entries.values()):
            raise DataError(f"index-{file}.txt is not a single-byte index")
        row = [entries.get(p, 0) for p in range(128)]
        var = "sb_" + re.sub(r"[^0-9a-z]", "_", file)
        single_rows[file] = var
        out.append(f"// index {file}: bytes 0x80..0xFF")
        out.append(f"const std::uint16_t {var}[128] = {{")
        out.append(number_rows(row, 8, hex16))
        out.append("};")
        out.append("")

    multi = {}
    multi["gb18030"] = emit_pointer_index(out, "gb18030", "gb18030", read_index("gb18030"))
    multi["big5"] = emit_pointer_index(out, "Big5", "big5", read_index("big5"), allow_plane2=True)
    multi["jis0208"] = emit_pointer_index(out, "jis0208", "jis0208", read_index("jis0208"))
    multi["jis0212"] = emit_pointer_index(out, "jis0212", "jis0212", read_index("jis0212"))
    multi["euc-kr"] = emit_pointer_index(out, "EUC-KR", "euc_kr", read_index("euc-kr"))

    ranges = sorted(read_index("gb18030-ranges").items())
    if ranges[0][0] != 0:
        raise DataError("index gb18030 ranges does not start at pointer 0")

    out.append("}  // namespace")
    out.append("")
    out.append("constinit const std::string_view kEncodingNames[kEncodingCount] = {")
    for name in names:
        out.append(f"    {cxx_string(name)},")
    out.append("};")
    out.append("")
    out.append(f"constinit const LabelEntry kLabels[{len(labels)}] = {{")
    for label, enumerator in labels:
        out.append(f"    {{{cxx_string(label.decode('ascii'))}, Encoding::{enumerator}}},")
    out.append("};")
    out.append(f"constinit const std::size_t kLabelCount = {len(labels)};")
    out.append(f"constinit const std::size_t kLongestLabel = {max(len(label) for label, _ in labels)};")
    out.append("")
    out.append("constinit const std::uint16_t* const kSingleByteIndex[kEncodingCount] = {")
    for name, _, heading in encodings:
        if heading == SINGLE_BYTE_HEADING:
            out.append(f"    {single_rows[SHARED_INDEX.get(name, name.lower())]},  // {name}")
        else:
            out.append(f"    nullptr,  // {name}")
    out.append("};")
    out.append("")
    for key, var, public in (("gb18030", "gb18030", "kIndexGb18030"), ("big5", "big5", "kIndexBig5"),
                             ("jis0208", "jis0208", "kIndexJis0208"), ("jis0212", "jis0212", "kIndexJis0212"),
                             ("euc-kr", "euc_kr", "kIndexEucKr")):
        first, size, _ = multi[key]
        out.append(f"constinit const PointerIndex {public} = {{{first}, {size}, {var}_code_points}};")
    out.append("")
    plane2 = multi["big5"][2]
    out.append(f"constinit const std::uint32_t kBig5Plane2Bits[{len(plane2)}] = {{")
    out.append(number_rows(plane2, 6, hex32))
    out.append("};")
    out.append("")
    out.append(f"constinit const RangeEntry kGb18030Ranges[{len(ranges)}] = {{")
    for start in range(0, len(ranges), 4):
        chunk = ranges[start:start + 4]
        out.append("    " + " ".join(f"{{{p}, 0x{cp:04X}}}," for p, cp in chunk))
    out.append("};")
    out.append(f"constinit const std::size_t kGb18030RangeCount = {len(ranges)};")
    out.append("")
    out.append("}  // namespace kestrabel::xml::tables")
    out.append("")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="do not write; exit 1 if the generated file differs from the committed one")
    args = parser.parse_args()
    try:
        text = generate()
    except (DataError, OSError, ValueError, KeyError) as exc:
        print(f"gen_encoding_tables: {exc}", file=sys.stderr)
        return 2
    if args.check:
        current = OUTPUT.read_text(encoding="utf-8") if OUTPUT.exists() else None
        if current != text:
            print(f"gen_encoding_tables: {OUTPUT.relative_to(ROOT)} is out of date; "
                  "run tools/gen_encoding_tables.py", file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(text, encoding="utf-8", newline="\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
