#!/usr/bin/python3
"""The points that scripts/mutate finds in a small fixture: each operator where it applies, and
nothing at a point it must leave alone (an empty string, a return that ends its function, two
arguments that are not alike in type, a call that is an if's condition)."""
import os
import unittest
from importlib.machinery import SourceFileLoader

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
mutate = SourceFileLoader("mutate", os.path.join(ROOT, "scripts", "mutate")).load_module()


class Points(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = os.path.join(HERE, "fixture.cpp")
        cls.found = mutate.find_mutants(path, ["-std=c++20", "-xc++"], "tests/fixture.cpp")

    def test_the_points(self):
        got = sorted((m.context, m.operator, m.original, m.replacement) for m in self.found)
        expected = sorted([
            ("kGreeting", "string", '"hello"', '""'),
            ("classify", "negate", "count > 3 && open", "!(count > 3 && open)"),
            ("classify", "conjunct", "count > 3 && open", "count > 3"),
            ("classify", "conjunct", "count > 3 && open", "open"),
            ("classify", "compare", " > ", " >= "),
            ("classify", "number", "3", "4"),
            ("classify", "number", "1", "0"),
            ("classify", "negate", "version >= kCFCoreFoundationVersionNumber_iOS_7_0",
             "!(version >= kCFCoreFoundationVersionNumber_iOS_7_0)"),
            ("classify", "compare", " >= ", " > "),
            ("classify", "threshold", "kCFCoreFoundationVersionNumber_iOS_7_0",
             "(kCFCoreFoundationVersionNumber_iOS_7_0 + 0.1)"),
            ("classify", "threshold", "kCFCoreFoundationVersionNumber_iOS_7_0",
             "(kCFCoreFoundationVersionNumber_iOS_7_0 - 0.1)"),
            ("classify", "number", "2", "3"),
            ("classify", "number", "0", "1"),
            ("act", "negate", "!a", "a"),
            ("act", "return", "return", "(void)0"),
            ("act", "negate", "check()", "!(check())"),
            ("act", "return", "return", "(void)0"),
            ("act", "call", "note(a, b)", "(void)0"),
            ("act", "argument", "a, b", "b, a"),
            ("act", "call", 'tell(a == b ? "same" : "")', "(void)0"),
            ("act", "negate", "a == b", "!(a == b)"),
            ("act", "compare", " == ", " != "),
            ("act", "string", '"same"', '""'),
            ("act", "boolean", "YES", "NO"),
        ])
        self.assertEqual(got, expected)

    def test_identities_are_stable_and_distinct(self):
        idents = [m.ident for m in self.found]
        self.assertEqual(len(idents), len(set(idents)))
        again = mutate.find_mutants(os.path.join(HERE, "fixture.cpp"), ["-std=c++20", "-xc++"],
                                    "tests/fixture.cpp")
        self.assertEqual(idents, [m.ident for m in again])

    def test_a_mutant_changes_only_its_text(self):
        path = os.path.join(HERE, "fixture.cpp")
        negation = next(m for m in self.found if m.operator == "negate" and m.original == "!a")
        with open(path, "rb") as f:
            before = f.read()
        after = mutate.mutated_source(path, negation)
        self.assertEqual(after, before.replace(b"if (!a)", b"if (a)"))


if __name__ == "__main__":
    unittest.main()
