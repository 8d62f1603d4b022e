#!/usr/bin/env python3
"""Measure what the server costs at scale: memory per place, start-up time
against awk's parse-and-print of the same list, and memory per idle connection.

  bench/scale.py --server build-bench/woeid-server --data DIR [--data DIR ...]
                 [--idle 2000] [--repeats 3] [--server-arg=--workers=5 ...]

Each DIR holds a WOEIDLIST.csv (bench/gen_list.py makes them). For each list:

  bytes_per_place   resident memory once the server accepts, less that of the
                    same server on an empty list, divided by the places
  rss_over_file     that memory over the list file's size
  startup_s         exec to the first accepted connection, console to
                    /dev/null (median of --repeats)
  awk_s             mawk reading the list and printing it as the server does
                    ("%d,%s,%s,%f,%f"), output to /dev/null (median)
  startup_over_awk  the ratio of the two

and once, on the first list: idle_kib_per_connection, the resident memory that
--idle connections add while they are open and send nothing, per connection,
and whether a new client is answered while they are held (idle_new_client_ok).
--server-arg passes an argument on to every server started (its mode).
Prints key=value lines. Linux only (reads /proc).
"""

import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

AWK_PROGRAM = '{ printf "%d,%s,%s,%f,%f\\n", $1, $2, $3, $4, $5 }'
GENEROUS_WAIT = 300.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


class Server:
    """The server in a folder holding the list, console to /dev/null."""

    arguments = []

    def __init__(self, binary, folder):
        self.port = free_port()
        start = time.monotonic()
        command = [os.path.abspath(binary)] + Server.arguments + [str(self.port)]
        self.process = subprocess.Popen(command, cwd=folder,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() - start > GENEROUS_WAIT:
                    raise SystemExit("server did not start")
                time.sleep(0.002)
        self.startup = time.monotonic() - start

    def rss_kib(self):
        return proc_status(self.process.pid, "VmRSS")

    def stop(self):
        self.process.kill()
        self.process.wait()


def awk_seconds(list_file):
    start = time.monotonic()
    with open(list_file, "rb") as source:
        subprocess.run(["mawk", "-F,", AWK_PROGRAM], stdin=source, stdout=subprocess.DEVNULL,
                       check=True)
    return time.monotonic() - start


def empty_list_rss(binary):
    folder = tempfile.mkdtemp()
    try:
        open(os.path.join(folder, "WOEIDLIST.csv"), "w").close()
        server = Server(binary, folder)
        rss = server.rss_kib()
        server.stop()
        return rss
    finally:
        shutil.rmtree(folder)


def idle_kib_per_connection(server, count):
    """Opens count connections that send nothing and measures what they add
    once the server holds them all."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 1024)), hard))
    before_rss = server.rss_kib()
    held = []
    for _ in range(count):
        held.append(socket.create_connection(("127.0.0.1", server.port)))
    # Every connection is accepted and being served before the reading: a
    # probe query on a last connection is answered only after the accept loop
    # has taken all before it.
    probe = socket.create_connection(("127.0.0.1", server.port))
    probe.sendall(b"\0" * 512)
    got = b""
    while len(got) < 512:
        chunk = probe.recv(512 - len(got))
        if not chunk:
            raise SystemExit("probe connection closed")
        got += chunk
    # A thread started for the last connections may not have run yet; its
    # first pages are touched within moments.
    time.sleep(0.5)
    after = server.rss_kib()
    # A new client is still answered while all of them are held.
    fresh = socket.create_connection(("127.0.0.1", server.port), 30)
    fresh.sendall(b"\0" * 512)
    answered = b""
    while len(answered) < 512:
        chunk = fresh.recv(512 - len(answered))
        if not chunk:
            break
        answered += chunk
    fresh.close()
    print("idle_new_client_ok=%d" % (len(answered) == 512))
    for s in held:
        s.close()
    probe.close()
    return (after - before_rss) / count


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--data", action="append", required=True)
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--server-arg", action="append", default=[])
    args = parser.parse_args(argv)
    Server.arguments = args.server_arg

    base_rss = empty_list_rss(args.server)
    for index, folder in enumerate(args.data):
        list_file = os.path.join(folder, "WOEIDLIST.csv")
        with open(list_file, "rb") as f:
            places = sum(1 for line in f if line.strip())
        file_bytes = os.path.getsize(list_file)
        startups = []
        rss = 0
        for attempt in range(args.repeats):
            server = Server(args.server, folder)
            startups.append(server.startup)
            rss = server.rss_kib()
            if index == 0 and attempt == 0 and args.idle > 0:
                print(f"idle_connections={args.idle}")
                print("idle_kib_per_connection=%.1f" % idle_kib_per_connection(server, args.idle))
            server.stop()
        awks = [awk_seconds(list_file) for _ in range(args.repeats)]
        startup = statistics.median(startups)
        awk = statistics.median(awks)
        print(f"places={places}")
        print("bytes_per_place=%.0f" % ((rss - base_rss) * 1024 / max(places, 1)))
        print("rss_over_file=%.2f" % (rss * 1024 / file_bytes))
        print("startup_s=%.3f" % startup)
        print("awk_s=%.3f" % awk)
        print("startup_over_awk=%.2f" % (startup / awk))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
