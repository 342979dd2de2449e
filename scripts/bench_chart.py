#!/usr/bin/env python3
"""Draws the benchmark results as a PNG chart.

    scripts/bench_chart.py RESULTS.json [MORE.json ...] -o chart.png

Each JSON file is one run of qel_bench (--benchmark_out, format json); its
context names the processor and the level the run used. The chart has one
bar per case and level:
  - left: the case against its bound (x_roofline: bound time / measured
    time, 1.0 is the machine's limit; for the file reads x_best, against the
    best plain read of the same file), grouped by export;
  - right: the comparisons called in turn (x_bf16, x_separate: how many
    times faster the first way is), when the runs have any.
Needs matplotlib (Debian: python3-matplotlib).
"""
import argparse
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# The export behind each benchmark family, as the chart groups them.
EXPORTS = {
    "Bf16Rows": "qel_gemv_bf16_rows",
    "Mxfp4Rows": "qel_gemv_mxfp4_rows",
    "Mxfp4GgmlRows": "qel_gemv_mxfp4_ggml_rows",
    "P12Rows": "qel_gemv_p12_rows",
    "P12AsBf16": "qel_gemv_bf16_rows (P12's matrix)",
    "GroupQkv": "qel_gemv_*_group (q/k/v)",
    "GroupQkvOverSeparate": "q/k/v grouped over 3 calls",
    "P12OverBf16": "qel_gemv_p12_rows over bf16",
    "AttnF32": "qel_attn_decode_f32",
    "AttnBf16": "qel_attn_decode_bf16",
    "DeltaStep": "qel_delta_step",
    "SamplePick": "qel_sample_pick",
    "ReadAt": "qel_read_at",
    "ReadDirect": "qel_read_direct",
}
BOUND = ("x_roofline", "x_best")
IN_TURN = ("x_bf16", "x_separate")


def load(paths):
    """Rows of (family, case label, level, counter, value), and the processor."""
    rows, processors = [], set()
    for path in paths:
        with open(path) as f:
            doc = json.load(f)
        context = doc.get("context", {})
        level = context.get("level", "?").split(" ")[0]
        processors.add(context.get("processor", "?"))
        for b in doc.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                continue
            parts = b["name"].split("/")
            family = parts[0]
            args = [p for p in parts[1:] if p not in ("real_time", "manual_time")]
            label = " ".join(args).replace("threads:0", "").strip()
            if family.startswith("GroupQkv"):
                for kind, name in (("kind:0", "bf16"), ("kind:1", "mxfp4"), ("kind:2", "mxfp4-ggml")):
                    label = label.replace(kind, name)
            for counter in BOUND + IN_TURN:
                if counter in b:
                    rows.append((family, label, level, counter, b[counter]))
                    break
    return rows, ", ".join(sorted(processors))


def panel(ax, rows, levels, title, xlabel, mark):
    """Horizontal bars: one group per case, one bar per level."""
    cases = []
    for family, label, _, _, _ in rows:
        key = (family, label)
        if key not in cases:
            cases.append(key)
    height = 0.8 / len(levels)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for li, level in enumerate(levels):
        ys, xs = [], []
        for ci, key in enumerate(cases):
            for family, label, lv, _, value in rows:
                if (family, label) == key and lv == level:
                    ys.append(ci + li * height)
                    xs.append(value)
        ax.barh(ys, xs, height=height, color=colours[li % len(colours)], label=level)
    ax.set_yticks([ci + 0.4 - height / 2 for ci in range(len(cases))])
    ax.set_yticklabels(
        [f"{EXPORTS.get(f, f)}  {label}" if label else EXPORTS.get(f, f) for f, label in cases],
        fontsize=7)
    ax.invert_yaxis()
    ax.axvline(mark, color="black", linewidth=0.8)
    ax.set_title(title, fontsize=9)
    ax.set_xlabel(xlabel, fontsize=8)
    ax.legend(title="level", fontsize=7, title_fontsize=7)
    # A line between exports.
    for ci in range(1, len(cases)):
        if cases[ci][0] != cases[ci - 1][0]:
            ax.axhline(ci - 0.1, color="grey", linewidth=0.4)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", nargs="+")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    rows, processor = load(args.results)
    if not rows:
        sys.exit("no cases with a bound or an in-turn comparison in " + ", ".join(args.results))
    levels = []
    for row in rows:
        if row[2] not in levels:
            levels.append(row[2])
    bound = [r for r in rows if r[3] in BOUND]
    in_turn = [r for r in rows if r[3] in IN_TURN]
    panels = [p for p in (bound, in_turn) if p]
    n_cases = max(len({(r[0], r[1]) for r in p}) for p in panels)
    fig, axes = plt.subplots(1, len(panels), figsize=(7 * len(panels), 1.2 + 0.32 * n_cases * len(levels) ** 0.5),
                             squeeze=False)
    if bound:
        panel(axes[0][0], bound, levels, "ratio to the bound (1.0 = the machine's limit)",
              "x_roofline (file reads: x_best)", 1.0)
    if in_turn:
        panel(axes[0][-1], in_turn, levels, "two ways called in turn: times faster",
              "x_bf16 (P12 over bf16), x_separate (grouped over separate)", 1.0)
    fig.suptitle("qel_native benchmarks: " + processor, fontsize=10)
    fig.tight_layout()
    fig.savefig(args.output, dpi=110)
    print("chart: " + args.output)


if __name__ == "__main__":
    main()
