#!/usr/bin/env python3
"""The catalogues against the code: every text the code marks is in every catalogue of
po/LINGUAS, translated and not fuzzy, with the same {1}..{9} values as its English text;
po/POTFILES lists every file that marks a text; no text of the controller, the sequence or
the boxes (fixed_texts.txt) is marked, nor in a catalogue.
  catalogue_test.py ROOT XGETTEXT MSGFMT"""
import os
import re
import subprocess
import sys
import tempfile

MARK = re.compile(r"QTC_TR(_NOOP)?\(")
SLOT = re.compile(r"\{[1-9]\}")
# A fixed sentence this long is not marked inside a longer text either (a name such as the
# result file's may be).
CONTAINED = 12


def marking_files(root):
    found = []
    for top in ("src", "tools", "sim"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                if path == os.path.join("src", "platform", "translation.h"):
                    continue  # defines the marks
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    if MARK.search(f.read()):
                        found.append(path)
    return sorted(found)


def unquote(lines):
    text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', "\n".join(lines)))
    return text


def parse_po(text):
    """(msgid, msgstr, flags) of each entry, escapes kept as written; obsolete ones left out."""
    entries = []
    for block in text.split("\n\n"):
        lines = [l for l in block.strip("\n").split("\n") if l and not l.startswith("#~")]
        flags = set()
        for l in lines:
            if l.startswith("#,"):
                flags.update(f.strip() for f in l[2:].split(","))
        body = [l for l in lines if not l.startswith("#")]
        if not body:
            continue
        at = next(i for i, l in enumerate(body) if l.startswith("msgstr"))
        entries.append((unquote(body[:at]), unquote(body[at:]), flags))
    return [e for e in entries if e[0] != ""]


def bare(text):
    # Line ends differ between a box text and a log line of the same words.
    while True:
        for end in ("\\r\\n", "\\n"):
            if text.endswith(end):
                text = text[: -len(end)]
                break
        else:
            return text.strip()


def main():
    root, xgettext, msgfmt = sys.argv[1:4]
    failures = []
    files = marking_files(root)
    with open(os.path.join(root, "po", "POTFILES"), encoding="utf-8") as f:
        listed = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    for path in sorted(set(files) - set(listed)):
        failures.append(f"po/POTFILES lacks {path}, which marks texts (run scripts/update-po.sh)")
    for path in sorted(set(listed) - set(files)):
        failures.append(f"po/POTFILES lists {path}, which marks no text")

    with tempfile.TemporaryDirectory() as work:
        pot = os.path.join(work, "marked.pot")
        subprocess.run([xgettext, "--from-code=UTF-8", "--language=C++", "--keyword=",
                        "--keyword=QTC_TR", "--keyword=QTC_TR_NOOP", "--no-wrap",
                        "--directory", root, "--output", pot] + files, check=True, timeout=60)
        with open(pot, encoding="utf-8") as f:
            marked = [e[0] for e in parse_po(f.read())]
    if not marked:
        failures.append("no marked text found")

    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixed_texts.txt"),
              encoding="utf-8") as f:
        texts = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
    # Each line of a text too: the error log shows them one by one.
    fixed = sorted({bare(part) for text in texts for part in re.split(r"\\r\\n|\\n", text)
                    if bare(part)} | {bare(text) for text in texts})
    for msgid in marked:
        for text in fixed:
            if bare(msgid) == text or (len(text) >= CONTAINED and " " in text and text in msgid):
                failures.append(f"marked for translation, but a fixed text: {msgid!r} ({text!r})")

    with open(os.path.join(root, "po", "LINGUAS"), encoding="utf-8") as f:
        languages = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    for language in languages:
        po = os.path.join(root, "po", f"{language}.po")
        with open(po, encoding="utf-8") as f:
            entries = {e[0]: e for e in parse_po(f.read())}
        for msgid in entries:
            if bare(msgid) in fixed:
                failures.append(f"{language}.po translates a fixed text: {msgid!r}")
        for msgid in marked:
            entry = entries.get(msgid)
            if entry is None:
                failures.append(f"{language}.po lacks {msgid!r}")
            elif not entry[1]:
                failures.append(f"{language}.po leaves {msgid!r} untranslated")
            elif "fuzzy" in entry[2]:
                failures.append(f"{language}.po has {msgid!r} fuzzy")
            elif sorted(SLOT.findall(msgid)) != sorted(SLOT.findall(entry[1])):
                failures.append(f"{language}.po: {entry[1]!r} has other values than {msgid!r}")
        checked = subprocess.run([msgfmt, "--check", "--statistics", "-o", os.devnull, po],
                                 capture_output=True, text=True, timeout=60)
        if checked.returncode != 0 or "untranslated" in checked.stderr or "fuzzy" in checked.stderr:
            failures.append(f"msgfmt --check {language}.po: {checked.stderr.strip()}")

    for failure in failures:
        print("FAIL ", failure)
    print(f"{len(marked)} marked texts, {len(languages)} catalogues, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
