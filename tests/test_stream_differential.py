"""Random documents streamed by the module and by a reference built on lxml's tree."""
import random

import pytest

import kestrabel_kernels as kk

etree = pytest.importorskip("lxml.etree")

# the 25 characters of the Unicode White_Space property
WHITE_SPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)] + [" ", "\x85", "\xa0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)] + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)


# ---------------------------------------------------------------- reference


def trim(text):
    start, end = 0, len(text)
    while start < end and text[start] in WHITE_SPACE:
        start += 1
    while end > start and text[end - 1] in WHITE_SPACE:
        end -= 1
    return text[start:end] or None


def elements(node):
    return [c for c in node if isinstance(c.tag, str)]


def local(node):
    return etree.QName(node).localname


def own_text(node):
    # lxml keeps the text after each child (here only comments and processing instructions) as its tail
    return (node.text or "") + "".join(c.tail or "" for c in node)


def flatten(node):
    names, values, positions = [], [], {}

    def assign(key, value):
        if key in positions:
            values[positions[key]] = value
        else:
            positions[key] = len(names)
            names.append(key)
            values.append(value)

    for child in elements(node):
        if not elements(child):
            key = local(child)
            assign(f"{local(node)}_{key}" if key in positions else key, trim(own_text(child)))
        else:
            for sub_name, sub_value in zip(*flatten(child)):
                assign(f"{local(child)}_{sub_name}" if sub_name in positions else sub_name, sub_value)
    return names, values


def reference_batches(data, batch_rows):
    root = etree.fromstring(data, etree.XMLParser(resolve_entities=False, strip_cdata=True, huge_tree=True))
    records = [flatten(r) for r in elements(root)]
    size = max(batch_rows, 1)
    batches = []
    for start in range(0, len(records), size):
        chunk = records[start:start + size]
        columns = []
        for names, _ in chunk:
            columns.extend(n for n in names if n not in columns)
        rows = [dict(zip(names, values)) for names, values in chunk]
        batches.append((columns, [[row.get(c) for row in rows] for c in columns]))
    return batches, len(records)


# ---------------------------------------------------------------- documents

WORDS = ["alpha", "beta", "Käse", "東京", "мёд", "🙂", "a;b", "x>y", "1", "0"]
SPACES = [" ", "\t", "\n", "\xa0", "\u3000", "\x85", "\u2028", "\u2009", "&#13;", "&#x20;"]
REFERENCES = ["&lt;", "&gt;", "&amp;", "&apos;", "&quot;", "&#65;", "&#x3B1;", "&#x1F600;", "&#233;"]
LEAF_NAMES = ["a", "b", "c", "p:a", "q:a", "p:b", "rec_a", "x_a", "x", "rec"]
INNER_NAMES = ["x", "y", "p:x", "q:y", "a", "rec"]
RECORD_NAMES = ["rec", "p:rec", "item"]


def attributes(rng):
    return rng.choice(["", ' k="v"', " k='>'", ' k="/>" j=\'"\'', ' xmlns:p="urn:p"'])


def text(rng, pieces):
    out = []
    for _ in range(pieces):
        kind = rng.random()
        if kind < 0.35:
            out.append(rng.choice(WORDS))
        elif kind < 0.55:
            out.append(rng.choice(SPACES))
        elif kind < 0.7:
            out.append(rng.choice(REFERENCES))
        elif kind < 0.8:
            out.append(f"<![CDATA[{rng.choice(['', ' ', '&amp;', '<x/>', rng.choice(WORDS)])}]]>")
        elif kind < 0.9:
            out.append(f"<!--{rng.choice(['', ' c ', '<x/>', ' - x '])}-->")
        else:
            out.append(f"<?pi {rng.choice(WORDS)}?>")
    return "".join(out)


def element(rng, depth):
    if depth >= 4 or rng.random() < 0.6:
        name = rng.choice(LEAF_NAMES)
        if rng.random() < 0.15:
            return f"<{name}{attributes(rng)}/>"
        return f"<{name}{attributes(rng)}>{text(rng, rng.randrange(4))}</{name}>"
    name = rng.choice(INNER_NAMES)
    children = [element(rng, depth + 1) for _ in range(rng.randint(1, 4))]
    # character data between the children of an inner element is dropped by flattening
    body = "".join(text(rng, rng.randrange(2)) + c for c in children) + text(rng, rng.randrange(2))
    return f"<{name}{attributes(rng)}>{body}</{name}>"


def record(rng):
    name = rng.choice(RECORD_NAMES)
    shape = rng.random()
    if shape < 0.05:
        return f"<{name}{attributes(rng)}/>"
    if shape < 0.1:
        return f"<{name}>{text(rng, 2)}</{name}>"
    children = "".join(text(rng, rng.randrange(2)) + element(rng, 2) for _ in range(rng.randint(1, 7)))
    return f"<{name}{attributes(rng)}>{children}</{name}>"


def document(seed, records):
    rng = random.Random(seed)
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<!-- generated -->\n'] if rng.random() < 0.5 else []
    parts.append('<root xmlns:p="urn:p" xmlns:q="urn:q" xmlns="urn:default">')
    for _ in range(records):
        parts.append(text(rng, rng.randrange(3)) + record(rng))
    parts.append(text(rng, 2) + "</root>\n")
    return "".join(parts).encode()


# ---------------------------------------------------------------- comparison


def check(path, data, batch_rows):
    expected, total = reference_batches(data, batch_rows)
    assert list(kk.stream_xml_file(path, batch_rows)) == expected
    return total


@pytest.mark.parametrize("seed", range(40))
def test_random_documents(write_xml, seed):
    data = document(seed, records=random.Random(seed).randint(0, 60))
    path = write_xml(data)
    totals = {check(path, data, batch_rows) for batch_rows in (0, 1, 3, 7, 2**64 - 1)}
    assert totals == {kk.count_xml_records(path)}


def test_large_random_document(write_xml):
    # big enough to cross many read chunks and make batches of many records
    data = document(12345, records=6_000)
    path = write_xml(data)
    assert check(path, data, 1000) == kk.count_xml_records(path) == 6_000
