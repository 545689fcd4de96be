#!/usr/bin/env python3
"""Draws the peer comparison of a `make bench` run as a PNG: one panel per
workload, a bar per client (ours, obstore, boto3) at its median, the range
of its rounds as an error bar, and our ratio to the best peer above ours.

    python bench/chart.py FIGURES.txt OUT.png [--loaded]

FIGURES.txt holds the `name: value unit` lines that `make bench` prints
(scripts/run-bench); `--loaded` draws the figures measured under load.
Needs matplotlib (scripts/install-bench-deps).
"""

from __future__ import annotations

import re
import sys

# (title, unit, our figure, the peers' figure with {peer}, the ratio figure)
PANELS = [
    ("read 1 GiB, pieces dropped", "GB/s", "py_read_gbps", "py_peer_{peer}_one_drop_gbps",
     "py_read_vs_best_peer"),
    ("read 1 GiB, pieces kept", "GB/s", "py_read_keep_gbps", "py_peer_{peer}_one_keep_gbps",
     "py_read_keep_vs_best_peer"),
    ("1,000 x 1 MiB, 16 threads", "GB/s", "py_many_reads_gbps", "py_peer_{peer}_many_gbps",
     "py_many_reads_vs_best_peer"),
    ("10,000 x 64 KiB, 16 threads", "objects/s", "py_small_reads_per_s",
     "py_peer_{peer}_small_per_s", "py_small_reads_vs_best_peer"),
    ("200 random 1 MiB ranges, 8 threads", "GB/s", "py_ranged_reads_gbps",
     "py_peer_{peer}_ranged_gbps", "py_ranged_reads_vs_best_peer"),
    ("write 1 GiB (ours: CRC-64 on)", "GB/s", "py_write_gbps", "py_peer_{peer}_write_big_gbps",
     "py_write_vs_best_peer"),
    ("1,000 writes of 64 KiB, 16 threads", "objects/s", "py_small_writes_per_s",
     "py_peer_{peer}_write_small_per_s", "py_small_writes_vs_best_peer"),
    ("list 100,000 keys, fields read", "objects/s", "py_list_objects_per_s",
     "py_peer_list_{peer}_per_s", "py_list_vs_best_peer"),
]
CLIENTS = [("ours", "#1f77b4"), ("obstore", "#ff7f0e"), ("boto3", "#2ca02c")]
LINE = re.compile(r"^([a-z0-9_]+): ([-0-9.e+]+) \S+$")


def read_figures(path: str) -> dict[str, float]:
    figures = {}
    with open(path) as lines:
        for line in lines:
            match = LINE.match(line.strip())
            if match:
                figures[match.group(1)] = float(match.group(2))
    return figures


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figures = read_figures(sys.argv[1])
    suffix = "_loaded" if "--loaded" in sys.argv else ""
    panels = [panel for panel in PANELS if panel[2] + suffix in figures]
    if not panels:
        print(f"chart: no figures{suffix} in {sys.argv[1]}", file=sys.stderr)
        return 1
    columns = 4
    rows = (len(panels) + columns - 1) // columns
    figure, axes = plt.subplots(rows, columns, figsize=(4 * columns, 3.4 * rows), squeeze=False)
    for axis in axes.flat[len(panels):]:
        axis.set_visible(False)
    for axis, (title, unit, ours, peer, ratio) in zip(axes.flat, panels):
        names, values, lows, highs, colors = [], [], [], [], []
        for client, color in CLIENTS:
            name = ours if client == "ours" else peer.format(peer=client)
            value = figures.get(name + suffix)
            if value is None:
                continue
            low = figures.get(f"{name}_min{suffix}", value)
            high = figures.get(f"{name}_max{suffix}", value)
            names.append(client)
            values.append(value)
            lows.append(value - low)
            highs.append(high - value)
            colors.append(color)
        axis.bar(names, values, color=colors, yerr=[lows, highs], capsize=4)
        axis.set_title(title, fontsize=10)
        axis.set_ylabel(unit)
        if ratio + suffix in figures:
            axis.annotate(f"{figures[ratio + suffix]:.2f} x best peer", (0, values[0]),
                          textcoords="offset points", xytext=(0, 6), ha="center", fontsize=8)
    figure.suptitle("Python clients on loopback: medians of the rounds, range as error bars" +
                    (" (under load)" if suffix else ""))
    figure.tight_layout()
    figure.savefig(sys.argv[2], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main())
