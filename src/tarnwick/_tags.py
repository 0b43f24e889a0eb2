"""A run's tags (team, project, cost centre): checked where they are given,
merged over the ones a job template sets in ``TARNWICK_TAGS``, and kept as an
immutable mapping in key order.

The bounds are ``_record``'s, so that a line with every tag at its longest
still fits what a reader takes.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable, Iterator, Mapping
from typing import Any

from tarnwick._record import MAX_TAG_KEY_CHARS, MAX_TAG_VALUE_CHARS, MAX_TAGS

__all__ = ["ENVIRONMENT", "KEY_RULE", "VALUE_RULE", "Tags", "check_key", "pair", "run_tags"]

ENVIRONMENT = "TARNWICK_TAGS"
"""The variable holding ``key=value,key=value`` tags for every run of a process."""

_KEY = re.compile(rf"[A-Za-z0-9_.-]{{1,{MAX_TAG_KEY_CHARS}}}")
# Control characters and line breaks: a tag is shown in tables and cells.
# Lone surrogates (from bytes that were no UTF-8): no text encoding or store
# holds them.
_UNSHOWABLE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\ud800-\udfff]")

KEY_RULE = (f"1 to {MAX_TAG_KEY_CHARS} letters, digits, '_', '.' or '-'")
VALUE_RULE = (f"1 to {MAX_TAG_VALUE_CHARS} characters, none of them a control character, "
              "a line break or a lone surrogate")


class Tags(Mapping[str, str]):
    """Tags as a run keeps them: read-only, in key order, hashable, equal to
    any mapping of the same pairs."""

    __slots__ = ("_pairs",)

    def __init__(self, pairs: Iterable[tuple[str, str]] = ()) -> None:
        self._pairs: dict[str, str] = dict(sorted(dict(pairs).items()))

    def __getitem__(self, key: str) -> str:
        return self._pairs[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._pairs)

    def __len__(self) -> int:
        return len(self._pairs)

    def __hash__(self) -> int:
        return hash(tuple(self._pairs.items()))

    def __repr__(self) -> str:
        return f"Tags({self._pairs!r})"


def _is_key(key: object) -> bool:
    return isinstance(key, str) and _KEY.fullmatch(key) is not None


def _is_value(value: str) -> bool:
    return 0 < len(value) <= MAX_TAG_VALUE_CHARS and _UNSHOWABLE.search(value) is None


def _shown_key(key: str) -> str:
    return repr(key if len(key) <= MAX_TAG_KEY_CHARS else key[:MAX_TAG_KEY_CHARS] + "...")


def check_key(key: str) -> str:
    """``key`` when it may name a tag; else ValueError saying why."""
    if not _is_key(key):
        raise ValueError(f"tag key {_shown_key(key)} must be {KEY_RULE}")
    return key


def pair(text: str) -> tuple[str, str]:
    """A ``KEY=VALUE`` text as a checked tag; ValueError saying what is wrong
    (the value is never repeated: it may be anything)."""
    key, equals, value = text.partition("=")
    if not equals:
        raise ValueError("must be KEY=VALUE")
    check_key(key)
    if not _is_value(value):
        raise ValueError(f"the value of tag {key!r} must be {VALUE_RULE}")
    return key, value


def _given(tags: Any) -> list[tuple[str, str]]:
    if not isinstance(tags, Mapping):
        raise TypeError(f"tags must be a mapping of str to str, or None, "
                        f"got {type(tags).__name__}")
    pairs = []
    for key, value in tags.items():
        if not isinstance(key, str):
            raise TypeError(f"tags: every key must be a str, got {type(key).__name__}")
        if not isinstance(value, str):
            raise TypeError(f"tags: the value of {_shown_key(key)} must be a str, "
                            f"got {type(value).__name__}")
        check_key(key)
        if not _is_value(value):
            raise ValueError(f"tags: the value of {key!r} must be {VALUE_RULE}")
        pairs.append((key, value))
    return pairs


def _from_environment(text: str) -> list[tuple[str, str]]:
    # Only the variable's keys may be named in an error: its values, like
    # anything else in the environment, are not repeated.
    found: dict[str, str] = {}
    for number, item in enumerate(text.split(","), 1):
        item = item.strip()
        if not item:
            continue  # a trailing comma, or none between two templates' parts
        key, equals, value = item.partition("=")
        key, value = key.strip(), value.strip()
        if not equals or not _is_key(key):
            raise ValueError(f"{ENVIRONMENT}: item {number} is not KEY=VALUE with a key of "
                             f"{KEY_RULE}")
        if not _is_value(value):
            raise ValueError(f"{ENVIRONMENT}: the value of {key!r} must be {VALUE_RULE} "
                             "(and no comma)")
        if key in found:
            raise ValueError(f"{ENVIRONMENT}: {key!r} is given twice")
        found[key] = value
    return list(found.items())


def run_tags(tags: Any, environ: Mapping[str, str] | None = None) -> Tags:
    """The tags of a run given ``tags``: those of ``TARNWICK_TAGS`` (in
    ``environ``, default the process's) with the given ones over them. A tag
    that breaks a bound raises TypeError or ValueError naming its key."""
    given = [] if tags is None else _given(tags)
    if environ is None:
        environ = os.environ
    merged = dict(_from_environment(environ.get(ENVIRONMENT, "")))
    from_environment = len(merged)
    merged.update(given)
    if len(merged) > MAX_TAGS:
        where = f" with those of {ENVIRONMENT}" if from_environment else ""
        raise ValueError(f"tags: at most {MAX_TAGS} tags, got {len(merged)}{where}")
    return Tags(merged.items())
