#!/usr/bin/env python3
"""Turns the files of one benchmark run into a table row (and a line of details).

usage: report.py header
       report.py row DIR NAME PROXIES T_SECONDS
       report.py limit DIR EXCHANGES
DIR holds run.txt (runner), trace.txt, console.txt, found.txt, expected.txt,
fixture.txt (fixture counters), net.before / net.after (TCP counters of the namespace).
"""
import os
import re
import sys

COLUMNS = [("scenario", 8), ("proxies", 7), ("T s", 4), ("wall s", 7), ("cpu s", 6),
           ("cpu/wall", 8), ("rss MiB", 7), ("peak fds", 8), ("KiB/fd", 6),
           ("ramp s", 6), ("drain s", 7), ("found/expected", 14), ("wrong", 5),
           ("resp p50/max s", 14), ("connects", 8), ("exit", 4)]


def keyvals(path):
    out = {}
    if os.path.exists(path):
        for line in open(path):
            if "=" in line:
                k, v = line.strip().split("=", 1)
                out[k] = v
    return out


def lines(path):
    return [l.rstrip("\n") for l in open(path)] if os.path.exists(path) else []


def row(cells):
    return "| " + " | ".join(str(c).rjust(w) for c, (_, w) in zip(cells, COLUMNS)) + " |"


def header():
    print(row([n for n, _ in COLUMNS]))
    print("|" + "|".join("-" * (w + 2) for _, w in COLUMNS) + "|")


def trace_phases(path):
    """Seconds until the descriptors first reach 90 % of their peak, and the last
    moment they are still at 10 % of it or more."""
    samples = []
    for l in lines(path):
        ms, fds, _, _ = (int(x) for x in l.split())
        samples.append((ms / 1000, fds))
    peak = max((f for _, f in samples), default=0)
    if peak <= 0:
        return "-", "-"
    ramp = next(t for t, f in samples if f >= 0.9 * peak)
    drain = max(t for t, f in samples if f >= 0.1 * peak)
    return "%.2f" % ramp, "%.2f" % drain


def response_times(path):
    times = []
    for l in lines(path):
        m = re.search(r"successfully\] - \S+ \[([0-9.]+)s\]", l)
        if m:
            times.append(float(m.group(1)))
    if not times:
        return "-"
    times.sort()
    return "%.2f/%.2f" % (times[len(times) // 2], times[-1])


def net_delta(d):
    before, after = keyvals(os.path.join(d, "net.before")), keyvals(os.path.join(d, "net.after"))
    return {k: int(after[k]) - int(before.get(k, 0)) for k in after if after[k].lstrip("-").isdigit()}


def scenario_row(d, name, proxies, t):
    run = keyvals(os.path.join(d, "run.txt"))
    found = lines(os.path.join(d, "found.txt"))
    expected = set(lines(os.path.join(d, "expected.txt")))
    wrong = len(found) - len(set(found) & expected)
    wall, cpu = float(run["wall_s"]), float(run["user_s"]) + float(run["sys_s"])
    rss_kb, fds = int(run["maxrss_kb"]), int(run["peak_fds"])
    ramp, drain = trace_phases(os.path.join(d, "trace.txt"))
    net = net_delta(d)
    exit_text = "kill" if run.get("timed_out") == "1" else run["exit"]
    print(row([name, proxies, t, "%.2f" % wall, "%.2f" % cpu, "%.2f" % (cpu / wall),
               "%.1f" % (rss_kb / 1024), fds, "%.1f" % (rss_kb / max(fds, 1)), ramp, drain,
               "%d/%d" % (len(found), len(expected)), wrong,
               response_times(os.path.join(d, "console.txt")), net.get("ActiveOpens", "-"),
               exit_text]))


def details(d, name):
    fx = keyvals(os.path.join(d, "fixture.txt"))
    net = net_delta(d)
    run = keyvals(os.path.join(d, "run.txt"))
    load = "".join(lines(os.path.join(d, "load.txt"))) or "-"
    keys = ["ActiveOpens", "AttemptFails", "EstabResets", "OutRsts", "ListenOverflows",
            "SyncookiesSent", "TCPTimeouts"]
    print("%s: fixture answered work=%s slow=%s nomark=%s, hang parked=%s (backlog %s), "
          "absolute-form=%s other=%s closed-early=%s, fixture cpu=%ss, sampler cpu=%ss, "
          "load before %s; tcp %s"
          % (name, fx.get("answered_work"), fx.get("answered_slow"), fx.get("answered_nomark"),
             fx.get("hang_parked"), fx.get("hang_backlog"), fx.get("absolute_form"),
             fx.get("origin_form"), fx.get("closed_early"), fx.get("cpu_s"),
             run.get("sampler_cpu_s"), load, " ".join("%s=%s" % (k, net.get(k, "-")) for k in keys)))


def limit_row(d, exchanges):
    run = keyvals(os.path.join(d, "run.txt"))
    text = open(os.path.join(d, "console.txt")).read()
    requests = int(re.search(r"(\d+) requests in", text).group(1))
    rate = float(re.search(r"Requests/sec:\s*([0-9.]+)", text).group(1))
    cpu = float(run["user_s"]) + float(run["sys_s"])
    per = exchanges / requests
    print(row(["limit", exchanges, "-", "%.2f" % (exchanges / rate), "%.2f" % (cpu * per),
               "%.2f" % (cpu / float(run["wall_s"])), "%.1f" % (int(run["maxrss_kb"]) / 1024),
               run["peak_fds"], "-", "-", "-", "-", "-", "-", "-", run["exit"]]))
    errors = re.search(r"Socket errors:.*", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    print("limit: wrk %d exchanges at %.0f/s (%s; non-2xx %s)"
          % (requests, rate, errors.group(0) if errors else "no socket errors",
             non2xx.group(1) if non2xx else "0"))


def main(argv):
    if argv[1:2] == ["header"]:
        header()
    elif argv[1:2] == ["row"]:
        scenario_row(argv[2], argv[3], argv[4], argv[5])
    elif argv[1:2] == ["details"]:
        details(argv[2], argv[3])
    elif argv[1:2] == ["limit"]:
        limit_row(argv[2], int(argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
