#!/usr/bin/python3
"""Checks that every code block of a README section is quoted from one of the files given:
its lines, stripped of surrounding white space, appear in that file as consecutive lines.
Usage: readme_quotes.py README SECTION-HEADING FILE...
"""

import re
import sys


def stripped(text):
    return [line.strip() for line in text.split("\n")]


def main():
    readme, heading, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    text = open(readme, encoding="utf-8").read()
    m = re.search(r"^%s\n(.*?)(?=^## |\Z)" % re.escape(heading), text, re.M | re.S)
    if m is None:
        print("no section %r in %s" % (heading, readme), file=sys.stderr)
        return 1
    blocks = re.findall(r"^```[a-z]*\n(.*?)^```$", m.group(1), re.M | re.S)
    sources = {f: stripped(open(f, encoding="utf-8").read()) for f in files}
    failed = not blocks
    for block in blocks:
        want = stripped(block.rstrip("\n"))
        found = any(
            lines[i : i + len(want)] == want
            for lines in sources.values()
            for i in range(len(lines) - len(want) + 1)
        )
        if not found:
            print("not quoted from any of %s:\n%s" % (" ".join(files), block), file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
