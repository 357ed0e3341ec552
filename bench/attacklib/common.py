"""What every part of the attacks shares: fixed figures, the run's settings (set once by main
before any attack starts, read through this module so every part sees them), and output."""

import socket

BIG = 8 << 20
AFTER_SECONDS = 3.0  # the "after" figures are read this long after an attack stops
PROBE_ADDR = "127.0.0.9"
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)

QUICK = False
BUILD = ""
WORK = ""
TOKEN = ""
TOKENS_FILE = ""
SERVICE_PORT = 0
PROCS = []        # every process started, stopped in the end whatever happens


def n_(count):
    """A count of the full run, divided by ten for --quick."""
    return max(1, count // 10) if QUICK else count


def t_(seconds):
    """A hold of the full run, shortened for --quick."""
    return max(1.0, seconds / 4) if QUICK else seconds


def say(text=""):
    print(text, flush=True)
