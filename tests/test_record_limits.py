"""What one record may produce: a record past 100,000 fields or 64 MiB of field names is
abandoned with a ValueError naming the limit and where the record begins, and reading goes on
with the next record, through every reader."""
import pytest

import kestrabel_kernels as kk
from kestrabel import _native

FIELDS = "more than 100000 fields (the limit for one record)"
NAMES = "more than 64 MiB of field names (the limit for one record)"
AFTER = "<rec><a>ok</a></rec></r>"


def colliding_levels(n):
    # every level's leaf collides with those rising from below: the names grow by a prefix a level
    return "<r><rec>" + "<e><v>1</v>" * n + "</e>" * n + "</rec>" + AFTER


def attribute_levels(n):
    return "<r><rec>" + "".join(f'<e k="{i}">' for i in range(n)) + "</e>" * n + "</rec>" + AFTER


def wide(n):
    return "<r><rec>" + "".join(f"<f{i}>x</f{i}>" for i in range(n)) + "</rec>" + AFTER


def lists(it):
    return it.to_lists() if hasattr(it, "to_lists") else it


READERS = {
    "stream_xml_file": lambda path: kk.stream_xml_file(path, 10),
    "read_batches": lambda path: _native.read_batches(path, 10),
    "read_batches attributes": lambda path: _native.read_batches(path, 10, attributes=True),
    "read_batches record": lambda path: _native.read_batches(path, 10, record="rec", attributes=True),
}


@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
@pytest.mark.parametrize("doc, limit", [
    (colliding_levels(12_000), NAMES),
    (wide(100_001), FIELDS),
], ids=["colliding levels", "wide"])
def test_a_record_past_a_limit_is_abandoned_and_reading_goes_on(write_xml, read, doc, limit):
    it = read(write_xml(doc))
    with pytest.raises(ValueError) as info:
        next(it)
    assert str(info.value).endswith(f"record at byte 3: {limit}")
    assert lists(next(it)) == (["a"], [["ok"]])
    with pytest.raises(StopIteration):
        next(it)


def test_attributes_of_many_levels_pass_the_limit_of_names(write_xml):
    it = _native.read_batches(write_xml(attribute_levels(12_000)), 10, attributes=True)
    with pytest.raises(ValueError, match="record at byte 3: more than 64 MiB of field names"):
        next(it)
    assert next(it).to_lists() == (["a"], [["ok"]])


def test_records_up_to_the_limits_are_read_whole(write_xml):
    # the most fields a record may have, and a deep record whose long names stay below the limit
    names, columns = next(kk.stream_xml_file(write_xml(wide(100_000)), 1))
    assert len(names) == 100_000 and columns[-1] == ["x"]
    names, _ = next(kk.stream_xml_file(write_xml(colliding_levels(4_000)), 1))
    assert len(names) == 4_000 and names[0] == "v"
