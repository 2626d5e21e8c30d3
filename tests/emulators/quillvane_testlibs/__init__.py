# Stand-in for the external connectivity test suite, for the tests only.
