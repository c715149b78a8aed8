#!/usr/bin/env python3
"""Process-level tests of velmorad.

Each test starts the real daemon binary with a configuration written to a
temporary directory and talks to it as its outside parties would: routers send
IPFIX over UDP (through velmora-gen), a policy service on loopback receives the
commands and serves the customer group table, and a scraper reads the metrics.

The programs come from the environment (CTest sets them):
  VELMORAD     the daemon
  VELMORA_GEN  the IPFIX generator
  PROMTOOL     promtool, to check the metrics exposition (optional)

Run one suite by hand, e.g.:
  VELMORAD=build/velmorad VELMORA_GEN=build/velmora-gen \
    python3 -B tests/e2e/velmorad_e2e_test.py DetectionTest -v
"""

import calendar
import http.client
import http.server
import json
import math
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
import uuid

VELMORAD = os.environ.get("VELMORAD", "build/velmorad")
VELMORA_GEN = os.environ.get("VELMORA_GEN", "build/velmora-gen")
PROMTOOL = os.environ.get("PROMTOOL", "")

# A log line: local date and time, level, message, key=value attributes.
LOG_LINE = re.compile(
    r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (INFO|WARN|ERROR) (.*)$")
ATTR_START = re.compile(r" ([A-Za-z0-9_.]+)=")
RFC3339 = re.compile(
    r"^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d{0,8}[1-9])?(Z|[+-]\d{2}:\d{2})$")
UUID_TEXT = re.compile(
    r"^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

# Ids of commands: name-based UUIDs (SHA-1) in the namespace of "velmora/command".
COMMAND_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "velmora/command")

START_TIMEOUT = 15.0
STOP_TIMEOUT = 15.0


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------

def free_port(kind=socket.SOCK_DGRAM):
    """A port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_value(text, i):
    """Reads one attribute value starting at text[i]; gives (value, next index)."""
    if i < len(text) and text[i] == '"':
        out = []
        i += 1
        while i < len(text):
            c = text[i]
            if c == "\\" and i + 1 < len(text):
                nxt = text[i + 1]
                out.append({"n": "\n", "t": "\t", "r": "\r"}.get(nxt, nxt))
                i += 2
                continue
            if c == '"':
                return "".join(out), i + 1
            out.append(c)
            i += 1
        raise ValueError("unterminated quoted value: " + text)
    end = text.find(" ", i)
    if end < 0:
        end = len(text)
    return text[i:end], end


def parse_log_line(line):
    """Splits a log line into (level, message, attributes); None when it does not
    have the logger's format."""
    m = LOG_LINE.match(line)
    if not m:
        return None
    rest = m.group(3)
    a = ATTR_START.search(rest)
    msg = rest if a is None else rest[: a.start()]
    attrs = {}
    i = len(msg)
    while i < len(rest):
        a = ATTR_START.match(rest, i)
        if not a:
            raise ValueError("bad attribute at %d in %r" % (i, line))
        value, i = parse_value(rest, a.end())
        attrs[a.group(1)] = value
    return m.group(2), msg, attrs


def rfc3339_unix(text):
    """Whole Unix seconds of an RFC 3339 time stamp (the fraction is dropped)."""
    m = RFC3339.match(text)
    if not m:
        raise ValueError("not an RFC 3339 time with the expected form: %r" % text)
    base = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S"))
    zone = m.group(3)
    if zone != "Z":
        sign = 1 if zone[0] == "+" else -1
        base -= sign * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    return base


def command_id(instance, key, cls, window_from_unix):
    return str(uuid.uuid5(COMMAND_NAMESPACE, "%s|%s|%s|%d" % (instance, key, cls, window_from_unix)))


def parse_metrics(text):
    """The exposition as {(name, frozenset(labels)): value}."""
    out = {}
    sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)')
    label = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = sample.match(line)
        if not m:
            raise ValueError("bad exposition line: %r" % line)
        labels = frozenset(label.findall(m.group(3) or ""))
        out[(m.group(1), labels)] = float(m.group(4))
    return out


def scrape(addr, path="/metrics"):
    with urllib.request.urlopen("http://%s%s" % (addr, path), timeout=5) as r:
        return r.read().decode()


def run_gen(*args):
    """Runs velmora-gen to completion; gives its summary as a dict of ints."""
    p = subprocess.run([VELMORA_GEN, *args], capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("velmora-gen %s: status %d: %s" % (args, p.returncode, p.stderr))
    summary = {}
    for field in p.stdout.split():
        if "=" in field:
            k, v = field.split("=", 1)
            if re.fullmatch(r"\d+", v):
                summary[k] = int(v)
    return summary


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0fs waiting for %s" % (timeout, what))
        time.sleep(0.1)


class Daemon:
    """One velmorad process with a configuration in a temporary directory. Its
    standard error is collected line by line on a thread."""

    def __init__(self, config_text, args=None):
        self.dir = tempfile.TemporaryDirectory(prefix="velmorad-e2e-")
        self.config = os.path.join(self.dir.name, "velmorad.yaml")
        with open(self.config, "w") as f:
            f.write(config_text)
        self.args = args if args is not None else ["-config", self.config]
        self.lines = []
        self.cond = threading.Condition()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([VELMORAD, *self.args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, message, timeout=START_TIMEOUT):
        """Waits for a log line with this message; gives its attributes."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    p = parse_log_line(line)
                    if p and p[1] == message:
                        return p[2]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("no %r line; stderr so far:\n%s" % (message, self.stderr()))
                self.cond.wait(min(left, 0.2))

    def wait_exit(self, timeout=STOP_TIMEOUT):
        rc = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        return rc

    def stderr(self):
        return "\n".join(self.lines)

    def messages(self):
        return [p[1] for p in map(parse_log_line, self.lines) if p]

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()
        self.dir.cleanup()


class PolicyService:
    """A policy service on loopback: records every request, answers commands
    like the real service would, and serves a group table."""

    def __init__(self, token, groups=None, post_status=200, post_delay=0.0):
        self.token = token
        self.groups = groups
        self.post_status = post_status  # answer every command with this status
        self.post_delay = post_delay    # seconds to wait before answering a command
        self.requests = []
        self.lock = threading.Lock()
        self.block_ids = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                outer._record(self, b"")
                if self.path != "/v0/groups":
                    return self._reply(404, {"error": "not found"})
                if outer.groups is None:
                    return self._reply(503, {"error": "enrichment disabled"})
                return self._reply(200, outer.groups)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer._record(self, body)
                if self.path != "/v0/commands":
                    return self._reply(404, {"error": "not found"})
                if outer.post_delay:
                    time.sleep(outer.post_delay)
                if outer.post_status != 200:
                    return self._reply(outer.post_status, {"error": "injected failure"})
                try:
                    cmd = json.loads(body)
                except ValueError:
                    return self._reply(400, {"error": "bad json"})
                if cmd.get("mode") == "enforce" and cmd.get("action") == "block-service":
                    with outer.lock:
                        outer.block_ids += 1
                        n = outer.block_ids
                    return self._reply(200, {"outcome": "blocked", "block_id": n})
                return self._reply(200, {"outcome": "accepted"})

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def _record(self, handler, body):
        with self.lock:
            self.requests.append({
                "method": handler.command,
                "path": handler.path,
                "headers": {k.lower(): v for k, v in handler.headers.items()},
                "body": body,
            })

    def snapshot(self, method=None, path=None):
        with self.lock:
            return [r for r in self.requests
                    if (method is None or r["method"] == method) and (path is None or r["path"] == path)]

    def commands(self):
        """The posted commands, each as a list of (member, value) pairs in the
        order they were written."""
        return [json.loads(r["body"], object_pairs_hook=list)
                for r in self.snapshot("POST", "/v0/commands")]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def config_yaml(listen, metrics="", policy_url="http://127.0.0.1:9", token="t0k3n",
                enrichment=False, extra=""):
    return f"""\
instance: e2e-1
listen_addr: "{listen}"
metrics_addr: "{metrics}"
senders:
  - ip: 127.0.0.1
    name: router-a
enactor:
  url: {policy_url}
  token: {token}
grouping:
  v6_fold_len: 56
  customer_prefixes: [198.51.100.0/24, "2001:db8:100::/40"]
  enrichment:
    enabled: {"true" if enrichment else "false"}
    interval: 1s
detectors:
  smtp: {{ports: [25, 465, 587], distinct_dst_threshold: 20, group_distinct_dst_threshold: 20}}
  scan: {{distinct_dst_threshold: 50, group_distinct_dst_threshold: 50}}
  bruteforce: {{auth_ports: [22], distinct_dst_threshold: 20, group_distinct_dst_threshold: 20}}
decision:
  window: 1m
  scan-fanout: {{mode: advise, service: internet, cooldown: 30m}}
  bruteforce-fanout: {{mode: enforce, service: ssh, action: block-service, cooldown: 30m}}
  smtp-fanout: {{mode: enforce, service: smtp, cooldown: 30m}}
{extra}"""


def listening_tcp_sockets(pid):
    """Number of TCP sockets in the LISTEN state that the process holds."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    cols = row.split()
                    if cols[3] == "0A" and cols[9] in inodes:
                        count += 1
        except FileNotFoundError:
            pass
    return count


class E2ETest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(VELMORAD, os.X_OK), "VELMORAD=%r is not a program" % VELMORAD)

    def daemon(self, config_text, args=None):
        d = Daemon(config_text, args)
        self.addCleanup(d.close)
        return d

    def assert_all_lines_formatted(self, d):
        for line in d.lines:
            self.assertIsNotNone(parse_log_line(line), "log line without the logger's format: %r" % line)

    def assert_promtool_accepts(self, exposition):
        if not PROMTOOL:
            self.skipTest("promtool not found")
        p = subprocess.run([PROMTOOL, "check", "metrics"], input=exposition, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(p.returncode, 0, "promtool check metrics:\n%s%s" % (p.stdout, p.stderr))


# ---------------------------------------------------------------------------
# Command line and start-up failures
# ---------------------------------------------------------------------------

class CommandLineTest(E2ETest):
    def run_daemon(self, *args, timeout=20):
        return subprocess.run([VELMORAD, *args], capture_output=True, text=True, timeout=timeout)

    def test_version_prints_version_and_reads_no_config(self):
        for name, args in [
            ("plain", ["-version"]),
            ("with a missing config", ["-config", "/nonexistent/velmorad.yaml", "-version"]),
            ("double dash", ["--version"]),
        ]:
            with self.subTest(name):
                p = self.run_daemon(*args)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(p.stdout, os.environ["VELMORA_VERSION"] + "\n")
                self.assertEqual(p.stderr, "")

    def test_usage(self):
        for name, args, status in [
            ("help", ["-h"], 0),
            ("unknown option", ["-bogus"], 2),
            ("missing value", ["-config"], 2),
        ]:
            with self.subTest(name):
                p = self.run_daemon(*args)
                self.assertEqual(p.returncode, status)
                self.assertEqual(p.stdout, "")
                self.assertIn("Usage of %s:" % VELMORAD, p.stderr)
                self.assertIn("-config string", p.stderr)
                self.assertIn('config file path (default "/etc/velmora/config.yaml")', p.stderr)
                self.assertIn("print version and exit", p.stderr)
                self.assertLess(p.stderr.index("-config"), p.stderr.index("-version"))

    def test_bad_configuration_logs_one_config_error(self):
        listen = "127.0.0.1:%d" % free_port()
        tmp = tempfile.TemporaryDirectory(prefix="velmorad-e2e-")
        self.addCleanup(tmp.cleanup)
        no_senders = os.path.join(tmp.name, "no-senders.yaml")
        with open(no_senders, "w") as f:
            f.write(config_yaml(listen).replace(
                "senders:\n  - ip: 127.0.0.1\n    name: router-a\n", ""))
        bad_yaml = os.path.join(tmp.name, "bad.yaml")
        with open(bad_yaml, "w") as f:
            f.write("instance: [unclosed\n")
        bad_prefix = os.path.join(tmp.name, "bad-prefix.yaml")
        with open(bad_prefix, "w") as f:
            f.write(config_yaml(listen).replace("198.51.100.0/24", "198.51.100.0/33"))
        missing = os.path.join(tmp.name, "missing.yaml")
        for name, path, want in [
            ("missing file", missing, missing),
            ("no senders", no_senders, "at least one sender is required"),
            ("not YAML", bad_yaml, bad_yaml),
            ("bad customer prefix", bad_prefix, "198.51.100.0/33"),
        ]:
            with self.subTest(name):
                p = self.run_daemon("-config", path)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stdout, "")
                lines = p.stderr.splitlines()
                self.assertEqual(len(lines), 1, p.stderr)
                level, msg, attrs = parse_log_line(lines[0])
                self.assertEqual((level, msg), ("ERROR", "config"))
                self.assertEqual(list(attrs), ["err"])
                self.assertIn(want, attrs["err"])

    def test_listen_port_in_use_fails_in_collector(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
            busy.bind(("127.0.0.1", 0))
            listen = "127.0.0.1:%d" % busy.getsockname()[1]
            d = self.daemon(config_yaml(listen, metrics="127.0.0.1:%d" % free_port(socket.SOCK_STREAM)))
            d.start()
            self.assertEqual(d.wait_exit(), 1, d.stderr())
        self.assertEqual(len(d.lines), 1, d.stderr())
        level, msg, attrs = parse_log_line(d.lines[0])
        self.assertEqual((level, msg), ("ERROR", "collector"))
        self.assertIn(listen.split(":")[1], attrs["err"])
        self.assertEqual(d.proc.stdout.read(), "")


# ---------------------------------------------------------------------------
# velmorad -check, and the warnings about a configuration at start-up
# ---------------------------------------------------------------------------

EXAMPLE_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                              "velmorad.yaml")


class ConfigCheckTest(E2ETest):
    def check(self, config_text):
        tmp = tempfile.TemporaryDirectory(prefix="velmorad-e2e-")
        self.addCleanup(tmp.cleanup)
        path = os.path.join(tmp.name, "velmorad.yaml")
        with open(path, "w") as f:
            f.write(config_text)
        return self.check_file(path)

    def check_file(self, path):
        p = subprocess.run([VELMORAD, "-check", "-config", path], capture_output=True, text=True,
                           timeout=20)
        self.assertEqual(p.stdout, "")
        lines = [parse_log_line(line) for line in p.stderr.splitlines()]
        self.assertNotIn(None, lines, p.stderr)
        self.assertEqual(lines[-1][:2], ("INFO", "configuration checked"), p.stderr)
        self.assertEqual(lines[-1][2]["path"], path)
        self.assertNotIn("velmorad started", [msg for _, msg, _ in lines])
        return p.returncode, lines

    def test_a_misspelt_key_is_named_with_its_suggestion(self):
        listen = "127.0.0.1:%d" % free_port()
        text = config_yaml(listen).replace("{distinct_dst_threshold: 50",
                                           "{distinct_dst_treshold: 50")
        rc, lines = self.check(text)
        self.assertEqual(rc, 1)
        line = text.splitlines().index(
            "  scan: {distinct_dst_treshold: 50, group_distinct_dst_threshold: 50}") + 1
        self.assertEqual(lines[0], ("WARN", "unknown configuration key "
                                    "detectors.scan.distinct_dst_treshold (did you mean "
                                    "distinct_dst_threshold?)", {"line": str(line)}))
        self.assertEqual(lines[-1][2], {"path": lines[-1][2]["path"], "warnings": "1",
                                        "errors": "0"})
        self.assertEqual(len(lines), 2)

    def test_a_negative_threshold_fails_the_check(self):
        clean = config_yaml("127.0.0.1:%d" % free_port())
        text = clean.replace("587], distinct_dst_threshold: 20", "587], distinct_dst_threshold: -20")
        self.assertNotEqual(text, clean)
        rc, lines = self.check(text)
        self.assertEqual(rc, 1)
        self.assertEqual(lines[0][:2], ("WARN", "negative configuration value "
                                        "detectors.smtp.distinct_dst_threshold: -20"))
        self.assertEqual((lines[-1][2]["warnings"], lines[-1][2]["errors"]), ("1", "0"))

    def test_an_invalid_file_is_one_config_error(self):
        rc, lines = self.check(config_yaml("127.0.0.1:%d" % free_port()).replace(
            "instance: e2e-1\n", ""))
        self.assertEqual(rc, 1)
        self.assertEqual(len(lines), 2)
        self.assertEqual(lines[0][:2], ("ERROR", "config"))
        self.assertIn("instance is required", lines[0][2]["err"])
        self.assertEqual((lines[-1][2]["warnings"], lines[-1][2]["errors"]), ("0", "1"))

    def test_the_example_is_clean(self):
        rc, lines = self.check_file(EXAMPLE_CONFIG)
        self.assertEqual(rc, 0, lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual((lines[0][2]["warnings"], lines[0][2]["errors"]), ("0", "0"))

    def test_binds_nothing(self):
        # The addresses a start would bind are taken; the check does not mind.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp, \
                socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            udp.bind(("127.0.0.1", 0))
            tcp.bind(("127.0.0.1", 0))
            tcp.listen()
            rc, lines = self.check(config_yaml("127.0.0.1:%d" % udp.getsockname()[1],
                                               metrics="127.0.0.1:%d" % tcp.getsockname()[1]))
        self.assertEqual(rc, 0, lines)

    def test_start_up_logs_the_warnings_and_runs_on(self):
        listen = "127.0.0.1:%d" % free_port()
        d = self.daemon(config_yaml(listen, extra="metrics_adr: 127.0.0.1:1\n")).start()
        d.wait_line("velmorad started")
        warn = "unknown configuration key metrics_adr (did you mean metrics_addr?)"
        messages = d.messages()
        self.assertLess(messages.index(warn), messages.index("velmorad started"))
        self.assertEqual(messages.count(warn), 1)
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, d.stderr())


# ---------------------------------------------------------------------------
# Start, metrics without traffic, orderly stop
# ---------------------------------------------------------------------------

class LifecycleTest(E2ETest):
    def test_sigterm_stops_in_order_and_a_second_signal_is_ignored(self):
        for name, sig in [("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT)]:
            with self.subTest(name):
                listen = "127.0.0.1:%d" % free_port()
                metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
                d = self.daemon(config_yaml(listen, metrics=metrics)).start()
                started = d.wait_line("velmorad started")
                self.assertEqual(started, {"instance": "e2e-1", "listen": listen, "senders": "1"})
                d.proc.send_signal(sig)
                d.proc.send_signal(sig)  # taken while winding down, never kills
                self.assertEqual(d.wait_exit(), 0, d.stderr())
                self.assert_all_lines_formatted(d)
                self.assertEqual(d.messages()[-1], "velmorad stopped", d.stderr())
                self.assertNotIn("ERROR", [p[0] for p in map(parse_log_line, d.lines) if p], d.stderr())

    def test_metrics_before_any_traffic(self):
        listen = "127.0.0.1:%d" % free_port()
        metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        d = self.daemon(config_yaml(listen, metrics=metrics)).start()
        d.wait_line("velmorad started")
        text = wait_for(lambda: self._try_scrape(metrics, "/"), 10, "the metrics listener")
        self.assertEqual(scrape(metrics, "/some/other/path?x=1"), text)
        self.assert_promtool_accepts(text)
        m = parse_metrics(text)
        self.assertEqual(m[("velmora_group_table_rows", frozenset())], 0)
        self.assertTrue(math.isnan(m[("velmora_group_table_epoch_seconds", frozenset())]))
        self.assertEqual(m[("velmora_window_keys", frozenset())], 0)
        self.assertEqual(m[("velmora_ipfix_dropped_total", frozenset())], 0)
        names = {name for name, _ in m}
        self.assertNotIn("velmora_attack_keys", names)
        self.assertNotIn("velmora_attacks_open", names)
        self.assertNotIn("velmora_flows_total", names)  # no series before the first flow
        self.assertFalse(any(n.startswith(("process_", "go_")) for n in names), names)
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, d.stderr())

    def test_no_metrics_listener_without_metrics_addr(self):
        d = self.daemon(config_yaml("127.0.0.1:%d" % free_port())).start()
        d.wait_line("velmorad started")
        self.assertEqual(listening_tcp_sockets(d.proc.pid), 0)
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, d.stderr())

    def test_metrics_address_in_use_keeps_the_daemon_running(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            metrics = "127.0.0.1:%d" % busy.getsockname()[1]
            d = self.daemon(config_yaml("127.0.0.1:%d" % free_port(), metrics=metrics)).start()
            attrs = d.wait_line("metrics server")
            self.assertIn("err", attrs)
            d.wait_line("velmorad started")
            self.assertIsNone(d.proc.poll())
            d.proc.send_signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0, d.stderr())
        self.assertEqual(d.messages()[-1], "velmorad stopped")

    def test_enrichment_disabled_at_the_service(self):
        policy = PolicyService(TOKEN, groups=None)  # GET /v0/groups answers 503
        self.addCleanup(policy.close)
        metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        d = self.daemon(config_yaml("127.0.0.1:%d" % free_port(), metrics=metrics,
                                    policy_url=policy.url, token=TOKEN, enrichment=True)).start()
        d.wait_line("velmorad started")
        wait_for(lambda: len(policy.snapshot("GET", "/v0/groups")) >= 3, 10, "three polls")
        time.sleep(0.3)
        polls = len(policy.snapshot("GET", "/v0/groups"))
        m = parse_metrics(scrape(metrics))
        errors = m[("velmora_group_poll_errors_total", frozenset())]
        self.assertGreaterEqual(errors, polls - 1)  # a poll may be between answer and count
        self.assertLessEqual(errors, polls)
        self.assertEqual(m[("velmora_group_table_rows", frozenset())], 0)
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, d.stderr())
        disabled = [p for p in map(parse_log_line, d.lines)
                    if p and p[1] == "groups enrichment disabled at dravel"]
        self.assertEqual(len(disabled), 1, d.stderr())  # a transition, logged once
        self.assertEqual(disabled[0][0], "INFO")
        self.assertIn("groups disabled: enrichment disabled", disabled[0][2]["err"])

    @staticmethod
    def _try_scrape(addr, path):
        try:
            return scrape(addr, path)
        except OSError:
            return None


# ---------------------------------------------------------------------------
# Flows in, commands out
# ---------------------------------------------------------------------------

GROUPS = {
    "epoch": "2024-06-01T12:00:00Z",
    "groups": [{"group_id": "cust-blue", "prefixes": ["198.51.100.128/25"], "rate_profile": "gold"}],
}
GROUPS_EPOCH_UNIX = 1717243200
TOKEN = "e2e-secret-token"
HORIZON = 60  # decision.window of config_yaml


class DetectionTest(E2ETest):
    """One daemon, one run: a scan from a single customer address, a brute-force
    fan-out from a customer group polled from the policy service, an SMTP
    fan-out from a folded IPv6 prefix, foreign flows, and a scan from an
    exporter that is not on the allow-list. Detection runs every 10 seconds, so
    the commands arrive 10 to 20 seconds after the start."""

    @classmethod
    def setUpClass(cls):
        cls.policy = PolicyService(TOKEN, GROUPS)
        cls.listen = "127.0.0.1:%d" % free_port()
        cls.metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        cls.d = Daemon(config_yaml(cls.listen, metrics=cls.metrics, policy_url=cls.policy.url,
                                   token=TOKEN, enrichment=True))
        try:
            cls.d.start()
            cls.d.wait_line("velmorad started")
            # The first poll comes at once; send flows once the table is in.
            wait_for(lambda: cls._rows() == 1, 10, "the group table")
            target = ["-target", cls.listen]
            cls.sent = {
                "scan": run_gen(*target, "-scenario", "scan", "-src", "198.51.100.7",
                                "-dst", "10.1.0.0/16", "-flows", "300"),
                "bruteforce": run_gen(*target, "-scenario", "bruteforce", "-src", "198.51.100.200",
                                      "-dst", "10.2.0.0/16", "-flows", "200"),
                "smtp": run_gen(*target, "-scenario", "smtp", "-src", "2001:db8:100:1::5",
                                "-dst", "2001:db8:ffff::/48", "-flows", "100"),
                "foreign": run_gen(*target, "-scenario", "mix", "-src", "192.0.2.0/24",
                                   "-sources", "10", "-dst", "10.3.0.0/16", "-flows", "60"),
                "unlisted": run_gen(*target, "-sender", "127.0.0.2", "-scenario", "scan",
                                    "-src", "198.51.100.9", "-dst", "10.4.0.0/16", "-flows", "300"),
            }
            # A NetFlow version 5 header (not supported) and a runt from the listed exporter.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", 0))
                host, port = cls.listen.rsplit(":", 1)
                s.sendto(bytes([0, 5]) + bytes(18), (host, int(port)))
                s.sendto(bytes(5), (host, int(port)))
            cls.listed_records = sum(cls.sent[k]["records"]
                                     for k in ("scan", "bruteforce", "smtp", "foreign"))
            wait_for(lambda: len(cls.policy.commands()) >= 3, 35, "three commands")
            time.sleep(0.5)  # let the hooks count the last command
            cls.exposition = scrape(cls.metrics, "/any/path/at/all")
            cls.d.proc.send_signal(signal.SIGTERM)
            cls.rc = cls.d.wait_exit()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        cls.policy.close()

    @classmethod
    def _rows(cls):
        try:
            return parse_metrics(scrape(cls.metrics)).get(("velmora_group_table_rows", frozenset()))
        except OSError:
            return None

    def command_for(self, cls_name):
        found = [c for c in self.policy.commands() if dict(c)["class"] == cls_name]
        self.assertEqual(len(found), 1, "commands of class %s: %s" % (cls_name, found))
        return found[0]

    def check_command(self, pairs, key, cls_name, action, mode, scope):
        members = [k for k, _ in pairs]
        self.assertEqual(members, ["id", "instance", "ts", "action", "scope", "mode", "class",
                                   "confidence", "evidence", "window"])
        c = dict(pairs)
        self.assertRegex(c["id"], UUID_TEXT)
        self.assertEqual(c["instance"], "e2e-1")
        self.assertEqual(c["action"], action)
        self.assertEqual(c["mode"], mode)
        self.assertEqual(c["class"], cls_name)
        self.assertEqual([list(p) for p in c["scope"]], scope)
        self.assertGreaterEqual(c["confidence"], 0.5)
        self.assertLessEqual(c["confidence"], 1)
        window = dict(c["window"])
        self.assertEqual([k for k, _ in c["window"]], ["from", "to"])
        self.assertEqual(window["to"], c["ts"])
        to_unix = rfc3339_unix(window["to"])
        from_unix = rfc3339_unix(window["from"])
        self.assertEqual(from_unix, to_unix - HORIZON)
        self.assertLess(abs(to_unix - time.time()), 120)
        self.assertEqual(c["id"], command_id("e2e-1", key, cls_name, from_unix))
        evidence = c["evidence"]
        self.assertEqual([k for k, _ in evidence], sorted(k for k, _ in evidence))
        return dict(evidence)

    def test_daemon_stopped_cleanly(self):
        self.assertEqual(self.rc, 0, self.d.stderr())
        self.assertEqual(self.d.messages()[-1], "velmorad stopped")
        self.assert_all_lines_formatted(self.d)

    def test_generator_sent_everything(self):
        for name, s in self.sent.items():
            self.assertEqual(s["refused"], 0, name)
            self.assertGreater(s["datagrams"], 0, name)

    def test_scan_from_a_single_address(self):
        c = self.command_for("scan-fanout")
        ev = self.check_command(c, "198.51.100.7", "scan-fanout", "block-service", "advise",
                                [["ip", "198.51.100.7"], ["direction", "from-src"],
                                 ["service", "internet"]])
        self.assertEqual(ev["kind"], "single")
        self.assertEqual(ev["threshold"], 50)
        self.assertGreaterEqual(ev["distinct_dst"], 50)
        self.assertGreaterEqual(2 * ev["tiny_flows"], ev["distinct_dst"])

    def test_bruteforce_from_a_customer_group(self):
        c = self.command_for("bruteforce-fanout")
        ev = self.check_command(c, "cust-blue", "bruteforce-fanout", "block-service", "enforce",
                                [["ip", "198.51.100.200"], ["group", "cust-blue"],
                                 ["direction", "from-src"], ["service", "ssh"]])
        self.assertEqual(ev["kind"], "group")
        self.assertEqual(ev["auth_ports"], [22])
        self.assertEqual(ev["threshold"], 20)
        self.assertGreaterEqual(ev["distinct_dst"], 20)

    def test_smtp_from_a_folded_ipv6_prefix(self):
        c = self.command_for("smtp-fanout")
        ev = self.check_command(c, "2001:db8:100::/56", "smtp-fanout", "block-service", "enforce",
                                [["ip", "2001:db8:100:1::5"], ["prefix", "2001:db8:100::/56"],
                                 ["direction", "from-src"], ["service", "smtp"]])
        self.assertEqual(ev["kind"], "group")
        self.assertEqual(ev["ports"], [25, 465, 587])

    def test_no_command_for_the_unlisted_exporter(self):
        ips = [dict(dict(c)["scope"])["ip"] for c in self.policy.commands()]
        self.assertNotIn("198.51.100.9", ips)
        self.assertEqual(len(ips), 3, ips)

    def test_the_unlisted_exporter_is_named_once(self):
        named = [p for p in map(parse_log_line, self.d.lines)
                 if p and p[1] == "datagram from an unlisted sender dropped"]
        self.assertEqual(named, [("WARN", "datagram from an unlisted sender dropped",
                                  {"sender": "127.0.0.2"})])
        self.assertGreater(self.sent["unlisted"]["datagrams"], 1)

    def test_requests_carry_the_bearer_token(self):
        reqs = self.policy.snapshot()
        self.assertTrue(reqs)
        for r in reqs:
            self.assertEqual(r["headers"].get("authorization"), "Bearer " + TOKEN, r["path"])
        for r in self.policy.snapshot("POST"):
            self.assertEqual(r["path"], "/v0/commands")
            self.assertEqual(r["headers"].get("content-type"), "application/json")

    def test_group_table_is_polled_at_the_interval(self):
        gets = self.policy.snapshot("GET")
        self.assertTrue(all(r["path"] == "/v0/groups" for r in gets))
        # The run lasts 10 s or more with a 1 s interval.
        self.assertGreaterEqual(len(gets), 5)

    def test_commands_are_logged(self):
        lines = [p for p in map(parse_log_line, self.d.lines) if p]
        enacted = [a for lvl, msg, a in lines if msg == "command enacted"]
        self.assertEqual(len(enacted), 3, self.d.stderr())
        ids = {dict(c)["id"] for c in self.policy.commands()}
        self.assertEqual({a["command"] for a in enacted}, ids)
        bf = [a for a in enacted if a["class"] == "bruteforce-fanout"][0]
        self.assertEqual(bf["scope.group"], "cust-blue")
        self.assertEqual(bf["scope.direction"], "from-src")
        self.assertEqual(bf["mode"], "enforce")
        self.assertEqual(bf["outcome"], "blocked")

    def test_metrics(self):
        self.assert_promtool_accepts(self.exposition)
        m = parse_metrics(self.exposition)

        def value(name, **labels):
            return m.get((name, frozenset(labels.items())))

        self.assertEqual(value("velmora_flows_total", sender="router-a"), self.listed_records)
        self.assertEqual([k for k in m if k[0] == "velmora_flows_total"],
                         [("velmora_flows_total", frozenset({("sender", "router-a")}))])
        self.assertEqual(value("velmora_ipfix_dropped_total"), self.sent["unlisted"]["datagrams"])
        self.assertEqual(value("velmora_flows_foreign_total"), self.sent["foreign"]["records"])
        self.assertEqual(value("velmora_commands_total", outcome="blocked"), 2)
        self.assertEqual(value("velmora_commands_total", outcome="accepted"), 1)
        self.assertGreaterEqual(value("velmora_findings_total", **{"class": "scan-fanout"}), 1)
        self.assertGreaterEqual(value("velmora_findings_total", **{"class": "bruteforce-fanout"}), 1)
        self.assertGreaterEqual(value("velmora_findings_total", **{"class": "smtp-fanout"}), 1)
        self.assertEqual(value("velmora_enact_errors_total"), 0)
        self.assertEqual(value("velmora_group_poll_errors_total"), 0)
        self.assertEqual(value("velmora_group_table_rows"), 1)
        self.assertEqual(value("velmora_group_table_epoch_seconds"), GROUPS_EPOCH_UNIX)
        self.assertEqual(value("velmora_window_keys"), 3)  # 198.51.100.7, cust-blue, the /56
        self.assertEqual(value("velmora_window_evicted_total"), 0)
        self.assertEqual(value("velmora_ticks_skipped_total"), 0)
        self.assertEqual(value("velmora_socket_drops_total"), 0)
        self.assertEqual(sorted((dict(k[1])["reason"], v) for k, v in m.items()
                                if k[0] == "velmora_ipfix_errors_total"),
                         [("bad-version", 1), ("short-message", 1)])
        self.assertEqual(value("velmora_ipfix_errors_total", sender="router-a", reason="bad-version"), 1)


# ---------------------------------------------------------------------------
# A policy service that fails or hangs
# ---------------------------------------------------------------------------

class SilentPolicyService:
    """A policy service that accepts connections and never answers: it reads
    nothing and writes nothing until it is closed."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.conns = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def connections(self):
        with self.lock:
            return len(self.conns)

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                c.close()


class PolicyFailureTest(E2ETest):
    def start_with(self, policy):
        self.addCleanup(policy.close)
        listen = "127.0.0.1:%d" % free_port()
        metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        d = self.daemon(config_yaml(listen, metrics=metrics, policy_url=policy.url, token=TOKEN)).start()
        d.listen = listen
        d.wait_line("velmorad started")
        run_gen("-target", listen, "-scenario", "scan", "-src", "198.51.100.7", "-dst", "10.1.0.0/16",
                "-flows", "300")
        return d, metrics

    def test_failed_delivery_is_retried_logged_and_counted(self):
        policy = PolicyService(TOKEN, post_status=503)
        d, metrics = self.start_with(policy)
        attrs = d.wait_line("enact failed", timeout=30)
        posts = policy.commands()
        self.assertEqual(len(posts), 3, "three attempts of one command")
        ids = {dict(c)["id"] for c in posts}
        self.assertEqual(len(ids), 1)
        self.assertEqual(attrs["command"], ids.pop())
        self.assertEqual(attrs["class"], "scan-fanout")
        self.assertIn("dravel 503", attrs["err"])
        m = parse_metrics(scrape(metrics))
        self.assertEqual(m[("velmora_enact_errors_total", frozenset())], 1)
        self.assertNotIn("velmora_commands_total", {name for name, _ in m})
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, d.stderr())

    def test_stop_while_a_command_hangs(self):
        policy = PolicyService(TOKEN, post_delay=30)
        d, _ = self.start_with(policy)
        wait_for(lambda: policy.snapshot("POST"), 25, "the command")
        t0 = time.monotonic()
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(timeout=20), 0, d.stderr())
        self.assertLess(time.monotonic() - t0, 5, "the stop waited for the policy service:\n" + d.stderr())
        self.assertEqual(d.messages()[-1], "velmorad stopped")

    def test_intake_goes_on_while_the_policy_service_never_answers(self):
        """A command that hangs does not hold up intake: flows sent meanwhile
        are all counted, the ticks that fall due are skipped, counted and
        logged once, and a stop ends the daemon at once."""
        policy = SilentPolicyService()
        d, metrics = self.start_with(policy)
        # The first tick sends the scan's command, which hangs.
        wait_for(policy.connections, 25, "the command's connection")

        def value(name):
            return parse_metrics(scrape(metrics)).get((name, frozenset()), 0)

        def flows():
            return sum(v for (name, _), v in parse_metrics(scrape(metrics)).items()
                       if name == "velmora_flows_total")

        before = flows()
        sent = run_gen("-target", d.listen, "-scenario", "clients", "-src", "198.51.100.0/25",
                       "-sources", "50", "-dst", "10.9.0.0/16", "-rate", "8000",
                       "-duration", "3s")["records"]
        self.assertGreater(sent, 4 * 4096, "more records than the flow queue holds")
        wait_for(lambda: flows() == before + sent, 10, "every record counted")
        # The next tick falls due while the command still hangs.
        wait_for(lambda: value("velmora_ticks_skipped_total") >= 1, 15, "a skipped tick")
        attrs = d.wait_line("tick skipped: the previous tick is still running")
        self.assertRegex(attrs["running"], r"^\d+(\.\d+)?s$")
        self.assertEqual(policy.connections(), 1, "the hanging command is still the first attempt")
        self.assertEqual(value("velmora_commands_total"), 0)

        t0 = time.monotonic()
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(timeout=20), 0, d.stderr())
        self.assertLess(time.monotonic() - t0, 5, "the stop waited for the policy service:\n" + d.stderr())
        self.assertEqual(d.messages()[-1], "velmorad stopped")
        skipped = [m for m in d.messages() if m == "tick skipped: the previous tick is still running"]
        self.assertEqual(len(skipped), 1, "one line per run of skipped ticks")


# ---------------------------------------------------------------------------
# The metrics listener under idle, slow and many clients
# ---------------------------------------------------------------------------

HEADER_DEADLINE = 5.0  # seconds for a whole request head


def client_address(i):
    """The i-th of many distinct loopback source addresses (127.1.x.y)."""
    return "127.1.%d.%d" % (i // 250, i % 250 + 1)


def connect_from(addr, source):
    host, port = addr.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=10, source_address=(source, 0))


def timed_scrape(addr, source="127.0.0.2"):
    """Scrapes /metrics from the source address; gives (seconds taken, text)."""
    host, port = addr.rsplit(":", 1)
    t0 = time.monotonic()
    conn = http.client.HTTPConnection(host, int(port), timeout=30, source_address=(source, 0))
    try:
        conn.request("GET", "/metrics")
        resp = conn.getresponse()
        body = resp.read().decode()
        if resp.status != 200:
            raise AssertionError("scrape answered %d: %s" % (resp.status, body))
    finally:
        conn.close()
    return time.monotonic() - t0, body


def closed_by_peer(sock, timeout):
    """Reads until the peer closes the connection or timeout passes; gives the
    monotonic time of the close, or None."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return None
        except ConnectionResetError:
            return time.monotonic()
        if not data:
            return time.monotonic()


class HttpLimitsTest(E2ETest):
    """The metrics listener keeps answering scrapes while other clients hold
    connections open without finishing their requests, idle between requests,
    or trickle their headers; connections beyond a cap are refused and
    counted."""

    COUNT = 200

    def setUp(self):
        super().setUp()
        self.metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        self.d = self.daemon(config_yaml("127.0.0.1:%d" % free_port(), metrics=self.metrics)).start()
        self.d.wait_line("velmorad started")
        wait_for(lambda: self._try(), 10, "the metrics listener")
        self.socks = []
        self.addCleanup(self._close_socks)

    def _try(self):
        try:
            return timed_scrape(self.metrics)
        except OSError:
            return None

    def _close_socks(self):
        for s in self.socks:
            s.close()

    def open_clients(self, first_bytes):
        for i in range(self.COUNT):
            s = connect_from(self.metrics, client_address(i))
            if first_bytes:
                s.sendall(first_bytes)
            self.socks.append(s)

    def assert_scrape_within_a_second(self):
        took, text = timed_scrape(self.metrics)
        self.assertLess(took, 1.0, "scrape took %.2fs" % took)
        return text

    def test_connections_that_never_finish_their_headers(self):
        t0 = time.monotonic()
        self.open_clients(b"GET /metrics HT")
        self.assert_scrape_within_a_second()
        # Every one of them is cut off once its head is overdue.
        for s in self.socks:
            at = closed_by_peer(s, HEADER_DEADLINE + 5)
            self.assertIsNotNone(at, "a half-header connection was never closed")
        self.assertGreaterEqual(at - t0, HEADER_DEADLINE - 0.5)
        self.assert_scrape_within_a_second()

    def test_idle_keep_alive_connections(self):
        host, port = self.metrics.rsplit(":", 1)
        for i in range(self.COUNT):
            c = http.client.HTTPConnection(host, int(port), timeout=10,
                                           source_address=(client_address(i), 0))
            c.request("GET", "/metrics")
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
            self.assertFalse(r.will_close)  # kept alive
            self.socks.append(c.sock)
        replied = time.monotonic()
        self.assert_scrape_within_a_second()
        for s in self.socks:
            at = closed_by_peer(s, HEADER_DEADLINE + 5)
            self.assertIsNotNone(at, "an idle keep-alive connection was never closed")
        self.assertGreaterEqual(at - replied, HEADER_DEADLINE - 0.5)

    def test_trickling_client_is_cut_off(self):
        s = connect_from(self.metrics, "127.0.0.3")
        self.socks.append(s)
        t0 = time.monotonic()
        header = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Trickle: " + b"z" * 100
        done = threading.Event()
        cut = []

        def trickle():
            for b in header:
                if done.is_set():
                    return
                try:
                    s.send(bytes([b]))
                except OSError:
                    return
                time.sleep(0.5)

        def watch():
            cut.append(closed_by_peer(s, HEADER_DEADLINE + 5))
            done.set()

        threads = [threading.Thread(target=trickle), threading.Thread(target=watch)]
        for t in threads:
            t.start()
        time.sleep(1.5)
        self.assert_scrape_within_a_second()
        for t in threads:
            t.join()
        self.assertIsNotNone(cut[0], "the trickling client was never cut off")
        self.assertGreaterEqual(cut[0] - t0, HEADER_DEADLINE - 0.2)
        self.assertLess(cut[0] - t0, HEADER_DEADLINE + 1.0)

    def test_connections_beyond_the_per_address_cap_are_refused_and_counted(self):
        per_address = 64
        for _ in range(per_address):
            self.socks.append(connect_from(self.metrics, "127.0.0.4"))
        refused = 0
        for _ in range(3):
            s = connect_from(self.metrics, "127.0.0.4")
            self.socks.append(s)
            if closed_by_peer(s, 2) is not None:
                refused += 1
        self.assertEqual(refused, 3)
        m = parse_metrics(self.assert_scrape_within_a_second())
        self.assertEqual(m[("velmora_http_refused_total",
                            frozenset({("server", "metrics"), ("reason", "address")}))], 3)
        attrs = self.d.wait_line("http connections refused")
        self.assertEqual((attrs["server"], attrs["reason"], attrs["client"], attrs["refused"]),
                         ("metrics", "address", "127.0.0.4", "1"))
        self.assertEqual(self.d.messages().count("http connections refused"), 1)
        self.d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.d.wait_exit(), 0, self.d.stderr())


if __name__ == "__main__":
    unittest.main()
