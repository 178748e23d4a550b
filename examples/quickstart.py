"""A tour of kestrabel_kernels on small inputs."""
from pathlib import Path

import numpy as np

import kestrabel_kernels as kk

keys = np.array([0, 1, 2], dtype=np.uint64)

print("keyed_hash(0, 'abc', [0, 1, 2], 0):")
print("  ", [hex(h) for h in kk.keyed_hash(0, "abc", keys, 0).tolist()])

u = kk.keyed_uniforms(0, "abc", keys, 0)
print("keyed_uniforms(0, 'abc', [0, 1, 2], 0):")
print("  ", u.tolist())

print("inv_norm_cdf of those uniforms (standard normal quantiles):")
print("  ", kk.inv_norm_cdf(u).tolist())
print("inv_norm_cdf([0.025, 0.5, 0.975, 0.0, 1.0]):")
print("  ", kk.inv_norm_cdf(np.array([0.025, 0.5, 0.975, 0.0, 1.0])).tolist())

sample = Path(__file__).with_name("sample_catalogue.xml")
print(f"count_xml_records({sample.name!r}):", kk.count_xml_records(str(sample)))
print(f"stream_xml_file({sample.name!r}, 2):")
for names, columns in kk.stream_xml_file(str(sample), 2):
    rows = len(columns[0]) if columns else 0
    print(f"  batch of {rows} rows")
    for name, column in zip(names, columns):
        print(f"    {name:>10}: {column}")
