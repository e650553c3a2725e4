#!/usr/bin/env python3
"""The manual page and the release's README, made from the administrator's manual.

    make-docs.py man    [--version V] OUT   the manual page zorvak-installer(8)
    make-docs.py readme [--version V] OUT   the README of the release tarball
    make-docs.py write                      both into packaging/, version @VERSION@
    make-docs.py check                      fails when packaging/ differs from them

docs/administrator.md is written in the small part of Markdown read here:
"# name — summary" once on top, "##" and "###" headings, paragraphs, "-" and
"1." lists (continued by lines indented under their text), fenced code blocks
and tables; inline `code`, **bold** and [text](link). Anything else is an error,
so that a page never silently loses a part of the manual.
"""
import difflib
import email.utils
import pathlib
import re
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "docs" / "administrator.md"
CHANGELOG = ROOT / "packaging" / "changelog"
OUTPUTS = {"man": ROOT / "packaging" / "zorvak-installer.8", "readme": ROOT / "packaging" / "README"}
PLACEHOLDER = "@VERSION@"


class ManualError(Exception):
    pass


# ---- the manual as blocks -------------------------------------------------

def blocks(text):
    """The manual's blocks in order: (kind, payload), kind one of title,
    heading2, heading3, paragraph, code, table, list."""
    lines = text.split("\n")
    out = []
    i = 0

    def para_end(j):
        return (j >= len(lines) or not lines[j].strip() or lines[j].startswith(("#", "```", "|"))
                or re.match(r"^(- |\d+\. )", lines[j]))

    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith("<!--"):
            while "-->" not in lines[i]:
                i += 1
            i += 1
        elif line.startswith("# "):
            if out:
                raise ManualError(f"line {i + 1}: the title must be the manual's first line")
            out.append(("title", line[2:].strip()))
            i += 1
        elif line.startswith("## "):
            out.append(("heading2", line[3:].strip()))
            i += 1
        elif line.startswith("### "):
            out.append(("heading3", line[4:].strip()))
            i += 1
        elif line.startswith("#"):
            raise ManualError(f"line {i + 1}: only #, ## and ### headings are read")
        elif line.startswith("```"):
            start = i
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                raise ManualError(f"line {start + 1}: a code block without its end")
            out.append(("code", body))
            i += 1
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                    rows.append(cells)
                i += 1
            out.append(("table", rows))
        elif re.match(r"^(- |\d+\. )", line):
            items = []
            ordered = not line.startswith("- ")
            while i < len(lines) and re.match(r"^(- |\d+\. )", lines[i]):
                marker = re.match(r"^(- |\d+\. )", lines[i]).group(1)
                item = [lines[i][len(marker):]]
                i += 1
                while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                    item.append(lines[i].strip())
                    i += 1
                items.append("\n".join(item))
                if i < len(lines) and not lines[i].strip() and i + 1 < len(lines) and \
                        re.match(r"^(- |\d+\. )", lines[i + 1]):
                    i += 1
            out.append(("list", (ordered, items)))
        elif line.startswith(" "):
            raise ManualError(f"line {i + 1}: an indented line outside a list: {line!r}")
        else:
            para = []
            while not para_end(i):
                para.append(lines[i])
                i += 1
            out.append(("paragraph", "\n".join(para)))
    if not out or out[0][0] != "title":
        raise ManualError("the manual must start with '# zorvak-installer — summary'")
    return out


INLINE = re.compile(r"`([^`]+)`|\*\*(.+?)\*\*|\[([^\]]+)\]\(([^)]+)\)")


def pieces(text):
    """Inline text as (style, text): style plain, code or bold."""
    pos = 0
    for m in INLINE.finditer(text):
        if m.start() > pos:
            yield "plain", text[pos:m.start()]
        if m.group(1) is not None:
            yield "code", m.group(1)
        elif m.group(2) is not None:
            yield from (("bold" if s == "plain" else s, t) for s, t in pieces(m.group(2)))
        else:
            yield "plain", m.group(3)
        pos = m.end()
    if pos < len(text):
        yield "plain", text[pos:]


# ---- the manual page ------------------------------------------------------

def roff_escape(text, code=False):
    text = text.replace("\\", "\\e")
    if code:
        text = text.replace("-", "\\-")
    return text


def roff_inline(text):
    out = []
    for style, piece in pieces(text):
        piece = roff_escape(piece, code=style == "code")
        out.append(piece if style == "plain" else f"\\fB{piece}\\fR")
    return "".join(out)


def roff_lines(text):
    """Filled text as source lines, none starting with a control character."""
    out = []
    for line in textwrap.wrap(roff_inline(text.replace("\n", " ")), 78, break_long_words=False, break_on_hyphens=False):
        out.append("\\&" + line if line.startswith((".", "'")) else line)
    return out


def man_page(manual, version, date):
    name, _, summary = manual[0][1].partition(" — ")
    out = [f'.TH ZORVAK-INSTALLER 8 "{date}" "zorvak-installer {version}" "System Administration"',
           '.\\" Made from docs/administrator.md by scripts/make-docs.py: edit that file.',
           ".SH NAME", f"{name} \\- {roff_escape(summary)}"]
    for kind, payload in manual[1:]:
        if kind == "heading2":
            out += [f".SH {roff_escape(payload.upper())}"]
        elif kind == "heading3":
            out += [f'.SS "{roff_inline(payload)}"']
        elif kind == "paragraph":
            out += [".PP"] + roff_lines(payload)
        elif kind == "code":
            out += [".PP", ".RS 4", ".nf"]
            out += ["\\&" + roff_escape(line, code=True) for line in payload]
            out += [".fi", ".RE"]
        elif kind == "list":
            ordered, items = payload
            for n, item in enumerate(items, 1):
                out += [f".IP {n}. 4" if ordered else ".IP \\(bu 2"] + roff_lines(item)
        elif kind == "table":
            header, *rows = payload
            out += [".PP"] + roff_lines(" — ".join(header) + ":")
            for row in rows:
                out += [".TP", roff_lines(row[0])[0]] + roff_lines("; ".join(row[1:]))
    return "\n".join(out) + "\n"


# ---- the release's README -------------------------------------------------

def plain(text):
    return "".join(piece for _, piece in pieces(text))


def lines_of(text, indent="", first=None):
    """Text as the manual breaks its lines, indented: the release's README keeps
    the source's line breaks, so that a phrase on one line there is on one here."""
    first = indent if first is None else first
    return [(first if n == 0 else indent) + line.strip() for n, line in enumerate(plain(text).split("\n"))]


def readme(manual, version):
    name, _, summary = manual[0][1].partition(" — ")
    out = [f"{name} {version} — {summary}", "",
           "The administrator's manual of this release; the same text is its manual page,",
           "zorvak-installer(8) (in this tarball: man ./zorvak-installer.8).",
           "The licence texts of every library linked in are in licenses/."]
    for kind, payload in manual[1:]:
        out.append("")
        if kind == "heading2":
            out += [plain(payload).upper(), "=" * len(plain(payload))]
        elif kind == "heading3":
            out += [plain(payload), "-" * len(plain(payload))]
        elif kind == "paragraph":
            out += lines_of(payload)
        elif kind == "code":
            out += ["    " + line if line else "" for line in payload]
        elif kind == "list":
            ordered, items = payload
            for n, item in enumerate(items, 1):
                marker = f"{n}. " if ordered else "- "
                out += lines_of(item, indent=" " * (len(marker) + 2), first="  " + marker)
        elif kind == "table":
            header, *rows = payload
            out += lines_of(" — ".join(header) + ":")
            for row in rows:
                out += lines_of("; ".join(row[1:]), indent="      ", first="  " + plain(row[0]) + ": ")
    return "\n".join(out) + "\n"


# ---- entry ------------------------------------------------------------------

def changelog_date():
    """The date of the changelog's newest entry, the page's date."""
    for line in CHANGELOG.read_text(encoding="utf-8").splitlines():
        if line.startswith(" -- "):
            stamp = email.utils.parsedate_to_datetime(line.split(">", 1)[1].strip())
            return stamp.strftime("%Y-%m-%d")
    raise ManualError("packaging/changelog has no signed entry")


def made(kind, version):
    manual = blocks(SOURCE.read_text(encoding="utf-8"))
    if kind == "man":
        return man_page(manual, version, changelog_date())
    return readme(manual, version)


def main(argv):
    try:
        if len(argv) >= 2 and argv[0] in OUTPUTS:
            kind, args = argv[0], argv[1:]
            version = PLACEHOLDER
            if args[:1] == ["--version"] and len(args) == 3:
                version, args = args[1], args[2:]
            if len(args) != 1:
                raise ManualError(__doc__)
            pathlib.Path(args[0]).write_text(made(kind, version), encoding="utf-8")
        elif argv == ["write"]:
            for kind, path in OUTPUTS.items():
                path.write_text(made(kind, PLACEHOLDER), encoding="utf-8")
        elif argv == ["check"]:
            stale = []
            for kind, path in OUTPUTS.items():
                want = made(kind, PLACEHOLDER)
                have = path.read_text(encoding="utf-8") if path.exists() else ""
                if want != have:
                    stale.append(path)
                    sys.stdout.writelines(difflib.unified_diff(
                        have.splitlines(True), want.splitlines(True), str(path), "made from docs/administrator.md"))
            if stale:
                print("\nstale: " + ", ".join(str(p.relative_to(ROOT)) for p in stale) +
                      "; run python3 scripts/make-docs.py write and commit them")
                return 1
        else:
            raise ManualError(__doc__)
    except ManualError as error:
        print(f"make-docs.py: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
