#!/usr/bin/python3
"""Draws the benchmark set's ratios against their goals: FOLDER/results.csv (written by bench/run) to
FOLDER/results.svg.

    /usr/bin/python3 docs/performance/plot.py [FOLDER]     (default: this script's folder)

One bar per case: the measured ratio, green where its goal is met and red where it is not, and the goal as a
black mark. Needs python3-matplotlib (bench/run installs it).
"""
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(folder, "results.csv")) as f:
        rows = list(csv.DictReader(f))
    if not rows:
        return 1
    rows.reverse()  # the table's first case on top
    labels = [r["case"] for r in rows]
    ratios = [float(r["ratio"]) for r in rows]
    goals = [float(r["goal"]) for r in rows]
    colours = ["#3a7d44" if r["met"] == "yes" else "#c0392b" for r in rows]
    fig, ax = plt.subplots(figsize=(10, 0.42 * len(rows) + 1.4))
    positions = range(len(rows))
    ax.barh(positions, ratios, color=colours, height=0.6)
    ax.scatter(goals, positions, marker="|", s=400, color="black", zorder=3, label="goal")
    for y, (value, row) in enumerate(zip(ratios, rows)):
        hint = {"higher": "≥", "lower": "≤", "near": "≈"}[row["higher_better"]]
        ax.text(value, y, " %.2f (goal %s %.2f)" % (value, hint, float(row["goal"])), va="center", fontsize=8)
    ax.set_yticks(list(positions))
    ax.set_yticklabels(labels, fontsize=8)
    ax.set_xscale("log")
    ax.xaxis.set_major_locator(ticker.FixedLocator([0.1, 0.2, 0.5, 1, 2, 5, 10, 20]))
    ax.xaxis.set_major_formatter(ticker.FormatStrFormatter("%g"))
    ax.xaxis.set_minor_formatter(ticker.NullFormatter())
    ax.set_xlabel("ratio (see the table: speed ratios ≥ goal, time ratios ≤ goal)")
    ax.set_title("Vesk against its references: green meets the goal, red misses it")
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(folder, "results.svg"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
