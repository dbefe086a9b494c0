#!/usr/bin/env python3
"""A webhook sink for the delivery tests, on 127.0.0.1 only: prints "port N" when it listens,
appends each request as one line to LOG (the status it answers, then the Idempotency-Key,
X-Velkin-Signature, Content-Type, X-Velkin-Signature-V2, Host and Authorization headers and the
body, tab-separated), and answers 200, or
500 to the first --fail requests, after --sleep seconds. With --tls CERT KEY it speaks HTTPS.

    sink.py LOG [--fail N] [--sleep S] [--tls CERT KEY] [--port P]
"""
import argparse
import http.server
import ssl
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("log")
parser.add_argument("--fail", type=int, default=0)
parser.add_argument("--sleep", type=float, default=0)
parser.add_argument("--tls", nargs=2)
parser.add_argument("--port", type=int, default=0)
args = parser.parse_args()
lock = threading.Lock()
seen = {"requests": 0}


class Sink(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with lock:
            seen["requests"] += 1
            failing = seen["requests"] <= args.fail
            with open(args.log, "a") as log:
                log.write("\t".join([str(500 if failing else 200), self.headers.get("Idempotency-Key", ""),
                                      self.headers.get("X-Velkin-Signature", ""),
                                      self.headers.get("Content-Type", ""),
                                      self.headers.get("X-Velkin-Signature-V2", ""), self.headers.get("Host", ""),
                                      self.headers.get("Authorization", ""), body.decode()]) + "\n")
        time.sleep(args.sleep)
        self.send_response(500 if failing else 200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *_):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Sink)
if args.tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls[0], args.tls[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"port {server.server_address[1]}", flush=True)
server.serve_forever()
