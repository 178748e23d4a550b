"""Hostile and broken documents: each gives a clean ValueError or a correct result, in bounded
memory and time. Heavy cases run in a child process with a memory limit and a timeout."""
import faulthandler
import json
import os
import pathlib
import random
import re
import resource
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kestrabel_kernels as kk

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "whatwg"

# the 25 characters of the Unicode White_Space property
WHITE_SPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)] + [" ", "\x85", "\xa0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)] + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)

# Every text that may follow "failed to parse XML file '{}': " for a file that opens.
ERROR_TEXTS = re.compile(
    r"syntax error: (unknown or missed symbol in markup"
    r"|processing instruction or xml declaration not closed: `\?>` not found before end of input"
    r"|comment not closed: `-->` not found before end of input"
    r"|DOCTYPE not closed: `>` not found before end of input"
    r"|CDATA not closed: `\]\]>` not found before end of input"
    r"|tag not closed: `>` not found before end of input)"
    r"|ill-formed document: (`<!DOCTYPE>` declaration does not contain a name of a document type"
    r"|close tag `</.*>` does not match any open tag"
    r"|expected `</.*>`, but `</.*>` was found)"
    r"|cannot decode input using [-\w]+"
    r"|at \d+\.\.\d+: unrecognized entity `.*`"
    r"|Error while escaping character at range \d+\.\.\d+: Cannot find ';' after '&'"
    r"|invalid character reference: (unexpected number sign|cannot parse integer from empty string"
    r"|invalid digit found in string|number too large to fit in target type"
    r"|0x0 character is not permitted in XML|`\d+` is not a valid codepoint)",
    re.DOTALL,
)


def under_asan():
    with open("/proc/self/maps") as maps:
        return any("asan" in line for line in maps)


@pytest.fixture(autouse=True)
def hang_guard():
    # a hang inside native code ends the run with every thread's traceback instead of blocking it
    faulthandler.dump_traceback_later(600, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def check_error(error, path):
    assert type(error) is ValueError
    prefix = f"failed to parse XML file '{path}': "
    text = str(error)
    assert text.startswith(prefix), text
    assert ERROR_TEXTS.fullmatch(text[len(prefix):]), text


def check_batch(batch):
    names, columns = batch
    assert type(batch) is tuple and type(names) is list and type(columns) is list
    assert len(names) == len(columns) == len(set(names))
    assert all(type(n) is str for n in names)
    rows = {len(c) for c in columns}
    assert len(rows) <= 1
    for column in columns:
        for value in column:
            # present values are trimmed and never empty
            assert value is None or (type(value) is str and value and value[0] not in WHITE_SPACE
                                     and value[-1] not in WHITE_SPACE)
    return rows.pop() if rows else None


# A batch of rows without any field shows no row count (no columns): with more than one row
# allowed per batch, its size cannot be known.
FIELDLESS = ("fieldless",)


def drain(path, batch_rows, limit):
    """All outcomes of next() until StopIteration: row dicts per batch, or ("error", text)."""
    out = []
    it = kk.stream_xml_file(path, batch_rows)
    for _ in range(limit):
        try:
            batch = next(it)
        except StopIteration:
            return out
        except ValueError as e:
            check_error(e, path)
            out.append(("error", str(e)))
            continue
        check_batch(batch)
        names, columns = batch
        if names:
            rows = [dict(zip(names, row)) for row in zip(*columns)]
            assert 1 <= len(rows) <= max(batch_rows, 1)
        else:
            rows = [{}] if batch_rows <= 1 else FIELDLESS
        out.append(rows)
    raise AssertionError("the iterator never ended")


def is_error(outcome):
    return isinstance(outcome, tuple) and outcome[0] == "error"


def count_or_error(path):
    try:
        return kk.count_xml_records(path)
    except ValueError as e:
        check_error(e, path)
        return ("error", str(e))


# ---------------------------------------------------------------- truncation and mutation

PARTS = [
    b'<?xml version="1.0" encoding="UTF-8"?>\n',
    b"<!DOCTYPE catalog [<!ENTITY x 'y'>]>\n<!-- export -->\n",
    b'<catalog xmlns:p="urn:p">\n  ',
    # record 1 ... the end of each record is marked by the end of its part
    b"<item id=\"1\" note='a > b'><code> A-1 </code><p:name>K\xc3\xa4se &amp; Brot</p:name>"
    b"<tags><tag>x</tag><tag>y</tag></tags></item>",
    b"\n  <item id=\"2\"/>",
    b"\n  <?pi data?>\n  <item><v><![CDATA[<raw> & ]]></v><w>&#x41;&#66;</w><e> </e></item>",
    b'\n  <item><price cur="\xe2\x82\xac">12.50</price><desc>\xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x99\x82</desc></item>',
    b"\n</catalog>\n",
]
RECORD_PARTS = (3, 4, 5, 6)
# the records by the flattening rules: a repeated leaf inside tags is prefixed with its parent
RECORDS = [
    {"code": "A-1", "name": "Käse & Brot", "tag": "x", "tags_tag": "y"},
    {},
    {"v": "<raw> &", "w": "AB", "e": None},
    {"price": "12.50", "desc": "東京 🙂"},
]
DOCUMENT = b"".join(PARTS)
RECORD_ENDS = [len(b"".join(PARTS[: i + 1])) for i in RECORD_PARTS]


def test_the_whole_document(write_xml):
    path = write_xml(DOCUMENT)
    assert drain(path, 1, 10) == [[r] for r in RECORDS]
    assert kk.count_xml_records(path) == 4


def test_truncation_at_every_byte(write_xml):
    for cut in range(len(DOCUMENT)):
        path = write_xml(DOCUMENT[:cut], name="cut.xml")
        complete = sum(end <= cut for end in RECORD_ENDS)
        outcomes = drain(path, 1, len(DOCUMENT) + 5)
        rows = [batch[0] for batch in outcomes if not is_error(batch)]
        errors = [o for o in outcomes if is_error(o)]
        # records come out whole and in order; a record the cut runs through never does
        assert rows == RECORDS[: len(rows)], cut
        counted = count_or_error(path)
        if errors:
            assert len(rows) <= complete, cut
        else:
            assert len(rows) == complete, cut
            assert counted == complete, cut
        if isinstance(counted, tuple):
            # what stops the count (markup) stops the stream as well
            assert counted in outcomes, cut


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        op = rng.random()
        at = rng.randrange(len(data) + 1)
        if op < 0.3 and data:
            del data[at: at + rng.randint(1, 12)]
        elif op < 0.6:
            data[at:at] = rng.choice([b"<", b">", b"</", b"/>", b"&", b";", b'"', b"'", b"<!--", b"-->", b"<![CDATA[",
                                      b"]]>", b"<?", b"?>", b"<!DOCTYPE", b"\x00", b"\xff", b"\xc3", b"&#x;", b"&#0;",
                                      b"<a>", b"</a>", b"<item>", b"</item>", b" "])
        elif op < 0.8 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        else:
            start = rng.randrange(len(data) + 1)
            data[at:at] = data[start: start + rng.randint(1, 40)]
    return bytes(data)


def test_random_mutations(write_xml):
    rng = random.Random(20261220)
    sources = [DOCUMENT, b"<r>" + b"".join(b"<a><v>%d</v><w>x&amp;y</w></a>" % i for i in range(40)) + b"</r>"]
    for i in range(600):
        data = mutate(rng, rng.choice(sources))
        path = write_xml(data, name="mutant.xml")
        batch_rows = rng.choice([0, 1, 2, 5, 2**64 - 1])
        outcomes = drain(path, batch_rows, len(data) + 5)
        counted = count_or_error(path)
        if not any(is_error(o) or o is FIELDLESS for o in outcomes):
            # nothing failed: the count and the rows agree
            assert counted == sum(len(b) for b in outcomes), (i, data)


# ---------------------------------------------------------------- odd bytes and constructs


@pytest.mark.parametrize(
    "doc, rows",
    [
        (b"<r><a><v>a\x00b</v></a></r>", [{"v": "a\x00b"}]),
        (b"<r><a><v\x00w>1</v\x00w></a></r>", [{"v\x00w": "1"}]),
        (b"<r><a k='\x00'><v>1</v></a></r>", [{"v": "1"}]),
        (b"\x00\x00\x00<r><a><v>1</v></a></r>\x00", [{"v": "1"}]),
        (b"<r>\x00<a/>\x00</r>", [{}]),
        (b"\x00" * 5000, []),
    ],
)
def test_nul_bytes(write_xml, doc, rows):
    path = write_xml(doc)
    outcomes = drain(path, 1, 10)
    # NUL is a character like any other here; an error would have to be a clean one
    if not any(is_error(o) for o in outcomes):
        assert [r for batch in outcomes for r in batch] == rows
        assert kk.count_xml_records(path) == len(rows)


RECORD = b"<rec><id>%d</id><v>text &amp; more</v></rec>\n"
N_BEFORE = 100_000  # records in front of the broken end: several MB
PADDING = b"x" * 2_000_000


@pytest.mark.parametrize(
    "tail, text",
    [
        (b'<rec a="never closed>' + PADDING, "syntax error: tag not closed: `>` not found before end of input"),
        (b"<rec a='x>y'" + PADDING, "syntax error: tag not closed: `>` not found before end of input"),
        (b"<!-- never closed " + PADDING, "syntax error: comment not closed: `-->` not found before end of input"),
        (b"<rec><v><![CDATA[" + PADDING, "syntax error: CDATA not closed: `]]>` not found before end of input"),
        (b"<!DOCTYPE r [ <!ELEMENT r ANY> " + PADDING, "syntax error: DOCTYPE not closed: `>` not found before end of input"),
        (b"<?pi " + PADDING, "syntax error: processing instruction or xml declaration not closed: "
                             "`?>` not found before end of input"),
        (b"<rec><v>" + PADDING + b"<!", "syntax error: unknown or missed symbol in markup"),
    ],
    ids=["quote", "tag", "comment", "cdata", "doctype", "pi", "bang"],
)
def test_unclosed_construct_at_the_end_of_a_large_file(write_xml, tail, text):
    path = write_xml(b"<root>\n" + b"".join(RECORD % i for i in range(N_BEFORE)) + tail)
    it = kk.stream_xml_file(path, 1000)
    ids = []
    for _ in range(N_BEFORE // 1000):
        names, columns = next(it)
        assert names == ["id", "v"] and set(columns[1]) == {"text & more"}
        ids.extend(columns[0])
    assert ids == [str(i) for i in range(N_BEFORE)]
    # the call that meets the broken end raises; after a syntax error only the end follows
    with pytest.raises(ValueError) as info:
        next(it)
    assert info.value.args == (f"failed to parse XML file '{path}': {text}",)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(ValueError) as info:
        kk.count_xml_records(path)
    assert info.value.args == (f"failed to parse XML file '{path}': {text}",)


def test_a_million_attributes_in_one_tag(write_xml):
    attributes = b"".join(b' a%d="%d>"' % (i, i) for i in range(1_000_000))
    doc = b"<r" + attributes + b"><rec" + attributes + b"><v" + attributes + b">1</v><w" + attributes + b"/></rec></r>"
    path = write_xml(doc)
    assert kk.count_xml_records(path) == 1
    assert drain(path, 10, 5) == [[{"v": "1", "w": None}]]


# ---------------------------------------------------------------- encodings

LABELS = [(label, encoding["name"]) for group in json.loads((DATA / "encodings.json").read_text())
          for encoding in group["encodings"] for label in encoding["labels"]]
SINGLE_BYTE = {name for group in json.loads((DATA / "encodings.json").read_text())
               if group["heading"] == "Legacy single-byte encodings" for name in (e["name"] for e in group["encodings"])}


def single_byte_index(name):
    """Byte (0x80 and up) to character, from the standard's index file."""
    table = {}
    stem = "iso-8859-8" if name == "ISO-8859-8-I" else name.lower()
    # split on line feeds only: the third column holds the character itself, which may be U+0085
    for line in (DATA / f"index-{stem}.txt").read_text(encoding="utf-8").split("\n"):
        if line.strip() and not line.startswith("#"):
            pointer, code = line.split()[:2]
            table[0x80 + int(pointer)] = chr(int(code, 16))
    return table


def expected_text(name, raw):
    """The decoding of `raw` by the encoding `name` in fatal mode, or None for an error, worked
    out from the index files and the standard's decoders (ASCII-only input is needed for the
    multi-byte families, where a lone byte of 0x80 or more is always an error)."""
    if name in SINGLE_BYTE:
        table = single_byte_index(name)
        out = []
        for b in raw:
            if b < 0x80:
                out.append(chr(b))
            elif b in table:
                out.append(table[b])
            else:
                return None
        return "".join(out)
    if name == "x-user-defined":
        return "".join(chr(b) if b < 0x80 else chr(0xF780 + b - 0x80) for b in raw)
    if name in ("UTF-8", "UTF-16LE", "UTF-16BE"):
        try:
            return raw.decode({"UTF-8": "utf-8", "UTF-16LE": "utf-16-le", "UTF-16BE": "utf-16-be"}[name])
        except UnicodeDecodeError:
            return None
    if name == "replacement":
        return None if raw else ""
    # GBK, gb18030, Big5, EUC-JP, ISO-2022-JP, Shift_JIS, EUC-KR: ASCII stays ASCII, and a high
    # byte followed by "!" (a byte that is never a trail byte) is an error in each of them
    assert raw in (b"plain ascii", b"Az\xe9!"), raw
    return raw.decode("ascii") if raw.isascii() else None


@pytest.mark.parametrize("raw", [b"plain ascii", b"Az\xe9!"], ids=["ascii", "high-byte"])
def test_every_label_in_a_declaration(write_xml, raw):
    for label, name in LABELS:
        doc = f'<?xml version="1.0" encoding="{label}"?>\n<r><rec><v>'.encode() + raw + b"</v></rec></r>"
        path = write_xml(doc, name="label.xml")
        assert kk.count_xml_records(path) == 1, label
        expected = expected_text(name, raw)
        it = kk.stream_xml_file(path, 10)
        if expected is None:
            with pytest.raises(ValueError) as info:
                next(it)
            assert str(info.value) == f"failed to parse XML file '{path}': cannot decode input using {name}", label
            # the record goes on without the piece that failed
            assert next(it) == (["v"], [[None]]), label
        else:
            trimmed = expected.strip("".join(WHITE_SPACE)) or None
            assert next(it) == (["v"], [[trimmed]]), label
        with pytest.raises(StopIteration):
            next(it)


def decl(label):
    return f'<?xml version="1.0" encoding="{label}"?>'.encode()


@pytest.mark.parametrize(
    "prefix, label, raw, name",
    [
        (b"\xef\xbb\xbf", "windows-1251", b"\xe9\xf6", "windows-1251"),
        (b"\xef\xbb\xbf", "utf-16be", b"\x00A\x00z", "UTF-16BE"),
        (b"\xef\xbb\xbf", "iso-8859-2", b"\xe9\xb1", "ISO-8859-2"),
        (b"\xef\xbb\xbf", "koi8-r", b"\xe9\xc1", "KOI8-R"),
    ],
)
def test_byte_order_mark_and_declaration_disagree(write_xml, prefix, label, raw, name):
    # the markup is ASCII bytes after the mark; the declaration decides how text is decoded
    path = write_xml(prefix + decl(label) + b"<r><rec><v>" + raw + b"</v></rec></r>")
    expected = expected_text(name, raw)
    assert expected is not None
    assert drain(path, 10, 5) == [[{"v": expected}]]


@pytest.mark.parametrize(
    "label, name, raw",
    [
        ("utf-16", "UTF-16LE", b"plain"),  # odd length: not UTF-16 at all
        ("utf-16", "UTF-16LE", b"ASCII text"),  # even length: read as five UTF-16 units
        ("iso-2022-jp", "ISO-2022-JP", b"plain ascii"),
        ("shift_jis", "Shift_JIS", b"plain ascii"),
        ("hz-gb-2312", "replacement", b"plain ascii"),
        ("x-user-defined", "x-user-defined", b"plain ascii"),
    ],
)
def test_encoding_declared_but_not_used(write_xml, label, name, raw):
    path = write_xml(decl(label) + b"<r><rec><v>" + raw + b"</v></rec><rec><w/></rec></r>")
    expected = expected_text(name, raw)
    outcomes = drain(path, 10, 5)
    if expected is None:
        # the first record goes on without the piece that failed, in the next batch
        assert outcomes == [("error", f"failed to parse XML file '{path}': cannot decode input using {name}"),
                            [{"v": None, "w": None}, {"v": None, "w": None}]]
    else:
        assert outcomes == [[{"v": expected, "w": None}, {"v": None, "w": None}]]


# ---------------------------------------------------------------- heavy cases, in a child process

# the peak resident size of this process image (ru_maxrss would count the parent's pages at fork)
PEAK = ("import re; print('peak', int(re.search(r'VmHWM:\\s+(\\d+)', open('/proc/self/status').read())[1])"
        " // 1024)")


def run_limited(code, limit_mb, timeout=600):
    """Runs `code` in a fresh interpreter with its address space limited to `limit_mb` (not under
    AddressSanitizer, whose shadow memory needs the whole space); returns stdout lines and the
    peak resident size in MB."""
    def limit():
        if not under_asan():
            resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))

    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code) + "\n" + PEAK], capture_output=True,
                          text=True, timeout=timeout, preexec_fn=limit)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[-1].startswith("peak ")
    return lines[:-1], int(lines[-1].split()[1])


def rss_allowance(mb):
    # AddressSanitizer adds shadow memory and a quarantine of freed blocks (256 MB by default)
    return 2 * mb + 300 if under_asan() else mb


def test_fifty_megabyte_text_node(tmp_path):
    n = 50 * 1024 * 1024
    single = tmp_path / "single.xml"
    with open(single, "wb") as f:
        # windows-1252: the byte E9 is é, so every byte of the node is decoded
        f.write(decl("windows-1252") + b"<r><rec><v>" + b"\xe9" * n + b"</v><w>1</w></rec></r>")
    utf8 = tmp_path / "utf8.xml"
    with open(utf8, "wb") as f:
        f.write(b"<r><rec><v>" + b"ab" * (n // 2) + b"&lt;</v></rec></r>")
    lines, peak = run_limited(f"""
        import kestrabel_kernels as kk
        (names, columns), = kk.stream_xml_file({str(single)!r}, 10)
        value = columns[0][0]
        print(names, len(value), value == "\\xe9" * {n}, columns[1])
        (names, columns), = kk.stream_xml_file({str(utf8)!r}, 10)
        value = columns[0][0]
        print(names, len(value), value[:3], value[-3:])
        print(kk.count_xml_records({str(single)!r}), kk.count_xml_records({str(utf8)!r}))
    """, limit_mb=1024)
    assert lines == [f"['v', 'w'] {n} True ['1']", f"['v'] {n + 1} aba ab<", "1 1"]
    # the file is never held whole: the text, its decoded copy and the str it becomes
    assert peak < rss_allowance(400), peak


def test_nesting_a_million_levels(tmp_path):
    depth = 1_000_000
    deep = tmp_path / "deep.xml"
    deep.write_bytes(b"<r><rec>" + b"<n>" * depth + b"<v>deep</v>" + b"</n>" * depth + b"<s>1</s></rec>"
                     b"<rec>" + b"<m>" * depth)  # the second record never ends
    top = tmp_path / "top.xml"
    top.write_bytes(b"<a>" * depth + b"<b/>" + b"</a>" * depth)
    lines, peak = run_limited(f"""
        import kestrabel_kernels as kk
        print(kk.count_xml_records({str(deep)!r}), kk.count_xml_records({str(top)!r}))
        print(list(kk.stream_xml_file({str(deep)!r}, 10)))
        it = kk.stream_xml_file({str(deep)!r}, 1)
        print(next(it))
        del it  # dropped with a million-level record open
        print(len(list(kk.stream_xml_file({str(top)!r}, 10))))
    """, limit_mb=1536)
    assert lines == ["1 1", "[(['v', 's'], [['deep'], ['1']])]", "(['v', 's'], [['deep'], ['1']])", "1"]
    assert peak < rss_allowance(600), peak


# ---------------------------------------------------------------- exit, Ctrl-C and endless input

def many_records(path, n):
    path.write_bytes(b"<r>" + b"".join(RECORD % i for i in range(n)) + b"</r>")
    return str(path)


LOCK_RELEASING_CALLS = {
    "count_xml_records": "kk.count_xml_records(DOC)",
    "stream_xml_file": "kk.stream_xml_file(DOC, 10)",
    "next": "next(kk.stream_xml_file(DOC, 2**64 - 1))",
    "keyed_hash": "kk.keyed_hash(1, 'n', KEYS, 3)",
    "keyed_uniforms": "kk.keyed_uniforms(1, 'n', KEYS, 3)",
    "inv_norm_cdf": "kk.inv_norm_cdf(U)",
    "_native.keyed_hash": "_native.keyed_hash(1, 'n', KEYS, 3, None, 2)",
    "_native.inv_norm_cdf": "_native.inv_norm_cdf(U, None, 2)",
}


@pytest.mark.parametrize("call", LOCK_RELEASING_CALLS.values(), ids=LOCK_RELEASING_CALLS.keys())
def test_daemon_threads_inside_a_call_while_the_interpreter_exits(tmp_path, call):
    # the interpreter ends such threads by a forced unwind when they retake the lock: it must
    # pass through the module's frames, and the process ends normally
    doc = many_records(tmp_path / "doc.xml", 5000)
    code = f"""
import threading, time
import numpy as np
import kestrabel_kernels as kk
from kestrabel import _native
DOC = {doc!r}
KEYS = np.arange(1_000_000, dtype=np.uint64)
U = np.full(1_000_000, 0.25)
def work():
    while True:
        {call}
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
"""
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and "terminate" not in proc.stderr, proc.stderr[-2000:]


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


def interrupted_in_child(code, setup="", wait=0.3, limit_mb=None):
    """Runs `code` in a child that prints "ready" before it; sends SIGINT `wait` seconds after,
    returns the seconds until the child reports, its report lines (with "ended" or "went on"
    for an iterator `it` it leaves) and its peak RSS in MB."""
    child = "\n".join([
        "import numpy as np" if "np." in setup + code else "",
        "import kestrabel_kernels as kk",
        textwrap.dedent(setup),
        "print('ready', flush=True)",
        "try:",
        textwrap.indent(code, "    "),
        "    print('finished')",
        "except KeyboardInterrupt:",
        "    print('KeyboardInterrupt', flush=True)",
        # an iterator left behind must have ended
        "if 'it' in globals():",
        "    try:",
        "        next(it)",
        "        print('went on')",
        "    except StopIteration:",
        "        print('ended')",
        PEAK,
    ])

    def limit():
        if limit_mb and not under_asan():
            resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))

    # faulthandler: a child aborted for not answering prints where it stood
    proc = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", child], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=limit)
    try:
        assert proc.stdout.readline() == "ready\n", proc.stderr.read()
        time.sleep(wait)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        # a child that ignores the signal fails this test at once, with its traceback, rather than
        # stalling the run until the hang guard ends it without a word
        if not select.select([proc.stdout.fileno()], [], [], 60)[0]:
            proc.send_signal(signal.SIGABRT)
            pytest.fail("no report within 60 s of SIGINT: " + proc.communicate(timeout=60)[1][-3000:])
        report = proc.stdout.readline()
        latency = time.monotonic() - sent
        # (communicate() would miss what readline() has buffered already)
        rest, err = proc.stdout.read(), proc.stderr.read()
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err[-3000:]
    lines = (report + rest).splitlines()
    assert lines[-1].startswith("peak ")
    return latency, lines[:-1], int(lines[-1].split()[1])


def latency_allowance():
    # the signal must be seen within half a second; the sanitizers slow everything down
    return 2.0 if under_asan() else 0.5


def test_endless_text_outside_records_in_bounded_memory():
    # /dev/zero is one endless text run before any markup: it is skipped, never gathered
    latency, lines, peak = interrupted_in_child("next(it)", "it = kk.stream_xml_file('/dev/zero', 10)", wait=2.0,
                                                limit_mb=512)
    assert lines == ["KeyboardInterrupt", "ended"]
    assert peak < rss_allowance(100), peak


def test_long_content_outside_records_is_skipped(tmp_path):
    run = 30 * 1024 * 1024
    path = tmp_path / "outside.xml"
    with open(path, "wb") as f:
        f.write(b"<r>" + b"t" * run + b"<rec><v>1</v></rec><!--" + b"c" * run + b"--><![CDATA[" + b"d" * run
                + b"]]><rec><v>2</v></rec></r>" + b"e" * run)
    lines, peak = run_limited(f"""
        import kestrabel_kernels as kk
        print(list(kk.stream_xml_file({str(path)!r}, 10)))
    """, limit_mb=1024)
    assert lines == ["[(['v'], [['1', '2']])]"]
    # the interpreter and the module alone take about 10 MB; one run is 30 MB
    assert peak < rss_allowance(25), peak


def test_wide_record_after_a_large_batch(tmp_path):
    # a new column reserves for the batch it belongs to, not for the largest batch before
    path = tmp_path / "wide.xml"
    path.write_bytes(b"<r>" + b"".join(b"<rec><f>%d</f></rec>" % i for i in range(100_000)) + b"<rec>"
                     + b"".join(b"<g%d>x</g%d>" % (i, i) for i in range(2000)) + b"</rec></r>")
    lines, peak = run_limited(f"""
        import kestrabel_kernels as kk
        it = kk.stream_xml_file({str(path)!r}, 100_000)
        names, columns = next(it)
        print(names, len(columns[0]), columns[0][-1])
        names, columns = next(it)
        print(len(names), names[-1], all(c == ["x"] for c in columns))
    """, limit_mb=3072)
    assert lines == ["['f'] 100000 99999", "2000 g1999 True"]
    assert peak < rss_allowance(150), peak


@pytest.mark.parametrize("reader", ["stream", "arrow"])
def test_many_new_names_after_a_large_batch_reserve_nothing_ahead(tmp_path, reader):
    # buffers are sized from the previous batch only for names it had: 20000 new names in a short
    # batch after one of 50000 rows must not take 50000 rows of room each, even untouched
    path = tmp_path / "wide.xml"
    path.write_bytes(b"<r>" + b"".join(b"<rec><f>%d</f></rec>" % i for i in range(50_000)) + b"<rec>"
                     + b"".join(b"<g%d>x</g%d>" % (i, i) for i in range(20_000)) + b"</rec></r>")
    read = ("[(len(b.column_names), b.num_rows) for b in native.read_batches(path, 50_000)]" if reader == "arrow"
            else "[(len(names), len(columns[0])) for names, columns in kk.stream_xml_file(path, 50_000)]")
    lines, peak = run_limited(f"""
        import kestrabel_kernels as kk
        from kestrabel import _native as native
        path = {str(path)!r}
        print({read})
    """, limit_mb=1536)
    assert lines == ["[(1, 50000), (20000, 1)]"]
    assert peak < rss_allowance(200), peak


def test_sparse_batch_costs_about_its_lists(tmp_path):
    # one field name per record: 6000 columns of 6000 cells, nearly all absent
    n = 6000
    path = tmp_path / "sparse.xml"
    path.write_bytes(b"<r>" + b"".join(b"<rec><f%d>v%d</f%d></rec>" % (i, i, i) for i in range(n)) + b"</r>")
    lines, peak = run_limited(f"""
        import kestrabel_kernels as kk
        (names, columns), = kk.stream_xml_file({str(path)!r}, 2**64 - 1)
        print(names == [f"f{{i}}" for i in range({n})], all(len(c) == {n} for c in columns))
        print(all(c[i] == f"v{{i}}" and c.count(None) == {n - 1} for i, c in enumerate(columns)))
    """, limit_mb=1024)
    assert lines == ["True True", "True"]
    # the lists alone take 8 bytes a cell: 288 MB
    assert peak < rss_allowance(400), peak


def test_known_size_allocation_failure_raises_memory_error(tmp_path):
    code = """
        import sys
        import numpy as np
        import kestrabel_kernels as kk
        huge_u = np.broadcast_to(np.float64(.5), (2**40,))
        huge_keys = np.broadcast_to(np.uint64(7), (2**40,))
        before = sys.getrefcount(huge_u), sys.getrefcount(huge_keys)
        from kestrabel import _native
        for call in (lambda: kk.inv_norm_cdf(huge_u), lambda: kk.keyed_hash(1, "n", huge_keys, 0),
                     lambda: kk.keyed_uniforms(1, "n", huge_keys, 0), lambda: _native.inv_norm_cdf(huge_u, None, 1),
                     lambda: _native.keyed_uniforms(1, "n", huge_keys, 0, None, 1)):
            try:
                call()
                print("no error")
            except MemoryError as e:
                print(type(e).__name__, e)
        # nothing is kept: no reference, no registration of the arrays
        print(before == (sys.getrefcount(huge_u), sys.getrefcount(huge_keys)))
        print(kk.inv_norm_cdf(huge_u[:3]).tolist(), kk.keyed_hash(1, "n", huge_keys[:1], 0).size)
    """
    env = dict(os.environ)
    # AddressSanitizer ends the process at an impossible size unless told to return null, and then
    # logs a warning for each: the child logs apart, and only those warnings may be there
    reports = tmp_path / "asan"
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":allocator_may_return_null=1:log_path={reports}"
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    for report in tmp_path.glob("asan*"):
        for line in report.read_text().splitlines():
            assert re.fullmatch(r"==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes", line), line
    message = f"MemoryError memory allocation of {2**43} bytes failed"
    assert proc.stdout.splitlines() == [message] * 5 + ["True", "[0.0, 0.0, 0.0] 1"]
