#!/usr/bin/python3
"""Validates result documents of zorvak-installer against docs/result-schema.json.

validate-result.py SCHEMA FILE...: exit status 0 when every FILE is valid,
1 with each error on standard error otherwise.

Run by Debian's python3 with python3-jsonschema, which checks the format
"date-time" only when the rfc3339-validator module is there (Debian 12 has no
package of it): the check below is this script's own, so that the documents'
dates are checked the same way on every machine."""
import datetime
import json
import re
import sys

import jsonschema

DATE_TIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})")


def format_checker():
    checker = jsonschema.FormatChecker()

    @checker.checks("date-time", raises=ValueError)
    def date_time(value):
        # RFC 3339's date-time: a real day and time of day, with an offset.
        if not isinstance(value, str):
            return True
        if not DATE_TIME.fullmatch(value):
            return False
        datetime.datetime.fromisoformat(value.upper().replace("Z", "+00:00"))
        return True

    return checker


def main():
    schema_path, files = sys.argv[1], sys.argv[2:]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema, format_checker=format_checker())
    failed = False
    for path in files:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        for error in validator.iter_errors(document):
            failed = True
            where = "/".join(str(p) for p in error.absolute_path)
            print(f"{path}: {where}: {error.message}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
