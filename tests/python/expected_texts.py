"""Texts the module writes, each written once for every test file.

Whole report texts live in tests/expected, where the core's tests read them
too.
"""

from pathlib import Path

EXPECTED_DIR = Path(__file__).resolve().parents[1] / "expected"


def report_lines(name):
    """The lines of the report text kept in tests/expected/report_<name>.txt."""
    text = (EXPECTED_DIR / f"report_{name}.txt").read_text(encoding="utf-8")
    assert text.endswith("\n"), "a report file ends in one newline that is not part of the text"
    return text[:-1].split("\n")


# The first example report: an estimate of 60 GB without and 38 GB with
# Tarnwick, for 10 hours on four RTX A6000, whose baseline moves to MI210.
FIRST_EXAMPLE_LINES = report_lines("downgraded")
FIRST_EXAMPLE_TEXT = "\n".join(FIRST_EXAMPLE_LINES)


# --- warnings -----------------------------------------------------------------

def warn_a(gpu_type):
    """The warning for a GPU type the price table does not list."""
    return (f"Unknown GPU type '{gpu_type}'. Using default $2.00/hr. "
            "Set custom_hourly_rate for accurate costs.")


def warn_b(baseline_type):
    """The warning for a baseline GPU type the price table does not list."""
    return f"Unknown baseline GPU type '{baseline_type}'. Using same rate as actual GPU."
# --- refusals of the argument binder --------------------------------------------

def arity_text(name, word, count, given):
    plural = "" if count == 1 else "s"
    return f"{name}() takes {word} {count} positional argument{plural} ({given} given)"


def unexpected_keyword_text(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def multiple_values_text(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def keywords_must_be_strings_text(name):
    return f"{name}() keywords must be strings"


def incorrect_type_text(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


# Added to incorrect_type_text when the value is an instance of a str subclass.
SUBCLASS_SENTENCE = ". Subclasses of built-in types are not accepted for this argument; pass an exact instance."


def not_real_text(got):
    return f"must be real number, not {got}"


def not_str_result_text(got):
    """A GPU type name that is not a str, where the module needs one."""
    return f"Expected str, got {got}"


def too_few_to_unpack_text(count):
    """An entry of a capacity table's items() with fewer than two values."""
    return f"need more than {count} value{'' if count == 1 else 's'} to unpack"


# An entry of a capacity table's items() with more than two values. The
# module's own text on every version; from 3.14 Python's own adds the count
# for a tuple, a list or a dict ("expected 2, got 3").
TOO_MANY_TO_UNPACK_TEXT = "too many values to unpack (expected 2)"
