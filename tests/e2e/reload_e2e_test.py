#!/usr/bin/env python3
"""Process-level tests of the configuration reload (SIGHUP).

The real daemon, real IPFIX over UDP from velmora-gen and a real HTTP policy
service on loopback. Each test rewrites the daemon's configuration file and
sends SIGHUP, then watches the log, the metrics and the commands that arrive.

Detection runs every 10 seconds, so each test takes 15 to 40 seconds.

Run by hand, e.g.:
  VELMORAD=build/velmorad VELMORA_GEN=build/velmora-gen \
    python3 -B tests/e2e/reload_e2e_test.py -v
"""

import os
import signal
import socket
import time
import unittest

from velmorad_e2e_test import (E2ETest, PolicyService, config_yaml, free_port, parse_log_line,
                               parse_metrics, run_gen, scrape, wait_for)

TOKEN = "reload-token"
# A scan of 30 distinct destinations: below the running threshold of 50,
# above the lowered one of 20.
SCAN_FLOWS = 30
# Longer than one tick period: a tick has run over the counted flows.
AFTER_A_TICK = 11.0
RESTART_WARNING = "configuration setting needs a restart, running value kept"


class ReloadTest(E2ETest):
    def start(self, **overrides):
        self.policy = PolicyService(TOKEN)
        self.addCleanup(self.policy.close)
        self.listen = "127.0.0.1:%d" % free_port()
        self.metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        self.d = self.daemon(self.config(**overrides))
        self.d.start()
        self.d.wait_line("velmorad started")
        return self.d

    def config(self, scan=50, listen=None, extra=""):
        text = config_yaml(listen or self.listen, metrics=self.metrics,
                           policy_url=self.policy.url, token=TOKEN, extra=extra)
        return text.replace("scan: {distinct_dst_threshold: 50, group_distinct_dst_threshold: 50}",
                            "scan: {distinct_dst_threshold: %d, group_distinct_dst_threshold: %d}"
                            % (scan, scan))

    def rewrite(self, text):
        # Written beside and renamed over, as an editor or a package manager does.
        tmp = self.d.config + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.d.config)

    def hangup(self, message, count=1):
        """Sends SIGHUP and waits for the count-th line with message; gives its
        attributes."""
        self.d.proc.send_signal(signal.SIGHUP)
        return wait_for(lambda: self.nth_line(message, count), 15, "%r line #%d" % (message, count))

    def nth_line(self, message, n):
        found = [p for p in map(parse_log_line, list(self.d.lines)) if p and p[1] == message]
        return found[n - 1][2] if len(found) >= n else None

    def gauges(self):
        m = parse_metrics(scrape(self.metrics))
        return (m[("velmora_config_last_reload_successful", frozenset())],
                m[("velmora_config_last_reload_success_timestamp_seconds", frozenset())])

    def flows_counted(self):
        m = parse_metrics(scrape(self.metrics))
        return sum(v for (name, _), v in m.items() if name == "velmora_flows_total")

    def scan(self, target=None):
        """A scan of SCAN_FLOWS destinations from a customer address; waits
        until the daemon has counted every record."""
        sent = run_gen("-target", target or self.listen, "-scenario", "scan",
                       "-src", "198.51.100.7", "-dst", "10.1.0.0/16", "-flows", str(SCAN_FLOWS))
        wait_for(lambda: self.flows_counted() >= sent["records"], 10, "the scan's flows counted")
        return sent

    def scan_commands(self):
        return [dict(c) for c in self.policy.commands() if dict(c).get("class") == "scan-fanout"]

    def stop_cleanly(self):
        self.d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.d.wait_exit(), 0, self.d.stderr())
        self.assert_all_lines_formatted(self.d)

    def test_lowered_threshold_fires_on_flows_counted_before_the_reload(self):
        self.start(scan=50)
        ok, started_at = self.gauges()
        self.assertEqual(ok, 1)
        self.assertAlmostEqual(started_at, time.time(), delta=60)

        self.scan()
        time.sleep(AFTER_A_TICK)
        self.assertEqual(self.scan_commands(), [], "no command at the running threshold")

        self.rewrite(self.config(scan=20, extra="log_level: info\n"))
        attrs = self.hangup("configuration reloaded")
        self.assertEqual(attrs["changed.detectors"], "1")
        self.assertEqual(attrs["needs_restart"], "0")
        self.assertNotIn(RESTART_WARNING, self.d.messages())

        # No new traffic: the windows kept what they had counted.
        cmds = wait_for(self.scan_commands, 25, "the scan command after the reload")
        self.assertEqual(len(cmds), 1)
        ev = dict(cmds[0]["evidence"])
        self.assertEqual(ev["threshold"], 20)
        self.assertEqual(ev["distinct_dst"], SCAN_FLOWS)
        ok, reloaded_at = self.gauges()
        self.assertEqual(ok, 1)
        self.assertGreater(reloaded_at, started_at)
        self.assertIsNone(self.d.proc.poll(), "SIGHUP ended the daemon")
        self.stop_cleanly()

    def test_a_broken_file_changes_nothing_until_it_is_fixed(self):
        self.start(scan=50)
        _, started_at = self.gauges()

        # Lowered threshold, but a file start-up would refuse.
        self.rewrite(self.config(scan=20, extra="listen_rcvbuf: -1\n"))
        attrs = self.hangup("config")
        self.assertIn("listen_rcvbuf: -1 not in [0,2147483647]", attrs["err"])
        self.assertTrue(attrs["err"].startswith(self.d.config + ": "), attrs["err"])
        ok, at = self.gauges()
        self.assertEqual(ok, 0)
        self.assertEqual(at, started_at)
        # A file that does not parse: the same, one ERROR line each.
        self.rewrite("detectors: [\n")
        attrs = self.hangup("config", count=2)
        self.assertTrue(attrs["err"].startswith("parse " + self.d.config), attrs["err"])
        errors = [p for p in map(parse_log_line, self.d.lines) if p and p[0] == "ERROR"]
        self.assertEqual(len(errors), 2, self.d.stderr())
        self.assertNotIn("configuration reloaded", self.d.messages())

        # The old threshold is still in force.
        self.scan()
        time.sleep(AFTER_A_TICK)
        self.assertEqual(self.scan_commands(), [])
        self.assertEqual(self.gauges()[0], 0)

        # Fixed: the reload goes through and the command fires on those flows.
        self.rewrite(self.config(scan=20))
        self.hangup("configuration reloaded")
        wait_for(self.scan_commands, 25, "the scan command after the fixed reload")
        ok, at = self.gauges()
        self.assertEqual(ok, 1)
        self.assertGreater(at, started_at)
        self.stop_cleanly()

    def test_a_changed_listen_address_needs_a_restart(self):
        self.start(scan=50)
        other = "127.0.0.1:%d" % free_port()
        self.rewrite(self.config(scan=20, listen=other))
        # The lowered threshold goes through; the address does not.
        attrs = self.hangup("configuration reloaded")
        self.assertEqual(attrs["needs_restart"], "1")
        warnings = [p[2] for p in map(parse_log_line, self.d.lines)
                    if p and p[1] == RESTART_WARNING]
        self.assertEqual(warnings, [{"setting": "listen_addr"}])
        self.assertEqual(self.gauges()[0], 1)

        # The new address is not bound, the old one still takes flows.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            host, port = other.rsplit(":", 1)
            s.bind((host, int(port)))
        self.scan(target=self.listen)
        cmds = wait_for(self.scan_commands, 25, "the scan command at the lowered threshold")
        self.assertEqual(dict(cmds[0]["evidence"])["threshold"], 20)
        self.stop_cleanly()

    def flows_of(self, sender):
        m = parse_metrics(scrape(self.metrics))
        return m.get(("velmora_flows_total", frozenset({("sender", sender)})), 0)

    def test_a_new_sender_and_new_keying_take_effect_on_reload(self):
        self.start(scan=20)
        # Not listed yet: its datagrams are dropped and its flows never counted.
        v6_scan = ("-scenario", "scan", "-src", "2001:db8:100:1::7", "-dst", "2001:db8:9::/64",
                   "-flows", str(SCAN_FLOWS))
        run_gen("-target", self.listen, "-sender", "127.0.0.2", *v6_scan)
        attrs = self.d.wait_line("datagram from an unlisted sender dropped", 10)
        self.assertEqual(attrs["sender"], "127.0.0.2")
        m = parse_metrics(scrape(self.metrics))
        self.assertGreater(m[("velmora_ipfix_dropped_total", frozenset())], 0)
        self.assertEqual(self.flows_counted(), 0)

        # The sender listed, IPv6 folded to /48, another customer prefix.
        config = self.config(scan=20)
        config = config.replace("    name: router-a\n",
                                "    name: router-a\n  - {ip: 127.0.0.2, name: router-b}\n")
        config = config.replace("v6_fold_len: 56", "v6_fold_len: 48")
        config = config.replace("customer_prefixes: [198.51.100.0/24,",
                                "customer_prefixes: [198.51.100.0/24, 203.0.113.0/24,")
        self.rewrite(config)
        attrs = self.hangup("configuration reloaded")
        self.assertEqual(attrs["changed.senders"], "1")
        self.assertEqual(attrs["changed.grouping"], "2")
        self.assertEqual(attrs["needs_restart"], "0")
        self.assertNotIn(RESTART_WARNING, self.d.messages())

        sent = run_gen("-target", self.listen, "-sender", "127.0.0.2", *v6_scan)
        wait_for(lambda: self.flows_of("router-b") >= sent["records"], 10,
                 "the new sender's flows counted")
        self.assertEqual(parse_metrics(scrape(self.metrics))[
            ("velmora_ipfix_dropped_total", frozenset())], m[
            ("velmora_ipfix_dropped_total", frozenset())], "nothing more dropped")
        # A source in the new customer prefix, from the sender listed before.
        sent = run_gen("-target", self.listen, "-scenario", "scan", "-src", "203.0.113.7",
                       "-dst", "10.1.0.0/16", "-flows", str(SCAN_FLOWS))
        wait_for(lambda: self.flows_of("router-a") >= sent["records"], 10,
                 "the scan from the new prefix counted")

        def scopes():
            found = [dict(dict(c)["scope"]) for c in self.scan_commands()]
            return found if len(found) >= 2 else None
        found = wait_for(scopes, 25, "a scan command for each source")
        self.assertEqual(sorted((s.get("ip"), s.get("prefix")) for s in found),
                         [("2001:db8:100:1::7", "2001:db8:100::/48"), ("203.0.113.7", None)])
        self.stop_cleanly()


if __name__ == "__main__":
    unittest.main()
