"""Stand-in for the connectivity test suite that the test command runs.

It passes or fails on demand: TRELMARK_FAKE_SUITE_RESULT is "pass" or "fail"
(anything else fails too). When TRELMARK_FAKE_SUITE_MARKER names a file, the
run appends its working directory to it, so a test can tell that it ran; with
a marker, TRELMARK_FAKE_SUITE_FAIL_AT=n makes the n-th run (the n-th line of
the marker) fail whatever the result asked for.
"""
import os
import unittest


class RemoteTests(unittest.TestCase):
    def test_ping(self):
        marker = os.environ.get("TRELMARK_FAKE_SUITE_MARKER")
        runs = 0
        if marker:
            with open(marker, "a", encoding="utf-8") as f:
                f.write(os.getcwd() + "\n")
            with open(marker, encoding="utf-8") as f:
                runs = len(f.readlines())
        fail_at = os.environ.get("TRELMARK_FAKE_SUITE_FAIL_AT")
        if fail_at and runs == int(fail_at):
            self.fail("connectivity test failed on demand at run " + fail_at)
        self.assertEqual(os.environ.get("TRELMARK_FAKE_SUITE_RESULT"), "pass", "connectivity test failed on demand")
