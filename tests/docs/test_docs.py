"""The manual's pages: the README opens with the two commands that set a
new machine up (and that CI runs), every relative link between the pages
leads to a file and, with a fragment, to one of its headings, and each
command's page holds one option section for its table to be rendered into.
"""

import glob
import os
import re
import unittest

ROOT = os.environ.get('SLICEGRAFT_SOURCE') or os.path.abspath(
    os.path.join(os.path.dirname(__file__), '..', '..'))

LINK = re.compile(r'\[[^\]]*\]\(([^)\s]+)\)')
FENCE = re.compile(r'^```')


def read(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def pages():
    found = [os.path.join(ROOT, 'README.md')]
    found += glob.glob(os.path.join(ROOT, 'docs', '*.md'))
    found += glob.glob(os.path.join(ROOT, 'bench', '**', '*.md'), recursive=True)
    return sorted(found)


def prose_lines(text):
    """The lines of a page outside its fenced code blocks."""
    inside = False
    for line in text.splitlines():
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield line


def anchor(heading):
    """The fragment a Markdown renderer gives a heading: lower case, without
    punctuation other than '-' and '_', blanks made '-'."""
    text = heading.strip().lower()
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def anchors(text):
    return {anchor(line.lstrip('#')) for line in prose_lines(text)
            if re.match(r'^#{1,6} ', line)}


class Readme(unittest.TestCase):
    def test_opens_with_the_example_and_the_tests(self):
        text = read(os.path.join(ROOT, 'README.md'))
        block = re.search(r'^```sh\n(.*?)^```', text, re.S | re.M)
        self.assertIsNotNone(block, 'README.md has no command block')
        # Nothing but a title and a short paragraph comes before it.
        self.assertNotIn('\n#', text[:block.start()].split('\n', 1)[1])
        commands = [line.split('#')[0].split()[0]
                    for line in block.group(1).splitlines() if line.strip()]
        self.assertEqual(commands, ['scripts/example', 'scripts/test'])
        for command in commands:
            path = os.path.join(ROOT, command)
            self.assertTrue(os.access(path, os.X_OK), command)
        self.assertIn('scripts/test', read(os.path.join(ROOT, '.ci', 'run')))


class Links(unittest.TestCase):
    def test_every_relative_link_leads_to_a_file_and_heading(self):
        broken = []
        for page in pages():
            text = read(page)
            for line in prose_lines(text):
                for target in LINK.findall(line):
                    if re.match(r'^[a-z]+:', target):
                        continue
                    path, _, fragment = target.partition('#')
                    dest = (os.path.normpath(os.path.join(os.path.dirname(page), path))
                            if path else page)
                    where = os.path.relpath(page, ROOT) + ' -> ' + target
                    if not os.path.exists(dest):
                        broken.append(where + ' (no such file)')
                    elif fragment and fragment not in anchors(read(dest)):
                        broken.append(where + ' (no such heading)')
        self.assertEqual(broken, [])


class OptionSections(unittest.TestCase):
    def test_each_command_page_has_one_option_section(self):
        for command in ('slicegraft', 'dcm2vol', 'gfc'):
            text = read(os.path.join(ROOT, 'docs', command + '.md'))
            begin = text.count('<!-- options:begin -->')
            end = text.count('<!-- options:end -->')
            self.assertEqual((begin, end), (1, 1), command)
            self.assertLess(text.index('<!-- options:begin -->'),
                            text.index('<!-- options:end -->'), command)


if __name__ == '__main__':
    unittest.main()
