#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""An authority that never answers, for stop tests: listens on 127.0.0.1,
accepts every connection and keeps it open without sending a byte (with
CERT and KEY, after completing the TLS handshake).

  silent_server.py LOG [CERT KEY]

Writes "port N" to LOG once listening, then "accepted" or "handshake" for
each connection as it reaches that point. Runs until killed.
"""
import socket
import ssl
import sys
import threading


def note(log, line):
    with open(log, "a") as f:
        f.write(line + "\n")


def hold(conn, context, log):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
            note(log, "handshake")
        while conn.recv(4096):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def main():
    log = sys.argv[1]
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    note(log, "port %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        note(log, "accepted")
        threading.Thread(target=hold, args=(conn, context, log), daemon=True).start()


main()
