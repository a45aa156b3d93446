#!/usr/bin/env python3
"""Each program's manual page against its --help: every option and every exit status that
--help names is in the page's OPTIONS and EXIT STATUS sections, and those sections name
nothing else.  man_help_test.py [--runner CMD] PROGRAM PAGE.scd [PROGRAM PAGE.scd...]"""
import re
import shlex
import subprocess
import sys

OPTION = re.compile(r"(?:^|(?<=[\s,\[(|]))(--?[A-Za-z][A-Za-z-]*)")


def help_sets(text):
    # The exit statuses follow the "exit status" heading; options are named anywhere.
    options = set(OPTION.findall(text))
    statuses = set()
    match = re.search(r"exit status", text, re.IGNORECASE)
    if match:
        statuses = set(re.findall(r"(?<![\w.-])(\d{1,3})(?![\w.])", text[match.end():]))
    return options, statuses


def page_sets(text):
    sections = {}
    name = None
    for line in text.splitlines():
        heading = re.match(r"^# (.+)$", line)
        if heading:
            name = heading.group(1).strip()
            sections[name] = []
        elif name:
            sections[name].append(line)
    # An entry is an unindented line of bold items; its body is indented.
    options = set()
    for line in sections.get("OPTIONS", []):
        if line.startswith("*-"):
            options.update(re.findall(r"\*(--?[A-Za-z][A-Za-z-]*)\*", line))
    statuses = set()
    for line in sections.get("EXIT STATUS", []):
        entry = re.match(r"^\*(\d+)\*\s*$", line)
        if entry:
            statuses.add(entry.group(1))
    return options, statuses


def main(argv):
    runner = []
    if argv[:1] == ["--runner"]:
        runner = shlex.split(argv[1])
        argv = argv[2:]
    failures = 0
    for program, page in zip(argv[0::2], argv[1::2]):
        try:
            run = subprocess.run(runner + [program, "--help"], capture_output=True, text=True,
                                 timeout=60)
        except subprocess.TimeoutExpired:
            print(f"FAIL {program} --help did not end")
            failures += 1
            continue
        if run.returncode != 0 or not run.stdout:
            print(f"FAIL {program} --help: status {run.returncode}, {run.stderr}")
            failures += 1
            continue
        help_options, help_statuses = help_sets(run.stdout)
        with open(page, encoding="utf-8") as f:
            page_options, page_statuses = page_sets(f.read())
        for kind, in_help, in_page in (("option", help_options, page_options),
                                       ("exit status", help_statuses, page_statuses)):
            for item in sorted(in_help - in_page):
                print(f"FAIL {page}: the {kind} {item} of --help is missing")
                failures += 1
            for item in sorted(in_page - in_help):
                print(f"FAIL {page}: the {kind} {item} is not in --help")
                failures += 1
        if not help_options:
            print(f"FAIL {program} --help names no option")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
