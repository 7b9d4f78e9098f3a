#!/usr/bin/env python3
"""tests/fixtures/with-keyring.sh returns the wrapped program's status and leaves nothing
running in every case: a clean exit, a crash that leaves a child behind, and the wrapper
itself being terminated. A process left behind would hold the caller's pipe open."""

import os
import signal
import subprocess
import time
import unittest
import uuid

WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                       "with-keyring.sh")


def processes_with(tag):
    """Pids whose command line mentions tag (a unique sleep length names each case)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if tag.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


class WithKeyring(unittest.TestCase):
    def run_wrapped(self, script, stdin=b""):
        # Reading the output to its end is what hangs when a process keeps the pipe open.
        started = time.monotonic()
        done = subprocess.run([WRAPPER, "sh", "-c", script], input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        return done.returncode, done.stdout, time.monotonic() - started

    def test_status_input_and_keyring_pass_through(self):
        code, out, _ = self.run_wrapped(
            'read line; printf pw | secret-tool store --label=t k v && secret-tool lookup k v;'
            ' echo " $line $QUILLHAVEN_TEST_KEYRING"; exit 3', stdin=b"hello\n")
        self.assertEqual(code, 3)
        self.assertEqual(out, b"pw hello 1\n")

    def test_a_crash_that_leaves_a_child_returns_at_once_with_the_crash_status(self):
        tag = f"{77 + uuid.uuid4().int % 1000}.5"
        code, _, took = self.run_wrapped(f"sleep {tag} & kill -SEGV $$")
        self.assertEqual(code, 128 + signal.SIGSEGV)
        self.assertLess(took, 30)
        self.assertEqual(processes_with(tag), [])

    def test_terminating_the_wrapper_ends_everything_it_started(self):
        tag = f"{1077 + uuid.uuid4().int % 1000}.5"
        wrapper = subprocess.Popen([WRAPPER, "sh", "-c", f"sleep {tag} & sleep {tag}"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while len(processes_with(tag)) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(processes_with(tag)), 2)
        wrapper.terminate()
        wrapper.stdout.read()  # returns only once nobody holds the pipe
        self.assertEqual(wrapper.wait(timeout=10), 143)
        self.assertEqual(processes_with(tag), [])


if __name__ == "__main__":
    unittest.main()
