"""The corpus runner's own parts that decide its figures: where statements split, how
entries are read and named, and how an answer is classified."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402

ROWS = {"columns": [["count", 20]], "rows": [["2"]], "tag": "SELECT 1"}


def answer(**changes):
    return dict(ROWS, **changes)


class SplitStatements(unittest.TestCase):
    def test_semicolons_split_only_outside_quotes_and_comments(self):
        cases = [
            ("SELECT 1; SELECT 2;", ["SELECT 1", "SELECT 2"]),
            ("SELECT 'a;b'; SELECT 'it''s;'", ["SELECT 'a;b'", "SELECT 'it''s;'"]),
            ("SELECT E'\\';'; SELECT 2", ["SELECT E'\\';'", "SELECT 2"]),
            ("SELECT $$a;b$$; SELECT $t$ $$; $t$", ["SELECT $$a;b$$", "SELECT $t$ $$; $t$"]),
            ('SELECT "x;y" FROM t; SELECT 2', ['SELECT "x;y" FROM t', "SELECT 2"]),
            ("SELECT 1 -- a; comment\n; SELECT 2", ["SELECT 1 -- a; comment", "SELECT 2"]),
            ("/* a; /* b; */ c; */ SELECT 1; SELECT 2", ["/* a; /* b; */ c; */ SELECT 1", "SELECT 2"]),
            ("SELECT 'x''; y'", ["SELECT 'x''; y'"]),
            ("SELECT 1;;", ["SELECT 1"]),
        ]
        for text, statements in cases:
            with self.subTest(text=text):
                self.assertEqual(corpus.split_statements(text), statements)


class ReadEntries(unittest.TestCase):
    def read(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".sql", delete=False) as f:
            f.write(text)
        self.addCleanup(os.remove, f.name)
        return corpus.read_entries(f.name)

    def test_entries_categories_and_names(self):
        entries = self.read("-- a comment\n-- category: one\nSELECT 1;\n\n"
                            "SELECT 2,\n  3;\n-- category: two\nCREATE TABLE t (a int); SELECT 1;\n")
        self.assertEqual([(e.category, e.text, e.changes_data) for e in entries],
                         [("one", "SELECT 1;", False), ("one", "SELECT 2,\n  3;", False),
                          ("two", "CREATE TABLE t (a int); SELECT 1;", True)])
        # The name depends on the category and the text only, so other entries can move.
        moved = self.read("-- category: two\nSELECT 9;\n-- category: one\nSELECT 2,\n  3;\n")
        self.assertEqual(moved[1].id, entries[1].id)
        self.assertNotEqual(entries[0].id, entries[1].id)

    def test_malformed_files_are_refused(self):
        for text in ("SELECT 1;\n", "-- category: a\nSELECT 1\n",
                     "-- category: a\nSELECT 1;\nSELECT 1;\n"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                self.read(text)


class Classify(unittest.TestCase):
    def test_first_differing_answer_decides(self):
        error = {"error": "22012", "message": "division by zero"}
        cases = [
            ([ROWS], [answer()], ("same", None)),
            ([error], [{"error": "22012", "message": "other words"}], ("same", None)),
            ([answer(tag="CREATE TABLE"), ROWS], [answer(tag="CREATE TABLE"), answer()],
             ("same", None)),
            ([ROWS], [answer(columns=[["count(*)", 20]])], ("different", 0)),
            ([ROWS], [answer(columns=[["count", 25]])], ("different", 0)),
            ([ROWS], [answer(rows=[["2.0"]])], ("different", 0)),
            ([ROWS], [answer(tag="SELECT 2")], ("different", 0)),
            ([ROWS], [{"error": "0A000", "message": "not supported"}], ("error", 0)),
            ([error], [{"error": "42883", "message": "no function"}], ("error", 0)),
            ([error], [answer(rows=[[None]])], ("different", 0)),
            ([ROWS], [{"lost": "no answer within 20 s"}], ("different", 0)),
            ([ROWS, ROWS], [ROWS, {"error": "42P01", "message": "no table"}], ("error", 1)),
            ([ROWS, error], [answer(rows=[["3"]]), error], ("different", 0)),
        ]
        for expected, actual, verdict in cases:
            with self.subTest(expected=expected, actual=actual):
                self.assertEqual(corpus.classify(expected, actual), verdict)


if __name__ == "__main__":
    unittest.main()
