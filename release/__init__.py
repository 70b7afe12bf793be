"""The release tools: what `make dist` and `make verify` run.

Each module is run as `python3 -B -P -m release.NAME` with the checkout on
PYTHONPATH, or imported; ARCHITECTURE.md says what each one owns.
"""
