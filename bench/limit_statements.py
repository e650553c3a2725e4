#!/usr/bin/env python3
"""The fewest statements that reach the schema of the database phase.

Reads the phase's statements in order (a file for the mariadb client: a first line
"DELIMITER $$", then each statement followed by a line "$$") and writes the same
kind of file with:
  - every ALTER TABLE of a telephony table (cdr, cel, queue_log) folded into one
    ALTER TABLE per table, its clauses in the order the phase sends them (the
    columns, the indexes, ENGINE=InnoDB, CONVERT TO CHARACTER SET), placed where
    the phase sends its first such ALTER;
  - the reads (SELECT, SHOW, DESCRIBE) left out;
  - every other statement (product tables, seed rows, telephony tables that were
    missing, the trigger, the back-fill, the views) kept as it is, in order.
Fails when a kept statement comes between two telephony ALTERs: folding them would
then change what that statement sees.
    limit_statements.py PHASE.sql LIMIT.sql [PEER]
With PEER, the same split for a tool that alters one table at a time on its own
(pt-online-schema-change): PEER-before.sql and PEER-after.sql, the kept statements
before and after the folded ALTERs, in the same kind of file, and PEER-alters.tsv,
a line per table in the same order: the table, a tab, its clauses.
"""
import re
import sys

TELEPHONY = ("cdr", "cel", "queue_log")
ALTER = re.compile(r"^\s*ALTER\s+TABLE\s+`?(\w+)`?\s+(.*?)[\s;]*$", re.IGNORECASE | re.DOTALL)
READ = re.compile(r"^\s*(SELECT|SHOW|DESCRIBE|DESC|EXPLAIN)\b", re.IGNORECASE)


def statements(text):
    lines = text.split("\n")
    if not lines or lines[0] != "DELIMITER $$":
        sys.exit("limit_statements: the file does not begin with DELIMITER $$")
    current = []
    for line in lines[1:]:
        if line == "$$":
            yield "\n".join(current)
            current = []
        else:
            current.append(line)
    if "".join(current).strip():
        sys.exit("limit_statements: the last statement has no $$ after it")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: limit_statements.py PHASE.sql LIMIT.sql [PEER]")
    with open(sys.argv[1], encoding="utf-8") as f:
        phase = list(statements(f.read()))

    kept = []  # statements, with a placeholder where the folded ALTERs go
    clauses = {}  # table -> clauses, in the order sent
    alters_at = None
    kept_since_alter = None
    for sql in phase:
        alter = ALTER.match(sql)
        if alter and alter.group(1) in TELEPHONY:
            if kept_since_alter:
                sys.exit("limit_statements: a statement comes between telephony ALTERs: "
                         + kept_since_alter.strip()[:80])
            if alters_at is None:
                alters_at = len(kept)
                kept.append(None)
            clauses.setdefault(alter.group(1), []).append(alter.group(2))
            continue
        if READ.match(sql):
            continue
        kept.append(sql)
        if alters_at is not None and kept_since_alter is None:
            kept_since_alter = sql
    # A statement after the last ALTER is no reason to refuse; only one in between is.
    if alters_at is None:
        sys.exit("limit_statements: the phase sends no ALTER TABLE of a telephony table")

    folded = ["ALTER TABLE " + table + " " + ", ".join(specs) for table, specs in clauses.items()]
    out = []
    for sql in kept:
        out.extend(folded if sql is None else [sql])
    write_statements(sys.argv[2], out)
    if len(sys.argv) == 4:
        peer = sys.argv[3]
        write_statements(peer + "-before.sql", kept[:alters_at])
        write_statements(peer + "-after.sql", kept[alters_at + 1:])
        with open(peer + "-alters.tsv", "w", encoding="utf-8") as f:
            for table, specs in clauses.items():
                # one line each: the clauses' line breaks and tabs as blanks
                f.write(table + "\t" + re.sub(r"[\t\r\n]+", " ", ", ".join(specs)) + "\n")
    for sql in folded:
        print(sql)


def write_statements(path, sqls):
    with open(path, "w", encoding="utf-8") as f:
        f.write("DELIMITER $$\n")
        for sql in sqls:
            f.write(sql + "\n$$\n")


if __name__ == "__main__":
    main()
