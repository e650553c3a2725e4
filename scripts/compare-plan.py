#!/usr/bin/env python3
"""Compares the plan that `zorvak-installer --check` printed with the statements
that the following run sent, as the server's general log holds them.

  scripts/compare-plan.py CHECK_OUTPUT LOGGED_HEX STEP_READS

CHECK_OUTPUT: what the check wrote to standard output. LOGGED_HEX: one line per
statement of the run's account, HEX(argument) of mysql.general_log (Query and
Execute), in order. STEP_READS: the reads that the run's database steps may
send, one a line, as the installer's code defines them (what the test bench's
zorvak-step-reads prints); a ? in one stands for a value bound to it, which the
log shows in its place. Every statement the run sent is compared: each is either
the plan's next statement or one of those reads; anything else, a setting or
another read among them, is a difference. The plan shows the administrator's
password as ***; any quoted value stands for it there.
Prints the outcome; exit status 0 when they are equal, 1 otherwise.
"""
import re
import sys

# A value bound to a prepared statement, as the general log shows it in place
# of its ?: a quoted string, a number or NULL.
BOUND_VALUE = r"(?:'(?:[^'\\]|\\.)*'|-?[0-9]+(?:\.[0-9]+)?|NULL)"


def step_reads(lines):
    """The reads of the database steps, one a line, as patterns of what the log holds."""
    return [re.compile(re.escape(line).replace(re.escape("?"), BOUND_VALUE), flags=re.S)
            for line in (line.rstrip("\n") for line in lines) if line]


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
        if line:
            statements.append(bytes.fromhex(line).decode("utf-8"))
    return statements


def is_step_read(statement, reads):
    return any(read.fullmatch(statement) for read in reads)


def matches(plan, logged):
    pattern = re.escape(plan).replace(re.escape("***"), r"'(?:[^'\\]|\\.)*'")
    return re.fullmatch(pattern, logged, flags=re.S) is not None


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: compare-plan.py CHECK_OUTPUT LOGGED_HEX STEP_READS")
    with open(sys.argv[1], encoding="utf-8", errors="replace") as out:
        plan = planned(out.read())
    with open(sys.argv[2], encoding="ascii") as log:
        logged = sent(log)
    with open(sys.argv[3], encoding="utf-8") as listed:
        reads = step_reads(listed)
    changes = []
    set_aside = 0
    for number, statement in enumerate(logged, 1):
        if is_step_read(statement, reads):
            set_aside += 1
        else:
            changes.append((number, statement))
    for i in range(max(len(plan), len(changes))):
        p = plan[i] if i < len(plan) else "(nothing)"
        number, s = changes[i] if i < len(changes) else (len(logged) + 1, "(nothing)")
        if not matches(p, s):
            print(f"The run differs from the check's plan at statement {i + 1} of the plan, "
                  f"the run's statement {number}:\n"
                  f"  planned: {p[:200]}\n  sent:    {s[:200]}")
            return 1
    print(f"The run sent exactly the {len(plan)} statements of the check's plan, in its order; "
          f"besides them only the {set_aside} reads of the database steps.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
