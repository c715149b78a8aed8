#!/usr/bin/env python3
"""Process-level test of velmorad's sFlow intake against a real sFlow agent.

pmacctd (Debian package pmacct) with its sfprobe plugin reads a capture this
test writes (3,000 TCP SYNs from one customer address to as many
destinations) and exports sFlow to a relay on loopback, which counts the flow
and counter samples of each datagram and passes it on, unchanged and from the
listed sender's address, to velmorad's sFlow port. pmacctd is only an outside
source of sFlow here; it runs unprivileged when the test runs as root.

The programs come from the environment (CTest sets them):
  VELMORAD  the daemon
  PMACCTD   pmacctd (default: found on PATH; the test is skipped without it)
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from velmorad_e2e_test import (E2ETest, PolicyService, config_yaml, free_port, parse_metrics,
                               scrape, wait_for)

PMACCTD = os.environ.get("PMACCTD") or shutil.which("pmacctd") or "/usr/sbin/pmacctd"
TOKEN = "e2e-secret-token"
SCANNER = "198.51.100.7"  # inside config_yaml's customer prefixes
SYNS = 3000


def write_capture(path, n):
    """A pcap file of n Ethernet/IPv4/TCP SYNs from SCANNER to 10.1.0.0/16, 1 ms apart."""
    def checksum(b):
        s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
        s = (s >> 16) + (s & 0xFFFF)
        s += s >> 16
        return ~s & 0xFFFF

    src = socket.inet_aton(SCANNER)
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(n):
            dst = bytes([10, 1, i >> 8 & 0xFF, i & 0xFF])
            tcp = struct.pack("!HHIIBBHHH", 40000 + i % 20000, 22, i, 0, 0x50, 0x02, 65535, 0, 0)
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), i & 0xFFFF, 0, 64, 6, 0,
                             src, dst)
            ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
            frame = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip + tcp
            ts = 1700000000 * 1000000 + i * 1000
            f.write(struct.pack("<IIII", ts // 1000000, ts % 1000000, len(frame), len(frame)))
            f.write(frame)


class Relay:
    """Receives the agent's datagrams on loopback, counts their samples and
    passes each on unchanged from 127.0.0.1 to the daemon."""

    def __init__(self, target_port):
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.bind(("127.0.0.1", 0))
        self.rx.settimeout(0.2)
        self.tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tx.bind(("127.0.0.1", 0))
        self.target = ("127.0.0.1", target_port)
        self.lock = threading.Lock()
        self.flow_samples = 0
        self.counter_samples = 0
        self.rates = set()
        self.last = time.monotonic()
        self.done = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.rx.getsockname()[1]

    def _run(self):
        while not self.done:
            try:
                d = self.rx.recv(65535)
            except socket.timeout:
                continue
            self._count(d)
            self.tx.sendto(d, self.target)

    def _count(self, d):
        # version, address type, agent address, sub-agent, sequence, uptime, samples
        off = 8 + (4 if struct.unpack_from("!I", d, 4)[0] == 1 else 16) + 12
        n = struct.unpack_from("!I", d, off)[0]
        off += 4
        with self.lock:
            for _ in range(n):
                kind, length = struct.unpack_from("!II", d, off)
                if kind in (1, 3):
                    self.flow_samples += 1
                    self.rates.add(struct.unpack_from("!I", d, off + (20 if kind == 3 else 16))[0])
                elif kind in (2, 4):
                    self.counter_samples += 1
                off += 8 + length
            self.last = time.monotonic()

    def counts(self):
        with self.lock:
            return self.flow_samples, self.counter_samples, set(self.rates)

    def quiet_for(self, seconds):
        with self.lock:
            return time.monotonic() - self.last >= seconds

    def close(self):
        self.done = True
        self.thread.join(timeout=5)
        self.rx.close()
        self.tx.close()


@unittest.skipUnless(os.access(PMACCTD, os.X_OK), "pmacctd not installed (Debian package pmacct)")
class SflowAgentTest(E2ETest):
    """One daemon with IPFIX and sFlow listeners; pmacctd replays the capture
    at 1:1, garbage arrives on the sFlow port, then pmacctd replays it at 1:10."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="velmorad-sflow-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)  # readable by the unprivileged agent
        self.capture = os.path.join(self.tmp, "syn.pcap")
        write_capture(self.capture, SYNS)
        self.policy = PolicyService(TOKEN)
        self.addCleanup(self.policy.close)
        self.sflow_port = free_port()
        self.metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        extra = 'sflow_listen_addr: "127.0.0.1:%d"\nlisten_rcvbuf: 4194304\n' % self.sflow_port
        self.d = self.daemon(config_yaml("127.0.0.1:%d" % free_port(), metrics=self.metrics,
                                         policy_url=self.policy.url, token=TOKEN, extra=extra))
        self.d.start()
        started = self.d.wait_line("velmorad started")
        self.assertEqual(started["sflow_listen"], "127.0.0.1:%d" % self.sflow_port)
        self.relay = Relay(self.sflow_port)
        self.addCleanup(self.relay.close)

    def replay(self, rate):
        """Runs pmacctd over the capture at 1:rate until its datagrams stop.
        pmacctd is kept waiting after the capture (pcap_savefile_wait): when it
        exits by itself its plugin can go first, and the last samples with it."""
        conf = os.path.join(self.tmp, "pmacctd-%d.conf" % rate)
        with open(conf, "w") as f:
            f.write("daemonize: false\n"
                    "pcap_savefile: %s\n"
                    "pcap_savefile_wait: true\n"
                    "plugins: sfprobe\n"
                    "sfprobe_receiver: 127.0.0.1:%d\n"
                    "sfprobe_agentip: 127.0.0.1\n"
                    "sampling_rate: %d\n" % (self.capture, self.relay.port, rate))
        os.chmod(conf, 0o644)
        cmd = [PMACCTD, "-z", "-f", conf]
        if os.geteuid() == 0:
            cmd = ["runuser", "-u", "nobody", "--"] + cmd
        before = self.relay.counts()[0]
        log = open(os.path.join(self.tmp, "pmacctd-%d.log" % rate), "w+")
        p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_for(lambda: self.relay.counts()[0] > before or p.poll() is not None, 30,
                     "the agent's first datagram")
            wait_for(lambda: self.relay.quiet_for(3.0) or p.poll() is not None, 60,
                     "the agent to finish")
            log.seek(0)
            self.assertIsNone(p.poll(), "pmacctd ended early:\n" + log.read())
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
            log.close()

    def metric(self, name, **labels):
        m = parse_metrics(scrape(self.metrics))
        return m.get((name, frozenset(labels.items())), 0)

    def flows(self):
        return self.metric("velmora_flows_total", sender="router-a")

    def settle(self, want_flows):
        """Waits until the relay has gone quiet and the daemon counted every
        flow sample it passed on."""
        wait_for(lambda: self.relay.quiet_for(1.0), 30, "the agent to finish")
        wait_for(lambda: self.flows() == want_flows, 10,
                 "velmora_flows_total %d (now %s)" % (want_flows, self.flows()))

    def test_real_agent_at_full_and_one_in_ten_sampling(self):
        # 1:1: every sample is counted and the scan fires.
        self.replay(1)
        full, counters, rates = self.relay.counts()
        self.assertEqual(rates, {1})
        # pmacctd keeps its last, unfilled datagram to itself.
        self.assertGreaterEqual(full, SYNS * 0.99, "the agent sent too few samples")
        self.settle(full)
        self.assertEqual(self.metric("velmora_sampling_rate", sender="router-a"), 1)
        # The agent's datagram sequence numbers: nothing lost on loopback.
        self.assertEqual(self.metric("velmora_exporter_lost_total", sender="router-a",
                                     unit="datagrams"), 0)
        self.assertGreater(self.metric("velmora_exporter_last_seen_timestamp_seconds",
                                       sender="router-a"), time.time() - 60)
        wait_for(lambda: [c for c in self.policy.commands() if dict(c)["class"] == "scan-fanout"],
                 35, "the scan command")
        scan = [dict(c) for c in self.policy.commands() if dict(c)["class"] == "scan-fanout"][0]
        self.assertIn(["ip", SCANNER], [list(p) for p in scan["scope"]])

        # Garbage from the listed sender is counted by reason; intake goes on.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.sendto(b"not sflow at all, just some text", ("127.0.0.1", self.sflow_port))
            s.sendto(bytes(6), ("127.0.0.1", self.sflow_port))
        wait_for(lambda: self.metric("velmora_sflow_errors_total", sender="router-a",
                                     reason="bad-version") == 1
                 and self.metric("velmora_sflow_errors_total", sender="router-a",
                                 reason="short-datagram") == 1, 10, "the garbage counted")

        # 1:10: the gauge reads 10 and about a tenth of the SYNs are counted.
        self.replay(10)
        total, counters, rates = self.relay.counts()
        self.assertEqual(rates, {1, 10})
        sampled = total - full
        self.assertGreater(sampled, 200)
        self.assertLess(sampled, 400)
        self.settle(total)
        self.assertEqual(self.metric("velmora_sampling_rate", sender="router-a"), 10)
        # The second agent process numbers its datagrams afresh: a restart, not loss.
        self.assertEqual(self.metric("velmora_exporter_restarts_total", sender="router-a"), 1)
        self.assertEqual(self.metric("velmora_exporter_lost_total", sender="router-a",
                                     unit="datagrams"), 0)
        self.assertEqual(self.metric("velmora_sflow_skipped_samples_total", sender="router-a"),
                         counters)
        self.assertEqual(self.metric("velmora_socket_drops_total"), 0)
        self.assertEqual(self.metric("velmora_sflow_dropped_total"), 0)
        errors = {dict(k[1])["reason"]: v for k, v in parse_metrics(scrape(self.metrics)).items()
                  if k[0] == "velmora_sflow_errors_total"}
        self.assertEqual(errors, {"bad-version": 1, "short-datagram": 1})


if __name__ == "__main__":
    unittest.main()
