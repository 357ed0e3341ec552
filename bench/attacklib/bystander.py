"""What a bystander sees during an attack: a visitor from an address of its own, and a new agent;
and the context an attack runs in, which starts the bystander at the attack's peak."""

import statistics
import threading
import time

from .common import PROBE_ADDR
from .net import http_exchange, visit_request


class Bystander(threading.Thread):
    def __init__(self, server, count=5, interval=0.5, src=PROBE_ADDR, agent=True):
        super().__init__(daemon=True)
        self.server = server
        self.count = count
        self.interval = interval
        self.src = src
        self.want_agent = agent
        self.results = []
        self.agent_seconds = None
        self.agent_tried = False
        Bystander.serial += 1
        self.subdomain = f"newcomer{Bystander.serial}"

    serial = 0

    def run(self):
        waiter = None
        if self.want_agent:
            self.agent_tried = True
            agent = self.server.start_agent(self.subdomain)

            def wait():
                self.agent_seconds = agent.wait_for(r"Tunnel established", 20)
            waiter = threading.Thread(target=wait, daemon=True)
            waiter.start()
        dst = self.server.public_host
        for i in range(self.count):
            if i:
                time.sleep(self.interval)
            self.results.append(http_exchange(self.src, self.server.public_port, visit_request(),
                                              timeout=10, dst=dst))
        if waiter is not None:
            waiter.join(25)

    def summary(self):
        ok = [r for r in self.results if r.status == 200 and r.body == b"hello"]
        text = f"{len(ok)}/{len(self.results)}"
        if ok:
            text += f", {statistics.median(r.seconds for r in ok) * 1000:.0f} ms"
        bad = [r for r in self.results if not (r.status == 200 and r.body == b"hello")]
        if bad:
            b = bad[0]
            text += f" (failed: {b.status or b.error})"
        return text

    def agent_summary(self):
        if not self.agent_tried:
            return "-"
        return "no" if self.agent_seconds is None else f"yes, {self.agent_seconds:.1f} s"


class Ctx:
    def __init__(self, server):
        self.server = server
        self.bystander = None
        self.sampler = None

    def bystand(self, **kw):
        self.bystander = Bystander(self.server, **kw)
        self.bystander.start()
        return self.bystander

    def wait_bystander(self):
        if self.bystander is not None:
            self.bystander.join(60)
