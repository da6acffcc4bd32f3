"""check_markdown_links.py on small trees of its own: what it takes for a link, an
anchor, and what it leaves alone."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_markdown_links  # noqa: E402

OTHER = """# Other page

## `kestrova record`
## Timed acquisition: Board.scan
## Notes
## Notes
<a id="kept"></a>
"""

# Each case: a line (or lines) of page.md beside other.md and a folder docs/, and the
# targets the checker must report broken.
CASES = [
    ("a file that exists", "[o](other.md) [d](docs/) [o](<other.md> \"title\")", []),
    ("a missing file", "see [x](missing.md)", ["missing.md"]),
    ("a link whose text wraps", "see [the other\npage](missing.md)", ["missing.md"]),
    ("headings as GitHub names them",
     "[a](other.md#kestrova-record) [b](other.md#timed-acquisition-boardscan) "
     "[c](other.md#notes-1) [d](other.md#kept) [e](#page)", []),
    ("a missing anchor", "[a](other.md#finding-the-library) [b](#nowhere)",
     ["other.md#finding-the-library", "#nowhere"]),
    ("an anchor of a file that is no Markdown is not read", "[a](docs/#x)", []),
    ("code spans and fences hold no links",
     "`[a](missing.md)`\n```\n[b](missing.md)\n```\n~~~\n[c](missing.md)\n~~~", []),
    ("schemes are not followed", "[a](https://example.org/x.md) [b](mailto:a@b.c)", []),
    ("reference definitions, images and HTML",
     "[r]: missing.md\n![i](missing.svg)\n<img src=\"gone.png\">", ["missing.md", "missing.svg",
                                                                  "gone.png"]),
]


class CheckMarkdownLinksTest(unittest.TestCase):
    def test_cases(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        os.mkdir(os.path.join(folder, "docs"))
        with open(os.path.join(folder, "other.md"), "w") as text:
            text.write(OTHER)
        page = os.path.join(folder, "page.md")
        for what, body, expected in CASES:
            with self.subTest(what):
                text = "# Page\n\n" + body + "\n"
                problems = check_markdown_links.broken(page, text, check_markdown_links.read)
                self.assertEqual([problem.split(": ")[1] for problem in problems], expected,
                                 problems)

    def test_the_line_of_a_problem_is_where_its_link_starts(self):
        text = "# Page\n\none\ntwo [x\ny](missing.md)\n"
        problems = check_markdown_links.broken("page.md", text, check_markdown_links.read)
        self.assertEqual([problem.split(":")[0] for problem in problems], ["4"])


if __name__ == "__main__":
    unittest.main()
