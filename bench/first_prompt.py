#!/usr/bin/env python3
"""Start-up time of installers to their first prompt.

    bench/first_prompt.py ROUNDS INSTALLER...

Starts each installer ROUNDS times, interleaved, with the stand-in docker first
on PATH and nothing typed, and takes the time from the start to the first
prompt ("Enter - продолжить") on its standard output; then ends it. Prints the
size and the median, lowest and highest time of each.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MARKER = "Enter - продолжить".encode()


def first_prompt(installer, path):
    started = time.perf_counter()
    child = subprocess.Popen([installer], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env={"PATH": path})
    seen = b""
    while MARKER not in seen:
        chunk = os.read(child.stdout.fileno(), 4096)
        if not chunk:
            raise SystemExit(f"{installer} ended before its first prompt")
        seen += chunk
    elapsed = time.perf_counter() - started
    child.kill()
    child.wait()
    return elapsed


def main():
    rounds = int(sys.argv[1])
    installers = sys.argv[2:]
    bench = os.path.dirname(os.path.abspath(__file__))
    docker_dir = os.path.join(bench, "..", "tests", "support")
    # A directory of this run's own for the stand-in docker: a fixed name in
    # /tmp would be shared with another run, or planted by another user.
    bin_dir = tempfile.mkdtemp(prefix="first-prompt-bin.")
    path = bin_dir + ":/bin:/usr/bin"
    os.symlink(os.path.abspath(os.path.join(docker_dir, "fake-docker")),
               os.path.join(bin_dir, "docker"))
    times = {installer: [] for installer in installers}
    for installer in installers:
        first_prompt(installer, path)  # warm the page cache
    for _ in range(rounds):
        for installer in installers:
            times[installer].append(first_prompt(installer, path))
    shutil.rmtree(bin_dir)
    for installer in installers:
        ms = [t * 1000 for t in times[installer]]
        print(f"{installer}: {os.path.getsize(installer)} bytes; first prompt after "
              f"{statistics.median(ms):.1f} ms (median of {rounds}; {min(ms):.1f}-{max(ms):.1f})")


main()
