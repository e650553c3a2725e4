#!/usr/bin/env python3
"""Compares the plan that `zorvak-installer --check` printed with the statements
that the following run sent, as the server's general log holds them.

  scripts/compare-plan.py CHECK_OUTPUT LOGGED_HEX

CHECK_OUTPUT: what the check wrote to standard output. LOGGED_HEX: one line per
statement of the run's account, HEX(argument) of mysql.general_log (Query and
Execute), in order. Reads are left out of the comparison. The plan shows the
administrator's password as ***; any quoted value stands for it there.
Prints the outcome; exit status 0 when they are equal, 1 otherwise.
"""
import re
import sys

READS = ("SELECT ", "SHOW ", "DESCRIBE ", "DESC ", "EXPLAIN ", "USE ", "SET NAMES ",
         "SET SESSION ", "SET @@SESSION.", "SET AUTOCOMMIT")


def as_logged(statement):
    """The server logs a statement without blanks before it and without blanks
    and semicolons after it."""
    return statement.lstrip(" \t\r\n").rstrip(" \t\r\n;")


def planned(out):
    text = re.sub(r"\x1b\[[0-9;]*m", "", out)
    start = text.find("в каком их отправит установка\n\n")
    if start < 0:
        sys.exit("compare-plan: the check printed no plan of statements")
    text = text[text.index("\n\n", start) + 2:text.find("\n\nПлан: команды docker", start)]
    statements = []
    for block in re.split(r"^-- .*\n", text, flags=re.M)[1:]:
        statements.append(as_logged(block))
    return statements


def sent(lines):
    statements = []
    for line in lines:
        line = line.strip()
        if not line:
            continue
        statement = bytes.fromhex(line).decode("utf-8")
        if not statement.lstrip().upper().startswith(READS):
            statements.append(statement)
    return statements


def matches(plan, logged):
    pattern = re.escape(plan).replace(re.escape("***"), r"'(?:[^'\\]|\\.)*'")
    return re.fullmatch(pattern, logged, flags=re.S) is not None


def main():
    with open(sys.argv[1], encoding="utf-8", errors="replace") as out:
        plan = planned(out.read())
    with open(sys.argv[2], encoding="ascii") as log:
        logged = sent(log)
    for i in range(max(len(plan), len(logged))):
        p = plan[i] if i < len(plan) else "(nothing)"
        s = logged[i] if i < len(logged) else "(nothing)"
        if not matches(p, s):
            print(f"The run differs from the check's plan at statement {i + 1}:\n"
                  f"  planned: {p[:200]}\n  sent:    {s[:200]}")
            return 1
    print(f"The run sent exactly the {len(plan)} statements of the check's plan, in its order.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
