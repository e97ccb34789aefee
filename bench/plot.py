#!/usr/bin/env python3
"""Draws the benchmark's results: time per request, the toolkit beside each
peer, one panel per case, plus allocations and idle cost.

    bench/plot.py RESULTS.json CHART.png     draws the chart (needs matplotlib)
    bench/plot.py RESULTS.json --markdown    prints the figures as a Markdown table
"""
import json
import os
import re
import sys
from collections import OrderedDict

TOOLKIT = "toolkit"
COLOURS = {
    "toolkit": "#d62728",
    "asio": "#1f77b4",
    "qt": "#2ca02c",
    "condvar": "#9467bd",
    "moodycamel": "#ff7f0e",
    "pingpong": "#7f7f7f",
    "inline": "#bcbcbc",
}
TITLES = {
    "RoundTrip/senders:1": "Round trip, 1 sender",
    "RoundTrip/senders:4": "Round trip, 4 senders",
    "Throughput/senders:1": "Throughput, 1 sender",
    "Throughput/senders:4": "Throughput, 4 senders",
    "WakeUp": "Wake-up of an idle thread",
}


def load(path):
    """{group: {impl: counters}} in the order the program ran them."""
    with open(path) as f:
        data = json.load(f)
    groups = OrderedDict()
    for run in data["benchmarks"]:
        if run.get("run_type", "iteration") != "iteration" or run.get("error_occurred"):
            continue
        name = re.sub(r"/(iterations:\d+|repeats:\d+|manual_time|real_time)", "", run["name"])
        group, _, impl = name.rpartition("/")
        groups.setdefault(group, OrderedDict()).setdefault(impl, []).append(run)
    # The median of each counter over the repetitions.
    for impls in groups.values():
        for impl, runs in impls.items():
            merged = {}
            for key in runs[0]:
                values = sorted(r[key] for r in runs if isinstance(r.get(key), (int, float)))
                if values and len(values) == len(runs):
                    mid = len(values) // 2
                    merged[key] = values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2
            impls[impl] = merged
    return data.get("context", {}), ordered(groups)


IMPL_ORDER = ["toolkit", "asio", "qt", "condvar", "moodycamel", "pingpong", "inline"]
CASE_ORDER = ["RoundTrip", "Throughput", "Backlog", "WakeUp", "Memory/Queue", "Memory/Synchronize", "Idle"]


def group_key(group):
    """Cases in a fixed order, and within one by their number (senders, B)."""
    for i, case in enumerate(CASE_ORDER):
        if group == case or group.startswith(case + "/"):
            number = re.search(r":(\d+)$", group)
            return (i, int(number.group(1)) if number else 0)
    return (len(CASE_ORDER), 0)


def ordered(groups):
    """The groups, and the implementations of each, in the report's order."""
    result = OrderedDict()
    for group in sorted(groups, key=group_key):
        impls = groups[group]
        names = sorted(impls, key=lambda i: IMPL_ORDER.index(i) if i in IMPL_ORDER else len(IMPL_ORDER))
        result[group] = OrderedDict((name, impls[name]) for name in names)
    return result


def title(group):
    if group in TITLES:
        return TITLES[group]
    if group.startswith("Backlog/B:"):
        return "Backlog of {:,} requests".format(int(group.split(":")[1]))
    return group


def fmt_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.1f ns" % ns


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%d cores (nproc), %s" % (os.cpu_count() or 0, model)


def markdown(groups):
    """One row per case, one column per implementation: the time per request,
    and after a peer's the toolkit's time divided by it."""
    peers = ["asio", "qt", "condvar", "moodycamel"]
    print("Machine: %s.\n" % machine())
    print("| case | toolkit | " + " | ".join(peers) + " | floor |")
    print("|---|" + "---:|" * (len(peers) + 2))
    for group, impls in groups.items():
        if not all("ns_per_req" in r for r in impls.values()):
            continue
        own = impls.get(TOOLKIT, {}).get("ns_per_req")
        cells = [fmt_time(own) if own else ""]
        for peer in peers:
            ns = impls.get(peer, {}).get("ns_per_req")
            cells.append("%s (%.2f)" % (fmt_time(ns), own / ns) if ns and own else "")
        floor = [(name, impls[name]["ns_per_req"]) for name in ("pingpong", "inline") if name in impls]
        cells.append("%s: %s" % (floor[0][0], fmt_time(floor[0][1])) if floor else "")
        print("| %s | %s |" % (title(group), " | ".join(cells)))
    for group, impls in groups.items():
        if not any("allocs_per_req" in r for r in impls.values()):
            continue
        kind = group.split("/", 1)[1]
        cells = ["%.0f B, %.2f allocs" % (impls[i]["bytes_per_req"], impls[i]["allocs_per_req"]) if i in impls else ""
                 for i in [TOOLKIT] + peers]
        print("| memory per %s | %s | |" % (kind, " | ".join(cells)))
    for group, impls in groups.items():
        if not any("cpu_ms" in r for r in impls.values()):
            continue
        cells = ["%.3f ms CPU, %d wake-ups" % (impls[i]["cpu_ms"], impls[i]["wakeups"]) if i in impls else ""
                 for i in [TOOLKIT] + peers]
        print("| 6 idle threads over 1 s | %s | |" % " | ".join(cells))


def chart(groups, context, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    timed = [g for g, impls in groups.items() if all("ns_per_req" in r for r in impls.values())]
    memory = [g for g, impls in groups.items() if any("allocs_per_req" in r for r in impls.values())]
    idle = [g for g, impls in groups.items() if any("cpu_ms" in r for r in impls.values())]
    panels = len(timed) + len(memory) + len(idle)
    cols = 3
    rows = (panels + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(6.2 * cols, 3.0 * rows), squeeze=False)
    flat = [ax for row in axes for ax in row]

    def bars(ax, impls, values, labels, xlabel, log):
        ys = list(range(len(impls)))[::-1]
        ax.barh(ys, values, color=[COLOURS.get(i, "#333333") for i in impls],
                edgecolor=["black" if i == TOOLKIT else "none" for i in impls])
        ax.set_yticks(ys)
        ax.set_yticklabels(impls)
        if log:
            ax.set_xscale("log")
        ax.set_xlabel(xlabel)
        top = max([v for v in values if v > 0] or [1])
        ax.set_xlim(right=top * (8 if log else 1.45))
        if log:
            ax.set_xlim(left=min([v for v in values if v > 0] or [1]) / 2)
        for y, v, label in zip(ys, values, labels):
            ax.text(v if v > 0 else (ax.get_xlim()[0] if log else 0), y, " " + label, va="center", fontsize=8)

    n = 0
    for group in timed:
        impls = list(groups[group])
        values = [groups[group][i]["ns_per_req"] for i in impls]
        own = groups[group].get(TOOLKIT, {}).get("ns_per_req")
        labels = []
        for impl, v in zip(impls, values):
            text = fmt_time(v)
            if own and impl != TOOLKIT and v > 0:
                text += "   toolkit/%s = %.2f" % (impl, own / v)
            labels.append(text)
        ax = flat[n]
        n += 1
        bars(ax, impls, values, labels, "time per request (log scale)", True)
        ax.set_title(title(group), fontsize=10)
    for group in memory:
        impls = [i for i in groups[group] if "bytes_per_req" in groups[group][i]]
        values = [groups[group][i]["bytes_per_req"] for i in impls]
        labels = ["%.0f B, %.2f allocs" % (groups[group][i]["bytes_per_req"], groups[group][i]["allocs_per_req"])
                  for i in impls]
        ax = flat[n]
        n += 1
        bars(ax, impls, values, labels, "bytes allocated per request", False)
        kind = group.split("/", 1)[1]
        ax.set_title("Memory per %s request" % ("asynchronous (Queue)" if kind == "Queue" else "waiting (Synchronize)"),
                     fontsize=10)
    for group in idle:
        impls = list(groups[group])
        values = [groups[group][i]["cpu_ms"] for i in impls]
        labels = ["%.3f ms CPU, %d wake-ups" % (groups[group][i]["cpu_ms"], groups[group][i]["wakeups"])
                  for i in impls]
        ax = flat[n]
        n += 1
        bars(ax, impls, [max(v, 0.0) for v in values], labels, "CPU time of 6 idle threads (ms)", False)
        ax.set_xlim(0, max(values + [1.0]) * 1.6)
        ax.set_title("Idle: six threads over the span", fontsize=10)
    for ax in flat[n:]:
        ax.axis("off")
    fig.suptitle("threadtoolkit beside the peers — %s" % machine(), fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(out, dpi=90)
    print("chart: %s" % out)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    context, groups = load(argv[1])
    if argv[2] == "--markdown":
        markdown(groups)
    else:
        chart(groups, context, argv[2])


if __name__ == "__main__":
    main(sys.argv)
