"""Records read with lxml by the flattening rules, written as they read: the reference for the
reader's `record` and `attributes` options."""

from __future__ import annotations

from lxml import etree

# Unicode White_Space: what a value is trimmed of.
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"


def _local(name: str) -> str:
    return name.rsplit("}", 1)[-1]


def _elements(node):
    return [c for c in node if isinstance(c.tag, str)]


def _value(text: str):
    return text.strip(WHITE_SPACE) or None


def _attributes(node, attributes: bool):
    # lxml keeps namespace declarations apart from attrib, so none comes out here.
    return [(_local(k), _value(v)) for k, v in node.attrib.items()] if attributes else []


def _text_before_elements(node) -> str:
    # lxml splits the text before the first child element at comments and processing
    # instructions: the pieces after them are their tails.
    pieces = [node.text or ""]
    for child in node:
        if isinstance(child.tag, str):
            break
        pieces.append(child.tail or "")
    return "".join(pieces)


def flatten(node, attributes: bool, record: bool = True) -> dict[str, str | None]:
    """The fields of ``node``: a record's own text up to its first child element comes first,
    under its name, when not blank; a nested element's text is dropped."""
    fields: dict[str, str | None] = {}  # insertion order is field order; a later value wins
    own = _local(node.tag)

    def assign(key, value, prefix):
        fields[f"{prefix}_{key}" if key in fields else key] = value

    text = _value(_text_before_elements(node)) if record else None
    if text is not None:
        fields[own] = text
    for key, value in _attributes(node, attributes):
        assign(key, value, own)
    for child in _elements(node):
        name = _local(child.tag)
        if _elements(child):
            for key, value in flatten(child, attributes, record=False).items():
                assign(key, value, name)
        else:
            assign(name, _value("".join(child.xpath("text()"))), own)
            for key, value in _attributes(child, attributes):
                assign(key, value, name)
    return fields


def _chosen(node, steps: list[str]) -> bool:
    """Whether ``node`` has the last local name of ``steps`` and its nearest ancestors the others."""
    for step in reversed(steps):
        if node is None or _local(node.tag) != step:
            return False
        node = node.getparent()
    return True


def records(path: str, record: str | None = None, attributes: bool = False,
            own_text: bool = True) -> list[dict[str, str | None]]:
    """The flattened records of the document at ``path``: the children of the root, or the
    outermost elements that ``record`` (a local name, or names joined by '/' after an optional
    '//') chooses; without ``own_text`` a record's own text is dropped, as ``kestrabel_kernels``
    does."""
    root = etree.parse(path, etree.XMLParser(resolve_entities=True, huge_tree=True)).getroot()
    found = []
    if record is None:
        found = _elements(root)
    else:
        steps = record.removeprefix("//").split("/")
        stack = [root]
        while stack:
            node = stack.pop()
            if _chosen(node, steps):
                found.append(node)
            else:
                stack.extend(reversed(_elements(node)))
    return [flatten(node, attributes, own_text) for node in found]


def table(rows: list[dict[str, str | None]]) -> tuple[list[str], list[dict[str, str]]]:
    """The union of the rows' names in first-occurrence order, and each row's present values."""
    union: dict[str, None] = {}
    for row in rows:
        union.update(dict.fromkeys(row))
    return list(union), [{k: v for k, v in row.items() if v is not None} for row in rows]
