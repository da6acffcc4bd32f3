"""The copies of the operation table that C++ cannot derive from include/kestrova_operations.h,
held to it: the Python binding (its arities, functions and __all__), the .NET binding (its
imports) and the table of docs/library.md. Run from anywhere: python3 -m unittest
operation_copies_test, with this folder current."""

import ast
import os
import re
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def read(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as file:
        return file.read()


Row = tuple  # (name, arity, bRequest, wValue, wIndex, notFound)


def table(text=None):
    """The rows of KESTROVA_OPERATIONS, in order."""
    text = read("include", "kestrova_operations.h") if text is None else text
    rows = re.findall(r"^\s*X\((\w+),\s*([12]),\s*(\d+),\s*(ZERO|A|B),\s*(ZERO|A|B),\s*([01])\)",
                      text, re.MULTILINE)
    return [(name, int(arity), int(request), value, index, notFound == "1")
            for name, arity, request, value, index, notFound in rows]


def python_binding(text):
    """(the _ARITY dict, {function: (its parameter count, the name it passes to _call)},
    __all__) of the kestrova_daq package."""
    tree = ast.parse(text)
    arity, names, functions = None, None, {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
            if node.targets[0].id == "_ARITY":
                arity = ast.literal_eval(node.value)
            elif node.targets[0].id == "__all__":
                names = ast.literal_eval(node.value)
        elif isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            called = [call.args[0].value for call in ast.walk(node)
                      if isinstance(call, ast.Call) and getattr(call.func, "id", "") == "_call"]
            functions[node.name] = (len(node.args.args), called)
    return arity, functions, names


def dotnet_imports(text):
    """{entry point: number of int parameters} of the DllImport declarations."""
    imports = re.findall(r'EntryPoint = "(\w+)"[^\]]*\]\s*public static extern int \w+\(([^)]*)\)',
                         text)
    return {entry: len(re.findall(r"\bint\b", parameters)) for entry, parameters in imports}


def documented_rows(text):
    """{function: (arity, bRequest, wValue, wIndex, notFound)} of the table in
    docs/library.md, in the table's own words mapped to the header's."""
    rows = {}
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.split("|")[1:-1]]
        match = re.fullmatch(r"`(\w+)\(([a, b]+)\)`", cells[0]) if len(cells) == 6 else None
        if not match:
            continue
        (name, arguments), (request, value, index, printed) = match.groups(), cells[1:5]
        field = {"a": "A", "b": "B", "0": "ZERO", "": "ZERO"}
        request = 0 if request.startswith("none") else int(request)
        rows[name] = (len(arguments.split(",")), request, field[value.strip("*")],
                      field[index.strip("*")], printed == "yes")
    return rows


class CopiesOfTheTable(unittest.TestCase):
    def setUp(self):
        self.rows = table()

    def test_table_has_the_fourteen_operations(self):
        self.assertEqual(len(self.rows), 14)
        self.assertEqual(len({row[0] for row in self.rows}), 14)
        header = read("include", "KestrovaDAQ.h")
        declared = re.findall(r"KESTROVA_API int KESTROVA_CALL (\w+)\(", header)
        self.assertEqual(declared, [row[0] for row in self.rows])

    def test_python_binding(self):
        arity, functions, names = python_binding(read("bindings", "python", "kestrova_daq", "__init__.py"))
        self.assertEqual(arity, {row[0]: row[1] for row in self.rows})
        for name, count, *_ in self.rows:
            with self.subTest(name):
                self.assertIn(name, names)
                self.assertEqual(functions.get(name), (count, [name]))

    def test_dotnet_binding(self):
        imports = dotnet_imports(read("bindings", "dotnet", "KestrovaDaq.cs"))
        self.assertEqual(imports, {row[0]: row[1] for row in self.rows})

    def test_library_documentation(self):
        documented = documented_rows(read("docs", "library.md"))
        expected = {}
        for name, arity, request, value, index, notFound in self.rows:
            expected[name] = (arity, request, value, index, notFound)
        self.assertEqual(documented, expected)


class Readers(unittest.TestCase):
    """The readers above see a changed copy, so that the comparisons can fail."""

    def test_a_changed_python_arity_is_seen(self):
        text = read("bindings", "python", "kestrova_daq", "__init__.py").replace(
            '"write_eeprom": 2', '"write_eeprom": 1')
        self.assertEqual(python_binding(text)[0]["write_eeprom"], 1)

    def test_a_changed_dotnet_import_is_seen(self):
        text = read("bindings", "dotnet", "KestrovaDaq.cs").replace(
            "ReadEeprom(int a)", "ReadEeprom(int a, int b)")
        self.assertEqual(dotnet_imports(text)["read_eeprom"], 2)

    def test_a_swapped_documented_field_is_seen(self):
        text = read("docs", "library.md").replace(
            "| `write_eeprom(a, b)` | 12 | **b** | **a** |", "| `write_eeprom(a, b)` | 12 | a | b |")
        self.assertEqual(documented_rows(text)["write_eeprom"][1:4], (12, "A", "B"))


if __name__ == "__main__":
    unittest.main()
