"""Errors of the XML reader and encoding recognition, seen through both XML functions."""
import errno
import os

import pytest

import kestrabel_kernels as kk
from conftest import message, outcomes

SYNTAX = "syntax error: "
UNKNOWN = SYNTAX + "unknown or missed symbol in markup"
PI_OPEN = SYNTAX + "processing instruction or xml declaration not closed: `?>` not found before end of input"
COMMENT_OPEN = SYNTAX + "comment not closed: `-->` not found before end of input"
DOCTYPE_OPEN = SYNTAX + "DOCTYPE not closed: `>` not found before end of input"
CDATA_OPEN = SYNTAX + "CDATA not closed: `]]>` not found before end of input"
TAG_OPEN = SYNTAX + "tag not closed: `>` not found before end of input"
ILL = "ill-formed document: "
NO_DOCTYPE_NAME = ILL + "`<!DOCTYPE>` declaration does not contain a name of a document type"
BAD_REF = "invalid character reference: "


def raises_value_error(call, path, text):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError
    assert info.value.args == (message(path, text),)


# ---------------------------------------------------------------- opening


@pytest.mark.parametrize("function", ["count", "stream"])
@pytest.mark.parametrize("below_a_file, code", [(False, errno.ENOENT), (True, errno.ENOTDIR)])
def test_open_failure_reports_the_system_error_without_prefix(write_xml, tmp_path, function, below_a_file, code):
    path = write_xml("<r/>") + "/inner.xml" if below_a_file else str(tmp_path / "no such file.xml")
    text = f"{os.strerror(code)} (os error {code})"
    if function == "count":
        raises_value_error(lambda: kk.count_xml_records(path), path, text)
    else:
        # raised by stream_xml_file itself, not by the first next()
        raises_value_error(lambda: kk.stream_xml_file(path, 10), path, text)


@pytest.mark.parametrize("function", ["count", "stream"])
def test_nul_in_path(write_xml, function):
    path = write_xml("<r><a/></r>") + "\0tail"
    text = "file name contained an unexpected NUL byte"
    if function == "count":
        raises_value_error(lambda: kk.count_xml_records(path), path, text)
    else:
        raises_value_error(lambda: kk.stream_xml_file(path, 10), path, text)


def test_directory_fails_on_the_first_read(tmp_path):
    path = str(tmp_path)
    text = f"I/O error: {os.strerror(errno.EISDIR)} (os error {errno.EISDIR})"
    raises_value_error(lambda: kk.count_xml_records(path), path, text)
    it = kk.stream_xml_file(path, 10)  # opening a directory read-only succeeds
    assert outcomes(it) == [("error", message(path, text)), "stop"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() == 0, reason="root may read any file")
def test_unreadable_file(write_xml):
    path = write_xml("<r><a/></r>")
    os.chmod(path, 0)
    text = f"{os.strerror(errno.EACCES)} (os error {errno.EACCES})"
    raises_value_error(lambda: kk.count_xml_records(path), path, text)
    raises_value_error(lambda: kk.stream_xml_file(path, 1), path, text)


def test_path_is_reported_exactly_as_given(write_xml, tmp_path, monkeypatch):
    write_xml("<r><a>&x;</a></r>", name="rel doc ü.xml")
    monkeypatch.chdir(tmp_path)
    path = "./rel doc ü.xml"
    it = kk.stream_xml_file(path, 1)
    assert outcomes(it)[0] == ("error", message(path, "at 1..2: unrecognized entity `x`"))


# ---------------------------------------------------------------- syntax and structure

# Every proper prefix (from two characters on) of each construct, cut off by the end of the file.
CONSTRUCTS = [
    ("<!--x-->", COMMENT_OPEN),
    ("<![CDATA[x]]>", CDATA_OPEN),
    ("<?pi x?>", PI_OPEN),
    ('<?xml version="1.0"?>', PI_OPEN),
    ("<!DOCTYPE r>", DOCTYPE_OPEN),
    ("<!doctype r>", DOCTYPE_OPEN),
    ('<a b="1" c=\'2\'/>', TAG_OPEN),
    ("<a>", TAG_OPEN),
    ("</r >", TAG_OPEN),
]


def truncated_cases():
    for construct, text in CONSTRUCTS:
        for end in range(2, len(construct)):
            prefix = construct[:end]
            yield pytest.param(prefix, UNKNOWN if prefix == "<!" else text, id=repr(prefix))


@pytest.mark.parametrize("prefix, text", list(truncated_cases()))
def test_truncated_construct(write_xml, prefix, text):
    path = write_xml("<r><a><v>1</v></a>" + prefix)
    raises_value_error(lambda: kk.count_xml_records(path), path, text)
    # the record read before the error is lost, and after a syntax error only the end is left
    assert outcomes(kk.stream_xml_file(path, 10)) == [("error", message(path, text)), "stop"]


@pytest.mark.parametrize(
    "doc, text",
    [
        ("<r><!x></r>", UNKNOWN),
        ("<r><!></r>", UNKNOWN),
        ("<r><!A></r>", UNKNOWN),
        # a closing bracket inside a quoted attribute value does not end the tag
        ('<r><a b=">"', TAG_OPEN),
        ("<r><a b='>'/", TAG_OPEN),
        ("<!DOCTYPE r [<!ENTITY e 'x'>", DOCTYPE_OPEN),
        ("<!DOCTYPE>", NO_DOCTYPE_NAME),
        ("<!DOCTYPE \t\r\n >", NO_DOCTYPE_NAME),
        ("<r></r></x>", ILL + "close tag `</x>` does not match any open tag"),
        ("</x>", ILL + "close tag `</x>` does not match any open tag"),
        ("<r><a></b></r>", ILL + "expected `</a>`, but `</b>` was found"),
        ("<r><a></A></r>", ILL + "expected `</a>`, but `</A>` was found"),
        ("<p:r><p:a></q:a></p:r>", ILL + "expected `</p:a>`, but `</q:a>` was found"),
        ("<p:r><p:a></a></p:r>", ILL + "expected `</p:a>`, but `</a>` was found"),
        # names in the message go through the document's decoder; undecodable ones are empty
        (b"<r><\xff></a></r>", ILL + "expected `</>`, but `</a>` was found"),
        ('<?xml version="1.0" encoding="windows-1251"?><r><\xe4></\xe6></r>'.encode("latin-1"),
         ILL + "expected `</д>`, but `</ж>` was found"),
    ],
)
def test_syntax_and_structure_errors(write_xml, doc, text):
    path = write_xml(doc)
    raises_value_error(lambda: kk.count_xml_records(path), path, text)
    assert outcomes(kk.stream_xml_file(path, 10))[0] == ("error", message(path, text))


@pytest.mark.parametrize(
    "doc, count, batch",
    [
        ("<r><a><v>1</v></a  ></r \t\r\n>", 1, (["v"], [["1"]])),
        ("<!DOCTYPE r><r><a><v>1</v></a></r>", 1, (["v"], [["1"]])),
        ("<!doctype r SYSTEM 'r.dtd'><r><a><v>1</v></a></r>", 1, (["v"], [["1"]])),
        # an internal subset with markup declarations, and a closing bracket inside it
        ("<!DOCTYPE r [<!ELEMENT r ANY><!ENTITY e \"<a>x</a>\"><!-- > -->]><r><a><v>1</v></a></r>",
         1, (["v"], [["1"]])),
        ("<r><!-- a -- b --><a><v>1</v></a></r>", 1, (["v"], [["1"]])),
        ("<r><a b='>' c=\"/>\" d='\"'><v>1</v></a></r>", 1, (["v"], [["1"]])),
        ("<r><?pi <a/> ?><a><v>1<?x > ?></v></a></r>", 1, (["v"], [["1"]])),
    ],
)
def test_accepted_markup(write_xml, doc, count, batch):
    path = write_xml(doc)
    assert kk.count_xml_records(path) == count
    assert outcomes(kk.stream_xml_file(path, 10)) == [batch, "stop"]


@pytest.mark.parametrize(
    "doc, first_error, then",
    [
        # the parser consumed the bad declaration or end tag and goes on with the next construct
        ("<!DOCTYPE ><r><a><v>1</v></a></r>", NO_DOCTYPE_NAME, [(["v"], [["1"]]), "stop"]),
        ("<r><a><v>1</v></a></r></x><r><a><v>2</v></a></r>",
         ILL + "close tag `</x>` does not match any open tag", [(["v"], [["2"]]), "stop"]),
    ],
)
def test_ill_formed_errors_let_streaming_continue(write_xml, doc, first_error, then):
    path = write_xml(doc)
    assert outcomes(kk.stream_xml_file(path, 10)) == [("error", message(path, first_error))] + then


# ---------------------------------------------------------------- references and decoding

REFERENCE_ERRORS = [
    ("a &foo; b", "at 3..6: unrecognized entity `foo`"),
    ("x & y", "Error while escaping character at range 2..5: Cannot find ';' after '&'"),
    ("&a&b;", "Error while escaping character at range 0..5: Cannot find ';' after '&'"),
    ("ok; &amp", "Error while escaping character at range 4..8: Cannot find ';' after '&'"),
    ("&;", "at 1..1: unrecognized entity ``"),
    ("&LT;", "at 1..3: unrecognized entity `LT`"),
    ("&amp;&nbsp;", "at 6..10: unrecognized entity `nbsp`"),
    # offsets count UTF-8 bytes of the decoded piece
    ("é€ &foo;", "at 7..10: unrecognized entity `foo`"),
    ("&#+65;", BAD_REF + "unexpected number sign"),
    ("&#-1;", BAD_REF + "unexpected number sign"),
    ("&#x+41;", BAD_REF + "unexpected number sign"),
    ("&#x-41;", BAD_REF + "unexpected number sign"),
    ("&#;", BAD_REF + "cannot parse integer from empty string"),
    ("&#x;", BAD_REF + "cannot parse integer from empty string"),
    ("&#X41;", BAD_REF + "invalid digit found in string"),
    ("&#12a;", BAD_REF + "invalid digit found in string"),
    ("&#xg;", BAD_REF + "invalid digit found in string"),
    ("&# 65;", BAD_REF + "invalid digit found in string"),
    ("&#4294967296;", BAD_REF + "number too large to fit in target type"),
    ("&#x100000000;", BAD_REF + "number too large to fit in target type"),
    ("&#0;", BAD_REF + "0x0 character is not permitted in XML"),
    ("&#x0000;", BAD_REF + "0x0 character is not permitted in XML"),
    ("&#xD800;", BAD_REF + "`55296` is not a valid codepoint"),
    ("&#57343;", BAD_REF + "`57343` is not a valid codepoint"),
    ("&#x110000;", BAD_REF + "`1114112` is not a valid codepoint"),
    ("&#4294967295;", BAD_REF + "`4294967295` is not a valid codepoint"),
    # declarations are never read, so a declared entity is unknown all the same
    ("&e;", "at 1..2: unrecognized entity `e`"),
]


@pytest.mark.parametrize("text, error", REFERENCE_ERRORS)
def test_reference_errors_arise_only_when_streaming(write_xml, text, error):
    path = write_xml(f"<!DOCTYPE r [<!ENTITY e 'x'>]><r><a><v>{text}</v></a><a/></r>")
    assert kk.count_xml_records(path) == 2
    it = kk.stream_xml_file(path, 10)
    # the failed piece is left out; the record and its successor come in the next batch
    assert outcomes(it) == [("error", message(path, error)), (["v"], [[None, None]]), "stop"]


@pytest.mark.parametrize(
    "text, value",
    [
        ("&lt;&gt;&amp;&apos;&quot;", "<>&'\""),
        ("&#65;&#x41;&#x0041;&#0065;", "AAAA"),
        ("&#x10FFFF;&#xe9;&#1;", "\U0010ffff\u00e9\x01"),
        ("&#x1F600;", "\U0001f600"),
        ("1;2 &amp; 3;", "1;2 & 3;"),
        ("&amp;lt;", "&lt;"),
    ],
)
def test_references_resolved(write_xml, text, value):
    path = write_xml(f"<r><a><v>{text}</v></a></r>")
    assert outcomes(kk.stream_xml_file(path, 10)) == [(["v"], [[value]]), "stop"]


@pytest.mark.parametrize(
    "doc, error",
    [
        (b"<r><a><v>a\xffb</v></a></r>", "cannot decode input using UTF-8"),
        (b"<r><a><v><![CDATA[\xc3]]></v></a></r>", "cannot decode input using UTF-8"),
        (b"<r><a><v>\xed\xa0\x80</v></a></r>", "cannot decode input using UTF-8"),  # encoded surrogate
        (b"<r><a><v>\xc0\xaf</v></a></r>", "cannot decode input using UTF-8"),  # overlong
        (b'<?xml version="1.0" encoding="Shift_JIS"?><r><a><v>\xff</v></a></r>', "cannot decode input using Shift_JIS"),
        (b'<?xml version="1.0" encoding="euc-kr"?><r><a><v>\xb0</v></a></r>', "cannot decode input using EUC-KR"),
        (b'<?xml version="1.0" encoding="iso-8859-7"?><r><a><v>\xae</v></a></r>', "cannot decode input using ISO-8859-7"),
    ],
)
def test_decoding_errors_arise_only_when_streaming(write_xml, doc, error):
    path = write_xml(doc)
    assert kk.count_xml_records(path) == 1
    assert outcomes(kk.stream_xml_file(path, 10)) == [("error", message(path, error)), (["v"], [[None]]), "stop"]


def test_bad_text_outside_records_is_never_decoded(write_xml):
    path = write_xml(b"<r>\xff &foo; &#0; &<a><v>1</v></a><![CDATA[\xff]]>&bad</r>\xfe &x;")
    assert kk.count_xml_records(path) == 1
    assert outcomes(kk.stream_xml_file(path, 10)) == [(["v"], [["1"]]), "stop"]


# ---------------------------------------------------------------- encoding recognition


def decl(label):
    return f'<?xml version="1.0" encoding="{label}"?>'


@pytest.mark.parametrize(
    "doc, value",
    [
        # WHATWG maps ISO-8859-1 and its aliases to windows-1252: 0x80 is the euro sign
        ((decl("ISO-8859-1") + "<r><a><v>\x80 caf\xe9</v></a></r>").encode("latin-1"), "€ café"),
        ((decl("latin1") + "<r><a><v>\x80\x9f</v></a></r>").encode("latin-1"), "€Ÿ"),
        ((decl("  LATIN1 ") + "<r><a><v>\x80</v></a></r>").encode("latin-1"), "€"),
        ((decl("us-ascii") + "<r><a><v>\xe9</v></a></r>").encode("latin-1"), "é"),
        # a declaration overrides the first-bytes guess of UTF-8
        ((decl("windows-1251") + "<r><a><v>\xcf\xf0\xe8</v></a></r>").encode("latin-1"), "При"),
        # and a byte-order mark
        (b"\xef\xbb\xbf" + (decl("windows-1251") + "<r><a><v>\xe4</v></a></r>").encode("latin-1"), "д"),
        # the first declaration wins; later ones are ignored
        ((decl("windows-1251") + "<r>" + decl("iso-8859-7") + "<a><v>\xe4</v></a></r>").encode("latin-1"), "д"),
        # an unknown label, or a declaration without encoding, leaves UTF-8 and lets a later one decide
        ((decl("no-such-encoding") + "<r><a><v>é</v></a></r>").encode(), "é"),
        (('<?xml version="1.0"?>' + decl("windows-1251") + "<r><a><v>é</v></a></r>").encode(), "Г©"),
        # a declaration that is not first in the file still sets the decoder
        (("<!-- c -->" + decl("windows-1251") + "<r><a><v>\xe4</v></a></r>").encode("latin-1"), "д"),
        # a processing instruction that merely starts with "xml" is not a declaration
        (('<?xml-stylesheet encoding="windows-1251"?><r><a><v>é</v></a></r>').encode(), "é"),
        (b"\xef\xbb\xbf<r><a><v>\xc3\xa9</v></a></r>", "é"),
        # UTF-16, by its byte-order mark or by "<?" in UTF-16 at the start
        ("\ufeff<r><a><v>hé東\U0001f600</v></a></r>".encode("utf-16-le"), "hé東\U0001f600"),
        ("\ufeff<r><a><v>hé東\U0001f600</v></a></r>".encode("utf-16-be"), "hé東\U0001f600"),
        ('<?xml version="1.0"?><r><a><v>hé東\U0001f600</v></a></r>'.encode("utf-16-le"), "hé東\U0001f600"),
        ('<?xml version="1.0"?><r><a><v>hé東\U0001f600</v></a></r>'.encode("utf-16-be"), "hé東\U0001f600"),
    ],
)
def test_encoding_recognition(write_xml, doc, value):
    path = write_xml(doc)
    assert outcomes(kk.stream_xml_file(path, 10)) == [(["v"], [[value]]), "stop"]


def test_byte_order_mark_reads_like_no_mark(write_xml):
    body = "<r><a><v>x&amp;y</v><w>é</w></a><a/></r>".encode()
    plain, marked = write_xml(body), write_xml(b"\xef\xbb\xbf" + body)
    assert kk.count_xml_records(marked) == kk.count_xml_records(plain) == 2
    assert outcomes(kk.stream_xml_file(marked, 10)) == outcomes(kk.stream_xml_file(plain, 10))


# (label, Python codec, text); texts keep "<" and "&" out of the encoded bytes (checked below)
ENCODED_DOCUMENTS = [
    ("windows-1251", "cp1251", "Привет, мир: ёжик"),
    ("KOI8-R", "koi8_r", "Привет, мир"),
    ("ISO-8859-2", "iso8859_2", "Zażółć gęślą jaźń"),
    ("ISO-8859-7", "iso8859_7", "Καλημέρα κόσμε"),
    ("windows-1252", "cp1252", "Crème brûlée — 5 €"),
    ("Shift_JIS", "shift_jis", "東京タワー と ｶﾀｶﾅ"),
    ("EUC-JP", "euc_jp", "日本語のテキスト"),
    ("ISO-2022-JP", "iso2022_jp", "日本語 text 東京"),
    ("EUC-KR", "euc_kr", "한국어 텍스트"),
    ("gb18030", "gb18030", "中文汉字 €𠀀"),
    ("GBK", "gbk", "简体中文"),
    ("Big5", "big5", "繁體中文 台北"),
]


@pytest.mark.parametrize("label, codec, text", ENCODED_DOCUMENTS, ids=[e[0] for e in ENCODED_DOCUMENTS])
def test_documents_in_other_encodings_round_trip(write_xml, label, codec, text):
    encoded_text = text.encode(codec)
    assert b"<" not in encoded_text and b"&" not in encoded_text and b"]]>" not in encoded_text
    doc = (decl(label) + f"\n<r>\n <a><v>{text}</v><c><![CDATA[{text}]]></c><e>{text} &amp; &#x263A;</e></a>\n</r>\n")
    path = write_xml(doc.encode(codec))
    assert kk.count_xml_records(path) == 1
    expected = (["v", "c", "e"], [[text], [text], [text + " & \u263a"]])
    assert outcomes(kk.stream_xml_file(path, 10)) == [expected, "stop"]


def test_reference_offsets_count_bytes_of_the_decoded_text(write_xml):
    # in windows-1251 "д" is one byte in the file but two in the decoded text
    path = write_xml((decl("windows-1251") + "<r><a><v>\xe4 &foo;</v></a></r>").encode("latin-1"))
    assert outcomes(kk.stream_xml_file(path, 10))[0] == ("error", message(path, "at 4..7: unrecognized entity `foo`"))
