"""The release tools: what `make dist` and `make verify` run.

dist/ builds a release, verify/ proves one, sandbox/ runs what must be run
contained; the modules here are the leaves they share (the layout and the
record, the archive's format, printing text from outside, the exe's keys,
running a tool, the build's env files). Each module is run as
`python3 -B -P -m release.NAME` with the checkout on PYTHONPATH, or
imported; ARCHITECTURE.md says what each one owns.
"""
