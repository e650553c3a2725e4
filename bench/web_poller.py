#!/usr/bin/python3
"""Polls http://127.0.0.1:8768/ every 50 ms until it is sent SIGTERM, then
prints the longest time the web interface did not answer with a 2xx or 3xx:
from the last healthy answer before an outage to the first one after it, in
milliseconds (0 when it never stopped answering). web_poller.py [PORT]"""
import http.client
import signal
import sys
import time

port = int(sys.argv[1]) if len(sys.argv) > 1 else 8768
stopped = False


def stop(*_):
    global stopped
    stopped = True


signal.signal(signal.SIGTERM, stop)


def healthy():
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=0.2)
        connection.request("GET", "/")
        status = connection.getresponse().status
        connection.close()
        return 200 <= status < 400
    except OSError:
        return False


last_ok = None
longest = 0.0
down = False
while not stopped:
    started = time.monotonic()
    ok = healthy()
    now = time.monotonic()
    if ok:
        if down and last_ok is not None:
            longest = max(longest, now - last_ok)
        down = False
        last_ok = now
    else:
        down = True
    time.sleep(max(0.0, 0.05 - (time.monotonic() - started)))
if down and last_ok is not None:
    longest = float("inf")  # it never came back
print("inf" if longest == float("inf") else round(longest * 1000))
