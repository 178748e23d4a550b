#!/usr/bin/env python3
"""Writes a product catalogue XML document for benchmarks of the XML reader.

The document is a root element holding records of roughly half a kilobyte each: nested
elements in two namespaces, attributes, entity and character references, CDATA sections,
comments, empty-element tags and non-ASCII text, indented as a pretty-printer would.
The output depends only on the seed and the size.

    python3 bench/make_catalogue.py OUT.xml [--size-mb 75] [--seed 1]
"""
import argparse
import random

WORDS = [
    "alpha", "basalt", "cedar", "delta", "ember", "fjord", "granite", "harbour", "indigo",
    "juniper", "kelp", "lantern", "meadow", "nickel", "orchid", "pepper", "quartz", "river",
    "saffron", "timber", "umber", "velvet", "willow", "xenon", "yarrow", "zephyr",
    # non-ASCII words (two- three- and four-byte UTF-8)
    "Käse", "Straße", "crème", "brûlée", "señal", "Ørsted", "łódź", "Ελλάδα", "мёд",
    "東京", "茶碗", "ソース", "한국어", "café", "naïve", "𝄞clef", "🙂smile",
]
COLOURS = ["red", "green", "blue", "amber", "slate", "ivory", "cobalt", "bordeaux"]
CURRENCIES = ["EUR", "USD", "GBP", "JPY", "CHF", "SEK"]
LANGS = ["en", "de", "fr", "ja", "el", "pl"]
REFS = ["&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#233;", "&#x2014;", "&#8364;"]


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def text_with_refs(rng, n):
    parts = []
    for _ in range(n):
        parts.append(rng.choice(WORDS))
        if rng.random() < 0.2:
            parts.append(rng.choice(REFS))
    return " ".join(parts)


def record(rng, index):
    sku = f"SKU-{rng.randrange(10**8):08d}"
    lines = [
        f'  <cat:product id="p{index}" sku="{sku}" available="{rng.choice(["true", "false"])}">',
        f'    <dc:title xml:lang="{rng.choice(LANGS)}">{text_with_refs(rng, rng.randint(2, 5))}</dc:title>',
        f'    <cat:category path="/{rng.choice(WORDS)}/{rng.choice(WORDS)}">{rng.choice(WORDS)}</cat:category>',
        f'    <cat:price currency="{rng.choice(CURRENCIES)}">{rng.randrange(100, 100000) / 100:.2f}</cat:price>',
    ]
    if rng.random() < 0.4:
        lines.append(
            "    <cat:dimensions unit='mm'>"
            f"<cat:width>{rng.randrange(1, 2000)}</cat:width>"
            f"<cat:height>{rng.randrange(1, 2000)}</cat:height>"
            f"<cat:depth>{rng.randrange(1, 2000)}</cat:depth></cat:dimensions>"
        )
    lines.append(f'    <cat:colour code="#{rng.randrange(1 << 24):06x}">{rng.choice(COLOURS)}</cat:colour>')
    if rng.random() < 0.5:
        lines.append(
            f"    <cat:description><![CDATA[{words(rng, rng.randint(2, 5))} <b>{rng.choice(WORDS)}</b> "
            f"& {rng.choice(WORDS)} > {rng.randrange(100)}]]></cat:description>"
        )
    else:
        lines.append(f"    <cat:description>{text_with_refs(rng, rng.randint(3, 7))}</cat:description>")
    if rng.random() < 0.3:
        lines.append(f"    <!-- reviewed: {words(rng, 3)} -->")
    tags = "".join(f"<cat:tag>{rng.choice(WORDS)}</cat:tag>" for _ in range(rng.randint(1, 3)))
    lines.append(f"    <cat:tags>{tags}</cat:tags>")
    lines.append(f'    <cat:supplier ref="S{rng.randrange(10000):04d}" rating="{rng.randint(1, 5)}"/>')
    if rng.random() < 0.5:
        lines.append(f'    <cat:stock warehouse="{rng.choice(WORDS)}" updated="2024-{rng.randint(1, 12):02d}-'
                     f'{rng.randint(1, 28):02d}">{rng.randrange(0, 5000)}</cat:stock>')
    lines.append("  </cat:product>")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="file to write")
    parser.add_argument("--size-mb", type=float, default=75.0, help="approximate size in MB (10^6 bytes)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    target = int(args.size_mb * 1_000_000)
    head = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        "<!-- product catalogue for reader benchmarks -->\n"
        '<cat:catalogue xmlns:cat="urn:example:catalogue" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" version="3">\n'
    )
    tail = "</cat:catalogue>\n"
    written = 0
    with open(args.out, "wb") as f:
        data = head.encode()
        f.write(data)
        written += len(data)
        index = 0
        pending = []
        pending_len = 0
        while written + pending_len + len(tail) < target:
            data = record(rng, index).encode()
            index += 1
            pending.append(data)
            pending_len += len(data)
            if pending_len > 1 << 20:
                f.write(b"".join(pending))
                written += pending_len
                pending, pending_len = [], 0
        f.write(b"".join(pending))
        f.write(tail.encode())
    print(f"{args.out}: {index} records")


if __name__ == "__main__":
    main()
