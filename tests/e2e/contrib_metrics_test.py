#!/usr/bin/env python3
"""The Grafana dashboard and the Prometheus rules of contrib/ name only
metrics that velmorad exports, and their expressions parse.

Which names exist is taken from the real daemon, started with everything that
registers metrics: the attack axis against a real PostgreSQL server
(scripts/pg-cluster) and the response with its admin API and both stand-ins.
One generated flow and one undecodable datagram from the listed exporter make
the intake's labelled families show. What a scrape cannot show is a labelled
counter before its first increment (the exposition leaves a family without
series out): findings, commands, attack transitions, mitigation events and
HTTP refusals take a detection, an attack's life or a flood of connections,
minutes that this test does not spend. Those few names, and only those, are
taken from their registration in the metrics module's source instead, and the
test fails if one of them is no longer registered there. A dashboard or a rule
that names anything else must find it in the scrape.

Run by hand like respond_e2e_test.py, with PROMTOOL set (package prometheus).
"""

import json
import os
import re
import socket
import subprocess
import tempfile
import unittest

from respond_e2e_test import RespondTest
from velmorad_e2e_test import PROMTOOL, run_gen, scrape, wait_for

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DASHBOARD = os.path.join(ROOT, "contrib", "grafana", "velmora.json")
RULES = os.path.join(ROOT, "contrib", "prometheus", "velmora-rules.yml")
METRICS_SOURCE = os.path.join(ROOT, "src", "metrics", "metrics.cc")

# Labelled counters that show no series until their first increment (see the
# module comment).
LAZY_FAMILIES = {
    "velmora_findings_total",
    "velmora_commands_total",
    "velmora_attack_transitions_total",
    "velmora_mitigation_events_total",
    "velmora_http_refused_total",
}

METRIC_NAME = re.compile(r"\bvelmora_[a-z0-9_]+\b")


def exported_names(exposition):
    """Every series name the exposition declares; a histogram or summary also
    gives its _bucket, _sum and _count series."""
    names = set()
    for line in exposition.splitlines():
        m = re.match(r"# TYPE (\S+) (\S+)", line)
        if not m:
            continue
        name, kind = m.groups()
        names.add(name)
        if kind in ("histogram", "summary"):
            names.update(name + s for s in ("_bucket", "_sum", "_count"))
    return names


def dashboard_expressions():
    """Each query of the dashboard with Grafana's variables given a value, so
    that Prometheus can parse it."""
    with open(DASHBOARD) as f:
        dash = json.load(f)
    exprs = []

    def walk(panels):
        for p in panels:
            exprs.extend(t["expr"] for t in p.get("targets", []) if t.get("expr"))
            walk(p.get("panels", []))
    walk(dash["panels"])
    for v in dash.get("templating", {}).get("list", []):
        q = v.get("definition", "")
        m = re.fullmatch(r"label_values\((.+), *\w+\)", q)
        if m:
            exprs.append(m.group(1))
    return [e.replace("$__rate_interval", "5m").replace("$instance", ".*") for e in exprs]


def rule_expressions():
    # The rules file is YAML; every expression is one `expr:` line.
    with open(RULES) as f:
        return [m.group(1) for m in re.finditer(r"^\s*expr: (.+)$", f.read(), re.M)]


class ContribMetricsTest(RespondTest):
    def test_dashboard_and_rules_name_only_exported_metrics(self):
        dash, rules = dashboard_expressions(), rule_expressions()
        # Guards against a parser that finds nothing.
        self.assertGreaterEqual(len(dash), 15)
        self.assertGreaterEqual(len(rules), 8)
        for e in dash + rules:  # e.g. a rule written as a block scalar (expr: >-)
            self.assertRegex(e, METRIC_NAME, "an expression without a metric name")

        with open(METRICS_SOURCE) as f:
            source = f.read()
        for name in sorted(LAZY_FAMILIES):
            self.assertTrue(re.search(r'counterFamily\(\s*reg_,\s*"%s"' % name, source),
                            "%s is no longer a labelled counter family" % name)

        d = self.start_daemon()
        run_gen("-target", self.listen, "-scenario", "scan", "-src", "198.51.100.7",
                "-dst", "10.1.0.0/16", "-flows", "5")
        # A NetFlow version 5 header (not decoded) from the listed exporter.
        host, port = self.listen.rsplit(":", 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.sendto(b"\x00\x05" + b"\x00" * 22, (host, int(port)))

        def names():
            n = exported_names(scrape(self.metrics))
            return n if {"velmora_flows_total", "velmora_ipfix_errors_total"} <= n else None
        exported = wait_for(names, 20, "the flow and the undecodable datagram in the metrics")
        known = exported | LAZY_FAMILIES

        for where, exprs in (("dashboard", dash), ("rules", rules)):
            for e in exprs:
                for name in METRIC_NAME.findall(e):
                    self.assertIn(name, known,
                                  "the %s names %s, which velmorad does not export: %s"
                                  % (where, name, e))
        d.close()


class DashboardQueryTest(unittest.TestCase):
    def test_dashboard_expressions_parse(self):
        # promtool parses rule files only: each query becomes a recording rule.
        if not PROMTOOL:
            self.skipTest("promtool not found")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "dashboard-rules.yml")
            with open(path, "w") as f:
                f.write("groups:\n  - name: dashboard\n    rules:\n")
                for i, e in enumerate(dashboard_expressions()):
                    f.write("      - record: dashboard:query_%d\n        expr: %s\n"
                            % (i, json.dumps(e)))
            p = subprocess.run([PROMTOOL, "check", "rules", path], capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
