#!/usr/bin/env python3
"""Draws the benchmark's results: time per request, the toolkit beside each
peer, one panel per case, with the toolkit's time divided by each peer's and
the spread of that ratio; plus CPU per request, memory and idle cost.

    bench/plot.py RESULTS.json... CHART.png     draws the chart (needs matplotlib)
    bench/plot.py RESULTS.json... --markdown    prints the figures as Markdown tables

Several result files (runs of bench/run-bench) are pooled: a ratio is taken
within each repetition of each run (the toolkit and the peer ran in the same
round), and the median and the 25th to 75th percentile of all those ratios
are shown (the least to the greatest when there are fewer than five).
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
    "condvar-batch": "#c5b0d5",
    "moodycamel": "#ff7f0e",
    "moodycamel-bulk": "#ffbb78",
    "pingpong": "#7f7f7f",
    "pingpong-spin": "#525252",
    "inline": "#bcbcbc",
}
PEERS = ["asio", "qt", "condvar", "condvar-batch", "moodycamel", "moodycamel-bulk"]
FLOORS = ["pingpong", "pingpong-spin", "inline"]
IMPL_ORDER = [TOOLKIT] + PEERS + FLOORS
CASE_ORDER = ["RoundTrip", "RoundTripIdleSenders", "IsolatedRequest", "Throughput", "Flood", "FloodTimed", "Backlog",
              "WakeUp", "Memory/Queue",
              "Memory/Synchronize", "MemoryAfterBurst", "Idle"]
TITLES = {
    "RoundTrip/senders:1": "Round trip, 1 sender",
    "RoundTrip/senders:4": "Round trip, 4 senders",
    "RoundTrip/nested": "Round trip from a request on another data thread",
    "IsolatedRequest": "Isolated request (one a millisecond)",
    "Throughput/senders:1": "Throughput, 1 sender",
    "Throughput/senders:4": "Throughput, 4 senders",
    "WakeUp": "Wake-up of an idle thread",
    "MemoryAfterBurst": "Memory after a burst",
}
QUARTILES_FROM = 5


def percentile(values, at):
    """The value at fraction `at` of the sorted values, linear between neighbours."""
    values = sorted(values)
    index = at * (len(values) - 1)
    below = int(index)
    if below + 1 >= len(values):
        return values[-1]
    return values[below] + (index - below) * (values[below + 1] - values[below])


def spread(values):
    """(median, low, high): the 25th to 75th percentile, or the least to the
    greatest below QUARTILES_FROM values."""
    if not values:
        return None
    if len(values) >= QUARTILES_FROM:
        return percentile(values, 0.5), percentile(values, 0.25), percentile(values, 0.75)
    return percentile(values, 0.5), min(values), max(values)


def spread_kind(count):
    return "25th to 75th percentile" if count >= QUARTILES_FROM else "least to greatest"


class Results:
    """Every counter of every implementation in every case, by (run, repetition)."""

    def __init__(self, paths):
        self.runs = len(paths)
        self.repetitions = 0
        self.samples = OrderedDict()  # group -> impl -> counter -> {(run, repetition): value}
        for run, path in enumerate(paths):
            with open(path) as f:
                data = json.load(f)
            for entry in data["benchmarks"]:
                if entry.get("run_type", "iteration") != "iteration" or entry.get("error_occurred"):
                    continue
                name = re.sub(r"/(iterations:\d+|repeats:\d+|manual_time|real_time)", "", entry["name"])
                group, _, impl = name.rpartition("/")
                repetition = max(entry.get("repetition_index", 0), 0)
                self.repetitions = max(self.repetitions, entry.get("repetitions", 1))
                counters = self.samples.setdefault(group, OrderedDict()).setdefault(impl, {})
                for key, value in entry.items():
                    if isinstance(value, (int, float)) and not isinstance(value, bool):
                        counters.setdefault(key, {})[(run, repetition)] = value
        self.samples = OrderedDict((g, self._ordered(self.samples[g])) for g in sorted(self.samples, key=group_key))

    @staticmethod
    def _ordered(impls):
        rank = lambda i: IMPL_ORDER.index(i) if i in IMPL_ORDER else len(IMPL_ORDER)
        return OrderedDict((name, impls[name]) for name in sorted(impls, key=rank))

    def groups(self, counter):
        """The groups in which every implementation reports `counter`."""
        return [g for g, impls in self.samples.items() if all(counter in c for c in impls.values())]

    def has(self, group, impl, counter):
        return counter in self.samples.get(group, {}).get(impl, {})

    def value(self, group, impl, counter):
        """The median of a counter over every run and repetition, or None."""
        values = self.samples.get(group, {}).get(impl, {}).get(counter)
        return percentile(list(values.values()), 0.5) if values else None

    def spread(self, group, impl, counter):
        values = self.samples.get(group, {}).get(impl, {}).get(counter)
        return spread(list(values.values())) if values else None

    def ratio(self, group, impl, counter="ns_per_req"):
        """The toolkit's counter divided by impl's, one ratio per run and
        repetition: (median, low, high, count), or None."""
        own = self.samples.get(group, {}).get(TOOLKIT, {}).get(counter)
        other = self.samples.get(group, {}).get(impl, {}).get(counter)
        if not own or not other:
            return None
        ratios = [own[key] / other[key] for key in own if other.get(key)]
        if not ratios:
            return None
        return spread(ratios) + (len(ratios),)

    def pairs(self):
        return self.runs * self.repetitions


def group_key(group):
    """Cases in a fixed order, and within one by their number (senders, B)."""
    for i, case in enumerate(CASE_ORDER):
        if group == case or group.startswith(case + "/"):
            number = re.search(r":(\d+)$", group)
            return (i, int(number.group(1)) if number else 0)
    return (len(CASE_ORDER), 0)


def title(group):
    if group in TITLES:
        return TITLES[group]
    if group.startswith("Flood/senders:"):
        senders = int(group.split(":")[1])
        return "Flood of 2^20 requests, %d sender%s" % (senders, "s" if senders != 1 else "")
    if group.startswith("FloodTimed/senders:"):
        return "Flood, every send timed, %s senders" % group.split(":")[1]
    if group.startswith("RoundTripIdleSenders/idle:"):
        return "Round trip, %s idle senders alive" % group.split(":")[1]
    if group.startswith("Backlog/B:"):
        return "Backlog of {:,} requests".format(int(group.split(":")[1]))
    return group


def fmt_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.1f ns" % ns


def fmt_ratio(r):
    if r[0] >= 10:
        return "%.0f (%.0f–%.0f)" % r[:3]
    return "%.2f (%.2f–%.2f)" % r[:3]


def fmt_spread_time(s):
    return "%s (%s–%s)" % tuple(fmt_time(v) for v in s)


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


def markdown(results):
    """The time table (one row per case, one column per implementation: the
    time per request and, after a peer's or a floor's, the toolkit's time
    divided by it), then CPU per request, memory and idle."""
    pairs = results.pairs()
    print("Machine: %s. %d run%s of %d repetitions each, every implementation of a case in each repetition, in "
          "random order: %d pairs per ratio.\n" % (machine(), results.runs, "s" if results.runs != 1 else "",
                                                    results.repetitions, pairs))
    print("Time per request (the median); after it the toolkit's time divided by that one, the median of the %d "
          "ratios and in brackets their %s (below 1: the toolkit is faster).\n" % (pairs, spread_kind(pairs)))
    print("| case | toolkit | " + " | ".join(PEERS) + " | floors |")
    print("|---|" + "---:|" * (len(PEERS) + 2))
    for group in results.groups("ns_per_req"):
        own = results.value(group, TOOLKIT, "ns_per_req")
        cells = [fmt_time(own) if own else ""]

        def cell(impl, label=""):
            ns = results.value(group, impl, "ns_per_req")
            if ns is None:
                return ""
            r = results.ratio(group, impl) if impl != TOOLKIT else None
            return "%s%s%s" % (label, fmt_time(ns), ": " + fmt_ratio(r) if r else "")

        cells += [cell(peer) for peer in PEERS]
        floors = [cell(f, f + " ") for f in FLOORS if results.value(group, f, "ns_per_req") is not None]
        cells.append("<br>".join(floors))
        print("| %s | %s |" % (title(group), " | ".join(cells)))

    cpu_groups = results.groups("cpu_ns_per_req")
    if cpu_groups:
        impls = [TOOLKIT] + PEERS + ["pingpong", "pingpong-spin"]
        print("\nCPU time per request, of the sending threads and the implementation's thread together (the median, "
              "in brackets the %s over the repetitions); the isolated request counts its thread over the whole "
              "millisecond.\n" % spread_kind(pairs))
        print("| case | " + " | ".join(impls) + " |")
        print("|---|" + "---:|" * len(impls))
        for group in cpu_groups:
            cells = []
            for impl in impls:
                s = results.spread(group, impl, "cpu_ns_per_req")
                cells.append(fmt_spread_time(s) if s else "")
            print("| %s | %s |" % (title(group), " | ".join(cells)))

    impls = [TOOLKIT] + PEERS
    print("\n| memory | " + " | ".join(impls) + " |")
    print("|---|" + "---:|" * len(impls))
    for group in results.groups("allocs_per_req"):
        kind = group.split("/", 1)[1]
        cells = ["%.0f B, %.2f allocs" % (results.value(group, i, "bytes_per_req"),
                                          results.value(group, i, "allocs_per_req"))
                 if results.has(group, i, "allocs_per_req") else "" for i in impls]
        print("| per %s | %s |" % (kind, " | ".join(cells)))
    for group in results.groups("held_mb"):
        for counter, what in (("peak_mb", "held at a full backlog"), ("held_mb", "held after the burst, idle"),
                              ("rss_mb", "resident set after the burst")):
            cells = []
            for impl in impls:
                s = results.spread(group, impl, counter)
                cells.append("%.1f MB (%.1f–%.1f)" % s if s else "")
            print("| %s | %s |" % (what, " | ".join(cells)))
    for group in results.groups("cpu_ms"):
        cells = ["%.3f ms CPU, %d wake-ups" % (results.value(group, i, "cpu_ms"), results.value(group, i, "wakeups"))
                 if results.has(group, i, "cpu_ms") else "" for i in impls]
        print("| 6 idle threads over 1 s | %s |" % " | ".join(cells))


def chart(results, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    timed = results.groups("ns_per_req")
    flood = [g for g in timed if g.startswith("Flood/senders:")]
    timed = [g for g in timed if g not in flood]
    cpu = results.groups("cpu_ns_per_req")
    burst = results.groups("held_mb")
    memory = results.groups("allocs_per_req")
    idle = results.groups("cpu_ms")
    panels = (1 if flood else 0) + len(timed) + len(cpu) + len(burst) + len(memory) + len(idle)
    cols = 3
    rows = (panels + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(6.6 * cols, 3.2 * rows), squeeze=False)
    flat = [ax for row in axes for ax in row]

    def bars(ax, impls, values, labels, xlabel, log, errors=None):
        ys = list(range(len(impls)))[::-1]
        ax.barh(ys, values, color=[COLOURS.get(i, "#333333") for i in impls],
                edgecolor=["black" if i == TOOLKIT else "none" for i in impls],
                xerr=errors, error_kw={"elinewidth": 0.8, "capsize": 2, "ecolor": "#444444"})
        ax.set_yticks(ys)
        ax.set_yticklabels(impls, fontsize=8)
        if log:
            ax.set_xscale("log")
        ax.set_xlabel(xlabel, fontsize=8)
        top = max([v for v in values if v > 0] or [1])
        ax.set_xlim(right=top * (30 if log else 1.8))
        if log:
            ax.set_xlim(left=min([v for v in values if v > 0] or [1]) / 2)
        for y, v, label in zip(ys, values, labels):
            ax.text(v if v > 0 else (ax.get_xlim()[0] if log else 0), y, "  " + label, va="center", fontsize=7)

    def spread_errors(group, impls, counter):
        """Error bars from the 25th to the 75th percentile (or least to greatest)."""
        low, high = [], []
        for impl in impls:
            s = results.spread(group, impl, counter)
            low.append(max(s[0] - s[1], 0))
            high.append(max(s[2] - s[0], 0))
        return [low, high]

    n = 0
    for group in timed:
        impls = list(results.samples[group])
        values = [results.value(group, i, "ns_per_req") for i in impls]
        labels = []
        for impl, v in zip(impls, values):
            r = results.ratio(group, impl) if impl != TOOLKIT else None
            labels.append(fmt_time(v) + ("   toolkit/%s = %s" % (impl, fmt_ratio(r)) if r else ""))
        bars(flat[n], impls, values, labels, "time per request (log scale)", True,
             spread_errors(group, impls, "ns_per_req"))
        flat[n].set_title(title(group), fontsize=10)
        n += 1
    if flood:
        # One curve per implementation: time per request against the number
        # of senders sharing the flood, with the spread as a band.
        ax = flat[n]
        senders = [int(g.split(":")[1]) for g in flood]
        impls = []
        for group in flood:
            impls += [i for i in results.samples[group] if i not in impls]
        for impl in impls:
            xs, ys, lows, highs = [], [], [], []
            for s_count, group in zip(senders, flood):
                if impl not in results.samples[group]:
                    continue
                xs.append(s_count)
                ys.append(results.value(group, impl, "ns_per_req"))
                _, low, high = results.spread(group, impl, "ns_per_req")
                lows.append(low)
                highs.append(high)
            colour = COLOURS.get(impl, "#333333")
            ax.plot(xs, ys, marker="o", markersize=3, color=colour, label=impl,
                    linewidth=2.0 if impl == TOOLKIT else 1.0)
            ax.fill_between(xs, lows, highs, color=colour, alpha=0.15, linewidth=0)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(senders)
        ax.set_xticklabels([str(s_count) for s_count in senders], fontsize=8)
        ax.set_xlabel("senders", fontsize=8)
        ax.set_ylabel("time per request", fontsize=8)
        ax.legend(fontsize=6, ncol=2)
        ax.set_title("Flood of 2^20 requests over 1 to 56 senders", fontsize=10)
        n += 1
    for group in cpu:
        impls = list(results.samples[group])
        values = [results.value(group, i, "cpu_ns_per_req") for i in impls]
        bars(flat[n], impls, values, [fmt_time(v) for v in values], "CPU time per request, all threads (log scale)",
             True, spread_errors(group, impls, "cpu_ns_per_req"))
        flat[n].set_title("CPU: " + title(group), fontsize=10)
        n += 1
    for group in burst:
        impls = list(results.samples[group])
        values = [results.value(group, i, "held_mb") for i in impls]
        peaks = [results.value(group, i, "peak_mb") for i in impls]
        labels = ["%.1f MB held after, %.0f MB at the full backlog" % (v, p) for v, p in zip(values, peaks)]
        bars(flat[n], impls, [max(v, 0.0) for v in values], labels, "MB held after the burst, thread idle", False)
        flat[n].set_xlim(0, max(values + [8.0]) * 2.2)
        flat[n].axvline(8.0, color="#d62728", linewidth=0.8, linestyle="--")
        flat[n].set_title("Memory after a burst of requests", fontsize=10)
        n += 1
    for group in memory:
        impls = [i for i in results.samples[group] if results.has(group, i, "bytes_per_req")]
        values = [results.value(group, i, "bytes_per_req") for i in impls]
        labels = ["%.0f B, %.2f allocs" % (v, results.value(group, i, "allocs_per_req")) for i, v in zip(impls, values)]
        bars(flat[n], impls, values, labels, "bytes allocated per request", False)
        kind = group.split("/", 1)[1]
        flat[n].set_title("Memory per %s request" % ("asynchronous (Queue)" if kind == "Queue" else
                                                     "waiting (Synchronize)"), fontsize=10)
        n += 1
    for group in idle:
        impls = list(results.samples[group])
        values = [results.value(group, i, "cpu_ms") for i in impls]
        labels = ["%.3f ms CPU, %d wake-ups" % (v, results.value(group, i, "wakeups")) for i, v in zip(impls, values)]
        bars(flat[n], impls, [max(v, 0.0) for v in values], labels, "CPU time of 6 idle threads (ms)", False)
        flat[n].set_xlim(0, max(values + [1.0]) * 1.6)
        flat[n].set_title("Idle: six threads over the span", fontsize=10)
        n += 1
    for ax in flat[n:]:
        ax.axis("off")
    pairs = results.pairs()
    fig.suptitle("threadtoolkit beside the peers — %s — %d run%s × %d repetitions; bars: medians, whiskers and "
                 "brackets: %s" % (machine(), results.runs, "s" if results.runs != 1 else "", results.repetitions,
                                   spread_kind(pairs)), fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(out, dpi=80)
    print("chart: %s" % out)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    results = Results(argv[1:-1])
    if argv[-1] == "--markdown":
        markdown(results)
    else:
        chart(results, argv[-1])


if __name__ == "__main__":
    main(sys.argv)
