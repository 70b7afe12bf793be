"""Proving a release: python3 -B -P -m release.verify, with the proofs of
its signatures (authenticode) and of the exe's image (image)."""
