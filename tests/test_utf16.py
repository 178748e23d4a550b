"""UTF-16 documents: read transcoded to UTF-8, they give what the same document in UTF-8 gives."""
import os
import random
import threading

import pytest

import kestrabel_kernels as kk
from kestrabel import tables

CODECS = {"UTF-16LE": "utf-16-le", "UTF-16BE": "utf-16-be"}
MARK = "\ufeff"


def stream_results(path, batch_rows=7, limit=100_000):
    """Every outcome of next(): a batch, or ("error", message), until the iterator stops."""
    out = []
    it = kk.stream_xml_file(path, batch_rows)
    for _ in range(limit):
        try:
            out.append(next(it))
        except StopIteration:
            return out
        except ValueError as e:
            out.append(("error", str(e)))
    raise AssertionError("the iterator does not stop")


def count_result(path):
    try:
        return kk.count_xml_records(path)
    except ValueError as e:
        return ("error", str(e))


def catalogue(seed, records):
    """A document with what can go wrong in a transcoding: text of one to four UTF-8 bytes a
    character, references, CDATA, comments, attributes with either quote, nested fields."""
    rnd = random.Random(seed)
    alphabet = "abc xyz é ß Ж 東京 😀 𝄞 \U0010ffff &amp; &#x1F600; &lt; > ' \" ;"
    words = alphabet.split(" ")

    def text(n):
        return "".join(rnd.choice(words) + rnd.choice(["", " "]) for _ in range(rnd.randrange(n)))

    parts = ['<?xml version="1.0"?>\n<catalogue xmlns:p="urn:p">\n']
    for i in range(records):
        note = text(5).replace("&", "").replace("<", "")
        parts.append(
            f'<p:item id="{i}" note=\'{note.replace(chr(39), "")}\'>'
            f"<name>{text(12)}</name><price>{rnd.randrange(10**6)}</price>"
            + (f"<![CDATA[{note}]]>" if i % 3 == 0 else "")
            + (f"<!-- {note.replace('-', '')} -->" if i % 5 == 0 else "")
            + f"<tags><t>{text(4)}</t><t>{text(3)}</t></tags><empty/></p:item>\n"
        )
    parts.append("</catalogue>\n")
    return "".join(parts)


def encode(doc, name, mark):
    return ((MARK if mark else "") + doc).encode(CODECS[name])


def arrow_or_error(path):
    try:
        return tables.read_arrow(path, 7).to_pydict()
    except ValueError as e:
        return ("error", str(e))


def same_results(path16, path8):
    def mine(result):  # messages name the file
        is_error = isinstance(result, tuple) and result[0] == "error"
        return (result[0], result[1].replace(path8, path16)) if is_error else result

    assert count_result(path16) == mine(count_result(path8))
    assert stream_results(path16) == [mine(r) for r in stream_results(path8)]
    assert arrow_or_error(path16) == mine(arrow_or_error(path8))


@pytest.mark.parametrize("name", list(CODECS))
@pytest.mark.parametrize("mark", [True, False])
@pytest.mark.parametrize("seed", [1, 2])
def test_utf16_reads_like_utf8(write_xml, name, mark, seed):
    doc = catalogue(seed, 300)
    same_results(write_xml(encode(doc, name, mark)), write_xml(doc))


@pytest.mark.parametrize("name", list(CODECS))
def test_errors_in_utf16_read_like_utf8(write_xml, name):
    # the same well-formedness and reference errors, found at the same places
    doc = catalogue(3, 40).replace('<p:item id="20"', '<p:item id="20"><x>&bogus;</x>', 1)
    doc = doc.replace('<p:item id="30"', '</wrong><p:item id="30"', 1)
    path8 = write_xml(doc)
    assert count_result(path8)[0] == "error"
    same_results(write_xml(encode(doc, name, True)), path8)


@pytest.mark.parametrize("name", list(CODECS))
def test_declaration_does_not_change_utf16(write_xml, name):
    # the declaration's text is already UTF-8 once transcoded; its label changes nothing
    for label in ["UTF-16", "windows-1251", "utf-8", "x-user-defined"]:
        doc = f'<?xml version="1.0" encoding="{label}"?><r><rec><v>é東😀</v></rec></r>'
        path = write_xml(encode(doc, name, label != "UTF-16"))
        assert stream_results(path) == [(["v"], [["é東😀"]])], label


def pair_heavy_document(records):
    # records whose lengths in code units vary, so that the surrogate pairs and the units of
    # every character fall on every offset from a read boundary somewhere in the file
    return "<r>\n" + "".join(
        f"<rec><v>{'x' * (i % 23)}😀{'é' * (i % 3)}𝄞東</v><w a='{'😀' * (i % 4)}'/></rec>\n" for i in range(records)
    ) + "</r>\n"


@pytest.mark.parametrize("name", list(CODECS))
def test_long_document_with_pairs_across_reads(write_xml, name):
    doc = pair_heavy_document(30000)  # several read buffers
    path16, path8 = write_xml(encode(doc, name, True)), write_xml(doc)
    assert os.path.getsize(path16) > 2 * 2**20
    assert kk.count_xml_records(path16) == kk.count_xml_records(path8) == 30000
    rows16 = [row for _, columns in kk.stream_xml_file(path16, 1000) for row in zip(*columns)]
    rows8 = [row for _, columns in kk.stream_xml_file(path8, 1000) for row in zip(*columns)]
    assert rows16 == rows8 and len(rows16) == 30000


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("name", list(CODECS))
@pytest.mark.parametrize("piece", [1, 3, 4093])
def test_utf16_through_a_pipe_in_odd_pieces(tmp_path, write_xml, name, piece):
    # short reads from a pipe split code units and pairs anywhere
    doc = pair_heavy_document(300 if piece < 10 else 3000)
    data = encode(doc, name, True)
    expected = [row for _, columns in kk.stream_xml_file(write_xml(doc), 50) for row in zip(*columns)]
    for read in ("count", "stream"):
        fifo = str(tmp_path / f"pipe-{read}.xml")
        os.mkfifo(fifo)

        def feed():
            fd = os.open(fifo, os.O_WRONLY)
            try:
                for start in range(0, len(data), piece):
                    os.write(fd, data[start:start + piece])
            finally:
                os.close(fd)

        writer = threading.Thread(target=feed)
        writer.start()
        try:
            if read == "count":
                assert kk.count_xml_records(fifo) == len(expected)
            else:
                rows = [row for _, columns in kk.stream_xml_file(fifo, 50) for row in zip(*columns)]
                assert rows == expected
        finally:
            writer.join(60)


def unit(value, name):
    return value.to_bytes(2, "big" if name == "UTF-16BE" else "little")


@pytest.mark.parametrize("name", list(CODECS))
@pytest.mark.parametrize(
    "bad, at_end",
    [
        (lambda n: unit(0xD800, n) + "x".encode(CODECS[n]), False),  # a high surrogate before a non-surrogate
        (lambda n: unit(0xDBFF, n) + unit(0xDBFF, n) + unit(0xDC00, n), False),  # two high surrogates
        (lambda n: unit(0xDC00, n), False),  # a low surrogate alone
        (lambda n: unit(0xD83D, n), True),  # a high surrogate at the end of input
        (lambda n: b"\x00", True),  # an odd final byte
    ],
)
def test_invalid_utf16(write_xml, name, bad, at_end):
    good = "".join(f"<rec><v>{i}</v></rec>" for i in range(5))
    tail = "</r>" if at_end else "<rec><v>6</v></rec></r>"
    if at_end:
        data = encode("<r>" + good + tail, name, True) + bad(name)
    else:
        data = encode("<r>" + good + "<rec><v>", name, True) + bad(name) + tail.encode(CODECS[name])
    path = write_xml(data)
    error = ("error", f"failed to parse XML file '{path}': cannot decode input using {name}")
    # the complete batches before the error, then the error, then the end, as after a read error
    assert stream_results(path, 2) == [(["v"], [["0", "1"]]), (["v"], [["2", "3"]]), error]
    assert count_result(path) == error
