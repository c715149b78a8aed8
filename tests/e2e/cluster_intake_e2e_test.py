#!/usr/bin/env python3
"""Process-level test of a cluster's intake node.

The real daemon with `cluster.role: intake`, real IPFIX over UDP from
velmora-gen and a real nats-server with JetStream (a temporary store on a
free port). The daemon starts before the server: it runs, keeps trying, and
publishes once the server is there.

Run by hand, e.g.:
  VELMORAD=build/velmorad VELMORA_GEN=build/velmora-gen \
    python3 -B tests/e2e/cluster_intake_e2e_test.py -v
"""

import ctypes
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from velmorad_e2e_test import E2ETest, config_yaml, free_port, parse_metrics, run_gen, scrape, wait_for

# Credentials in the server URL: a server without accounts ignores them, and
# no log line may show them.
SECRET = "s3cret-pw"


def die_with_parent():
    """In the child: SIGKILL when the test process goes (a test killed at its
    timeout leaves no server behind)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class NatsServer:
    """nats-server -js on a free port of 127.0.0.1 with a temporary store."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="velmora-nats-")
        self.port = free_port(socket.SOCK_STREAM)
        self.proc = None

    def start(self):
        self.log = open(self.dir.name + "/server.log", "w")
        self.proc = subprocess.Popen(["nats-server", "-js", "-a", "127.0.0.1", "-p", str(self.port),
                                      "-sd", self.dir.name + "/store"],
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=die_with_parent)

        def accepting():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                return False
        wait_for(accepting, 10, "nats-server to listen")

    @property
    def url(self):
        return "nats://127.0.0.1:%d" % self.port

    def stop(self):
        """Stops the server, keeping its store for the next start."""
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        if self.proc:
            self.log.close()

    def close(self):
        self.stop()
        self.dir.cleanup()


@unittest.skipIf(shutil.which("nats-server") is None, "needs nats-server")
class ClusterIntakeTest(E2ETest):
    def test_publishes_every_keyed_flow_once_the_server_is_there(self):
        nats = NatsServer()
        self.addCleanup(nats.close)
        listen = "127.0.0.1:%d" % free_port()
        metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        extra = f"""\
cluster:
  nats_url: nats://velmora:{SECRET}@127.0.0.1:{nats.port}
  role: intake
  partitions: 8
  node: edge-a
"""
        d = self.daemon(config_yaml(listen, metrics=metrics, extra=extra))
        d.start()
        d.wait_line("velmorad started")
        d.wait_line("cluster intake: message stream unavailable; retrying, flows wait in the "
                    "publish buffer")

        nats.start()
        d.wait_line("cluster intake: connected to the message stream", timeout=15)
        # Sources inside the customer space, destinations outside: one keyed
        # record per flow (the attack axis is off).
        sent = run_gen("-target", listen, "-scenario", "scan", "-src", "198.51.100.7",
                       "-dst", "203.0.113.0/24", "-flows", "3000", "-rate", "20000")
        self.assertEqual(sent["records"], 3000)

        def published():
            m = parse_metrics(scrape(metrics))
            return m.get(("velmora_cluster_published_records_total", frozenset()), 0) >= 3000 and m
        m = wait_for(published, 10, "3000 records published")
        self.assertEqual(m[("velmora_cluster_published_records_total", frozenset())], 3000)
        self.assertEqual(m[("velmora_cluster_publish_lost_total", frozenset())], 0)
        self.assertEqual(m[("velmora_cluster_publish_errors_total", frozenset())], 0)
        self.assertEqual(m[("velmora_flows_total", frozenset({("sender", "router-a")}))], 3000)
        # No windows on an intake node.
        self.assertEqual(m[("velmora_window_keys", frozenset())], 0)

        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)
        ended = d.wait_line("cluster intake: publishing ended")
        self.assertEqual(ended.get("published_records"), "3000")
        self.assertEqual(ended.get("lost_records"), "0")
        self.assertNotIn(SECRET, d.stderr())
        self.assert_all_lines_formatted(d)


if __name__ == "__main__":
    unittest.main()
