"""Starts the test server, runs one client program against it, stops the server.

usage: run_client.py [--deadline-ms N] [--max-pending N] SERVER_BINARY INTERPRETER CLIENT_SCRIPT
The client learns the port and the CA file from VESK_PORT and VESK_CA.
"""
import os
import subprocess
import sys
import tempfile
import threading

HANDSHAKE_DEADLINE_MS = "1500"


def main():
    args = sys.argv[1:]
    deadline_ms, extra = HANDSHAKE_DEADLINE_MS, []
    while args[0].startswith("--"):
        option, value, args = args[0], args[1], args[2:]
        if option == "--deadline-ms":
            deadline_ms = value
        elif option == "--max-pending":
            extra = [value]
    server_binary, interpreter, script = args[:3]
    with tempfile.TemporaryDirectory(prefix="vesk-ws-e2e-") as work:
        server = subprocess.Popen([server_binary, work, deadline_ms] + extra,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        log_lines = []
        threading.Thread(target=lambda: log_lines.extend(server.stderr), daemon=True).start()
        try:
            ready = {}
            timer = threading.Timer(30, server.kill)
            timer.start()
            while len(ready) < 2:
                line = server.stdout.readline()
                if not line:
                    print("test server ended before it was ready", file=sys.stderr)
                    return 1
                key, _, value = line.strip().partition(" ")
                ready[key] = value
            timer.cancel()
            env = dict(os.environ, VESK_PORT=ready["PORT"], VESK_CA=ready["CA"])
            try:
                result = subprocess.run([interpreter, script], env=env, timeout=120)
                code = result.returncode
            except subprocess.TimeoutExpired:
                print("client timed out", file=sys.stderr)
                code = 1
        finally:
            server.kill()
            server.wait()
        if code != 0:
            print("---- server log ----", file=sys.stderr)
            sys.stderr.write("".join(log_lines[-200:]))
        return code


if __name__ == "__main__":
    sys.exit(main())
