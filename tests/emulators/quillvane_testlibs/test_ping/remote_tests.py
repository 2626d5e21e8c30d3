"""Stand-in for the connectivity test suite that the test command runs.

It passes or fails on demand: TRELMARK_FAKE_SUITE_RESULT is "pass" or "fail"
(anything else fails too). When TRELMARK_FAKE_SUITE_MARKER names a file, the
run appends its working directory to it, so a test can tell that it ran.
"""
import os
import unittest


class RemoteTests(unittest.TestCase):
    def test_ping(self):
        marker = os.environ.get("TRELMARK_FAKE_SUITE_MARKER")
        if marker:
            with open(marker, "a", encoding="utf-8") as f:
                f.write(os.getcwd() + "\n")
        self.assertEqual(os.environ.get("TRELMARK_FAKE_SUITE_RESULT"), "pass", "connectivity test failed on demand")
