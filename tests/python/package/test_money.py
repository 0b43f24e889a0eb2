"""How amounts of money are printed: by the runs report, its page and charts,
and the budget warning, all through tarnwick._money."""

import logging
import math

import pytest

from tarnwick._money import AmountTexts
from tarnwick.tracking import track_cost


@pytest.mark.parametrize("values, texts", [
    ([12.345, 0.0, -3.0], ["12.35", "0.00", "-3.00"]),
    # Under a cent: two significant figures, never 0.00.
    ([0.0012, 0.00001234, -0.004], ["0.0012", "0.000012", "-0.0040"]),
    # Alike at cents: only those widened, as far as they need.
    ([41.23, 41.2311, 7.5], ["41.230", "41.231", "7.50"]),
    ([5.0004, 5.0], ["5.0004", "5.0000"]),
    # What differs past twelve significant figures is a sum's rounding.
    ([0.1 + 0.2, 0.3], ["0.30", "0.30"]),
    # No -0.00.
    ([-0.0, -1e-30 + 1e-30], ["0.00", "0.00"]),
    # Past a quadrillion, an exponent instead of hundreds of digits.
    ([1.7e308, 1.7000001e308], ["1.7000000e+308", "1.7000001e+308"]),
    ([None, math.inf, math.nan], ["-", "-", "-"]),
])
def test_amounts_printed_together(values, texts):
    money = AmountTexts(values)
    assert [money(v) for v in values] == texts


def test_dollars_and_grouping():
    money = AmountTexts([1234567.891, -0.004], grouping=True)
    assert [money.dollars(v) for v in (1234567.891, -0.004, None)] == [
        "$1,234,567.89", "-$0.0040", "-"]
    # An amount outside the set is printed on its own.
    assert money(0.5) == "0.50"


@pytest.mark.parametrize("budget, expected", [
    # The budget printed as $0.00 beside a cost of $0.01.
    (0.001, "$0.0010"),
    (0.0, "$0.00"),
])
def test_budget_warning_never_shows_a_small_budget_as_zero(caplog, budget, expected):
    handle = track_cost("T4", custom_hourly_rate=3600.0, budget_usd=budget)
    with caplog.at_level(logging.WARNING, logger="tarnwick.tracking"):
        with handle:
            assert handle.check_budget(cost_so_far_usd=0.0123) is True
    [message] = [r.getMessage() for r in caplog.records]
    assert message.endswith(f"the cost so far $0.01 exceeds the budget {expected}"), message
