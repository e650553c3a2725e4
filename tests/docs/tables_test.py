#!/usr/bin/env python3
"""Compares the installer's own tables with its manuals, both ways: every option
(installer/arguments.cc), answer key (installer/answers.cc), result status, step and
exit status (docs/result-schema.json, whose values the code writes) and finding code
(installer/check.cc and the refusals) is in the administrator's or the integrator's
manual, and the manuals name none that the installer does not have."""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
ADMIN = (ROOT / "docs/administrator.md").read_text(encoding="utf-8")
INTEGRATOR = (ROOT / "docs/integrator.md").read_text(encoding="utf-8")
failures = []


def code_of(path):
    return (ROOT / path).read_text(encoding="utf-8")


def section(text, heading):
    """The text under `heading` (a ## or ### line) up to the next heading of its level or above."""
    level = heading.split(" ")[0]
    start = text.index(heading + "\n")
    rest = text[start + len(heading) + 1:]
    ends = [m.start() for m in re.finditer(r"^#{1,%d} " % len(level), rest, re.M)]
    return rest[:ends[0]] if ends else rest


def same(what, in_code, in_manual, where):
    for name in sorted(in_code - in_manual):
        failures.append(f"{what} {name!r} of the installer is not in {where}")
    for name in sorted(in_manual - in_code):
        failures.append(f"{what} {name!r} of {where} is not the installer's")


# Options: kOptions, against the list under "## Options" and every command line of the manuals.
table = code_of("installer/arguments.cc")
table = table[table.index("kOptions[] = {"):]
options = set(re.findall(r'\{"(--[a-z-]+)", Kind::', table[:table.index("};")]))
listed = set(re.findall(r"^- `(--[a-z-]+)", section(ADMIN, "## Options"), re.M))
same("option", options, listed, "the administrator's manual's Options")
for text, where in ((ADMIN, "the administrator's manual"), (INTEGRATOR, "the integrator's manual")):
    for command in re.findall(r"zorvak-installer((?: +\[?-[^`\n|<>]*)+)", text):
        for option in re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", command):
            if option not in options:
                failures.append(f"{where} gives zorvak-installer the option {option}, which it does not have")

# Answer keys: the table of installer/answers.cc against the integrator's table of keys.
keys = set(re.findall(r'\{"([a-z_]+)", &Answers::', code_of("installer/answers.cc")))
rows = set(re.findall(r"^\| `([a-z_]+)` \| ", section(INTEGRATOR, "### Named answers: `--answers`"), re.M))
same("answer key", keys, rows, "the integrator's table of keys")

# Result statuses and steps: the schema's values, which the code writes, against the integrator's table.
schema = json.loads((ROOT / "docs/result-schema.json").read_text(encoding="utf-8"))["properties"]
sources = "".join(p.read_text(encoding="utf-8") for p in (ROOT / "installer").glob("*.cc")
                  if not p.name.endswith("_test.cc"))
document = section(INTEGRATOR, "## The result document (`--result FILE`)")
status_row = next(line for line in document.splitlines() if line.startswith("| `status` |"))
same("result status", set(schema["status"]["enum"]), set(re.findall(r"`([a-z_]+)` \(", status_row)),
     "the integrator's row of `status`")
for status in schema["status"]["enum"]:
    if f'"{status}"' not in sources:
        failures.append(f"result status {status!r} of the schema is written nowhere in installer/")
steps = next(v for v in schema["steps"]["oneOf"] if v.get("type") == "array")["items"]["properties"]["step"]["enum"]
steps_row = next(line for line in document.splitlines() if line.startswith("| `steps` |"))
same("step", set(steps), set(re.findall(r"`([a-z_]+)`", steps_row.split("in order:")[1].split("; the last")[0])),
     "the integrator's row of `steps`")
flow_steps = set(re.findall(r'"([a-z_]+)"', "\n".join(
    line for flow in ("installer/flow.cc", "installer/upgrade.cc")
    for line in code_of(flow).splitlines() if "result::step(" in line)))
same("step", flow_steps, set(steps), "docs/result-schema.json")

# Exit statuses: the schema's, against the administrator's "Exit status".
exits = section(ADMIN, "## Exit status")
given = set(int(n) for n in re.findall(r"^- `(\d+)`", exits, re.M))
wanted = set(next(v for v in schema["exit_status"]["anyOf"] if "enum" in v)["enum"])
signal = next(v for v in schema["exit_status"]["anyOf"] if "minimum" in v)
if signal["minimum"] == 129:
    wanted.add(128)
same("exit status", wanted, given, "the administrator's Exit status")

# Finding codes: kCodes and the endings and refusals the flow writes, against the integrator's list.
check = code_of("installer/check.cc")
check = check[check.index("kCodes[] = {"):]
codes = set(re.findall(r'"([a-z0-9_]+)"\}', check[:check.index("};")]))
codes |= set(re.findall(r'(?:Refusal\{|refuse\(|finding\(|blocked\(|found\(result::Level::[a-z]+, )"([a-z_]+)"',
                        sources))
codes |= set(re.findall(r'"((?:run|check)_failed)"', code_of("installer/result.cc")))
listed = set(re.findall(r"`([a-z][a-z0-9_]+)`", section(INTEGRATOR, "### The findings' codes")))
same("finding code", codes, listed - {"kCodes", "text"}, "the integrator's list of codes")

for failure in failures:
    print(failure)
print(f"{len(failures)} differences" if failures else "the manuals name every option, key, status, step, exit status and code")
sys.exit(1 if failures else 0)
