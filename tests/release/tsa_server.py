"""A throwaway RFC 3161 time-stamp server for the tests: `openssl ts
-reply` behind http.server, on 127.0.0.1 and a port of its own.

    serve(config, clock=None, alter=None) -> (server, url)
                                         in this process, on a thread
    tsa_server.py CONFIG                 in its own: prints the URL, then
                                         serves until it is killed

CONFIG is an `openssl ts` configuration naming the TSA's certificate, key
and serial file (section "tsa", default_tsa). With a clock (a faketime
offset such as "-21d"), openssl stamps at that time: a TSA of the past, or
one whose clock is wrong. With alter (a function of the query's DER), it
answers the query alter returns: a reply to another request.
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading


class TsaHandler(http.server.BaseHTTPRequestHandler):
    config = None
    clock = None
    alter = None

    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        if self.alter is not None:
            query = self.alter(query)
        faked = [] if self.clock is None else ["faketime", "-f", self.clock]
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "query.tsq")
            with open(path, "wb") as file:
                file.write(query)
            result = subprocess.run(
                [*faked, "openssl", "ts", "-reply", "-config", self.config,
                 "-queryfile", path, "-out", path + ".tsr"],
                capture_output=True, stdin=subprocess.DEVNULL, check=False)
            if result.returncode != 0:
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(path + ".tsr", "rb") as file:
                reply = file.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def serve(config, clock=None, alter=None):
    """Starts serving on a thread; returns the server and its URL."""
    handler = type("Handler", (TsaHandler,), {
        "config": config, "clock": clock,
        "alter": None if alter is None else staticmethod(alter)})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    running, url = serve(sys.argv[1])
    print(url, flush=True)
    threading.Event().wait()
