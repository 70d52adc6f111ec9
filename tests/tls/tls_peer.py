#!/usr/bin/env python3
"""An independent TLS peer for the TLS stream harness: Python's ssl module on a loopback connection.

Connects to 127.0.0.1:PORT (the stream under test listens), speaks TLS 1.3 in the role given, sends
SEND bytes of the harness's pattern in random pieces while it reads, checks every byte it reads
against the pattern, and prints one line of key=value results. Every wait is bounded by --limit.
"""
import argparse
import random
import select
import socket
import ssl
import sys
import time

PERIOD = 65521


def pattern_block(key):
    return bytes(((((j * j * 7 + j * 13) >> 3) + key * 101) & 0xFF) for j in range(PERIOD))


class Checker:
    def __init__(self, key):
        self.block = pattern_block(key) * 2
        self.pos = 0
        self.bad_at = -1

    def feed(self, data):
        at = 0
        while at < len(data) and self.bad_at < 0:
            start = (self.pos + at) % PERIOD
            n = min(len(data) - at, PERIOD - start)
            if data[at:at + n] != self.block[start:start + n]:
                for i in range(n):
                    if data[at + i] != self.block[start + i]:
                        self.bad_at = self.pos + at + i
                        break
            at += n
        self.pos += len(data)


def piece(rng, most):
    roll = rng.randrange(10)
    if roll < 4:
        return rng.randint(1, min(64, most))
    if roll < 7:
        return rng.randint(1, min(4096, most))
    return rng.randint(1, most)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--role", choices=["client", "server"], required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--send", type=int, default=0)
    p.add_argument("--expect", type=int, default=0)
    p.add_argument("--send-key", type=int, required=True)
    p.add_argument("--recv-key", type=int, required=True)
    p.add_argument("--max-write", type=int, default=65536)
    p.add_argument("--max-read", type=int, default=65536)
    p.add_argument("--end", choices=["close_notify", "half_close"], default="close_notify")
    p.add_argument("--write-first", action="store_true")
    p.add_argument("--rcvbuf", type=int, default=0)
    p.add_argument("--mss", type=int, default=0)
    p.add_argument("--limit", type=float, default=20.0)
    a = p.parse_args()

    deadline = time.monotonic() + a.limit
    rng = random.Random(a.seed)
    result = {"received": 0, "bad_at": -1, "end": "none", "failure": ""}

    def left():
        return max(0.01, deadline - time.monotonic())

    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if a.rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, a.rcvbuf)
    if a.mss:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, a.mss)
    raw.settimeout(left())
    raw.connect(("127.0.0.1", a.port))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    if a.role == "server":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    s = ctx.wrap_socket(raw, server_side=a.role == "server", do_handshake_on_connect=False,
                        suppress_ragged_eofs=False)
    check = Checker(a.recv_key)
    try:
        s.settimeout(left())
        s.do_handshake()
        s.setblocking(False)
        src = pattern_block(a.send_key) * 2
        sent = 0
        pending = b""
        ended = False  # our side of the stream is over (close_notify or FIN sent)
        reading = True
        while reading or not ended:
            if time.monotonic() > deadline:
                result["failure"] = "peer timed out: sent %d of %d, received %d" % (sent, a.send, check.pos)
                break
            progressed = False
            want_r = want_w = False
            if reading and (not a.write_first or sent == a.send):
                try:
                    data = s.recv(piece(rng, a.max_read))
                    if not data:
                        result["end"] = "close_notify"
                        reading = False
                    else:
                        check.feed(data)
                        progressed = True
                except ssl.SSLWantReadError:
                    want_r = True
                except ssl.SSLWantWriteError:
                    want_w = True
                except ssl.SSLEOFError:
                    result["end"] = "eof"
                    reading = False
                except (ssl.SSLError, OSError) as e:
                    result["end"] = "error: %s" % e
                    reading = False
            if sent < a.send:
                if not pending:
                    n = piece(rng, min(a.max_write, a.send - sent))
                    start = sent % PERIOD
                    pending = src[start:start + min(n, PERIOD)]
                    if rng.randrange(20) == 0:
                        time.sleep(rng.random() / 1000)
                try:
                    n = s.send(pending)
                    sent += n
                    pending = pending[n:]
                    progressed = True
                except ssl.SSLWantWriteError:
                    want_w = True
                except ssl.SSLWantReadError:
                    want_r = True
            elif not ended and a.end == "half_close":
                # A FIN without close_notify: Python's shutdown would drop the SSL object first.
                socket.socket.shutdown(s, socket.SHUT_WR)
                ended = True
            elif not ended and (not reading or check.pos >= a.expect):
                # close_notify once everything expected has come: Python's unwrap would discard data
                # still arriving after it.
                s.settimeout(left())
                try:
                    s.unwrap()
                    result["end"] = "close_notify"
                except ssl.SSLEOFError:
                    result["end"] = "eof"
                except (ssl.SSLError, OSError) as e:
                    if result["end"] == "none":
                        result["end"] = "error: %s" % e
                ended = True
                reading = False
            if not progressed and (want_r or want_w):
                select.select([s] if want_r else [], [s] if want_w else [], [], min(0.05, left()))
    except (ssl.SSLError, OSError) as e:
        result["failure"] = "%s: %s" % (type(e).__name__, e)
    result["received"] = check.pos
    result["bad_at"] = check.bad_at
    print(" ".join("%s=%s" % (k, str(v).replace(" ", "_")) for k, v in result.items()))
    sys.stdout.flush()
    try:
        raw.close()
    except OSError:
        pass


if __name__ == "__main__":
    main()
