"""Running something contained: contained_run.sh and the checks that run
inside it (contained_check, notice_check, identity_check.exe)."""
