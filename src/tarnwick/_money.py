"""Amounts of money as text, for every report and warning that prints one.

Cents are the rule, but an amount is never shown so that it reads as zero
when it is not, nor so that it reads the same as a different amount printed
beside it: a run of a few seconds costs less than a cent, and a cost checked
every step passes its budget by a hair. Such amounts get the decimals they
need, and only they.
"""

from __future__ import annotations

import math
from collections.abc import Iterable

__all__ = ["AmountTexts"]

CENTS = 2
# Amounts that agree to this many significant figures are the same amount:
# what differs past it is the rounding of a sum, not money.
SIGNIFICANT = 12
# From here on an amount is written with an exponent (1.700e+308), not with
# three hundred digits; its "places" are then the digits after the point.
HUGE = 1e15


def _places(value: float) -> int:
    """Cents, or two significant figures for a non-zero amount under a cent."""
    magnitude = abs(value)
    if magnitude >= HUGE:
        return 3
    if magnitude == 0 or magnitude >= 0.01:
        return CENTS
    return max(CENTS, 1 - math.floor(math.log10(magnitude)))


def _most_places(value: float) -> int:
    magnitude = abs(value)
    if magnitude == 0:
        return CENTS
    if magnitude >= HUGE:
        return SIGNIFICANT - 1
    return max(CENTS, SIGNIFICANT - 1 - math.floor(math.log10(magnitude)))


def _fixed(value: float, places: int, grouping: bool) -> str:
    if abs(value) >= HUGE:
        return f"{value:.{places}e}"
    text = f"{value:,.{places}f}" if grouping else f"{value:.{places}f}"
    # -0.00 is not an amount anyone spent.
    return text[1:] if text.startswith("-") and not text.strip("-0.,") else text


class AmountTexts:
    """The texts of a set of amounts printed together (a table, a page, a
    warning): each amount once, distinct amounts never alike.

    ``texts(value)`` gives the digits of any amount of the set, and
    ``texts.dollars(value)`` the same with ``$``; both give ``-`` for None
    and for a figure that is not finite. An amount outside the set is
    formatted on its own. ``grouping`` adds thousands separators.
    """

    def __init__(self, values: Iterable[float | None], *, grouping: bool = False) -> None:
        self._grouping = grouping
        places = {v: _places(v) for v in values if v is not None and math.isfinite(v)}
        # Widen only the amounts that print alike, until none does; amounts
        # the same to SIGNIFICANT figures count as one.
        while True:
            seen: dict[str, dict[str, list[float]]] = {}
            for value, n in places.items():
                same = f"{value:.{SIGNIFICANT - 1}e}"
                seen.setdefault(_fixed(value, n, grouping), {}).setdefault(same, []).append(value)
            widened = False
            for alike in seen.values():
                if len(alike) < 2:
                    continue
                for value in (v for values in alike.values() for v in values):
                    if places[value] < _most_places(value):
                        places[value] += 1
                        widened = True
            if not widened:
                break
        self._texts = {value: _fixed(value, n, grouping) for value, n in places.items()}

    def __call__(self, value: float | None) -> str:
        if value is None or not math.isfinite(value):
            return "-"
        text = self._texts.get(value)
        return text if text is not None else _fixed(value, _places(value), self._grouping)

    def dollars(self, value: float | None) -> str:
        text = self(value)
        if text == "-":
            return text
        return f"-${text[1:]}" if text.startswith("-") else f"${text}"

