"""Every relative link of the tree's Markdown files leads somewhere: to a file or folder
that exists and, with a #fragment, to a heading of that Markdown file (as GitHub names its
anchors) or an id in it. Links with a scheme (https:, mailto:) are not followed; code
spans and fenced code blocks hold no links.
Usage: check_markdown_links.py SOURCE_DIR"""

import os
import re
import sys
import unicodedata

SKIPPED_FOLDERS = {".git", "build", "dist", "node_modules"}
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+)(?:.+?)\1")
# [text](target "title") or ![alt](<target>), and reference definitions [label]: target.
INLINE = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*(<[^>]*>|[^)\s]*)(?:\s+[^)]*)?\)")
DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:[ \t]*(<[^>]*>|\S+)", re.M)
HEADING = re.compile(r"^ {0,3}#{1,6}\s+(.*?)(?:\s+#+)?\s*$")
HTML_LINK = re.compile(r"""<[^>]*\s(?:href|src)=["']([^"']+)["']""")
HTML_ID = re.compile(r"""<[^>]*\s(?:id|name)=["']([^"']+)["']""")


def markdown_files(root):
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(name for name in folders if name not in SKIPPED_FOLDERS)
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def prose(text, blank_code_spans=True):
    """text with its fenced code blocks blanked (each line kept, empty) and, if asked, its
    code spans blanked too (spaces of the same length), so that offsets keep their lines."""
    lines, fence = [], None
    for line in text.split("\n"):
        opening = FENCE.match(line)
        if fence is None and opening:
            fence = opening.group(1)[0] * len(opening.group(1))
            lines.append("")
        elif fence is not None:
            if line.lstrip().startswith(fence):
                fence = None
            lines.append("")
        else:
            lines.append(line)
    kept = "\n".join(lines)
    if not blank_code_spans:
        return kept
    return CODE_SPAN.sub(lambda span: re.sub(r"[^\n]", " ", span.group(0)), kept)


def slug(heading):
    """GitHub's anchor for a heading: its text without markup, lower case, without
    punctuation but hyphens and underscores, spaces made hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link: its text
    text = re.sub(r"<[^>]+>", "", text).lower()
    kept = "".join(character for character in text
                   if character in " -_" or unicodedata.category(character)[0] in "LNM")
    return kept.replace(" ", "-")


def anchors(text):
    """The anchors of a Markdown text: each heading's slug (a repeated one with -1, -2 ...
    as GitHub numbers them) and every HTML id or name."""
    found, seen = set(), {}
    for line in prose(text, blank_code_spans=False).split("\n"):
        heading = HEADING.match(line)
        if heading:
            name = slug(heading.group(1))
            count = seen.get(name, 0)
            seen[name] = count + 1
            found.add(name if count == 0 else "%s-%d" % (name, count))
        found.update(HTML_ID.findall(line))
    return found


def links(text):
    """(line number, target) of every link in the prose of a Markdown text: inline links
    and images (their text may wrap to the next line), reference definitions, and HTML's
    href and src."""
    kept = prose(text)
    found = [(match.start(), match.group(1)) for pattern in (INLINE, HTML_LINK)
             for match in pattern.finditer(kept)]
    found += [(match.start(), match.group(1)) for match in DEFINITION.finditer(kept)]
    return [(kept.count("\n", 0, start) + 1, target.strip("<>"))
            for start, target in sorted(found)]


def broken(path, text, read):
    """The broken relative links of the file at path holding text; read(path) gives another
    file's text. Each as 'LINE: TARGET: why'."""
    problems = []
    for number, target in links(text):
        if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith("//"):
            continue
        file, _, fragment = target.partition("#")
        if not file:  # an anchor of this file
            if fragment not in anchors(text):
                problems.append("%d: %s: %s has no heading or id #%s" % (number, target, path,
                                                                       fragment))
            continue
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file))
        if not os.path.exists(linked):
            problems.append("%d: %s: %s does not exist" % (number, target, linked))
        elif fragment and linked.endswith(".md") and fragment not in anchors(read(linked)):
            problems.append("%d: %s: %s has no heading or id #%s" % (number, target, linked,
                                                                   fragment))
    return problems


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def main():
    root = sys.argv[1]
    files = list(markdown_files(root))
    problems = ["%s:%s" % (os.path.relpath(path, root), problem)
                for path in files for problem in broken(path, read(path), read)]
    for problem in problems:
        print(problem)
    print("%d Markdown files, %d broken links" % (len(files), len(problems)))
    return 1 if problems or not files else 0


if __name__ == "__main__":
    sys.exit(main())
