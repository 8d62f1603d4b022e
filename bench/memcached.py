#!/usr/bin/env python3
"""The event mode against memcached: the same replies at the same load.

Starts woeid-server --workers=WORKERS on a list of --places places (console to
/dev/null), the epoll reference server with as many threads, and memcached
-t MEMCACHED_THREADS holding, for every name of the query file, the reply the
server gives it (the text padded with NULs so that memcached's whole reply is
512 bytes, as the server's is; the requests are padded to 512 bytes too).
Servers run on --server-cpus, the load on
--load-cpus. In alternating rounds woeid-bench loads each at every count of
--connections (closed loop, one request in flight per connection, every reply
checked) and the median rate of each is printed with the event mode's ratio
to the other two. The event mode with as many loops as memcached has
threads runs beside them too: the server's console writer and its other
threads share the servers' processors with the loops, as memcached's
listener thread does with its workers.

memcached is the Debian package (tools/setup bench installs it); without it
the script says so and ends with 0.

  python3 bench/memcached.py --build build-bench [--places 135000] [--repeats 5]
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys

from bulk import free_port, pinned, wait_for_port

HERE = os.path.dirname(os.path.abspath(__file__))
BLOCK = 512
END = b"\r\nEND\r\n"


def start(command, cwd, cpus, port):
    process = subprocess.Popen(pinned(cpus, command), cwd=cwd, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_for_port(port, process)
    return process


def key_of(name):
    # As woeid-bench asks for it: a memcached key holds no blank.
    return name.replace(b" ", b"_")


def value_of(name, reply):
    """The reply text padded so that VALUE line, data and END make 512 bytes."""
    key = key_of(name)
    # The header's length field depends on the data's length: find the fit.
    for size in range(BLOCK, 0, -1):
        header = b"VALUE %s 0 %d\r\n" % (key, size)
        if len(header) + size + len(END) == BLOCK:
            if size <= len(reply):
                sys.exit("a reply does not fit 512 bytes of memcached: %r" % reply)
            return reply + b"\0" * (size - len(reply))
    sys.exit("no memcached value fits 512 bytes for %r" % name)


def load_memcached(port, names, replies):
    """Stores every name's value, pipelined, and checks that one reads back whole."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        stored = {}
        batch = []
        for name, reply in zip(names, replies):
            if name in stored:
                continue
            value = value_of(name, reply)
            stored[name] = value
            batch.append(b"set %s 0 0 %d noreply\r\n%s\r\n" % (key_of(name), len(value), value))
        s.sendall(b"".join(batch))
        s.sendall(b"get %s\r\n" % key_of(names[0]))
        answer = b""
        while not answer.endswith(END):
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
        if len(answer) != BLOCK:
            sys.exit("memcached answered %d bytes, not 512: is its memory too small?" %
                     len(answer))


def rate(tool, port, connections, args, data, protocol, checked):
    command = [tool, "--host", "127.0.0.1", "--port", str(port), "--connections",
               str(connections), "--seconds", str(args.seconds), "--warmup", str(args.warmup),
               "--threads", str(args.load_threads), "--queries",
               os.path.join(data, "queries.txt"), "--protocol", protocol]
    if checked:
        command += ["--expected", os.path.join(data, "expected.txt")]
    run = subprocess.run(pinned(args.load_cpus, command), capture_output=True, text=True)
    values = dict(line.split("=", 1) for line in run.stdout.split())
    if run.returncode != 0:
        sys.stderr.write("%s at %d connections: %s" % (protocol, connections, run.stderr))
        return float(values.get("qps", 0)), False
    return float(values["qps"]), True


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-bench", help="the build folder (Release)")
    parser.add_argument("--places", type=int, default=135000)
    parser.add_argument("--workers", type=int, default=5)
    parser.add_argument("--memcached-threads", type=int, default=4)
    parser.add_argument("--connections", default="16 256 1000 4000")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--warmup", type=float, default=1)
    parser.add_argument("--load-threads", type=int, default=5)
    parser.add_argument("--server-cpus", default="")
    parser.add_argument("--load-cpus", default="")
    args = parser.parse_args(argv)

    memcached = shutil.which("memcached")
    if memcached is None:
        print("memcached: not installed (tools/setup bench installs it); no comparison")
        return 0
    data = os.path.join(args.build, "data-memcached-%d" % args.places)
    if not os.path.exists(os.path.join(data, "expected.txt")):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_list.py"), "--places",
                        str(args.places), "--seed", "1", "--out", data], check=True)
    with open(os.path.join(data, "queries.txt"), "rb") as f:
        names = f.read().split(b"\n")[:-1]
    with open(os.path.join(data, "expected.txt"), "rb") as f:
        replies = f.read().split(b"\n")[:-1]
    tool = os.path.join(args.build, "bench", "woeid-bench")
    counts = [int(c) for c in args.connections.split()]

    ports = {"events": free_port(), "events-as-memcached": free_port(), "epoll": free_port(),
             "memcached": free_port()}
    servers = []
    program = os.path.realpath(os.path.join(args.build, "woeid-server"))
    try:
        servers.append(start([program, "--workers=%d" % args.workers, str(ports["events"])], data,
                             args.server_cpus, ports["events"]))
        servers.append(start([program, "--workers=%d" % args.memcached_threads,
                              str(ports["events-as-memcached"])], data, args.server_cpus,
                             ports["events-as-memcached"]))
        servers.append(start([os.path.realpath(os.path.join(args.build, "bench",
                                                            "woeid-epoll-reference-server")),
                              str(ports["epoll"]), str(args.workers)],
                             data, args.server_cpus, ports["epoll"]))
        # Room for the most connections of a round, and memory for the values
        # many times over.
        command = [memcached, "-t", str(args.memcached_threads), "-l", "127.0.0.1", "-p",
                   str(ports["memcached"]), "-U", "0", "-m", "256", "-c", str(max(counts) + 64)]
        if os.geteuid() == 0:
            command += ["-u", "root"]  # it refuses root unless told whom to run as
        servers.append(start(command, data, args.server_cpus, ports["memcached"]))
        load_memcached(ports["memcached"], names, replies)

        rates = {}
        all_right = True
        for _ in range(args.repeats):
            for connections in counts:
                for server, protocol in (("events", "places"), ("events-as-memcached", "places"),
                                         ("epoll", "places"), ("memcached", "memcached")):
                    # The reference looks nothing up: its replies are not checked.
                    qps, right = rate(tool, ports[server], connections, args, data, protocol,
                                      server != "epoll")
                    rates.setdefault((server, connections), []).append(qps)
                    all_right = all_right and right
    finally:
        for process in servers:
            process.kill()
            process.wait()

    print("%d places, %d event loops, epoll reference of %d threads, memcached -t %d; "
          "median of %d rounds of %g s, replies per second:" %
          (args.places, args.workers, args.workers, args.memcached_threads, args.repeats,
           args.seconds))
    loops = args.memcached_threads
    print("| conns | event mode | %d loops | epoll ref | memcached | event/epoll | "
          "event/memcached | %d loops/memcached |" % (loops, loops))
    print("|---|---|---|---|---|---|---|---|")
    for connections in counts:
        events, same, epoll, cached = (statistics.median(rates[server, connections])
                                       for server in ("events", "events-as-memcached", "epoll",
                                                      "memcached"))
        print("| %d | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f |" %
              (connections, events, same, epoll, cached, events / epoll if epoll else 0,
               events / cached if cached else 0, same / cached if cached else 0))
    if not all_right:
        print("some replies were wrong or missing: see above")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
