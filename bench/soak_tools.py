#!/usr/bin/env python3
"""Helpers of the soak and chunked benchmarks.

  soak_tools.py usage PID                 RSS (KiB), threads, descriptors, CPU seconds of a process
  soak_tools.py sample PID OUT SECONDS    samples usage every 0.2 s into OUT until killed or SECONDS pass
  soak_tools.py idle PORT COUNT HOLD      opens COUNT TLS connections from 127.0.<n>.<m> source
                                          addresses (at most 200 per address), holds them HOLD seconds
                                          with nothing sent, then closes them all
  soak_tools.py probe PORT OUT            fetches https://localhost:PORT/ over a fresh connection
                                          every 50 ms, one latency (ms) or "fail" per line in OUT
  soak_tools.py chunked PORT BYTES N      sends N bodies of BYTES bytes in 1-byte chunks to /Login
  soak_tools.py plain PORT BYTES N        the same bodies with a Content-Length
"""
import asyncio
import os
import socket
import ssl
import sys
import time


def usage(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return rss, threads, fds, cpu


def context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def address(i):
    return f"127.0.{10 + i // 250}.{1 + i % 250}"


async def idle(port, count, hold):
    ctx = context()
    conns = []
    sem = asyncio.Semaphore(200)

    async def one(i):
        async with sem:
            try:
                r, w = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="localhost",
                                            local_addr=(address(i // 200), 0)), 30)
                conns.append(w)
            except Exception:
                pass

    start = time.monotonic()
    await asyncio.gather(*(one(i) for i in range(count)))
    print(f"opened {len(conns)} of {count} in {time.monotonic() - start:.1f} s", flush=True)
    await asyncio.sleep(hold)
    for w in conns:
        w.close()
    print(f"closed {len(conns)}", flush=True)


def probe(port, out):
    ctx = context()
    with open(out, "a", buffering=1) as f:
        while True:
            start = time.monotonic()
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.2", 0))
                t = ctx.wrap_socket(s, server_hostname="localhost")
                t.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                data = b""
                while True:
                    chunk = t.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                t.close()
                ok = data.startswith(b"HTTP/1.1 200")
                f.write(f"{(time.monotonic() - start) * 1000:.1f}\n" if ok else "fail\n")
            except Exception:
                f.write("fail\n")
            time.sleep(0.05)


def bodies(port, size, n, chunked):
    ctx = context()
    record = b'{"login":"bench","password":"x"}'
    body = b" " * (size - len(record)) + record
    if chunked:
        wire = b"".join(b"1\r\n" + body[i:i + 1] + b"\r\n" for i in range(len(body))) + b"0\r\n\r\n"
        head = b"POST /Login HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
    else:
        wire = body
        head = (b"POST /Login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
                % len(body))
    statuses = {}
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        t = ctx.wrap_socket(s, server_hostname="localhost")
        t.sendall(head + wire)
        data = b""
        while b"\r\n" not in data:
            chunk = t.recv(4096)
            if not chunk:
                break
            data += chunk
        status = data[9:12].decode() if data.startswith(b"HTTP/1.1 ") else "none"
        statuses[status] = statuses.get(status, 0) + 1
        t.close()
    print(" ".join(f"{k}x{v}" for k, v in sorted(statuses.items())))


def main():
    cmd = sys.argv[1]
    if cmd == "usage":
        print(*usage(int(sys.argv[2])))
    elif cmd == "sample":
        pid, out, seconds = int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
        end = time.monotonic() + seconds
        with open(out, "a", buffering=1) as f:
            while time.monotonic() < end:
                try:
                    f.write("%d %d %d %.2f\n" % usage(pid))
                except FileNotFoundError:
                    return
                time.sleep(0.2)
    elif cmd == "idle":
        asyncio.run(idle(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])))
    elif cmd == "probe":
        probe(int(sys.argv[2]), sys.argv[3])
    elif cmd in ("chunked", "plain"):
        bodies(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), cmd == "chunked")
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
