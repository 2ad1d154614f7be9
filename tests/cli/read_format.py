#!/usr/bin/env python3
"""Reads brisklane-cli output the way its consumers do, and prints what they see as JSON.

    read_format.py csv TEXT         rows through Python's csv module: a list of objects
    read_format.py prometheus TEXT  families checked against the text exposition format's rules:
                                    {name: {"help", "type", "samples": [{"labels", "value"}]}}

A text that breaks the format's rules ends with exit status 1 and the reason on standard error.
"""

import csv
import io
import json
import re
import sys

METRIC_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL_NAME = r"[a-zA-Z_][a-zA-Z0-9_]*"
# Inside quotes only \\, \" and \n may be escaped, and a raw line break cannot occur.
LABEL_VALUE = r'"(?:[^"\\\n]|\\[\\"n])*"'
FLOAT = r"[+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|Inf|inf)|NaN"
SAMPLE = re.compile(
    rf"^({METRIC_NAME})(?:\{{((?:{LABEL_NAME}={LABEL_VALUE},)*(?:{LABEL_NAME}={LABEL_VALUE})?)\}})?"
    rf" ({FLOAT})(?: (-?[0-9]+))?$"
)
LABEL = re.compile(rf"({LABEL_NAME})=({LABEL_VALUE}),?")
HELP = re.compile(rf"^# HELP ({METRIC_NAME}) ((?:[^\\\n]|\\[\\n])*)$")
TYPE = re.compile(rf"^# TYPE ({METRIC_NAME}) (counter|gauge|histogram|summary|untyped)$")


class Broken(Exception):
    pass


def unescape(text):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), text)


def read_prometheus(text):
    if text and not text.endswith("\n"):
        raise Broken("the last line has no line end")
    families = {}
    finished = set()  # families whose group of lines has ended
    current = None

    def enter(name, number):
        nonlocal current
        if name != current:
            if name in finished:
                raise Broken(f"line {number}: the lines of {name} are not one group")
            if current is not None:
                finished.add(current)
            current = name
        return families.setdefault(name, {"help": None, "type": None, "samples": []})

    for number, line in enumerate(text.split("\n")[:-1], start=1):
        if "\r" in line:
            raise Broken(f"line {number}: carriage return")
        if line.strip() == "":
            continue
        if line.startswith("#"):
            words = line.split(" ", 3)
            if len(words) >= 2 and words[1] in ("HELP", "TYPE"):
                match = (HELP if words[1] == "HELP" else TYPE).match(line)
                if not match:
                    raise Broken(f"line {number}: malformed {words[1]}: {line!r}")
                key = words[1].lower()
                family = enter(match.group(1), number)
                if family[key] is not None:
                    raise Broken(f"line {number}: a second {words[1]} for {match.group(1)}")
                if key == "type" and family["samples"]:
                    raise Broken(f"line {number}: TYPE after the samples of {match.group(1)}")
                family[key] = unescape(match.group(2)) if key == "help" else match.group(2)
            continue  # any other comment is allowed and means nothing
        match = SAMPLE.match(line)
        if not match:
            raise Broken(f"line {number}: malformed sample: {line!r}")
        name, label_text, value = match.group(1), match.group(2) or "", match.group(3)
        family = enter(name, number)
        labels = {}
        for label in LABEL.finditer(label_text):
            key = label.group(1)
            if key.startswith("__"):
                raise Broken(f"line {number}: reserved label name {key}")
            if key in labels:
                raise Broken(f"line {number}: label {key} twice")
            labels[key] = unescape(label.group(2)[1:-1])
        if any(sample["labels"] == labels for sample in family["samples"]):
            raise Broken(f"line {number}: the same series twice")
        family["samples"].append({"labels": labels, "value": float(value)})
    return families


def read_csv(text):
    rows = list(csv.DictReader(io.StringIO(text, newline=""), strict=True))
    for number, row in enumerate(rows, start=2):
        if None in row or None in row.values():
            raise Broken(f"line {number}: not as many cells as the header has columns")
    return rows


def main():
    kind, text = sys.argv[1], sys.argv[2]
    try:
        if kind == "csv":
            result = read_csv(text)
        elif kind == "prometheus":
            result = read_prometheus(text)
        else:
            raise Broken(f"unknown format {kind}")
    except (Broken, csv.Error) as error:
        print(error, file=sys.stderr)
        return 1
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
