#!/usr/bin/env python3
"""Process-level tests of the response: the real velmorad with the attack axis
and the orchestrator on, a real PostgreSQL server (scripts/pg-cluster), the
policy-service and signalling-service stand-ins, a webhook receiver (the
webhook stand-in) for the notifications, velmoractl as the operator, and a SYN
flood sent by velmora-gen.

Short settings (20-second window, dormant after 10 s, ended 20 s later,
withdrawn 10 s after the end, next rung 10 s after the latest engagement,
reconciliation every 2 s) fit a whole attack in about two minutes.

Besides the programs of velmorad_e2e_test.py, the environment gives:
  VELMORACTL              the control tool
  VELMORA_POLICY_STANDIN  the policy-service stand-in
  VELMORA_SIGNAL_STANDIN  the signalling-service stand-in
  VELMORA_WEBHOOK_STANDIN the webhook receiver

Run by hand, e.g.:
  VELMORAD=build/velmorad VELMORA_GEN=build/velmora-gen PG_CLUSTER=scripts/pg-cluster \\
    VELMORACTL=build/velmoractl VELMORA_POLICY_STANDIN=build/velmora-policy-standin \\
    VELMORA_SIGNAL_STANDIN=build/velmora-signal-standin \\
    VELMORA_WEBHOOK_STANDIN=build/velmora-webhook-standin \\
    python3 -B tests/e2e/respond_e2e_test.py -v
"""

import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from attack_e2e_test import PgCluster
from velmorad_e2e_test import (VELMORA_GEN, E2ETest, config_yaml, free_port, parse_log_line,
                               parse_metrics, scrape, wait_for)

VELMORACTL = os.environ.get("VELMORACTL", "build/velmoractl")
POLICY_STANDIN = os.environ.get("VELMORA_POLICY_STANDIN", "build/velmora-policy-standin")
SIGNAL_STANDIN = os.environ.get("VELMORA_SIGNAL_STANDIN", "build/velmora-signal-standin")
WEBHOOK_STANDIN = os.environ.get("VELMORA_WEBHOOK_STANDIN", "build/velmora-webhook-standin")

ASSET_ADDR = "203.0.113.10"
ADMIN_TOKEN = "adm1n"
POLICY_TOKEN = "t0k3n"
SIGNAL_TOKEN = "s1gnal"
WEBHOOK_TOKEN = "w3bh00k-secret"
TICK = 10.0


def respond_yaml(dsn, admin, sontrel_url, ladder, webhook_url):
    rungs = "\n".join("      - {rung: %s, gate: %s}" % r for r in ladder)
    return f"""\
attack:
  window: 20s
  mode: advise
  volumetric: {{floor_mbps: 10000, floor_kpps: 10000}}
  syn_flood: {{tiny_flows_threshold: 200, floor_kpps: 0.02}}
  tracker: {{dormant_after: 10s, end_after: 20s, escalation_factor: 1000, end_fraction: 0.5}}
assets:
  - name: web
    class: hosting
    prefixes: [203.0.113.0/26]
    default_rates: {{customers: 10gbit, external: 10gbit}}
database:
  dsn: "{dsn}"
respond:
  enabled: true
  dry_run: false
  linger: 10s
  reconcile_interval: 2s
  hold_down: 10s
  admin_listen: "{admin}"
  admin_token: {ADMIN_TOKEN}
  sontrel: {{url: "{sontrel_url}", token: {SIGNAL_TOKEN}}}
  templates:
    syn-flood:
{rungs}
notify:
  webhooks:
    - name: receiver
      url: "{webhook_url}/hooks/velmora"
      headers: {{Authorization: "Bearer {WEBHOOK_TOKEN}"}}
      timeout: 2s
      retry_for: 10s
"""


class Standin:
    """A stand-in program on a free port; its standard output lines are kept."""

    def __init__(self, program, token, *args):
        self.port = free_port(socket.SOCK_STREAM)
        self.url = "http://127.0.0.1:%d" % self.port
        self.proc = subprocess.Popen(
            [program, "-listen", "127.0.0.1:%d" % self.port, "-token", token, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        wait_for(self._answers, 10, "%s to listen" % program)

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def records(self):
        with self._lock:
            return [json.loads(l) for l in self.lines if l.startswith("{")]

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def ctl(addr, *args, token=ADMIN_TOKEN, timeout=20):
    env = dict(os.environ)
    env.pop("VELMORA_ADMIN_TOKEN", None)
    argv = [VELMORACTL, "-addr", addr]
    if token is not None:
        argv += ["-token", token]
    return subprocess.run(argv + list(args), capture_output=True, text=True, timeout=timeout,
                          env=env)


def list_rows(out):
    """velmoractl's list lines as (id, state/gate, rung, class, target, match)."""
    if out.strip() == "no mitigations":
        return []
    return [tuple(line.split("\t")) for line in out.splitlines() if line]


class RespondTest(E2ETest):
    LADDER = [("flowspec", "auto"), ("bng-acl", "auto"), ("rtbh", "approve")]

    def setUp(self):
        super().setUp()
        for p in (VELMORACTL, POLICY_STANDIN, SIGNAL_STANDIN, WEBHOOK_STANDIN):
            self.assertTrue(os.path.exists(p), "%s is missing" % p)
        self.pg = PgCluster()
        self.addCleanup(self.pg.destroy)
        self.policy = Standin(POLICY_STANDIN, POLICY_TOKEN)
        self.addCleanup(self.policy.close)
        self.signal = Standin(SIGNAL_STANDIN, SIGNAL_TOKEN)
        self.addCleanup(self.signal.close)
        self.webhook = Standin(WEBHOOK_STANDIN, WEBHOOK_TOKEN)
        self.addCleanup(self.webhook.close)
        self.listen = "127.0.0.1:%d" % free_port()
        self.metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        self.admin_listen = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        self.admin = "http://" + self.admin_listen

    def start_daemon(self):
        text = config_yaml(self.listen, metrics=self.metrics, policy_url=self.policy.url,
                           token=POLICY_TOKEN,
                           extra=respond_yaml(self.pg.dsn, self.admin_listen, self.signal.url,
                                              self.LADDER, self.webhook.url))
        d = self.daemon(text).start()
        d.wait_line("velmorad started")
        return d

    def flood(self):
        proc = subprocess.Popen(
            [VELMORA_GEN, "-target", self.listen, "-scenario", "synflood", "-dst", ASSET_ADDR,
             "-src", "192.0.2.0/24", "-rate", "100", "-template-every", "1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                proc.wait(timeout=10)
        self.addCleanup(stop)
        return stop

    def mitigate_commands(self, op):
        return [c for c in self.policy.records()
                if c.get("action") == "mitigate-attack" and c["mitigate"]["op"] == op]

    def last_set(self):
        sets = self.signal.records()
        return sets[-1]["announcements"] if sets else None

    def kinds(self):
        s = self.last_set()
        return None if s is None else sorted(a["kind"] for a in s)

    def listed(self):
        p = ctl(self.admin, "mitigations", "list")
        self.assertEqual(p.returncode, 0, p.stderr)
        return list_rows(p.stdout)

    def events(self, name=None):
        """The notifications received, or those of one event name."""
        return [e for e in self.webhook.records() if name is None or e["event"] == name]

    def counter(self, name, **labels):
        m = parse_metrics(scrape(self.metrics))
        return m.get((name, frozenset(labels.items())), 0)


class RespondStoryTest(RespondTest):
    def test_flood_rungs_approval_end_and_withdrawal(self):
        d = self.start_daemon()
        self.assertIn("respond orchestration enabled", d.messages())
        enabled = [parse_log_line(l)[2] for l in d.lines
                   if parse_log_line(l) and parse_log_line(l)[1] == "respond orchestration enabled"]
        self.assertEqual((enabled[0]["dry_run"], enabled[0]["templates"]), ("false", "1"))
        stop_flood = self.flood()

        # The start engages the flow rule at once, and it is announced.
        wait_for(lambda: self.kinds() == ["flowspec"], 8 * TICK, "the flow rule announced")
        rule = self.last_set()[0]
        self.assertEqual(rule["match"], {"dst_prefix": ASSET_ADDR + "/32", "proto": 6,
                                         "tcp_flags": 2})
        self.assertEqual(rule["action"], {"discard": True})

        # After the hold-down the attack climbs: bng-acl (auto) is commanded,
        # then rtbh waits for the operator.
        wait_for(lambda: self.mitigate_commands("engage"), 4 * TICK, "a mitigate engage command")
        engage = self.mitigate_commands("engage")[0]
        self.assertEqual(engage["mitigate"]["rung"], "bng-acl")
        self.assertEqual(engage["scope"]["ip"], ASSET_ADDR)

        def proposed():
            return [r for r in self.listed() if r[1] == "proposed/approve" and r[2] == "rtbh"]
        row = wait_for(proposed, 4 * TICK, "rtbh proposed")[0]
        self.assertEqual((row[3], row[4]), ("syn-flood", "target=asset:web"))
        self.assertEqual(row[5], 'match={"dst_prefix":"%s/32","proto":6,"tcp_flags":2}'
                         % ASSET_ADDR)
        self.assertNotIn("rtbh", self.kinds(), "a proposed rung is not announced")

        # The receiver heard of the attack, then of the proposal, with the
        # command that approves it.
        wait_for(lambda: self.events("mitigation.proposed"), 10, "mitigation.proposed notified")
        names = [e["event"] for e in self.events()]
        self.assertLess(names.index("attack.started"), names.index("mitigation.proposed"), names)
        self.assertEqual(names.count("attack.started"), 1, names)
        started = self.events("attack.started")[0]
        self.assertEqual(started["version"], 1)
        self.assertEqual((started["attack"]["target"], started["attack"]["class"]),
                         ("asset:web", "syn-flood"))
        self.assertIn("evidence", started["attack"])
        proposal = self.events("mitigation.proposed")[0]["mitigation"]
        self.assertEqual((proposal["id"], proposal["rung"], proposal["target"]),
                         (int(row[0]), "rtbh", ASSET_ADDR + "/32"))
        self.assertEqual(proposal["approve_command"],
                         "velmoractl -addr %s mitigations approve %s" % (self.admin, row[0]))
        self.assertEqual(proposal["console"], self.admin + "/")
        self.assertEqual(proposal["effect"],
                         "blackhole %s/32: all traffic to it is dropped" % ASSET_ADDR)

        # The operator approves it with a note: active and announced at once.
        p = ctl(self.admin, "mitigations", "approve", row[0], "-note", "checked the flood")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout), {"id": int(row[0]), "ok": True})
        wait_for(lambda: self.kinds() == ["flowspec", "rtbh"], 10, "rtbh announced")
        rtbh = [a for a in self.last_set() if a["kind"] == "rtbh"][0]
        self.assertEqual((rtbh["id"], rtbh["match"], rtbh["action"]),
                         (row[0], {"dst_prefix": ASSET_ADDR + "/32"}, {}))
        self.assertEqual(self.pg.query("SELECT note FROM mitigation WHERE id = %s" % row[0]),
                         [["checked the flood"]])
        again = ctl(self.admin, "mitigations", "approve", row[0])
        self.assertEqual(again.returncode, 1)
        self.assertIn("409", again.stderr)
        self.assertIn("is active, not proposed", again.stderr)

        # The flood stops: the attack ends, and after the linger every rung is
        # withdrawn, bng-acl with a withdraw command, and the set is empty.
        stop_flood()
        wait_for(lambda: self.listed() == [], 12 * TICK, "every rung withdrawn")
        wait_for(lambda: self.last_set() == [], 2 * TICK, "the empty desired set")
        withdraws = self.mitigate_commands("withdraw")
        self.assertEqual([c["mitigate"]["rung"] for c in withdraws][:1], ["bng-acl"])
        states = self.pg.query("SELECT rung, state, withdrawn_at IS NOT NULL FROM mitigation "
                               "ORDER BY id")
        self.assertEqual(states, [["flowspec", "withdrawn", "t"], ["bng-acl", "withdrawn", "t"],
                                  ["rtbh", "withdrawn", "t"]])
        self.assertEqual(self.counter("velmora_mitigation_events_total", state="withdrawn",
                                      rung="rtbh"), 1)
        self.assertEqual(self.counter("velmora_respond_errors_total"), 0)

        # Every event was delivered and counted; the receiver's token was
        # never logged.
        wait_for(lambda: self.events("attack.ended"), 2 * TICK, "attack.ended notified")
        wait_for(lambda: len(self.events("mitigation.withdrawn")) == 3, 2 * TICK,
                 "mitigation.withdrawn notified for every rung")
        wait_for(lambda: self.counter("velmora_notify_total", sink="receiver",
                                      result="delivered") == len(self.events()), 10,
                 "every notification counted as delivered")
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, d.stderr())
        self.assertEqual(d.messages()[-1], "velmorad stopped", d.stderr())
        self.assertNotIn(WEBHOOK_TOKEN, d.stderr())


class RespondOperatorErrorsTest(RespondTest):
    def test_admin_api_and_velmoractl_failures(self):
        self.start_daemon()
        d_lines = ctl(self.admin, "mitigations", "list")
        self.assertEqual((d_lines.returncode, d_lines.stdout), (0, "no mitigations\n"))
        cases = [
            # (token, args, status, text on stderr)
            (None, ["mitigations", "list"], 1, "401 Unauthorized: unauthorized"),
            ("wrong", ["mitigations", "list"], 1, "401 Unauthorized: unauthorized"),
            (ADMIN_TOKEN, ["mitigations", "approve", "abc"], 1, "400 Bad Request: bad mitigation id"),
            (ADMIN_TOKEN, ["mitigations", "approve", "999"], 1, "404 Not Found"),
            (ADMIN_TOKEN, ["mitigations", "reject", "999", "-note", "x"], 1, "404 Not Found"),
            (ADMIN_TOKEN, ["mitigations"], 2, "usage: velmoractl"),
            (ADMIN_TOKEN, ["mitigations", "approve"], 2, "usage: velmoractl"),
            (ADMIN_TOKEN, ["mitigations", "list", "-x"], 2, ""),
        ]
        for token, args, status, text in cases:
            with self.subTest(args=args, token=token):
                p = ctl(self.admin, *args, token=token)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertIn(text, p.stderr)

        # Nothing listens: the connection error, status 1.
        p = ctl("http://127.0.0.1:%d" % free_port(socket.SOCK_STREAM), "mitigations", "list")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith("velmoractl: "), p.stderr)

    def test_admin_address_in_use_keeps_the_daemon_running(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        self.admin_listen = "127.0.0.1:%d" % taken.getsockname()[1]
        d = self.start_daemon()
        failed = [parse_log_line(l) for l in d.lines
                  if parse_log_line(l) and parse_log_line(l)[1] == "respond admin server"]
        self.assertEqual(len(failed), 1, d.stderr())
        self.assertEqual(failed[0][0], "ERROR")
        self.assertIn("respond orchestration enabled", d.messages())
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, d.stderr())


if __name__ == "__main__":
    unittest.main()
