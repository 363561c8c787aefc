#!/usr/bin/env python3
"""Loopback benchmark driver: quorvex against the plain-epoll baseline.

For every session count and thread count it runs, one after the other, the
baseline (bench/baseline) and quorvex, each as a server plus a client on
127.0.0.1, and measures a steady-state window of whole reporting intervals:

  answered/s   answers counted by the client (sum of pkts_rcvd over the
               window's reports) per second of the window
  CPU us/ans   user + system CPU time of client and server together (from
               /proc/<pid>/stat, sampled when the window's first and last
               reports arrive) per answered tracer
  RSS/session  VmRSS of client + server at the end of the window, per session
  lost         pkts_lost over the whole run, from the first walker to the end
               (a loss is counted a reply timeout after its datagram went
               missing, so a window would not line up with the drops)
  rcvbuf drops RcvbufErrors of /proc/net/snmp over the whole run (system
               wide): datagrams the kernel dropped because a socket's receive
               buffer was full. A loss that is not such a drop is the tool's:
               the table marks a run whose losses exceed its drops.
  report gap   the longest time between two of the window's reports, as
               they arrived: the table marks a run whose reports came more
               than 1.5 intervals apart (the client's timers ran late).

and then prints one table with the ratios quorvex / baseline. Raw numbers (one
JSON object per run, with every report) go to bench/results/.
"""
import argparse
import datetime
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
KEY = 1


def cpu_times(pid):
    """(utime, stime) of the whole process (all threads), in seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) / CLK_TCK, int(fields[12]) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return None


def cpu_seconds(pid):
    """utime + stime of the whole process (all threads), in seconds."""
    times = cpu_times(pid)
    return None if times is None else sum(times)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def udp_snmp():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], map(int, rows[1][1:])))


def bound_ports(first, count):
    """How many of the ports first..first+count-1 have a UDP socket bound on 127.0.0.1 or 0.0.0.0."""
    ports = set()
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            local = line.split()[1]
            addr, port = local.split(":")
            port = int(port, 16)
            if addr in ("0100007F", "00000000") and first <= port < first + count:
                ports.add(port)
    return len(ports)


class Reports:
    """Reads JSON report lines of a client; samples CPU of both processes at each line."""

    def __init__(self, proc, pids):
        self.proc = proc
        self.pids = pids
        self.lines = []  # (arrival time, report dict, cpu seconds of the pids, RcvbufErrors, user cpu seconds)
        self.other = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            cpu = [cpu_seconds(p) for p in self.pids]
            user = [(cpu_times(p) or (0, 0))[0] for p in self.pids]
            drops = udp_snmp()["RcvbufErrors"]
            try:
                report = json.loads(raw)
            except ValueError:
                report = None
            with self.cond:
                if isinstance(report, dict) and "pkts_rcvd" in report and not report.get("total"):
                    self.lines.append((now, report, cpu, drops, user))
                else:
                    self.other.append(raw.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.lines) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.cond.wait(min(left, 0.5))
        return True


def stop(proc, timeout=10):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def commands(impl, opts, n, threads, ramp_ms):
    port, interval = str(opts.port), str(opts.interval)
    if impl == "baseline":
        exe = os.path.join(opts.build, "bench", "baseline")
        common = ["--sessions", str(n), "--port", port, "--threads", str(threads), "--interval", interval,
                  "--key", str(KEY)]
        return [exe, "--server", *common], [exe, *common, "--ramp", str(ramp_ms)], {}
    exe = os.path.join(opts.build, "quorvex")
    common = ["--key", str(KEY), "--port", port, "--sessions", str(n), "--output_mode", "json",
              "--interval", interval]
    env = {"TOKIO_WORKER_THREADS": str(threads)}
    return ([exe, "--server", *common, "127.0.0.1"],
            [exe, *common, "--client_mode", "parallel", "127.0.0.1"], env)


def open_sockets(pid):
    """Sockets the process holds (walkers + the odd probe or epoll helper sockets: none here)."""
    count = 0
    fd_dir = f"/proc/{pid}/fd"
    try:
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(f"{fd_dir}/{fd}").startswith("socket:"):
                    count += 1
            except OSError:
                pass
    except OSError:
        pass
    return count


def wait_until(predicate, timeout, alive):
    deadline = time.monotonic() + timeout
    while not predicate():
        if not alive() or time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def run_case(impl, n, threads, opts, log_dir, ramp_ms):
    """One server + client run; the window is `measure` seconds of whole reports that
    arrive `warmup` seconds after every walker has started (quorvex: all N walker
    sockets open; baseline: the end of its start ramp)."""
    server_cmd, client_cmd, extra_env = commands(impl, opts, n, threads, ramp_ms)
    if opts.pin is not None:  # both sides on one CPU, where a round trip is bound by work, not wake-ups
        server_cmd, client_cmd = (["taskset", "-c", str(opts.pin), *cmd] for cmd in (server_cmd, client_cmd))
    env = {k: v for k, v in os.environ.items() if k not in ("RUST_LOG", "TOKIO_WORKER_THREADS")}
    env.update(extra_env, NO_COLOR="1")
    tag = f"{impl}-n{n}-t{threads}"
    result = {"impl": impl, "sessions": n, "threads": threads, "interval_ms": opts.interval}
    wait_until(lambda: bound_ports(opts.port, n) == 0, 30, lambda: True)  # a previous run still closing
    window = max(1, round(opts.measure * 1000 / opts.interval))
    with open(os.path.join(log_dir, f"{tag}.server.err"), "w") as server_err, \
            open(os.path.join(log_dir, f"{tag}.client.err"), "w") as client_err:
        server = subprocess.Popen(server_cmd, env=env, stdout=subprocess.DEVNULL, stderr=server_err)
        client = None
        try:
            if not wait_until(lambda: bound_ports(opts.port, n) >= n, 60, lambda: server.poll() is None):
                result["error"] = "server did not bind its ports"
                return result
            snmp_before = udp_snmp()
            launched = time.monotonic()
            client = subprocess.Popen(client_cmd, env=env, stdout=subprocess.PIPE, stderr=client_err, text=True)
            reports = Reports(client, [client.pid, server.pid])
            if not wait_until(lambda: open_sockets(client.pid) >= n, opts.start_timeout,
                              lambda: client.poll() is None):
                result["error"] = f"client did not open {n} sockets in {opts.start_timeout} s"
                return result
            started = max(time.monotonic(), launched + ramp_ms / 1000)
            result["start_s"] = started - launched
            steady = started + opts.warmup
            with reports.cond:
                skip = sum(1 for line in reports.lines if line[0] <= steady)
            time.sleep(max(0.0, steady - time.monotonic()))
            with reports.cond:
                skip = max(skip, sum(1 for line in reports.lines if line[0] <= steady))
            warm = max(1, skip)  # the window starts at the first report after `steady`
            ok = reports.wait_for(warm + window, opts.measure + 30)
            rss = [rss_kib(client.pid), rss_kib(server.pid)]
            if not ok:
                result["error"] = f"only {len(reports.lines)} reports"
                return result
        finally:
            if client is not None:
                stop(client)
            stop(server)
    snmp_after = udp_snmp()
    lines = reports.lines
    first, last = lines[warm - 1], lines[warm + window - 1]
    in_window = [r for _, r, *_ in lines[warm:warm + window]]
    seconds = last[0] - first[0]
    rcvd = sum(r["pkts_rcvd"] for r in in_window)
    cpu = sum(last[2]) - sum(first[2])
    result.update(
        seconds=seconds,
        answered=rcvd,
        answered_per_s=rcvd / seconds,
        cpu_s=cpu,
        cpu_client_s=last[2][0] - first[2][0],
        cpu_server_s=last[2][1] - first[2][1],
        cpu_us_per_answer=cpu * 1e6 / rcvd if rcvd else None,
        client_user_us_per_answer=(last[4][0] - first[4][0]) * 1e6 / rcvd if rcvd else None,
        server_user_us_per_answer=(last[4][1] - first[4][1]) * 1e6 / rcvd if rcvd else None,
        rss_kib=rss,
        rss_kib_per_session=sum(rss) / n,
        lost=sum(r["pkts_lost"] for r in in_window),
        lost_whole_run=sum(r["pkts_lost"] for _, r, *_ in lines),
        rcvbuf_drops=last[3] - first[3],
        rcvbuf_drops_whole_run=snmp_after["RcvbufErrors"] - snmp_before["RcvbufErrors"],
        report_gap_s=max(b[0] - a[0] for a, b in zip(lines[warm - 1:warm + window - 1], lines[warm:warm + window])),
        window_first_report=warm,
        reports=[r for _, r, *_ in lines],
        loadavg=open("/proc/loadavg").read().split()[:3],
    )
    return result


def ratio(q, b):
    return f"{q / b:.2f}" if q is not None and b else "-"


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def report_gap(run):
    """The run's longest gap between reports; for a raw file without it, taken
    from the reports' own timestamps from the window on."""
    if "report_gap_s" in run:
        return run["report_gap_s"]
    stamps = [datetime.datetime.fromisoformat(r["timestamp"].rstrip("Z")[:26]).timestamp()
              for r in run.get("reports", [])[run.get("window_first_report", 1) - 1:] if "timestamp" in r]
    return max((b - a for a, b in zip(stamps, stamps[1:])), default=0)


def combine(runs):
    """One row from repeated runs: the median of each measure, the worst of the losses."""
    ok = [r for r in runs if "error" not in r]
    if not ok:
        return runs[0] if runs else {}
    row = dict(ok[0])
    for key in ("answered_per_s", "cpu_us_per_answer", "rss_kib_per_session", "start_s"):
        values = [r[key] for r in ok if r.get(key) is not None]
        row[key] = statistics.median(values) if values else None
    for key in ("lost_whole_run", "rcvbuf_drops_whole_run"):
        row[key] = max(r[key] for r in ok)
    row["report_gap_s"] = max(report_gap(r) for r in ok)
    row["unexplained_lost"] = max(r["lost_whole_run"] - r["rcvbuf_drops_whole_run"] for r in ok)
    return row


def paired_ratio(results, n, t, key):
    """The median of quorvex / baseline over the repeats, each repeat's two runs
    taken together: they ran one right after the other, so a drift of the
    machine's speed between repeats cancels out of each ratio."""
    runs = {"quorvex": [], "baseline": []}  # in the order they ran: the i-th of each is repeat i
    for r in results:
        if (r["sessions"], r["threads"]) == (n, t) and r["impl"] in runs:
            runs[r["impl"]].append(None if "error" in r else r.get(key))
    ratios = [q / b for q, b in zip(runs["quorvex"], runs["baseline"]) if q is not None and b]
    return statistics.median(ratios) if ratios else None


def table(results):
    head = ("N", "thr", "answered/s base", "quorvex", "ratio", "CPU us/ans base", "quorvex", "ratio",
            "RSS KiB/sess base", "quorvex", "ratio", "lost b/q", "rcvbuf drops b/q", "start s b/q", "targets missed")
    rows = [head]
    keys = sorted({(r["sessions"], r["threads"]) for r in results})
    for n, t in keys:
        b = combine([r for r in results if r["impl"] == "baseline" and (r["sessions"], r["threads"]) == (n, t)])
        q = combine([r for r in results if r["impl"] == "quorvex" and (r["sessions"], r["threads"]) == (n, t)])
        missed = []
        if "error" in b or "error" in q:
            missed.append("error: " + (b.get("error") or q.get("error")))
        rate_b, rate_q = b.get("answered_per_s"), q.get("answered_per_s")
        cpu_b, cpu_q = b.get("cpu_us_per_answer"), q.get("cpu_us_per_answer")
        rate_ratio = paired_ratio(results, n, t, "answered_per_s")
        cpu_ratio = paired_ratio(results, n, t, "cpu_us_per_answer")
        if rate_ratio is not None and rate_ratio < 0.8:
            missed.append("rate<0.8")
        if n >= 1000 and cpu_ratio is not None and cpu_ratio > 1.25:
            missed.append("cpu>1.25")
        if q.get("unexplained_lost", 0) > 0:
            missed.append("lost>drops")
        if q.get("report_gap_s", 0) > 1.5 * q.get("interval_ms", 1000) / 1000:
            missed.append(f"reports {q['report_gap_s']:.1f} s apart")
        rows.append((
            str(n), str(t),
            fmt(rate_b, ",.0f"), fmt(rate_q, ",.0f"), fmt(rate_ratio, ".2f"),
            fmt(cpu_b, ".2f"), fmt(cpu_q, ".2f"), fmt(cpu_ratio, ".2f"),
            fmt(b.get("rss_kib_per_session"), ".1f"), fmt(q.get("rss_kib_per_session"), ".1f"),
            ratio(q.get("rss_kib_per_session"), b.get("rss_kib_per_session")),
            f"{fmt(b.get('lost_whole_run'), 'd')}/{fmt(q.get('lost_whole_run'), 'd')}",
            f"{fmt(b.get('rcvbuf_drops_whole_run'), 'd')}/{fmt(q.get('rcvbuf_drops_whole_run'), 'd')}",
            f"{fmt(b.get('start_s'), '.1f')}/{fmt(q.get('start_s'), '.1f')}",
            " ".join(missed) or "ok",
        ))
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    out = []
    for i, r in enumerate(rows):
        out.append("| " + " | ".join(c.rjust(w) for c, w in zip(r, widths)) + " |")
        if i == 0:
            out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="build directory holding quorvex and bench/baseline")
    p.add_argument("--sessions", default="1,100,1000,10000")
    p.add_argument("--threads", default="1,4")
    p.add_argument("--impl", default="quorvex,baseline", help="run order; the baseline copies the start spread of "
                   "the quorvex run before it")
    p.add_argument("--warmup", type=float, default=3, help="seconds skipped after every walker has started")
    p.add_argument("--measure", type=float, default=10, help="seconds of reports measured")
    p.add_argument("--interval", type=int, default=1000, help="reporting interval, ms")
    p.add_argument("--port", type=int, default=20000)
    p.add_argument("--baseline-ramp", type=int, default=None,
                   help="ms over which the baseline client starts its walkers (default: as long as quorvex took "
                        "to start all its walkers in the run just before, at least 100 ms)")
    p.add_argument("--start-timeout", type=float, default=120, help="seconds allowed for a client to start its walkers")
    p.add_argument("--results", default=os.path.join(here, "results"))
    p.add_argument("--repeat", type=int, default=1, help="runs of the whole matrix; the table shows medians")
    p.add_argument("--pin", type=int, default=None, metavar="CPU", help="run server and client on this one CPU")
    p.add_argument("--table", metavar="JSONL", help="only print the table of an earlier run's raw file")
    opts = p.parse_args()

    if opts.table:
        with open(opts.table) as f:
            print(table([json.loads(line) for line in f if line.strip()]))
        return 0

    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    log_dir = os.path.join(opts.results, f"loopback-{stamp}")
    os.makedirs(log_dir, exist_ok=True)
    raw_path = os.path.join(opts.results, f"loopback-{stamp}.jsonl")
    results = []
    with open(raw_path, "w") as raw:
        quorvex_start_ms = {}  # (sessions, threads) -> how long quorvex took to start its walkers, last run
        for repeat, n in [(i, int(n)) for i in range(opts.repeat) for n in opts.sessions.split(",")]:
            for t in map(int, opts.threads.split(",")):
                # Every other repeat runs the pair in the opposite order, so
                # that neither side always runs on a machine that the other
                # has just warmed or left busy.
                impls = opts.impl.split(",")
                for impl in impls if repeat % 2 == 0 else impls[::-1]:
                    started = time.monotonic()
                    ramp_ms = 0
                    if impl == "baseline":
                        ramp_ms = opts.baseline_ramp
                        if ramp_ms is None:
                            ramp_ms = max(100, quorvex_start_ms.get((n, t), 0))
                    r = run_case(impl, n, t, opts, log_dir, ramp_ms)
                    r["ramp_ms"] = ramp_ms
                    r["repeat"] = repeat
                    if impl == "quorvex" and "start_s" in r:
                        quorvex_start_ms[(n, t)] = round(r["start_s"] * 1000)
                    results.append(r)
                    raw.write(json.dumps(r) + "\n")
                    raw.flush()
                    summary = (r.get("error") or
                               f"{r['answered_per_s']:,.0f} answered/s, {r['cpu_us_per_answer'] or 0:.2f} us CPU/answer "
                               f"(user: client {r['client_user_us_per_answer'] or 0:.2f}, "
                               f"server {r['server_user_us_per_answer'] or 0:.2f}), "
                               f"lost {r['lost']}, rcvbuf drops {r['rcvbuf_drops']}, "
                               f"walkers started in {r['start_s']:.1f} s")
                    print(f"loopback: {impl:8} N={n:<5} threads={t}: {summary} "
                          f"({time.monotonic() - started:.0f} s)", file=sys.stderr, flush=True)
    text = table(results)
    head = subprocess.run(["git", "-C", here, "describe", "--always", "--dirty"], capture_output=True, text=True)
    text = (f"loopback {stamp}, tree {head.stdout.strip() or '?'}, warm-up {opts.warmup:g} s, "
            f"window {opts.measure:g} s, interval {opts.interval} ms, "
            f"{opts.repeat} run(s) per case (medians; ratios: median of each repeat's quorvex / baseline; "
            f"lost and drops: over the whole run, worst run)\n" + text)
    with open(os.path.join(opts.results, f"loopback-{stamp}.txt"), "w") as f:
        f.write(text + "\n")
    print(text)
    print(f"\nraw numbers: {raw_path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
