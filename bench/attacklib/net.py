"""Sockets: connections from source addresses of our own, HTTP exchanges, and what a connection
we never read from holds."""

import errno
import os
import re
import socket
import time

from .common import IP_BIND_ADDRESS_NO_PORT


def family_of(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def open_from(src, dst, port, timeout=5.0, blocking_connect=True):
    """A TCP connection from the source address src (any port) to dst:port."""
    s = socket.socket(family_of(dst), socket.SOCK_STREAM)
    try:
        if family_of(dst) == socket.AF_INET:
            # The port is chosen at connect, per destination: many connections from one address.
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((src, 0))
        if blocking_connect:
            s.settimeout(timeout)
            s.connect((dst, port))
        else:
            s.setblocking(False)
            rc = s.connect_ex((dst, port))
            if rc not in (0, errno.EINPROGRESS):
                raise OSError(rc, os.strerror(rc))
    except BaseException:
        s.close()
        raise
    return s


class Answer:
    def __init__(self):
        self.status = None
        self.headers = {}
        self.body = b""
        self.seconds = 0.0
        self.error = ""


def read_answer(s, deadline, max_body=1 << 20):
    """Reads one HTTP answer from s (blocking, until deadline)."""
    a = Answer()
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = s.recv(65536)
            if not chunk:
                a.error = "closed before an answer" if not buf else "closed inside the head"
                return a
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
        a.status = int(m.group(1)) if m else None
        for line in lines[1:]:
            k, _, v = line.partition(":")
            a.headers[k.strip().lower()] = v.strip()
        want = int(a.headers.get("content-length", "-1"))
        body = rest
        while (want < 0 or len(body) < want) and len(body) < max_body:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        a.body = body[:want] if want >= 0 else body
    except socket.timeout:
        a.error = "timed out"
    except ConnectionResetError:
        a.error = "reset"
    except OSError as e:
        a.error = e.strerror or str(e)
    return a


def http_exchange(src, port, request, timeout=10.0, dst="127.0.0.1", max_body=1 << 20):
    """Sends one request on a new connection and reads the answer."""
    start = time.monotonic()
    deadline = start + timeout
    try:
        s = open_from(src, dst, port, timeout=timeout)
    except OSError as e:
        a = Answer()
        a.error = "connect: " + (e.strerror or str(e))
        a.seconds = time.monotonic() - start
        return a
    try:
        s.settimeout(timeout)
        s.sendall(request)
        a = read_answer(s, deadline, max_body)
    except OSError as e:
        a = Answer()
        a.error = e.strerror or str(e)
    finally:
        s.close()
    a.seconds = time.monotonic() - start
    return a


def peek_state(s):
    """What a connection we never read from holds: (state, status, reset) where state is open,
    answered or eof, status the answer's code if one is there, reset whether it was reset."""
    try:
        s.setblocking(False)  # a socket with a time-out would wait for data before peeking
    except OSError:
        return "eof", None, False
    try:
        err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    except OSError:
        err = 0
    reset = err == errno.ECONNRESET
    try:
        data = s.recv(64, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return "open", None, reset
    except ConnectionResetError:
        return "eof", None, True
    except OSError:
        return "eof", None, reset
    if not data:
        return "eof", None, reset
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return "answered", int(m.group(1)) if m else None, reset


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass
    socks.clear()


def visit_request(host="app.localhost", path="/"):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
