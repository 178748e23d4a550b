"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ (run from anywhere).

Seeds are small documents of the kinds the tests use; for the targets whose first byte selects
something (a declaration, batch_rows, the decoder) that byte is put in front.
"""
import hashlib
import json
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
LABELS = [label for group in json.loads((HERE.parent / "data/whatwg/encodings.json").read_text())
          for encoding in group["encodings"] for label in encoding["labels"]]
NO_DECLARATION = 250

DOCUMENTS = [
    b"",
    b"<r/>",
    b"<r><a>1</a><b/><c>x</c></r>",
    b'<?xml version="1.0" encoding="UTF-8"?>\n<!-- c -->\n<r xmlns:p="urn:p">\n'
    b'  <item id="1" k=\'a > b\'><code> A-1 </code><p:code>B-2</p:code>'
    b"<owner><name>Ann</name><code>C-3</code></owner><maker><name>Bo</name></maker>"
    b"<tag>x</tag><tag>y</tag><tag>z</tag><note/><size>10<unit>cm</unit></size></item>\n</r>\n",
    b"<r><a><v>x &amp; y &lt; &#65;&#x42;&#x1F600;</v><w><![CDATA[<&>]]></w></a></r>",
    b"<r><a><v>1<!-- c -->2</v><?pi x?></a><a><v>a &foo; b</v></a><a><v>x & y</v></a></r>",
    b"<!DOCTYPE r [<!ENTITY e 'v'>]><r><a><v>&e;</v></a></r>",
    b"<r><a><b>1</c></a><a><v>2</v></a></r>",
    b"</r><r><a/></r><s><b/><b/></s>",
    b"<r><a><v>caf\xc3\xa9 \xe6\x9d\xb1 \xf0\x9f\x99\x82</v></a><a><v>\xff</v></a></r>",
    b"\xef\xbb\xbf<r><a><v>bom</v></a></r>",
    "\ufeff<r><a><v>h\xe9\U0001f642</v></a><a k='\u6771'><v>x</v></a></r>".encode("utf-16-le"),
    '<?xml version="1.0" encoding="UTF-16"?><r><a/><b>\U0001f642</b></r>'.encode("utf-16-be"),
    "\ufeff<r><a>hi</a".encode("utf-16-le") + b"\x00\xd8<\x00",  # an unpaired surrogate
    "\ufeff<r><a>hi</a></r".encode("utf-16-be") + b">",  # an odd final byte
    b"<r><a><n><n><n><v>deep</v></n></n></n><s>1</s></a><a><n>",
    b"<r><a x='\"' y=\"'>\"/><a\tb='1'\n/></r>",
    b"<r><a><v>\r\n\xc2\xa0 x \xe3\x80\x80</v></a></r>",
    b"<r><!-- never closed",
    b"<r><a><![CDATA[ never closed",
    b"<!DOCTYPE never closed",
    b"<?pi never closed",
    b"<r><a k='never closed>",
    b"<!x><r/>",
    b"<!DOCTYPE ><r/>",
    # long content outside any record, each run spanning buffer refills: skipped, never kept
    b"\x00" * 10000 + b"<r>" + b" " * 9000 + b"<a><v>1</v></a>" + b"x" * 9000 + b"<!--" + b"c" * 9000 + b"-->"
    + b"<![CDATA[" + b"d" * 9000 + b"]]><a><v>2</v></a></r>" + b"t" * 9000,
    b"<!DOCTYPE r [" + b"<!-- s -->" * 1000 + b"]><r><a><v>1</v></a></r>",
    # sparse batches: one field name per record, then records that reuse a few
    b"<r>" + b"".join(b"<a><f%d>v</f%d></a>" % (i, i) for i in range(40)) + b"<a><f3>w</f3><f1>x</f1></a></r>",
    # a wide record after many narrow ones
    b"<r>" + b"<a><f>1</f></a>" * 20 + b"<a>" + b"".join(b"<g%d>x</g%d>" % (i, i) for i in range(50)) + b"</a></r>",
]

LABEL_CHOICES = ["utf-8", "windows-1252", "latin1", "utf-16le", "utf-16be", "shift_jis", "euc-jp",
                 "iso-2022-jp", "gbk", "gb18030", "big5", "euc-kr", "koi8-r", "x-user-defined", "csiso2022kr"]

DECODER_INPUTS = [
    b"",
    b"plain ascii",
    "café 東京 🙂".encode(),
    b"\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe0\x80",
    b"\x80\x81\x8d\x8f\x90\x9d\xa0\xff",
    "日本語".encode("shift_jis"),
    "日本語".encode("euc_jp"),
    "日本語 text".encode("iso2022_jp"),
    "中文 €".encode("gb18030"),
    "繁體".encode("big5"),
    "한국어".encode("euc_kr"),
    "hé🙂".encode("utf-16-le"),
    "hé🙂".encode("utf-16-be"),
    b"\x00\xd8\x00\xdc\x00\xd8",
    b"\x1b$B\x1b(B\x1b(J\x1b(I!",
    b"\x84\x31\xa4\x39\xe3\x32\x9a\x35\x81\x30\x81\x30",
]

REFERENCE_TEXTS = [
    b"no references",
    b"&lt;&gt;&amp;&apos;&quot;",
    b"&#65;&#x41;&#x0041;&#X41;&#0;&#xD800;&#x10FFFF;&#x110000;",
    b"&#4294967295;&#4294967296;&#99999999999z;&#+1;&#-1;&#;&#x;&#12a;",
    b"a &foo; b",
    b"x & y",
    b"&LT; ; &amp",
    "é &#233; & ".encode(),
]


# Documents whose records are chosen by name, hold attributes, or go wrong inside a record (to
# skip), for the options target; each seed is read with a few choices and cuts.
OPTION_DOCUMENTS = [
    DOCUMENTS[3],
    b'<r><i id="1"><v>1</v></i><!-- <i> --><i id="2"><v>2</v><w/></i><?pi <i>?><i><v>3</v></i>'
    b"<g><i><v>4</v><i><v>5</v></i></i></g><![CDATA[<i>]]><j><v>6</v></j></r>",
    b"<r><i><v>1</v></i><i><v>&bad;</v></i><i a='1' a='2'><v>3</v></i><i><v>4</w></i><i><v>5</v></i></r>",
    b"<r><i><v>1</v></i><i><v>\xff</v></i><i><v>3</v></i></r><x>",
    b'<?xml version="1.0" encoding="ISO-8859-1"?><d><h><t>h\xe9</t></h><p:page xmlns:p="u" n="1"><t>a</t></p:page>'
    b'<pages><p:page n="2"><t>b</t></p:page><page n="3"><t>c</t></page></pages><page/></d>',
    b"<r>" + b"".join(b"<i k='%d'><v>%d</v></i>\n" % (n, n) for n in range(300)) + b"</r>",
]


def read_options_seeds():
    """Choice bytes, cuts and a document: see the header of fuzz_read_options.cpp."""
    seeds = []
    for doc in OPTION_DOCUMENTS:
        size = len(doc)
        cuts = [size // 5, size // 3, size // 2, 3 * size // 4]
        for flags, record, more in ((0x11, 0, 0x00), (0x33, 2, 0x18), (0x27, 1, 0x2a), (0x03, 3, 0x30)):
            head = bytes([flags, record, 0xff, more, len(cuts)])
            seeds.append(head + b"".join(c.to_bytes(2, "little") for c in cuts) + doc)
    return seeds


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for seed in seeds:
        (folder / hashlib.sha1(seed).hexdigest()[:16]).write_bytes(seed)


def main():
    # second byte: 0 leaves the body where it is, 255 puts it just before the first buffer refill
    tokenizer = [bytes([NO_DECLARATION, pad]) + d for d in DOCUMENTS for pad in (0, 255)]
    tokenizer += [bytes([LABELS.index(label), 0]) + DOCUMENTS[4] for label in LABEL_CHOICES]
    tokenizer += [bytes([LABELS.index("windows-1251"), 250]) + "<r><a><v>Привет</v></a></r>".encode("cp1251")]
    write("fuzz_tokenizer", tokenizer)
    write("fuzz_read_batch", [bytes([rows, pad]) + d for d in DOCUMENTS for rows, pad in ((1, 0), (3, 252))]
          + [b"\x07\x00" + DOCUMENTS[3]])
    write("fuzz_read_options", read_options_seeds())
    write("fuzz_decoders", DECODER_INPUTS)
    write("fuzz_references", [b"\x00" + t for t in REFERENCE_TEXTS] + [b"\xd0" + "caf\xe9 &amp;".encode("cp1252")])
    # the flattening target reads its input as choices; documents and decoder inputs serve as raw bytes
    write("fuzz_flatten", [d for d in DOCUMENTS if d] + DECODER_INPUTS[1:6] + [bytes(range(256))])


if __name__ == "__main__":
    main()
