"""count_xml_records: which elements are records, and what does not stop the count."""
import pytest

import kestrabel_kernels as kk


@pytest.mark.parametrize(
    "doc, count",
    [
        ("", 0),
        ("   \n", 0),
        ('<?xml version="1.0"?><!-- only a comment -->', 0),
        ("<r/>", 0),
        ("<r></r>", 0),
        ("<r>text only</r>", 0),
        ("<r><a/><b>1</b><c x='1'/></r>", 3),
        # deeper elements are not records
        ("<r><a>" + "<g>1</g>" * 10 + "</a></r>", 1),
        ("<r><a><b><c/><c></c></b></a><d/></r>", 2),
        # several top-level elements: the children of each are counted
        ("<r><a/><a/></r><s><b/></s><t/><u></u>", 3),
        # text, comments, CDATA and processing instructions in the root are not records
        ("<r>text<!-- <a/> --><![CDATA[<a/><a></a>]]><?pi <a/>?>&amp;<a/></r>", 1),
        # quoted closing brackets and slashes stay inside their tag
        ("<r><a x=\"/>\" y='>'><b/></a></r>", 1),
        ("<r><a></a \t\n></r>", 1),
        ("<!DOCTYPE r [<!ELEMENT r ANY>]><r><a/></r>", 1),
        # truncated files: elements that never close are not counted, and there is no error
        ("<r><a>1</a><a>2</a><a>", 2),
        ("<r><a>1</a><a>2", 1),
        ("<r><a><b>1</b></a><a><b>2</b>", 1),
        # text and CDATA are not decoded, so bad bytes and references do not stop the count
        (b"<r><a>&foo;</a><a>\xff\xfe</a><a>&#0;</a><a><![CDATA[\xc3]]></a><a>x & y</a></r>", 5),
    ],
)
def test_count(write_xml, doc, count):
    assert kk.count_xml_records(write_xml(doc)) == count


def test_mismatched_end_tag_raises_whatever_was_counted(write_xml):
    path = write_xml("<r><a/><a></a><a><b></c></a></r>")
    with pytest.raises(ValueError) as info:
        kk.count_xml_records(path)
    assert info.value.args == (
        f"failed to parse XML file '{path}': ill-formed document: expected `</b>`, but `</c>` was found",)


# A record of an odd length L, repeated: since L is coprime to the 8192-byte chunk size, the
# chunk boundaries fall on every byte offset inside the record somewhere in the file, so every
# tag, delimiter, reference and multi-byte character is split across two reads at every point.
RECORD_BODY = (
    '<cat:rec id="{i}" q=\'a>b\' s="/>">'
    "<v>{i}</v><!-- c -- <x/> --><![CDATA[<y/>]]]]><?pi <z/>?>"
    "<w>é€𝄞&amp;&#x263A;</w><e/><n:deep><t>x</t></n:deep>"
    "<pad>{pad}</pad></cat:rec   >\n"
)


def boundary_document(length=401, chunk=8192):
    bare = len(RECORD_BODY.format(i="", pad="").encode())
    head = '<?xml version="1.0"?>\n<cat:root xmlns:cat="urn:c" xmlns:n="urn:n">\n'.encode()
    records, size, i = [], len(head), 0
    while size < (length + 2) * chunk:
        digits = len(str(i))
        rec = RECORD_BODY.format(i=i, pad="p" * (length - bare - 2 * digits)).encode()
        assert len(rec) == length
        records.append(rec)
        size += length
        i += 1
    return head + b"".join(records) + b"</cat:root>\n", i


def test_count_across_chunk_boundaries(write_xml):
    data, n = boundary_document()
    path = write_xml(data)
    assert kk.count_xml_records(path) == n
    rows = []
    for names, columns in kk.stream_xml_file(path, 1000):
        assert names == ["v", "w", "e", "t", "pad"]
        rows.extend(zip(*columns))
    assert len(rows) == n
    assert [r[0] for r in rows] == [str(i) for i in range(n)]
    assert {r[1:4] for r in rows} == {("é€𝄞&\u263a", None, "x")}
