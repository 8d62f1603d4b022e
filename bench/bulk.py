#!/usr/bin/env python3
"""The bulk figure: one client asking for many names over one connection.

Starts woeid-server on a list of --places places in both modes (a thread per
connection, and --workers=WORKERS event loops), console to /dev/null, and in
alternating rounds sends --names names (every --miss-every'th not in the list)
over one connection with woeid-query (names on standard input, replies read
from its standard output) and with woeid-pipeline-bench, a raw client that
sends every request as fast as the socket takes it while it reads the replies.
Every reply is checked against the expected text. Prints the median names per
second of each pair and the ratios that matter: woeid-query against the raw
client on the event mode, and the default mode against the event mode for the
raw client. Then --big-names names go through woeid-query (the names file over
and over, fed through a pipe) with its peak resident memory and every line
checked.

--baseline DIR takes woeid-server and woeid-query of another build (the tree
before a change) and runs them the same way in the same rounds.

  python3 bench/bulk.py --build build-bench [--baseline DIR] [--repeats 5]
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process):
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit("the server ended before it listened")
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.01)
    sys.exit("the server did not listen")


def pinned(cpus, command):
    if cpus and subprocess.run(["which", "taskset"], capture_output=True).returncode == 0:
        return ["taskset", "-c", cpus] + command
    return command


class Server:
    def __init__(self, program, data, arguments, cpus):
        self.port = free_port()
        self.process = subprocess.Popen(
            pinned(cpus, [os.path.realpath(program)] + arguments + [str(self.port)]),
            cwd=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process)

    def stop(self):
        self.process.kill()
        self.process.wait()


def raw_rate(tool, port, data, cpus):
    run = subprocess.run(
        pinned(cpus, [tool, "--port", str(port), "--queries", os.path.join(data, "queries.txt"),
                      "--expected", os.path.join(data, "expected.txt")]),
        capture_output=True, text=True)
    values = dict(line.split("=", 1) for line in run.stdout.split())
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        return float(values.get("names_per_s", 0)), False
    return float(values["names_per_s"]), True


def query_rate(query, port, data, expected, cpus):
    """woeid-query over the names file: names per second and whether every line is right."""
    names = len(expected)
    with open(os.path.join(data, "queries.txt"), "rb") as names_file:
        start = time.monotonic()
        run = subprocess.run(pinned(cpus, [query, "-p", str(port)]), stdin=names_file,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seconds = time.monotonic() - start
    right = run.returncode in (0, 1) and run.stdout.split(b"\n")[:-1] == expected
    if not right:
        sys.stderr.write("woeid-query: status %d, %s\n" % (run.returncode, run.stderr.decode()))
    return names / seconds, right


def big_run(query, port, data, expected, total, cpus):
    """total names through woeid-query, fed as it takes them: seconds, peak RSS in KiB, right."""
    with open(os.path.join(data, "queries.txt"), "rb") as names_file:
        block = names_file.read()
    lines_per_block = len(expected)
    # GNU time reports the peak of woeid-query alone: a child of this script
    # would count the script's own memory, which the child's peak starts from.
    usage_file = os.path.join(data, "big-run-usage")
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", usage_file] +
                               pinned(cpus, [query, "-p", str(port)]), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def feed():
        try:
            rounds, rest = divmod(total, lines_per_block)
            for _ in range(rounds):
                process.stdin.write(block)
            if rest:
                process.stdin.write(b"".join(line + b"\n" for line in
                                             block.split(b"\n")[:rest]))
            process.stdin.close()
        except BrokenPipeError:
            pass

    errors = []
    threading.Thread(target=lambda: errors.append(process.stderr.read()), daemon=True).start()
    feeder = threading.Thread(target=feed, daemon=True)
    start = time.monotonic()
    feeder.start()
    count = 0
    wrong = 0
    for line in process.stdout:
        if line[:-1] != expected[count % lines_per_block]:
            wrong += 1
        count += 1
    exit_status = process.wait()
    seconds = time.monotonic() - start
    feeder.join()
    with open(usage_file) as f:
        peak_kib = int(f.read().split()[-1])
    right = wrong == 0 and count == total and exit_status in (0, 1)
    if not right:
        sys.stderr.write("big run: %d lines, %d wrong, status %d %s\n" %
                         (count, wrong, exit_status, b"".join(errors).decode()))
    return seconds, peak_kib, right


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-bench", help="the build folder (Release)")
    parser.add_argument("--baseline", help="a folder with another build's woeid-server and "
                        "woeid-query, run beside this tree's")
    parser.add_argument("--places", type=int, default=135000)
    parser.add_argument("--names", type=int, default=100000)
    parser.add_argument("--miss-every", type=int, default=4)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--big-names", type=int, default=10000000,
                        help="names through woeid-query for its memory (0: none)")
    parser.add_argument("--baseline-big-names", type=int, default=1000000,
                        help="the same for the baseline's woeid-query, which is slower")
    parser.add_argument("--server-cpus", default="", help="taskset list for the servers")
    parser.add_argument("--load-cpus", default="", help="taskset list for the clients")
    args = parser.parse_args(argv)

    data = os.path.join(args.build, "data-bulk-%d-%d-%d" % (args.places, args.names,
                                                             args.miss_every))
    if not os.path.exists(os.path.join(data, "expected.txt")):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_list.py"), "--places",
                        str(args.places), "--queries", str(args.names), "--miss-every",
                        str(args.miss_every), "--seed", "1", "--out", data], check=True)
    with open(os.path.join(data, "expected.txt"), "rb") as f:
        expected = f.read().split(b"\n")[:-1]
    raw_tool = os.path.join(args.build, "bench", "woeid-pipeline-bench")

    builds = [("tree", args.build)]
    if args.baseline:
        builds.append(("baseline", args.baseline))
    servers = {}
    try:
        for label, folder in builds:
            program = os.path.join(folder, "woeid-server")
            servers[label, "default"] = Server(program, data, [], args.server_cpus)
            servers[label, "events"] = Server(program, data, ["--workers=%d" % args.workers],
                                              args.server_cpus)
        rates = {}
        all_right = True
        for _ in range(args.repeats):
            for label, folder in builds:
                query = os.path.join(folder, "woeid-query")
                for mode in ("events", "default"):
                    port = servers[label, mode].port
                    for client in ("raw", "query"):
                        if client == "raw":
                            rate, right = raw_rate(raw_tool, port, data, args.load_cpus)
                        else:
                            rate, right = query_rate(query, port, data, expected, args.load_cpus)
                        rates.setdefault((label, mode, client), []).append(rate)
                        all_right = all_right and right

        print("%d names (every %dth not in the list) over one connection, %d places, "
              "median of %d rounds, names per second:" %
              (args.names, args.miss_every, args.places, args.repeats))
        print("%-9s %-9s %12s %12s %9s" % ("build", "mode", "raw", "woeid-query", "query/raw"))
        median = {key: statistics.median(values) for key, values in rates.items()}
        for label, _ in builds:
            for mode, name in (("events", "--workers=%d" % args.workers), ("default", "default")):
                raw = median[label, mode, "raw"]
                query = median[label, mode, "query"]
                print("%-9s %-9s %12.0f %12.0f %9.2f" % (label, name, raw, query, query / raw))
        for label, _ in builds:
            print("%s: default mode / event mode, raw client: %.2f" %
                  (label, median[label, "default", "raw"] / median[label, "events", "raw"]))
        print("every reply right: %s" % ("yes" if all_right else "NO"))

        for label, folder in builds:
            total = args.big_names if label == "tree" else args.baseline_big_names
            if total <= 0:
                continue
            seconds, rss_kib, right = big_run(os.path.join(folder, "woeid-query"),
                                              servers[label, "events"].port, data, expected,
                                              total, args.load_cpus)
            print("%s: %d names through woeid-query (--workers=%d): %.1f s, %.0f names/s, "
                  "peak resident memory %.1f MiB, every line right: %s" %
                  (label, total, args.workers, seconds, total / seconds, rss_kib / 1024.0,
                   "yes" if right else "NO"))
    finally:
        for server in servers.values():
            server.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
