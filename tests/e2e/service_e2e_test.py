#!/usr/bin/env python3
"""velmorad under a service manager's notify protocol: a unix datagram socket
of the test's own, named in NOTIFY_SOCKET as systemd names its own, receives
READY=1 once the daemon serves and STOPPING=1 at the stop.

Run by hand like velmorad_e2e_test.py.
"""

import errno
import os
import select
import signal
import socket
import tempfile
import unittest

from velmorad_e2e_test import E2ETest, START_TIMEOUT, config_yaml, free_port, scrape


class ServiceNotifyTest(E2ETest):
    def setUp(self):
        super().setUp()
        tmp = tempfile.TemporaryDirectory(prefix="velmorad-notify-")
        self.addCleanup(tmp.cleanup)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        path = os.path.join(tmp.name, "notify")
        self.sock.bind(path)
        # The daemon inherits the environment.
        os.environ["NOTIFY_SOCKET"] = path
        self.addCleanup(os.environ.pop, "NOTIFY_SOCKET", None)

    def receive(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        self.assertTrue(ready, "no message on the notify socket within %.0fs" % timeout)
        return self.sock.recv(4096).decode()

    def test_ready_once_serving_and_stopping_at_the_stop(self):
        listen = "127.0.0.1:%d" % free_port()
        metrics = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        d = self.daemon(config_yaml(listen, metrics=metrics)).start()

        self.assertEqual(self.receive(START_TIMEOUT),
                         "READY=1\nSTATUS=receiving flows on %s; senders: 1" % listen)
        # Ready means serving: the collector's port is taken and the metrics
        # listener answers.
        host, port = listen.rsplit(":", 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            with self.assertRaises(OSError) as err:
                s.bind((host, int(port)))
            self.assertEqual(err.exception.errno, errno.EADDRINUSE)
        self.assertIn("velmora_flows_foreign_total", scrape(metrics))

        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.receive(10), "STOPPING=1\nSTATUS=stopping")
        self.assertEqual(d.wait_exit(), 0, d.stderr())
        # One message each.
        self.assertEqual(select.select([self.sock], [], [], 0)[0], [])


if __name__ == "__main__":
    unittest.main()
