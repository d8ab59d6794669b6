#!/usr/bin/env python3
"""scripts/parvctl against a real engine in its isolated mode: the handshake, request ids after refusals, waits on
state keys, exit codes, and that nothing is left outside the client's own folder.

    parvctl_test.py PATH_TO_ParvEngine
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLIENT = os.path.join(TOP, "scripts", "parvctl")
ENGINE = None


class Parvctl(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.folder.name, "home")
        self.temp = os.path.join(self.folder.name, "tmp")
        os.makedirs(self.home)
        os.makedirs(self.temp)

    def tearDown(self):
        self.folder.cleanup()

    def run_client(self, *words):
        env = dict(os.environ, HOME=self.home, TMPDIR=self.temp)
        env.pop("PARV_SIM_MACHINE", None)
        done = subprocess.run([sys.executable, CLIENT, "-q", "--timeout", "20", *words], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        lines = [json.loads(line) for line in done.stdout.decode().splitlines()]
        return done.returncode, lines, done.stderr.decode()

    def test_operations_after_a_refusal_keep_their_own_ids(self):
        # An operation's refusal uses up its id: the next request must carry a new one or be refused itself.
        code, lines, err = self.run_client("--isolated", "--exe", ENGINE, "nosuchOp", "sessionSnapshot",
                                           "tuningCancel", '{"x":1}', "sessionSnapshot")
        acks = [line for line in lines if line.get("type") == "ack"]
        self.assertEqual([ack["id"] for ack in acks], [1, 2, 3, 4], err)
        self.assertEqual([ack["ok"] for ack in acks], [False, True, False, True])
        self.assertEqual(acks[0]["error"], "不支持的操作：nosuchOp")
        self.assertEqual(acks[2]["error"], "此调音操作不接受额外参数")
        self.assertEqual(acks[1]["schemaVersion"], 5)
        self.assertEqual(len({ack["engineInstance"] for ack in acks}), 1)
        self.assertEqual(code, 1, "a refusal is exit code 1")

    def test_a_start_is_followed_to_running_and_state_keys_are_shown_when_they_change(self):
        code, lines, err = self.run_client("--isolated", "--exe", ENGINE, "--state", "running,deviceDiscovery.ready",
                                           "start", "+wait", "running", "stop")
        self.assertEqual(code, 0, err)
        states = [line["state"] for line in lines if line.get("type") == "state"]
        self.assertIn({"running": True, "deviceDiscovery.ready": True}, states)
        self.assertTrue(all(a != b for a, b in zip(states, states[1:])), "only changes are printed")
        acks = [line for line in lines if line.get("type") == "ack"]
        self.assertEqual([ack["ok"] for ack in acks], [True, True])
        self.assertTrue(acks[0]["pending"])

    def test_the_isolated_engine_keeps_everything_in_its_folder(self):
        code, _, err = self.run_client("--isolated", "--exe", ENGINE, "set", '{"path":"monitor.mic","value":0.5}')
        self.assertEqual(code, 0, err)
        self.assertEqual(os.listdir(self.home), [], "the home stays untouched")
        self.assertEqual(os.listdir(self.temp), [], "the private folder is removed")
        code, _, err = self.run_client("--isolated", "--keep", "--exe", ENGINE, "sessionSnapshot")
        self.assertEqual(code, 0, err)
        kept = os.listdir(self.temp)
        self.assertEqual(len(kept), 1)
        self.assertTrue(os.listdir(os.path.join(self.temp, kept[0], "root", "engine")), "the engine stored there")

    def test_a_terminated_client_ends_its_engine_and_removes_its_folder(self):
        env = dict(os.environ, HOME=self.home, TMPDIR=self.temp)
        client = subprocess.Popen([sys.executable, CLIENT, "-q", "--isolated", "--exe", ENGINE, "--state", "enginePid",
                                   "+sleep", "60"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        pid = json.loads(client.stdout.readline())["state"]["enginePid"]
        client.terminate()
        self.assertEqual(client.wait(timeout=30), 128 + signal.SIGTERM)
        self.assertEqual(os.listdir(self.temp), [], "the private folder is removed")
        try:
            with open("/proc/%d/status" % pid) as status:
                self.assertIn("Z", [line.split()[1] for line in status if line.startswith("State:")],
                              "the engine has ended")
        except FileNotFoundError:
            pass

    def test_no_service_is_exit_code_two(self):
        code, lines, err = self.run_client("--socket", os.path.join(self.temp, "nothing"), "sessionSnapshot")
        self.assertEqual((code, lines), (2, []))
        self.assertIn("parvctl:", err)

    def test_a_wait_that_never_comes_ends_the_run(self):
        code, lines, err = self.run_client("--isolated", "--exe", ENGINE, "--timeout", "2", "+wait", "running",
                                           "sessionSnapshot")
        self.assertEqual(code, 1)
        self.assertIn("timed out waiting for running", err)
        self.assertEqual([line for line in lines if line.get("type") == "ack"], [], "nothing after the wait is sent")


if __name__ == "__main__":
    ENGINE = sys.argv.pop(1)
    unittest.main()
