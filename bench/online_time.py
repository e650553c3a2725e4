#!/usr/bin/env python3
"""Where an --online run's time goes, from its run log (BENCH_RUN_LOG of bench-db-phase).

Sums the server's time of every statement the run logged (the "-> ..., T ms" line under each
"sql" entry) by what the statement does, and the holds (the "held back N times, T ms in all"
lines). The copy's own INSERT ... SELECT of each piece is not in the run log: it is the time
between a piece's START TRANSACTION and the next statement, and is counted with the copy. What is
left of the run's wall time (first entry to last) is the installer's own time between
statements: its sleeps, the client's round trips and its own work.
    online_time.py RUN-LOG [--shapes]
--shapes also lists every statement shape (numbers masked) with its class, count and time.
"""
import re
import sys
from collections import Counter
from datetime import datetime

# The first class whose pattern matches a statement takes its time.
CLASSES = [
    ("numbering", r"`zorvak_rows_|zorvak_numbered|ROW_NUMBER\(\)"),
    ("verification (checksums)", r"^SELECT COUNT\(\*\), SUM\(CRC32"),
    ("index builds", r"^ALTER TABLE \S+ (NOWAIT )?ADD (KEY|INDEX|UNIQUE|FULLTEXT)"),
    ("copy", r"^INSERT (IGNORE )?INTO `zorvak_(new|mid)_|^SELECT `id` FROM `zorvak_(old|mid|new)_|"
             r"^SELECT `id` FROM `(cdr|cel|queue_log)` WHERE `id`|^START TRANSACTION|^COMMIT"),
    ("move and back-fill", r"^UPDATE |^INSERT (IGNORE )?INTO `(cdr|cel|queue_log)`|^DELETE FROM `zorvak_"),
    ("swaps", r"^RENAME TABLE|^LOCK TABLES|^UNLOCK TABLES"),
    ("pacing probes", r"^SHOW GLOBAL STATUS|information_schema\.PROCESSLIST"),
    ("rebuild record", r"zorvak_online_(rebuilds|indexes)"),
    ("tables made and dropped", r"^CREATE TABLE|^DROP TABLE|^ALTER TABLE"),
]

ENTRY = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (\S+) ?(.*)$")
RESULT = re.compile(r"^\s+-> .*?([\d.]+) ms$")
HELD = re.compile(r"^(.*) held back (\d+) times, (\d+) ms in all, the longest (\d+) ms")


def classify(sql):
    for name, pattern in CLASSES:
        if re.search(pattern, sql):
            return name
    return "other statements"


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: online_time.py RUN-LOG [--shapes]")
    first = last = None
    current = None
    time = Counter()
    count = Counter()
    shapes = Counter()
    shape_time = Counter()
    holds = Counter()
    hold_ms = Counter()
    longest = 0
    previous_at = None  # when the last statement ended, and which it was
    previous_sql = None
    entry_at = None
    gaps = 0.0
    with open(sys.argv[1], encoding="utf-8", errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            entry = ENTRY.match(line)
            if entry:
                at = datetime.strptime(entry.group(1), "%Y-%m-%d %H:%M:%S.%f")
                first = first or at
                last = at
                if entry.group(2) == "sql":
                    entry_at = at
                current = entry.group(3) if entry.group(2) == "sql" else None
                held = HELD.match(entry.group(3)) if entry.group(2) == "online" else None
                if held:
                    what = re.sub(r" of \S+$", "", held.group(1))
                    holds[what] += int(held.group(2))
                    hold_ms[what] += int(held.group(3))
                    longest = max(longest, int(held.group(4)))
                continue
            result = RESULT.match(line)
            if result and current is not None:
                ms = float(result.group(1))
                # An entry is written when its statement has ended: the time before the
                # statement began, since the last one ended, is the installer's own.
                if previous_at is not None:
                    gap = max(0.0, (entry_at - previous_at).total_seconds() * 1000 - ms)
                    if previous_sql == "START TRANSACTION":
                        time["copy: the pieces' INSERT ... SELECT (not in the log)"] += gap
                    else:
                        gaps += gap
                previous_at, previous_sql = entry_at, current
                name = classify(current)
                time[name] += ms
                count[name] += 1
                shape = re.sub(r"\d+", "N", current)[:110]
                shapes[(name, shape)] += 1
                shape_time[(name, shape)] += ms
                current = None
    if first is None:
        sys.exit("online_time: no entries in " + sys.argv[1])
    wall = (last - first).total_seconds() * 1000
    held = sum(hold_ms.values())
    print(f"run log {first:%H:%M:%S}–{last:%H:%M:%S}: {wall / 1000:.1f} s")
    print("| where | statements | seconds | share |")
    print("| --- | --- | --- | --- |")
    for name, ms in time.most_common():
        print(f"| {name} | {count[name]} | {ms / 1000:.1f} | {100 * ms / wall:.0f}% |")
    print(f"| holds, in all ({sum(holds.values())}, the longest {longest / 1000:.1f} s) | — |"
          f" {held / 1000:.1f} | {100 * held / wall:.0f}% |")
    for what, ms in hold_ms.most_common():
        print(f"| holds: {what} ({holds[what]}) | — | {ms / 1000:.1f} | {100 * ms / wall:.0f}% |")
    rest = gaps - held
    print(f"| between statements, not held (the installer's own time, sleeps, round trips) | — |"
          f" {rest / 1000:.1f} | {100 * rest / wall:.0f}% |")
    if len(sys.argv) == 3 and sys.argv[2] == "--shapes":
        for (name, shape), ms in shape_time.most_common():
            print(f"{ms:10.1f} ms {shapes[(name, shape)]:5}  {name}: {shape}")


if __name__ == "__main__":
    main()
