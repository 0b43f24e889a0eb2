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
