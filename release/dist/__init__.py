"""Building a release: dist.sh and what it runs to sign, record and pack
the build (python3 -B -P -m release.dist.NAME)."""
