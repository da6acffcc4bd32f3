"""The request table of request_cases.h for the Python-driven tests: every host checks the
same cases (label, C function, a, b, bRequest, wValue, wIndex, result)."""

import os
import re

_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "request_cases.h")
_ROW = re.compile(r'\{"(\w+)", "(\w+)", ([^,]+), ([^,]+), ([^,]+), ([^,]+), ([^,]+), ([^,}]+)\}')


def _value(expression):
    """An integer expression of the table: numbers (decimal or 0x) joined by + and -."""
    if not re.fullmatch(r"[-+ 0-9a-fA-Fx]+", expression):
        raise ValueError("not a plain number: %r" % expression)
    terms = re.findall(r"([-+]?) *(0x[0-9a-fA-F]+|[0-9]+)", expression)
    return sum(int(sign + digits, 0) for sign, digits in terms)


def request_cases():
    with open(_HEADER) as header:
        rows = _ROW.findall(header.read())
    if len(rows) < 14:
        raise ValueError("%s: only %d cases found" % (_HEADER, len(rows)))
    return [(label, function) + tuple(_value(field) for field in numbers)
            for label, function, *numbers in rows]
