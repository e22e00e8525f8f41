#!/usr/bin/env python3
"""Turns the files of benchmark runs into table rows, details lines and the closing tables.

usage: report.py header
       report.py row DIR WHICH        one run of a scenario: a row of the main table
       report.py details DIR [WHICH]  one line of details
       report.py limit DIR EXCHANGES  the row of wrk's run
       report.py refused DIR          the row of the refused floor (floor_refused)
       report.py tables DIR...        one CPU against all, per scenario; the reading figures
DIR is a scenario's directory: scenario.txt (the list's figures from gen_list, the name
and T), expected.txt, and one directory per run, WHICH = all-cpus or one-cpu. A run's
directory holds cpus.txt, run.txt (runner), trace.txt, console.txt, found.txt and, when
the fixture ran, fixture.txt; net.before / net.after are the namespace's TCP counters.
The floors have one run each, straight in their directory: `limit` (wrk) and `refused`
(floor_refused's key=value lines in console.txt).
A name scenario's run (N1, N2) adds nameserver.txt: the name server's CPU, the queries it
says it answered and those dropped on the way to it (lost).
The reading measurement adds WHICH-empty: the same binary on an empty list. The lists
`collide` and `plain` are read in turns, runs WHICH-1, WHICH-2, ... in each directory.
"""
import os
import re
import sys

COLUMNS = [("scenario", 8), ("cpus", 4), ("probes", 7), ("T s", 4), ("wall s", 7),
           ("tail s", 6), ("cpu s", 6), ("cpu/wall", 8), ("rss MiB", 7), ("peak fds", 8),
           ("KiB/fd", 6), ("ramp s", 6), ("drain s", 7), ("found/expected", 14),
           ("wrong", 5), ("counts", 6), ("resp p50/max s", 14), ("connects", 8), ("exit", 4)]

SCALING = [("scenario", 11), ("probes", 7), ("cpus", 4), ("wall s", 7), ("cpu s", 6),
           ("µs cpu/probe", 12), ("rss MiB", 7), ("KiB/fd", 7), ("found/expected", 14),
           ("wall ÷ 1 cpu", 12)]

READING = [("cpus", 4), ("lines", 9), ("B/line", 6), ("run s", 6), ("wall s", 6),
           ("tail s", 6), ("empty tail s", 12), ("cpu s", 6), ("lines/s", 10), ("lines/cpu-s", 11),
           ("rss MiB", 7), ("empty MiB", 9), ("B/line beyond", 13), ("counts", 6)]

COLLIDING = [("cpus", 4), ("round", 5), ("lines", 7), ("plain run s", 11),
             ("collide run s", 13), ("run ÷", 6), ("plain cpu s", 11), ("collide cpu s", 13),
             ("cpu ÷", 6), ("counts", 6)]

# Which floor a scenario is held against: its probes do the same work as the floor's.
FLOORS = {"S1": ("limit", "exchange, wrk"), "S6": ("refused", "refused connect, C loop")}
AGAINST = [("scenario", 8), ("cpus", 4), ("µs cpu/probe", 12), ("floor (one thread)", 23),
           ("µs floor", 8), ("÷ floor", 7)]

# A name scenario, each proxy given by a name, against the same list given by address.
NAMES = [("scenario", 8), ("cpus", 4), ("probes", 7), ("T s", 4), ("wall s", 7), ("wall-T s", 8),
         ("found/expected", 14), ("wrong", 5), ("cpu s", 6), ("S2 cpu s", 8), ("÷ S2", 5),
         ("rcvbuf errs", 11), ("answered", 8), ("lost", 5), ("ns cpu s", 8)]
NAMES_AGAINST = "S2"

UNITS = {"ns": 1e-9, "µs": 1e-6, "us": 1e-6, "ms": 1e-3, "s": 1, "m": 60, "h": 3600}


def keyvals(path):
    out = {}
    if os.path.exists(path):
        for line in open(path, encoding="utf-8", errors="replace"):
            if "=" in line:
                k, v = line.strip().split("=", 1)
                out[k] = v
    return out


def lines(path):
    if not os.path.exists(path):
        return []
    return [l.rstrip("\n") for l in open(path, encoding="utf-8", errors="replace")]


def table_row(columns, cells):
    return "| " + " | ".join(str(c).rjust(w) for c, (_, w) in zip(cells, columns)) + " |"


def table_header(columns):
    print(table_row(columns, [n for n, _ in columns]))
    print("|" + "|".join("-" * (w + 2) for _, w in columns) + "|")


def seconds(text):
    """A duration as the summary writes it (1m30.5s, 300ms, 12.5µs) in seconds."""
    terms = re.findall(r"([0-9.]+)(ns|µs|us|ms|s|m|h)", text)
    return sum(float(n) * UNITS[u] for n, u in terms) if terms else None


def summary(path):
    """The figures of vetra's closing summary, or {} when it never printed one."""
    text = open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""
    found = {}
    for key, pattern in [("run_s", r"共用时 ([^\x1b\s]+)"), ("total", r"本次检查代理数量: (\d+)"),
                         ("repeats", r"重复代理数量: (\d+)"), ("working", r"(?<!不)可用代理: (\d+)"),
                         ("failed", r"不可用代理: (\d+)")]:
        m = re.search(pattern, text)
        if m:
            found[key] = seconds(m.group(1)) if key == "run_s" else int(m.group(1))
    return found


def counts_check(sc, summ, found):
    """ok when the summary's total, repeats and working count match the list and the file."""
    if "total" not in summ:
        return "-"
    good = (summ["total"] == int(sc["distinct"]) and summ["repeats"] == int(sc["repeats"])
            and summ.get("working") == len(found))
    return "ok" if good else "BAD"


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


def net_delta(r):
    before, after = keyvals(os.path.join(r, "net.before")), keyvals(os.path.join(r, "net.after"))
    return {k: int(after[k]) - int(before.get(k, 0)) for k in after if after[k].lstrip("-").isdigit()}


def measure(d, which):
    """What one run cost and found, from its directory."""
    r = os.path.join(d, which)
    run = keyvals(os.path.join(r, "run.txt"))
    found = lines(os.path.join(r, "found.txt"))
    expected = set(lines(os.path.join(d, "expected.txt")))
    m = {"dir": r, "run": run, "found": found, "expected": expected,
         "cpus": "".join(lines(os.path.join(r, "cpus.txt"))) or "-",
         "wall": float(run["wall_s"]), "cpu": float(run["user_s"]) + float(run["sys_s"]),
         "rss_kb": int(run["maxrss_kb"]), "fds": int(run["peak_fds"]),
         "summary": summary(os.path.join(r, "console.txt"))}
    m["wrong"] = len(found) - len(set(found) & expected)
    return m


def scenario_row(d, which):
    sc = keyvals(os.path.join(d, "scenario.txt"))
    m = measure(d, which)
    run, summ = m["run"], m["summary"]
    ramp, drain = trace_phases(os.path.join(m["dir"], "trace.txt"))
    tail = "%.2f" % (m["wall"] - summ["run_s"]) if "run_s" in summ else "-"
    exit_text = "kill" if run.get("timed_out") == "1" else run["exit"]
    print(table_row(COLUMNS, [
        sc["name"], m["cpus"], sc["probes"], sc["t_s"], "%.2f" % m["wall"], tail,
        "%.2f" % m["cpu"], "%.2f" % (m["cpu"] / m["wall"]), "%.1f" % (m["rss_kb"] / 1024),
        m["fds"], "%.1f" % (m["rss_kb"] / max(m["fds"], 1)), ramp, drain,
        "%d/%d" % (len(m["found"]), len(m["expected"])), m["wrong"],
        counts_check(sc, summ, m["found"]), response_times(os.path.join(m["dir"], "console.txt")),
        net_delta(m["dir"]).get("ActiveOpens", "-"), exit_text]), flush=True)


def details(d, which=None):
    r = os.path.join(d, which) if which else d
    sc = keyvals(os.path.join(d, "scenario.txt"))
    name = sc.get("name", os.path.basename(d)) + (" " + which if which else "")
    net = net_delta(r)
    run = keyvals(os.path.join(r, "run.txt"))
    load = "".join(lines(os.path.join(r, "load.txt"))) or "-"
    parts = []
    if sc:
        summ = summary(os.path.join(r, "console.txt"))
        parts.append("list lines=%s distinct=%s repeats=%s; summary total=%s repeats=%s "
                     "working=%s failed=%s run=%s s"
                     % (sc["lines"], sc["distinct"], sc["repeats"], summ.get("total"),
                        summ.get("repeats"), summ.get("working"), summ.get("failed"),
                        "%.3f" % summ["run_s"] if "run_s" in summ else "-"))
    ns = keyvals(os.path.join(r, "nameserver.txt"))
    if ns:
        parts.append("name server answered=%s lost=%s cpu=%ss, udp RcvbufErrors=%s InDatagrams=%s"
                     % (ns.get("answered", "-"), ns.get("lost", "-"), ns.get("cpu_s", "-"),
                        net.get("UdpRcvbufErrors", "-"), net.get("UdpInDatagrams", "-")))
    fx = keyvals(os.path.join(r, "fixture.txt"))
    if fx:
        parts.append("fixture answered work=%s slow=%s nomark=%s, hang parked=%s (backlog %s), "
                     "absolute-form=%s other=%s closed-early=%s, fixture cpu=%ss"
                     % (fx.get("answered_work"), fx.get("answered_slow"),
                        fx.get("answered_nomark"), fx.get("hang_parked"), fx.get("hang_backlog"),
                        fx.get("absolute_form"), fx.get("origin_form"), fx.get("closed_early"),
                        fx.get("cpu_s")))
    keys = ["ActiveOpens", "AttemptFails", "EstabResets", "OutRsts", "ListenOverflows",
            "SyncookiesSent", "TCPTimeouts"]
    parts.append("threads=%s on cpus %s, sampler cpu=%ss, load before %s; tcp %s"
                 % (run.get("peak_threads"), run.get("cpus_allowed"), run.get("sampler_cpu_s"), load,
                    " ".join("%s=%s" % (k, net.get(k, "-")) for k in keys)))
    print("%s: %s" % (name, ", ".join(parts)))


def wrk_figures(d):
    run = keyvals(os.path.join(d, "run.txt"))
    text = open(os.path.join(d, "console.txt")).read()
    requests = int(re.search(r"(\d+) requests in", text).group(1))
    rate = float(re.search(r"Requests/sec:\s*([0-9.]+)", text).group(1))
    cpu = float(run["user_s"]) + float(run["sys_s"])
    return run, text, requests, rate, cpu


def limit_row(d, exchanges):
    run, text, requests, rate, cpu = wrk_figures(d)
    per = exchanges / requests
    print(table_row(COLUMNS, [
        "limit", 1, exchanges, "-", "%.2f" % (exchanges / rate), "-", "%.2f" % (cpu * per),
        "%.2f" % (cpu / float(run["wall_s"])), "%.1f" % (int(run["maxrss_kb"]) / 1024),
        run["peak_fds"], "-", "-", "-", "-", "-", "-", "-", "-", run["exit"]]))
    errors = re.search(r"Socket errors:.*", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    print("limit: wrk %d exchanges at %.0f/s (%s; non-2xx %s)"
          % (requests, rate, errors.group(0) if errors else "no socket errors",
             non2xx.group(1) if non2xx else "0"), flush=True)


def refused_figures(d):
    """The refused floor's own figures: CPU over its loop alone, from its getrusage."""
    own = keyvals(os.path.join(d, "console.txt"))
    run = keyvals(os.path.join(d, "run.txt"))
    connects = int(own.get("connects", 0))
    cpu = float(own["user_s"]) + float(own["sys_s"]) if "user_s" in own else None
    return own, run, connects, cpu


def refused_row(d):
    own, run, connects, cpu = refused_figures(d)
    if cpu is None or not connects:
        print("refused: no figures (exit %s)" % run.get("exit"), flush=True)
        return
    wall = float(own["wall_s"])
    print(table_row(COLUMNS, [
        "refused", 1, connects, "-", "%.2f" % wall, "-", "%.2f" % cpu, "%.2f" % (cpu / wall),
        "%.1f" % (int(run["maxrss_kb"]) / 1024), run["peak_fds"], "-", "-", "-", "-", "-", "-",
        "-", net_delta(d).get("ActiveOpens", "-"), run["exit"]]))
    print("refused: C loop %d connects, %s refused, %s other, %s in flight at most; "
          "%.1f µs cpu each (user %.1f, sys %.1f)"
          % (connects, own.get("refused"), own.get("other"), own.get("peak_in_flight"),
             cpu / connects * 1e6, float(own["user_s"]) / connects * 1e6,
             float(own["sys_s"]) / connects * 1e6), flush=True)


def floor_per_op(d):
    """µs of CPU per operation of a floor's run, or None when it has no figures."""
    try:
        if os.path.basename(d) == "limit":
            _, _, requests, _, cpu = wrk_figures(d)
            return cpu / requests * 1e6
        _, _, connects, cpu = refused_figures(d)
        return cpu / connects * 1e6 if cpu is not None and connects else None
    except (OSError, AttributeError, KeyError, ValueError, ZeroDivisionError):
        return None


def scaling_refused(d):
    own, run, connects, cpu = refused_figures(d)
    if cpu is None or not connects:
        return
    print(table_row(SCALING, [
        "refused (C)", connects, 1, "%.2f" % float(own["wall_s"]), "%.2f" % cpu, "%.1f" % (cpu / connects * 1e6),
        "%.1f" % (int(run["maxrss_kb"]) / 1024), "-", "-", ""]))


def against_floors(dirs):
    """vetra's CPU per probe over its floor's CPU per operation, every run of a compared
    scenario against the floor measured in the same invocation."""
    names = {os.path.basename(d): d for d in dirs}
    rows = []
    for name, (floor, what) in FLOORS.items():
        if name not in names or floor not in names:
            continue
        d = names[name]
        per_op = floor_per_op(names[floor])
        probes = int(keyvals(os.path.join(d, "scenario.txt"))["probes"])
        for which in ("one-cpu", "all-cpus"):
            if not os.path.exists(os.path.join(d, which, "run.txt")):
                continue
            m = measure(d, which)
            per_probe = m["cpu"] / probes * 1e6
            rows.append([name, m["cpus"], "%.1f" % per_probe, what,
                         "%.1f" % per_op if per_op else "-",
                         "%.2f" % (per_probe / per_op) if per_op else "-"])
    if not rows:
        return
    print()
    print("Against the floors (each floor one thread on the CPU of the one-CPU runs; "
          "S6 probes are 95 % refused, 5 % working):")
    print()
    table_header(AGAINST)
    for r in rows:
        print(table_row(AGAINST, r))


def names_rows(d, against):
    """A name scenario's runs against the runs of the same list given by address, made
    in the same invocation with the same CPUs."""
    sc = keyvals(os.path.join(d, "scenario.txt"))
    for which in ("one-cpu", "all-cpus"):
        if not os.path.exists(os.path.join(d, which, "run.txt")):
            continue
        m = measure(d, which)
        ns = keyvals(os.path.join(m["dir"], "nameserver.txt"))
        base = None
        if against and os.path.exists(os.path.join(against, which, "run.txt")):
            base = measure(against, which)["cpu"]
        print(table_row(NAMES, [
            sc["name"], m["cpus"], sc["probes"], sc["t_s"], "%.2f" % m["wall"],
            "%+.2f" % (m["wall"] - float(sc["t_s"])),
            "%d/%d" % (len(m["found"]), len(m["expected"])), m["wrong"], "%.2f" % m["cpu"],
            "%.2f" % base if base else "-", "%.1f" % (m["cpu"] / base) if base else "-",
            net_delta(m["dir"]).get("UdpRcvbufErrors", "-"), ns.get("answered", "-"),
            ns.get("lost", "-"), ns.get("cpu_s", "-")]))


def scaling_rows(d):
    """One CPU, then all of them, for one scenario; the wall ratio on the second row."""
    sc = keyvals(os.path.join(d, "scenario.txt"))
    probes = int(sc["probes"])
    runs = [w for w in ("one-cpu", "all-cpus") if os.path.exists(os.path.join(d, w, "run.txt"))]
    one = measure(d, "one-cpu") if "one-cpu" in runs else None
    for which in runs:
        m = measure(d, which)
        ratio = "%.2f" % (m["wall"] / one["wall"]) if one and which == "all-cpus" else ""
        per_probe = "%.1f" % (m["cpu"] / probes * 1e6) if probes else "-"
        print(table_row(SCALING, [
            sc["name"], probes, m["cpus"], "%.2f" % m["wall"], "%.2f" % m["cpu"], per_probe,
            "%.1f" % (m["rss_kb"] / 1024),
            "%.1f" % (m["rss_kb"] / max(m["fds"], 1)) if probes else "-",
            "%d/%d" % (len(m["found"]), len(m["expected"])), ratio]))


def scaling_limit(d, exchanges=2000):
    run, _, requests, rate, cpu = wrk_figures(d)
    print(table_row(SCALING, [
        "limit (wrk)", exchanges, 1, "%.2f" % (exchanges / rate), "%.2f" % (cpu * exchanges / requests),
        "%.1f" % (cpu / requests * 1e6), "%.1f" % (int(run["maxrss_kb"]) / 1024), "-", "-", ""]))


def reading_rows(d):
    """The reading path alone: throughput, the pause after it, and memory per line."""
    sc = keyvals(os.path.join(d, "scenario.txt"))
    distinct, line_bytes = int(sc["distinct"]), int(sc["line_bytes"])
    for which in ("one-cpu", "all-cpus"):
        if not os.path.exists(os.path.join(d, which, "run.txt")):
            continue
        m = measure(d, which)
        empty = measure(d, which + "-empty")
        empty_kb = empty["rss_kb"]
        empty_tail = empty["wall"] - empty["summary"]["run_s"] if "run_s" in empty["summary"] else None
        summ = m["summary"]
        run_s = summ.get("run_s")
        beyond = (m["rss_kb"] * 1024 - empty_kb * 1024 - line_bytes) / distinct
        print(table_row(READING, [
            m["cpus"], distinct, "%.1f" % (line_bytes / distinct),
            "%.2f" % run_s if run_s else "-", "%.2f" % m["wall"],
            "%.2f" % (m["wall"] - run_s) if run_s else "-",
            "%.2f" % empty_tail if empty_tail is not None else "-", "%.2f" % m["cpu"],
            "%.0f" % (distinct / run_s) if run_s else "-", "%.0f" % (distinct / m["cpu"]),
            "%.1f" % (m["rss_kb"] / 1024), "%.1f" % (empty_kb / 1024), "%.1f" % beyond,
            counts_check(sc, summ, m["found"])]))


def colliding_rows(plain, collide):
    """Each pair of runs, the ordinary list then the one built to collide: the reading
    time of both (the summary's run time; nothing is probed), the CPU of the whole
    process (start-up included, but not stretched by other work on the machine), and
    the ratios, collide over plain."""
    sc = keyvals(os.path.join(collide, "scenario.txt"))
    ratios = {}
    for which in ("one-cpu", "all-cpus"):
        k = 1
        while os.path.exists(os.path.join(collide, "%s-%d" % (which, k), "run.txt")):
            p, c = measure(plain, "%s-%d" % (which, k)), measure(collide, "%s-%d" % (which, k))
            ps, cs = p["summary"].get("run_s"), c["summary"].get("run_s")
            run_ratio = cs / ps if ps and cs else None
            cpu_ratio = c["cpu"] / p["cpu"] if p["cpu"] else None
            ratios.setdefault(c["cpus"], []).append((run_ratio, cpu_ratio))
            print(table_row(COLLIDING, [
                c["cpus"], k, sc["distinct"], "%.3f" % ps if ps else "-",
                "%.3f" % cs if cs else "-", "%.2f" % run_ratio if run_ratio else "-",
                "%.2f" % p["cpu"], "%.2f" % c["cpu"], "%.2f" % cpu_ratio if cpu_ratio else "-",
                counts_check(sc, c["summary"], c["found"])]))
            k += 1
    for cpus, pairs in ratios.items():
        text = []
        for name, i in (("run", 0), ("cpu", 1)):
            r = sorted(x[i] for x in pairs if x[i] is not None)
            if r:
                text.append("%s ÷ median %.2f, worst %.2f" % (name, r[len(r) // 2], r[-1]))
        print("cpus %s, %d pairs: collide over plain, %s" % (cpus, len(pairs), "; ".join(text)))


def tables(dirs):
    names = {os.path.basename(d): d for d in dirs}
    scaled = [d for d in dirs if os.path.basename(d) not in ("plain", "collide")]
    if scaled:
        print("One CPU against all %d per scenario:" % len(os.sched_getaffinity(0)))
        print()
        table_header(SCALING)
    for d in scaled:
        if os.path.exists(os.path.join(d, "scenario.txt")):
            scaling_rows(d)
        elif os.path.basename(d) == "limit":
            scaling_limit(d)
        elif os.path.basename(d) == "refused":
            scaling_refused(d)
    against_floors(dirs)
    named = [d for d in dirs if re.fullmatch(r"N\d+", os.path.basename(d))]
    if named:
        print()
        print("Proxies given by name (dnsmasq in the namespace), against the same list given by "
              "address (%s) in this run; rcvbuf errs: the namespace's Udp RcvbufErrors over the "
              "run:" % NAMES_AGAINST)
        print()
        table_header(NAMES)
        for d in named:
            names_rows(d, names.get(NAMES_AGAINST))
    for d in dirs:
        if os.path.basename(d) == "read":
            print()
            print("Reading only (distinct malformed lines, nothing probed):")
            print()
            table_header(READING)
            reading_rows(d)
    if "plain" in names and "collide" in names:
        print()
        print("Built to collide (distinct lines of 16 bytes, nothing probed), in turns with an "
              "ordinary list of the same length:")
        print()
        table_header(COLLIDING)
        colliding_rows(names["plain"], names["collide"])


def main(argv):
    cmd, args = argv[1:2], argv[2:]
    if cmd == ["header"]:
        table_header(COLUMNS)
    elif cmd == ["row"] and len(args) == 2:
        scenario_row(*args)
    elif cmd == ["details"] and len(args) in (1, 2):
        details(*args)
    elif cmd == ["limit"] and len(args) == 2:
        limit_row(args[0], int(args[1]))
    elif cmd == ["refused"] and len(args) == 1:
        refused_row(args[0])
    elif cmd == ["tables"]:
        tables(args)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
