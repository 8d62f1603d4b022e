#!/usr/bin/env python3
"""Measure the server's resident memory across reloads of its list.

  bench/reload_memory.py --server build-bench/woeid-server --data DIR
                         [--reloads 20] [--server-arg=--workers=2 ...]

DIR holds a WOEIDLIST.csv (bench/gen_list.py makes them). The server is
started in DIR, console to /dev/null; once it accepts, its resident memory is
read, then it is sent SIGHUP --reloads times, each time once the reload
before has said what it loaded (its line on standard error), and read again:

  rss_first_mib    resident memory once the first list is served
  rss_after_mib    resident memory after the last reload
  rss_ratio        the two over each other: a served list's memory is given
                   back when it is replaced, so this stays near 1 (the
                   target is at most 1.2)
  peak_mib         the most it held (two lists while one reloads)

--server-arg passes an argument on to the server (its mode). Prints
key=value lines. Linux only (reads /proc, sends SIGHUP).
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

GENEROUS_WAIT = 300.0
LOAD_LINE = b"WOEIDLIST.csv"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


class Server:
    """The server in the list's folder; its load lines are counted as they come."""

    def __init__(self, binary, folder, arguments):
        self.port = free_port()
        command = [os.path.abspath(binary)] + arguments + [str(self.port)]
        self.process = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.loads = 0
        self.failed = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read_messages, daemon=True).start()
        start = time.monotonic()
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() - start > GENEROUS_WAIT:
                    raise SystemExit("server did not start")
                time.sleep(0.01)

    def _read_messages(self):
        for line in self.process.stderr:
            if LOAD_LINE in line:
                with self.changed:
                    self.loads += 1
                    if b"cannot reload" in line:
                        self.failed.append(line.decode(errors="replace").strip())
                    self.changed.notify_all()

    def wait_for_loads(self, count):
        with self.changed:
            if not self.changed.wait_for(lambda: self.loads >= count, GENEROUS_WAIT):
                raise SystemExit("the server did not say what it loaded")

    def kib(self, field):
        return proc_status_kib(self.process.pid, field)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--reloads", type=int, default=20)
    parser.add_argument("--server-arg", action="append", default=[])
    args = parser.parse_args(argv)

    server = Server(args.server, args.data, args.server_arg)
    try:
        server.wait_for_loads(1)  # the start-up's line
        first = server.kib("VmRSS")
        for reload in range(1, args.reloads + 1):
            server.process.send_signal(signal.SIGHUP)
            server.wait_for_loads(1 + reload)
        after = server.kib("VmRSS")
        peak = server.kib("VmHWM")
    finally:
        server.stop()
    if server.failed:
        raise SystemExit("a reload failed: " + server.failed[0])
    print(f"reloads={args.reloads}")
    print("rss_first_mib=%.1f" % (first / 1024))
    print("rss_after_mib=%.1f" % (after / 1024))
    print("rss_ratio=%.2f" % (after / first))
    print("peak_mib=%.1f" % (peak / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
