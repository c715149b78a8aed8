#!/usr/bin/env python3
"""Process-level tests of velmora-bgp, the BGP bridge: the real program with
its own BIRD, and a second BIRD playing the operator's router on loopback.

The router holds two sessions with the bridge: IPv4 from 127.0.0.2 to the
bridge's 127.0.0.1 (ipv4 and flow4), IPv6 on ::1 (ipv6 and flow6), both on
free ports. The tests put desired sets as the daemon does and read what the
router received through its control socket.

The environment gives:
  VELMORA_BGP  the bridge
  BIRD         the BIRD 2 daemon (package bird2)
  PROMTOOL     promtool, to check the metrics exposition (optional)

Run by hand, e.g.:
  VELMORA_BGP=build/velmora-bgp BIRD=/usr/sbin/bird python3 -B tests/e2e/bgp_e2e_test.py -v
"""

import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from velmorad_e2e_test import free_port, parse_log_line, parse_metrics, wait_for

VELMORA_BGP = os.environ.get("VELMORA_BGP", "build/velmora-bgp")
BIRD = os.environ.get("BIRD", "/usr/sbin/bird")
PROMTOOL = os.environ.get("PROMTOOL", "")

TOKEN = "s1gnal-t0ken"
LOCAL_AS = 65000
ROUTER_AS = 65001
# How long a change may take to reach the router.
CONVERGE = 20


def bird_command(path, command, timeout=5):
    """Runs one command on a BIRD control socket; gives the reply's text lines
    with the reply codes taken off (as birdc prints them)."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(path)
        f = s.makefile("rb")

        def reply():
            lines = []
            while True:
                raw = f.readline()
                if not raw:
                    raise AssertionError("bird closed the connection")
                line = raw.decode().rstrip("\n")
                code = line[:4].isdigit() and len(line) >= 5
                lines.append(line[5:] if code else line[1:])
                if code and line[4] == " ":
                    return lines

        reply()  # greeting
        s.sendall(command.encode() + b"\n")
        return reply()


class Router:
    """A BIRD 2 playing the operator's router: it takes everything the bridge
    announces into master4/master6 and the flow tables rflow4/rflow6."""

    def __init__(self, bridge_port):
        self.dir = tempfile.TemporaryDirectory(prefix="velmora-bgp-router-")
        self.port = free_port(socket.SOCK_STREAM)
        self.socket = os.path.join(self.dir.name, "router.ctl")
        self.conf = os.path.join(self.dir.name, "router.conf")
        timers = "connect delay time 1; connect retry time 2; error wait time 1, 2;"
        with open(self.conf, "w") as f:
            f.write(f"""\
router id 192.0.2.10;
flow4 table rflow4;
flow6 table rflow6;
protocol bgp bridge4 {{
  local 127.0.0.2 port {self.port} as {ROUTER_AS};
  neighbor 127.0.0.1 port {bridge_port} as {LOCAL_AS};
  strict bind; multihop;
  {timers}
  ipv4 {{ import all; export none; }};
  flow4 {{ table rflow4; import all; export none; }};
}}
protocol bgp bridge6 {{
  local ::1 port {self.port} as {ROUTER_AS};
  neighbor ::1 port {bridge_port} as {LOCAL_AS};
  strict bind; multihop;
  {timers}
  ipv6 {{ import all; export none; }};
  flow6 {{ table rflow6; import all; export none; }};
}}
""")
        self.proc = subprocess.Popen(
            [BIRD, "-f", "-c", self.conf, "-s", self.socket, "-P",
             os.path.join(self.dir.name, "router.pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self._answers(), 10, "the router's control socket")

    def _answers(self):
        try:
            bird_command(self.socket, "show status")
            return True
        except OSError:
            return False

    def routes(self, table):
        """The routes of a table: {net: {"since": text, "attrs": [lines]}}; the net
        of a flow route is its whole text, e.g. "flow4 { dst 203.0.113.7/32; }"."""
        out = {}
        current = None
        for line in bird_command(self.socket, "show route table %s all" % table):
            if line.startswith("\t") or line.startswith(" "):
                if current is not None:
                    out[current]["attrs"].append(line.strip())
                continue
            if not line.strip() or line.startswith("Table "):
                continue
            head, _, rest = line.partition("[")
            net = head.strip()
            if not net.startswith("flow"):
                net = net.split()[0]
            out[net] = {"since": rest.split()[1], "attrs": []}
            current = net
        return out

    def established(self):
        text = "\n".join(bird_command(self.socket, "show protocols"))
        return text.count("Established") == 2

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.dir.cleanup()


class Bridge:
    """One velmora-bgp with its configuration and state in a folder that
    outlives restarts; standard error (its log and BIRD's) is collected."""

    def __init__(self, state_dir, bgp_port, router_port, max_routes=10):
        self.state_dir = state_dir
        self.api_port = free_port(socket.SOCK_STREAM)
        self.addr = "127.0.0.1:%d" % self.api_port
        self.config = os.path.join(os.path.dirname(state_dir), "bridge.yaml")
        with open(self.config, "w") as f:
            f.write(f"""\
listen_addr: "{self.addr}"
token: "{TOKEN}"
local_as: {LOCAL_AS}
router_id: 192.0.2.1
local_addr: 127.0.0.1
bgp_port: {bgp_port}
state_dir: "{state_dir}"
bird: "{BIRD}"
neighbors:
  - {{name: router4, address: 127.0.0.2, port: {router_port}, as: {ROUTER_AS}}}
  - {{name: router6, address: "::1", port: {router_port}, as: {ROUTER_AS}, local_addr: "::1"}}
rtbh:
  communities: ["65535:666", "65000:666:1"]
  next_hop_v6: "100::1"
allowed_prefixes: ["203.0.113.0/24", "2001:db8::/32"]
max_routes: {max_routes}
""")
        self.proc = None
        self.lines = []
        self.cond = threading.Condition()

    def start(self):
        self.lines = []
        self.proc = subprocess.Popen([VELMORA_BGP, "-config", self.config],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_line("velmora-bgp started")
        return self

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def log(self):
        """Our own log lines (BIRD's are in another format) as (level, message, attrs)."""
        with self.cond:
            return [p for p in map(parse_log_line, self.lines) if p]

    def wait_lines(self, message, count, timeout=10):
        """Waits until count lines with this message were logged (the reply to a
        request may come before its line is read); gives the attributes of the
        last one."""
        lines = wait_for(lambda: [p for p in self.log() if p[1] == message][count - 1:], timeout,
                         "%d %r lines" % (count, message))
        return lines[-1][2]

    def wait_line(self, message, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    p = parse_log_line(line)
                    if p and p[1] == message:
                        return p[2]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("no %r line; stderr so far:\n%s" %
                                         (message, "\n".join(self.lines)))
                self.cond.wait(min(left, 0.2))

    def request(self, method, path, body=None, token=TOKEN):
        req = urllib.request.Request("http://%s%s" % (self.addr, path), method=method,
                                     data=body.encode() if body is not None else None)
        if token is not None:
            req.add_header("Authorization", "Bearer " + token)
        if body is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def put(self, entries, token=TOKEN):
        status, body = self.request("PUT", "/v0/announcements",
                                    json.dumps({"announcements": entries}), token)
        return status, json.loads(body)

    def health(self):
        status, body = self.request("GET", "/healthz", token=None)
        return status, json.loads(body)

    def bird_pid(self):
        with open(os.path.join(self.state_dir, "bird.pid")) as f:
            return int(f.read().strip())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=30)
        self.reader.join(timeout=5)
        self.proc.stderr.close()
        return rc

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            self.reader.join(timeout=5)
            self.proc.stderr.close()


def flowspec(id, dst, action, **match):
    return {"id": id, "kind": "flowspec", "match": {"dst_prefix": dst, **match}, "action": action}


def rtbh(id, dst):
    return {"id": id, "kind": "rtbh", "match": {"dst_prefix": dst}, "action": {}}


DISCARD = {"discard": True}
SYN_FLOOD = flowspec("42", "203.0.113.7/32", DISCARD, proto=6, tcp_flags=2)
NTP_LIMIT = flowspec("43", "203.0.113.8/32", {"rate_limit_bps": 1000000000}, proto=17,
                     src_port=123)
BLACKHOLE = rtbh("44", "203.0.113.9/32")
SYN_FLOOD6 = flowspec("45", "2001:db8::7/128", DISCARD, proto=6, tcp_flags=2)
BLACKHOLE6 = rtbh("46", "2001:db8:0:1::/64")
DNS_DISCARD = flowspec("47", "203.0.113.10/32", DISCARD, proto=17, src_port=53, dst_port=4444)

# What the router holds for each of them.
SYN_FLOOD_NET = "flow4 { dst 203.0.113.7/32; proto 6; tcp flags 0x2/0x2; }"
NTP_LIMIT_NET = "flow4 { dst 203.0.113.8/32; proto 17; sport 123; }"
SYN_FLOOD6_NET = "flow6 { dst 2001:db8::7/128; next header 6; tcp flags 0x2/0x2; }"
DNS_DISCARD_NET = "flow4 { dst 203.0.113.10/32; proto 17; dport 4444; sport 53; }"
TRAFFIC_RATE_0 = "BGP.ext_community: (generic, 0x80060000, 0x0)"
# 1 Gbit/s is 125,000,000 bytes/s, 0x4cee6b28 as an IEEE 754 float.
TRAFFIC_RATE_1G = "BGP.ext_community: (generic, 0x80060000, 0x4cee6b28)"

TABLES = ("master4", "master6", "rflow4", "rflow6")


class BgpBridgeTest(unittest.TestCase):
    """One bridge and one router per test; the bridge's state folder lives as
    long as the test, across restarts of the bridge."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="velmora-bgp-e2e-")
        self.addCleanup(self.dir.cleanup)
        bgp_port = free_port(socket.SOCK_STREAM)
        self.router = Router(bgp_port)
        self.addCleanup(self.router.close)
        state = os.path.join(self.dir.name, "state")
        self.bridge = Bridge(state, bgp_port, self.router.port)
        self.addCleanup(self.bridge.close)
        self.bridge.start()
        wait_for(self.router.established, CONVERGE, "both sessions at the router")

    def held(self):
        return {t: self.router.routes(t) for t in TABLES}

    def wait_routes(self, want, what):
        """Waits until the router holds exactly these nets per table."""
        def match():
            got = self.held()
            return got if all(set(got[t]) == set(want.get(t, ())) for t in TABLES) else None
        try:
            return wait_for(match, CONVERGE, what)
        except AssertionError:
            raise AssertionError("%s; the router holds %s" % (what, {t: sorted(r) for t, r in
                                                                     self.held().items()}))

    def assert_accepted(self, entries, outcome="accepted"):
        status, body = self.bridge.put(entries)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["outcome"], outcome)
        return body

    def test_sets_reach_the_router_and_restarts_restore_them(self):
        status, health = self.bridge.health()
        self.assertEqual(status, 200)
        self.assertEqual(health["bird"], "up")
        self.assertEqual((health["established"], health["configured"]), (2, 2))
        self.assertEqual([s["name"] for s in health["sessions"]], ["router4", "router6"])
        self.assertEqual(health["sessions"][0]["info"], "Established")

        # The whole set: both flow rules, the blackhole, and IPv6.
        body = self.assert_accepted([SYN_FLOOD, NTP_LIMIT, BLACKHOLE, SYN_FLOOD6, BLACKHOLE6])
        self.assertEqual((body["routes"], body["added"], body["withdrawn"]), (5, 5, 0))
        got = self.wait_routes({"master4": ["203.0.113.9/32"], "master6": ["2001:db8:0:1::/64"],
                                "rflow4": [SYN_FLOOD_NET, NTP_LIMIT_NET],
                                "rflow6": [SYN_FLOOD6_NET]}, "the first set at the router")
        self.assertIn(TRAFFIC_RATE_0, got["rflow4"][SYN_FLOOD_NET]["attrs"])
        self.assertIn(TRAFFIC_RATE_1G, got["rflow4"][NTP_LIMIT_NET]["attrs"])
        self.assertIn(TRAFFIC_RATE_0, got["rflow6"][SYN_FLOOD6_NET]["attrs"])
        blackhole = got["master4"]["203.0.113.9/32"]["attrs"]
        self.assertIn("BGP.community: (65535,666)", blackhole)
        self.assertIn("BGP.large_community: (65000, 666, 1)", blackhole)
        self.assertIn("BGP.next_hop: 127.0.0.1", blackhole)  # next hop self
        blackhole6 = got["master6"]["2001:db8:0:1::/64"]["attrs"]
        self.assertIn("BGP.community: (65535,666)", blackhole6)
        self.assertIn("BGP.next_hop: 100::1", blackhole6)
        accepted = self.bridge.wait_lines("bgp: set accepted", 1)
        self.assertEqual(accepted["announcements"], "5")
        self.assertEqual(accepted["flowspec"], "3")
        self.assertEqual(accepted["rtbh"], "2")

        # The same set again changes nothing, not even the routes' age.
        time.sleep(0.05)
        self.assert_accepted([SYN_FLOOD, NTP_LIMIT, BLACKHOLE, SYN_FLOOD6, BLACKHOLE6],
                             "unchanged")
        time.sleep(1)
        self.assertEqual(self.held(), got)

        # A new set: only the difference moves; what stayed is not announced again.
        body = self.assert_accepted([SYN_FLOOD, BLACKHOLE, SYN_FLOOD6, BLACKHOLE6, DNS_DISCARD])
        self.assertEqual((body["added"], body["withdrawn"]), (1, 1))
        now = self.wait_routes({"master4": ["203.0.113.9/32"], "master6": ["2001:db8:0:1::/64"],
                                "rflow4": [SYN_FLOOD_NET, DNS_DISCARD_NET],
                                "rflow6": [SYN_FLOOD6_NET]}, "the second set at the router")
        self.assertIn(TRAFFIC_RATE_0, now["rflow4"][DNS_DISCARD_NET]["attrs"])
        for table, net in (("rflow4", SYN_FLOOD_NET), ("master4", "203.0.113.9/32"),
                           ("rflow6", SYN_FLOOD6_NET), ("master6", "2001:db8:0:1::/64")):
            self.assertEqual(now[table][net]["since"], got[table][net]["since"], net)

        metrics = parse_metrics(self.bridge.request("GET", "/metrics", token=None)[1])
        self.assertEqual(metrics[("velmora_bgp_sessions_up", frozenset())], 2)
        self.assertEqual(metrics[("velmora_bgp_sets_accepted_total", frozenset())], 3)
        self.assertEqual(metrics[("velmora_bgp_routes",
                                  frozenset({("kind", "flowspec"), ("family", "ipv4")}))], 2)
        self.assertEqual(metrics[("velmora_bgp_routes",
                                  frozenset({("kind", "rtbh"), ("family", "ipv6")}))], 1)
        self.assertEqual(metrics[("velmora_bgp_bird_errors_total", frozenset())], 0)

        # A restart announces the set last accepted without a new PUT.
        bird_pid = self.bridge.bird_pid()
        self.assertEqual(self.bridge.stop(), 0)
        with self.assertRaises(ProcessLookupError):
            os.kill(bird_pid, 0)
        self.wait_routes({}, "the routes withdrawn while the bridge is down")
        self.bridge.start()
        restored = self.bridge.wait_line("bgp: set restored")
        self.assertEqual(restored["announcements"], "5")
        self.wait_routes({"master4": ["203.0.113.9/32"], "master6": ["2001:db8:0:1::/64"],
                          "rflow4": [SYN_FLOOD_NET, DNS_DISCARD_NET], "rflow6": [SYN_FLOOD6_NET]},
                         "the set restored after the restart")
        status, held = self.bridge.request("GET", "/v0/announcements")
        self.assertEqual(status, 200)
        self.assertEqual([e["id"] for e in json.loads(held)["announcements"]],
                         ["42", "44", "45", "46", "47"])

        # The empty set withdraws everything, and stays so across a restart.
        body = self.assert_accepted([])
        self.assertEqual((body["routes"], body["withdrawn"]), (0, 5))
        self.wait_routes({}, "everything withdrawn")
        self.assertEqual(self.bridge.stop(), 0)
        self.bridge.start()
        wait_for(self.router.established, CONVERGE, "both sessions after the second restart")
        time.sleep(1)
        self.assertEqual(self.held(), {t: {} for t in TABLES})

    def test_refusals_change_nothing(self):
        self.assert_accepted([SYN_FLOOD, BLACKHOLE])
        want = {"master4": ["203.0.113.9/32"], "rflow4": [SYN_FLOOD_NET]}
        before = self.wait_routes(want, "the set at the router")

        cases = [
            ("outside the allowed prefixes", [SYN_FLOOD, rtbh("50", "198.51.100.7/32")], 422,
             "outside the allowed prefixes: announcements[1].match.dst_prefix 198.51.100.7/32",
             "prefix"),
            ("blackhole too short", [rtbh("51", "2001:db8::/40")], 422,
             "blackhole prefix too short: announcements[0].match.dst_prefix 2001:db8::/40 is "
             "shorter than /48", "length"),
            ("too many routes",
             [flowspec(str(100 + i), "203.0.113.%d/32" % i, DISCARD) for i in range(11)], 422,
             "too many routes: 11 routes, at most 10", "limit"),
            ("unknown kind", [dict(BLACKHOLE, kind="redirect")], 422,
             'unknown announcement kind: announcements[0].kind "redirect" (flowspec or rtbh)',
             "kind"),
            ("flowspec without an action", [dict(SYN_FLOOD, action={})], 400,
             "malformed announcement set: announcements[0].action: a flowspec entry needs "
             "discard or rate_limit_bps", "malformed"),
        ]
        for n, (name, entries, status, error, reason) in enumerate(cases, 1):
            with self.subTest(name):
                got_status, body = self.bridge.put(entries)
                self.assertEqual(got_status, status)
                self.assertEqual(body, {"error": error})
                refused = self.bridge.wait_lines("bgp: set refused", n)
                self.assertEqual(refused["reason"], reason)
                self.assertEqual(refused["err"], error)

        status, body = self.bridge.request("PUT", "/v0/announcements", "{not json")
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body), {"error": "malformed announcement set: body is not JSON"})

        for token in (None, "wrong", TOKEN + "x"):
            with self.subTest(token=token):
                status, body = self.bridge.put([], token=token)
                self.assertEqual(status, 401)
                self.assertEqual(body, {"error": "unauthorized"})
        status, _ = self.bridge.request("GET", "/v0/announcements", token=None)
        self.assertEqual(status, 401)
        self.assertFalse(any(TOKEN in line for line in self.bridge.lines))

        time.sleep(1)
        self.assertEqual(self.held(), {t: before[t] for t in TABLES})
        status, held = self.bridge.request("GET", "/v0/announcements")
        self.assertEqual(json.loads(held), {"announcements": [SYN_FLOOD, BLACKHOLE]})

        exposition = self.bridge.request("GET", "/metrics", token=None)[1]
        metrics = parse_metrics(exposition)
        for reason, n in (("prefix", 1), ("length", 1), ("limit", 1), ("kind", 1),
                          ("malformed", 2)):
            self.assertEqual(metrics[("velmora_bgp_sets_refused_total",
                                      frozenset({("reason", reason)}))], n, reason)
        self.assertEqual(metrics[("velmora_bgp_unauthorized_total", frozenset())], 4)
        if PROMTOOL:
            p = subprocess.run([PROMTOOL, "check", "metrics"], input=exposition,
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

        # BIRD ending by itself ends the bridge with status 1 (its service
        # manager restarts it, and the routes come back from the state).
        os.kill(self.bridge.bird_pid(), signal.SIGKILL)
        self.assertEqual(self.bridge.proc.wait(timeout=30), 1)
        self.bridge.wait_line("bgp: bird ended; stopping")


if __name__ == "__main__":
    unittest.main()
