#!/usr/bin/env python3
"""Process-level tests of cluster mode: a real nats-server with JetStream, one
intake node and two analyzer nodes (three velmorad processes), a policy
service on loopback and a real PostgreSQL server for the attack axis.

The intake receives flows from velmora-gen, keys them and publishes them to
the stream by partition; the analyzers share the partitions through leases
and run detection over their share. Each test starts its own server and
nodes.

Besides the programs of velmorad_e2e_test.py, the environment gives:
  PG_CLUSTER  the throw-away PostgreSQL script (scripts/pg-cluster)

Run by hand, e.g.:
  VELMORAD=build/velmorad VELMORA_GEN=build/velmora-gen PG_CLUSTER=scripts/pg-cluster \\
    python3 -B tests/e2e/cluster_e2e_test.py -v
"""

import shutil
import signal
import socket
import time
import unittest

from attack_e2e_test import ASSET_KEY, Flood, PgCluster, attack_yaml
from cluster_intake_e2e_test import NatsServer
from velmorad_e2e_test import (E2ETest, PolicyService, config_yaml, free_port, parse_metrics,
                               run_gen, scrape, wait_for)

PARTITIONS = 16
TICK = 10.0
# A SIGKILLed analyzer's leases run out within their lease time; the issue of
# a takeover is bounded by 15 s, and the waits here allow for slow builds.
TAKEOVER = 15.0
SCAN_SRC = "198.51.100.7"


def stable_partition(key, partitions):
    """The partition of a key: FNV-1a (64 bits) of its text, modulo the count."""
    h = 0xcbf29ce484222325
    for b in key.encode():
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h % partitions


def cluster_yaml(nats_url, role, node):
    return f"""\
cluster:
  nats_url: {nats_url}
  role: {role}
  node: {node}
  partitions: {PARTITIONS}
  stream: E2E_FLOWS
  retention: 5m
"""


class Node:
    """One velmorad of the cluster with its metrics address."""

    def __init__(self, test, role, name, extra):
        self.name = name
        self.metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        self.listen = "127.0.0.1:%d" % free_port()
        text = config_yaml(self.listen, metrics=self.metrics, policy_url=test.policy.url,
                           extra=extra + cluster_yaml(test.nats.url, role, name))
        self.d = test.daemon(text).start()
        test.addCleanup(self.d.close)
        self.d.wait_line("velmorad started", timeout=30)

    def values(self):
        try:
            return parse_metrics(scrape(self.metrics))
        except OSError:
            return {}

    def value(self, name, **labels):
        return self.values().get((name, frozenset(labels.items())), 0)

    def sum(self, name):
        return sum(v for (n, _), v in self.values().items() if n == name)

    def owned_partitions(self):
        """The partitions whose consumer lag this node reports: the ones it owns."""
        out = set()
        for (n, labels), _ in self.values().items():
            if n == "velmora_cluster_consumer_lag_records":
                out.add(int(dict(labels)["partition"]))
        return out


@unittest.skipIf(shutil.which("nats-server") is None, "needs nats-server")
class ClusterTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.nats = NatsServer()
        self.addCleanup(self.nats.close)
        self.nats.start()
        self.pg = PgCluster()
        self.addCleanup(self.pg.destroy)
        self.policy = PolicyService("t0k3n")
        self.addCleanup(self.policy.close)
        self.extra = attack_yaml(self.pg.dsn)

    def start_cluster(self):
        self.intake = Node(self, "intake", "intake-a", self.extra)
        self.analyzers = [Node(self, "analyzer", "analyzer-%d" % i, self.extra) for i in (1, 2)]
        self.wait_balanced(self.analyzers)

    def wait_balanced(self, analyzers):
        """Waits until the analyzers own every partition between them, each a share."""
        share = -(-PARTITIONS // len(analyzers))

        def balanced():
            owned = [a.value("velmora_cluster_partitions_owned") for a in analyzers]
            return sum(owned) == PARTITIONS and all(0 < o <= share for o in owned)
        wait_for(balanced, 60, "the partitions spread over %d analyzers" % len(analyzers))

    def scan(self, dst, flows):
        sent = run_gen("-target", self.intake.listen, "-scenario", "scan", "-src", SCAN_SRC,
                       "-dst", dst, "-flows", str(flows))
        self.assertEqual(sent["refused"], 0)
        return sent

    def scan_commands(self):
        return [dict(c) for c in self.policy.commands() if dict(c)["class"] == "scan-fanout"]

    def attack_starts(self):
        out = []
        for c in self.policy.commands():
            cmd = dict(c)
            if cmd.get("action") == "report-attack" and dict(cmd["attack"])["transition"] == "start":
                out.append(cmd)
        return out

    def published(self):
        return self.intake.value("velmora_cluster_published_records_total")

    def consumed(self, analyzers):
        return sum(a.value("velmora_cluster_consumed_records_total") for a in analyzers)


class ClusterDetectionTest(ClusterTest):
    def test_a_scan_gives_one_command_and_an_attack_is_tracked_once(self):
        self.start_cluster()
        flood = Flood(self.intake.listen)
        self.addCleanup(flood.stop)
        self.scan("10.1.0.0/16", 300)

        wait_for(self.scan_commands, 4 * TICK, "the scan command")
        wait_for(self.attack_starts, 8 * TICK, "the attack's start")
        # Two more ticks: neither analyzer sends anything twice.
        time.sleep(2 * TICK)
        flood.stop()
        scans = self.scan_commands()
        self.assertEqual(len(scans), 1, scans)
        self.assertEqual(dict(scans[0]["scope"])["ip"], SCAN_SRC)
        self.assertEqual(scans[0]["instance"], "e2e-1")
        self.assertEqual(len(self.attack_starts()), 1, self.attack_starts())
        rows = self.pg.query("SELECT count(*) FROM attack WHERE target_key = '%s'" % ASSET_KEY)
        self.assertEqual(rows, [["1"]])

        # Everything published reached exactly one analyzer's windows, once.
        wait_for(lambda: self.published() > 0 and self.consumed(self.analyzers) == self.published(),
                 20, "every published record consumed")
        self.assertEqual(self.intake.value("velmora_cluster_publish_lost_total"), 0)
        self.assertEqual(sum(a.value("velmora_cluster_replayed_records_total")
                             for a in self.analyzers), 0)

        for node in [self.intake, *self.analyzers]:
            node.d.proc.send_signal(signal.SIGTERM)
            self.assertEqual(node.d.wait_exit(), 0, node.d.stderr())


class ClusterTakeoverTest(ClusterTest):
    def test_sigkill_of_the_owner_mid_scan_still_fires_with_the_full_count(self):
        self.start_cluster()
        p = stable_partition(SCAN_SRC, PARTITIONS)
        owner = wait_for(lambda: [a for a in self.analyzers if p in a.owned_partitions()], 20,
                         "the owner of the scan's partition")[0]
        survivor = [a for a in self.analyzers if a is not owner][0]

        # The first half of the scan (30 of the 50 the threshold needs) is
        # counted by the owner, which is then killed.
        first = self.scan("10.1.0.0/16", 30)
        wait_for(lambda: owner.value("velmora_cluster_consumed_records_total") >= first["records"],
                 20, "the first half in the owner's windows")
        owner.d.proc.kill()
        owner.d.proc.wait()
        killed = time.monotonic()

        wait_for(lambda: survivor.value("velmora_cluster_partitions_owned") == PARTITIONS,
                 TAKEOVER + 10, "the survivor owning every partition")
        took = time.monotonic() - killed
        self.assertLessEqual(took, TAKEOVER)

        # The second half: only the two halves together reach the threshold.
        self.scan("10.5.0.0/16", 30)
        wait_for(self.scan_commands, 4 * TICK, "the scan command after the takeover")
        time.sleep(TICK)
        scans = self.scan_commands()
        self.assertEqual(len(scans), 1, scans)
        evidence = dict(scans[0]["evidence"])
        self.assertGreaterEqual(evidence["distinct_dst"], 60, evidence)
        self.assertGreater(survivor.value("velmora_cluster_replayed_records_total"), 0)
        self.assertEqual(self.intake.value("velmora_cluster_publish_lost_total"), 0)


class ClusterStreamRestartTest(ClusterTest):
    def test_intake_holds_records_while_the_server_restarts(self):
        self.intake = Node(self, "intake", "intake-a", self.extra)
        # A flood from foreign sources to the asset: one keyed flow per record,
        # on the attack axis only.
        flood = Flood(self.intake.listen, args=("-rate", "300"))
        self.addCleanup(flood.stop)
        wait_for(lambda: self.published() > 0, 20, "records published")
        self.nats.stop()
        time.sleep(3)
        self.nats.start()
        before = self.published()
        wait_for(lambda: self.published() > before + 300, 60, "publishing resumed")
        flood.stop()

        # Every record the intake took in was published once or counted lost.
        def settled():
            received = self.intake.value("velmora_flows_total", sender="router-a")
            lost = self.intake.value("velmora_cluster_publish_lost_total")
            return received > 0 and received == self.published() + lost
        wait_for(settled, 40, "published plus lost equal to the records received")


if __name__ == "__main__":
    unittest.main()
