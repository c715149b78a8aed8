#!/usr/bin/env python3
"""Process-level tests of the attack axis: the real velmorad against a real
PostgreSQL server (scripts/pg-cluster), a policy service on loopback and
floods sent by velmora-gen.

The tracker runs with short settings (20-second window, dormant after 10 s,
ended after 20 s), so an attack's whole life fits in a minute or two.

Besides the programs of velmorad_e2e_test.py, the environment gives:
  PG_CLUSTER  the throw-away PostgreSQL script (scripts/pg-cluster)

Run by hand, e.g.:
  VELMORAD=build/velmorad VELMORA_GEN=build/velmora-gen PG_CLUSTER=scripts/pg-cluster \\
    python3 -B tests/e2e/attack_e2e_test.py AttackLifecycleTest -v
"""

import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from velmorad_e2e_test import (VELMORA_GEN, E2ETest, PolicyService, config_yaml, free_port,
                               parse_log_line, parse_metrics, scrape, wait_for)

PG_CLUSTER = os.environ.get("PG_CLUSTER", "scripts/pg-cluster")

ASSET_ADDR = "203.0.113.10"
ASSET_KEY = "asset:web"
CLASS = "volumetric-bps"
EVIDENCE_KEYS = {"peak_bps", "peak_pps", "distinct_src", "waves"}

# A whole attack life (start, dormant, end) takes about 70 s. Waits allow
# several ticks: the sanitizer builds and a busy machine are slow. The window
# holds two buckets: with one, a tick falling just after a bucket began would
# see almost none of the flood, and detection would depend on the start time.
TICK = 10.0
START_WAIT = 6 * TICK


SINGLE_BUCKET_WARNING = ("attack.window holds a single bucket: detection depends on when the "
                         "ticks fall")

# The detectors of the flood tests: the volumetric bit rate above 1 Mbit/s.
VOLUMETRIC = "volumetric: {floor_mbps: 1, floor_kpps: 100000}"


def attack_yaml(dsn, detectors=VOLUMETRIC):
    return f"""\
attack:
  window: 20s
  mode: advise
  {detectors}
  tracker: {{dormant_after: 10s, end_after: 20s, escalation_factor: 1000, end_fraction: 0.5}}
assets:
  - name: web
    class: hosting
    prefixes: [203.0.113.0/26]
    response: rate-limit-only
database:
  dsn: "{dsn}"
"""


class PgCluster:
    """A PostgreSQL server of its own in a temporary folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-e2e-pg-")
        self.dsn = self._run("start").strip()

    def _run(self, cmd):
        p = subprocess.run(["bash", PG_CLUSTER, cmd, self.dir], capture_output=True, text=True,
                           timeout=120)
        if p.returncode != 0:
            raise AssertionError("pg-cluster %s: status %d: %s" % (cmd, p.returncode, p.stderr))
        return p.stdout

    def stop(self):
        self._run("stop")

    def start(self):
        self._run("start")

    def query(self, sql):
        """Rows of a query, each a list of texts (psql's unaligned output)."""
        p = subprocess.run(["psql", self.dsn, "-X", "-At", "-F", "|", "-c", sql],
                           capture_output=True, text=True, timeout=30)
        if p.returncode != 0:
            raise AssertionError("psql %r: %s" % (sql, p.stderr))
        return [line.split("|") for line in p.stdout.splitlines() if line]

    def destroy(self):
        self._run("destroy")


class Flood:
    """velmora-gen sending a flood to one address until stopped. At 20 records
    a second a datagram leaves about every 1.5 s, so every datagram carries the
    template: a lost first datagram (or a restarted daemon) would otherwise
    leave the collector without it for minutes."""

    def __init__(self, listen, dst=ASSET_ADDR, scenario="flood", args=()):
        self.proc = subprocess.Popen(
            [VELMORA_GEN, "-target", listen, "-scenario", scenario, "-dst", dst,
             "-src", "192.0.2.0/24", "-rate", "20", "-template-every", "1", *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class AttackTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.assertTrue(os.path.exists(PG_CLUSTER), "PG_CLUSTER=%r is missing" % PG_CLUSTER)
        self.pg = PgCluster()
        self.addCleanup(self.pg.destroy)
        self.policy = PolicyService("t0k3n")
        self.addCleanup(self.policy.close)
        self.listen = "127.0.0.1:%d" % free_port()
        self.metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)

    def start_daemon(self, dsn=None, **attack):
        text = config_yaml(self.listen, metrics=self.metrics, policy_url=self.policy.url,
                           extra=attack_yaml(dsn or self.pg.dsn, **attack))
        d = self.daemon(text).start()
        d.wait_line("velmorad started")
        return d

    def flood(self):
        f = Flood(self.listen)
        self.addCleanup(f.stop)
        return f

    def attack_commands(self, transition=None):
        out = []
        for pairs in self.policy.commands():
            cmd = dict(pairs)
            if cmd.get("action") != "report-attack":
                continue
            attack = dict(cmd["attack"])
            if transition is None or attack["transition"] == transition:
                out.append((cmd, attack))
        return out

    def enacted(self, d, transition):
        """The "attack transition enacted" lines of one transition kind."""
        out = []
        for line in d.lines:
            p = parse_log_line(line)
            if p and p[1] == "attack transition enacted" and p[2].get("transition") == transition:
                out.append(p[2])
        return out

    def wait_enacted(self, d, transition, timeout):
        """Waits for the first "attack transition enacted" line of a kind."""
        try:
            return wait_for(lambda: self.enacted(d, transition), timeout,
                            "an enacted %r transition" % transition)
        except AssertionError as e:
            raise AssertionError("%s; stderr so far:\n%s" % (e, d.stderr())) from None

    def gauge(self, name):
        return parse_metrics(scrape(self.metrics)).get((name, frozenset()))

    def stop_daemon(self, d):
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, d.stderr())
        self.assertEqual(d.messages()[-1], "velmorad stopped", d.stderr())


class AttackLifecycleTest(AttackTest):
    def test_flood_starts_one_attack_then_it_goes_dormant_and_ends(self):
        d = self.start_daemon()
        self.assertEqual(self.gauge("velmora_attacks_open"), 0)
        flood = self.flood()
        start = d.wait_line("attack transition enacted", timeout=START_WAIT)
        self.assertEqual((start["transition"], start["key"], start["class"], start["state"]),
                         ("start", ASSET_KEY, CLASS, "detected"))
        # Two more firing ticks: the accepted start is not sent again.
        time.sleep(2 * TICK)
        flood.stop()

        starts = self.attack_commands("start")
        self.assertEqual(len(starts), 1, starts)
        cmd, attack = starts[0]
        self.assertEqual(cmd["class"], CLASS)
        self.assertEqual(cmd["mode"], "advise")
        scope = dict(cmd["scope"])
        self.assertEqual(scope["ip"], ASSET_ADDR)
        self.assertEqual(scope["direction"], "to-dst")
        self.assertNotIn("group", scope)
        self.assertEqual({k for k, _ in cmd["evidence"]}, EVIDENCE_KEYS)
        self.assertEqual(attack["state"], "detected")
        self.assertEqual(attack["response"], "rate-limit-only")
        self.assertGreater(attack["peak_bps"], 1e6)

        rows = self.pg.query("SELECT id, state FROM attack WHERE target_key = '%s' AND class = '%s'"
                             % (ASSET_KEY, CLASS))
        self.assertEqual(len(rows), 1, rows)
        attack_id = rows[0][0]
        waves = self.pg.query("SELECT count(*) FROM attack_wave WHERE attack_id = %s" % attack_id)
        self.assertEqual(waves, [["1"]])
        # One bin per UTC hour the flood touched: two when it crossed an hour.
        bins = self.pg.query("SELECT bytes::bigint > 0, max_bps > 1e6 FROM baseline_bin "
                             "WHERE target_key = '%s'" % ASSET_KEY)
        self.assertIn(len(bins), (1, 2), bins)
        self.assertTrue(all(b[0] == "t" for b in bins), bins)
        self.assertIn(["t", "t"], bins)
        self.assertEqual(self.gauge("velmora_attacks_open"), 1)
        self.assertGreaterEqual(self.gauge("velmora_attack_keys"), 1)

        # Quiet: dormant (the wave closed with its peaks), then ended.
        wait_for(lambda: self.pg.query("SELECT state FROM attack WHERE id = %s" % attack_id)
                 == [["dormant"]], 6 * TICK, "the attack to go dormant")
        wave = self.pg.query("SELECT ended_at IS NOT NULL, peak_bps > 1e6 FROM attack_wave "
                             "WHERE attack_id = %s" % attack_id)
        self.assertEqual(wave, [["t", "t"]])
        self.wait_enacted(d, "end", 4 * TICK)
        ends = self.attack_commands("end")
        self.assertEqual(len(ends), 1)
        self.assertEqual(ends[0][0]["confidence"], 1)
        self.assertEqual({k for k, _ in ends[0][0]["evidence"]}, EVIDENCE_KEYS)
        self.assertEqual(dict(ends[0][0]["scope"])["ip"], ASSET_ADDR)
        self.assertEqual(self.pg.query("SELECT state, ended_at IS NOT NULL FROM attack "
                                       "WHERE id = %s" % attack_id), [["ended", "t"]])
        self.assertEqual(self.gauge("velmora_attacks_open"), 0)
        self.stop_daemon(d)


class AttackPolicyRefusalTest(AttackTest):
    def test_refused_start_is_offered_again_until_accepted(self):
        self.policy.post_status = 503
        d = self.start_daemon()
        self.flood()
        try:
            failed = d.wait_line("enact attack transition failed", timeout=START_WAIT + 40)
        except AssertionError as e:
            raise AssertionError("%s\nmetrics:\n%s" % (e, scrape(self.metrics))) from None
        self.assertEqual((failed["key"], failed["class"], failed["transition"]),
                         (ASSET_KEY, CLASS, "start"))
        self.policy.post_status = 200
        self.wait_enacted(d, "start", START_WAIT + 40)
        starts = self.attack_commands("start")
        self.assertGreaterEqual(len(starts), 2, "refused, then offered again")
        self.assertEqual(len({dict(c)["id"] for c, _ in starts}), 1, "one logical start, one id")
        # Once accepted, no further start.
        time.sleep(TICK + 2)
        self.assertEqual(len(self.enacted(d, "start")), 1)
        self.assertEqual(len(self.pg.query("SELECT id FROM attack")), 1)
        self.stop_daemon(d)


class AttackRestartTest(AttackTest):
    def test_restart_with_an_open_attack_resumes_without_a_second_start(self):
        d = self.start_daemon()
        flood = self.flood()
        self.wait_enacted(d, "start", START_WAIT)
        self.stop_daemon(d)

        d2 = self.start_daemon()
        self.assertEqual(self.gauge("velmora_attacks_open"), 1, "resumed from the store")
        # Two firing ticks of the second run.
        time.sleep(2 * TICK + 2)
        flood.stop()
        self.assertEqual(self.enacted(d2, "start"), [], d2.stderr())
        self.assertEqual(len(self.attack_commands("start")), 1)
        self.assertEqual(len(self.pg.query("SELECT id FROM attack")), 1)
        self.stop_daemon(d2)


class AttackDatabaseOutageTest(AttackTest):
    def flows(self):
        m = parse_metrics(scrape(self.metrics))
        return m.get(("velmora_flows_total", frozenset({("sender", "router-a")})), 0)

    def test_database_stopped_while_running_then_back(self):
        d = self.start_daemon()
        self.flood()
        self.wait_enacted(d, "start", START_WAIT)

        self.pg.stop()
        down_at = len(d.lines)
        counted = self.flows()

        def failure_lines():
            marker = " attack: update attack %s/%s: " % (ASSET_KEY, CLASS)
            return [line for line in d.lines[down_at:] if marker in line]
        wait_for(failure_lines, 3 * TICK, "a plain attack failure line")
        wait_for(lambda: any("baseline upsert failed" in l for l in d.lines[down_at:]), 2 * TICK,
                 "a baseline failure line")
        wait_for(lambda: self.flows() > counted, 2 * TICK, "flows counted while the database is down")

        self.pg.start()
        # A new attack on another destination is stored without a restart.
        other = "198.51.100.50"
        f2 = Flood(self.listen, dst=other)
        self.addCleanup(f2.stop)
        wait_for(lambda: self.pg.query("SELECT state FROM attack WHERE target_key = '%s'" % other),
                 4 * TICK, "the new attack's row")
        self.assertEqual(len(self.pg.query("SELECT id FROM attack WHERE target_key = '%s'"
                                           % ASSET_KEY)), 1)
        self.stop_daemon(d)


# Only reflection can fire: the volumetric floors, which switch the axis on,
# are far above the test floods. A reflection flood at 20 records a second
# carries about 100 Mbit/s (half that in a window whose newest bucket has just
# begun); spread over five ports, each carries a fifth of it.
REFLECTION_ONLY = ("volumetric: {floor_mbps: 100000, floor_kpps: 100000}\n"
                   "  reflection: {floor_mbps: 2}")
REFLECTION_FLOOR_BPS = 2e6


class AttackReflectionTest(AttackTest):
    def test_one_amplifier_port_is_a_reflection_attack_a_spread_is_not(self):
        d = self.start_daemon(detectors=REFLECTION_ONLY)
        self.addCleanup(Flood(self.listen, scenario="reflection",
                              args=("-reflector-port", "123")).stop)
        # The same traffic spread over five amplifier ports, to a customer
        # address: every port is above the floor, none has the share.
        spread = "198.51.100.50"
        self.addCleanup(Flood(self.listen, dst=spread, scenario="reflection").stop)

        start = self.wait_enacted(d, "start", START_WAIT)[0]
        self.assertEqual((start["key"], start["class"], start["state"]),
                         (ASSET_KEY, "reflection", "detected"))
        # Two more ticks with both floods on the whole window.
        time.sleep(2 * TICK + 2)

        starts = self.attack_commands("start")
        self.assertEqual(len(starts), 1, starts)
        cmd, attack = starts[0]
        self.assertEqual((cmd["class"], cmd["mode"]), ("reflection", "advise"))
        self.assertGreaterEqual(cmd["confidence"], 0.5)
        self.assertLessEqual(cmd["confidence"], 1)
        # The asset's scope; the amplifier port is finding evidence, which goes
        # to the responder only: the command carries the attack's four entries.
        self.assertEqual(cmd["scope"], [("ip", ASSET_ADDR), ("direction", "to-dst")])
        self.assertEqual({k for k, _ in cmd["evidence"]}, EVIDENCE_KEYS)
        self.assertEqual((attack["state"], attack["response"]), ("detected", "rate-limit-only"))
        self.assertGreaterEqual(attack["peak_bps"], REFLECTION_FLOOR_BPS)
        self.assertEqual(self.attack_commands(), starts, "nothing for the spread traffic")

        self.assertEqual(self.pg.query("SELECT target_key, class FROM attack"),
                         [[ASSET_KEY, "reflection"]])
        # The spread traffic was counted, at a rate that puts each of its five
        # ports above the floor: only the share kept it from firing.
        # (in its bin of the hour, or in one of two when the run crossed an hour)
        self.assertIn(["t"], self.pg.query(
            "SELECT max_bps > %f FROM baseline_bin WHERE target_key = '%s'"
            % (5 * 2 * REFLECTION_FLOOR_BPS, spread)))
        self.assertEqual(self.gauge("velmora_attacks_open"), 1)
        self.stop_daemon(d)


class AttackStoreFailureTest(AttackTest):
    def test_unreachable_database_at_start(self):
        dsn = "host=127.0.0.1 port=%d user=velmora dbname=velmora connect_timeout=2" % free_port(
            socket.SOCK_STREAM)
        text = config_yaml(self.listen, metrics=self.metrics, policy_url=self.policy.url,
                           extra=attack_yaml(dsn))
        d = self.daemon(text).start()
        self.assertEqual(d.wait_exit(timeout=30), 1, d.stderr())
        msgs = d.messages()
        self.assertIn("attack store", msgs, d.stderr())
        self.assertNotIn("velmorad started", msgs)
        self.assertNotIn("password", d.stderr())
        self.assertNotIn(SINGLE_BUCKET_WARNING, msgs)

    def test_single_bucket_window_is_warned_about(self):
        # Checked before the store is opened, so an unreachable one will do.
        dsn = "host=127.0.0.1 port=%d user=velmora dbname=velmora connect_timeout=2" % free_port(
            socket.SOCK_STREAM)
        text = config_yaml(self.listen, metrics=self.metrics, policy_url=self.policy.url,
                           extra=attack_yaml(dsn).replace("window: 20s", "window: 10s"))
        d = self.daemon(text).start()
        self.assertEqual(d.wait_exit(timeout=30), 1, d.stderr())
        warned = [p for p in map(parse_log_line, d.lines)
                  if p and p[1] == SINGLE_BUCKET_WARNING]
        self.assertEqual(len(warned), 1, d.stderr())
        level, _, attrs = warned[0]
        self.assertEqual((level, attrs["window"], attrs["advised"]), ("WARN", "10s", "20s"))

    def test_axis_off_never_connects(self):
        # A DSN that would fail at once is never used with the axis off.
        dsn = "host=127.0.0.1 port=%d user=velmora dbname=velmora connect_timeout=2" % free_port(
            socket.SOCK_STREAM)
        text = config_yaml(self.listen, metrics=self.metrics, policy_url=self.policy.url,
                           extra='database:\n  dsn: "%s"\n' % dsn)
        d = self.daemon(text).start()
        d.wait_line("velmorad started")
        names = {name for name, _ in parse_metrics(scrape(self.metrics))}
        self.assertNotIn("velmora_attacks_open", names)
        self.stop_daemon(d)


if __name__ == "__main__":
    unittest.main()
