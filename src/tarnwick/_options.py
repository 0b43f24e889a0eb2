"""The one parameter list of a tracked run: ``RunOptions``, shared by
``track_cost`` and the framework callbacks (``CallbackOptions``), checked
once when it is made, so that a bad argument fails at the call.
"""

from __future__ import annotations

import dataclasses
import functools
import inspect
import math
import os
from collections.abc import Callable, Mapping
from typing import Any, Generic, Protocol, TypeVar, cast, overload

from tarnwick._record import check_length
from tarnwick._tags import Tags, run_tags

__all__ = ["CallbackOptions", "Option", "PathArg", "RunOptions", "takes"]

PathArg = str | os.PathLike[str]

_C = TypeVar("_C", bound=Callable[..., None])
_T = TypeVar("_T")


def _is_number(value: object) -> bool:
    return not isinstance(value, bool) and isinstance(value, (int, float)) \
        and math.isfinite(value)


@dataclasses.dataclass(frozen=True)
class RunOptions:
    """What a run is priced as and where it is recorded (see ``track_cost``)."""

    gpu_type: str = "A100 40GB"
    num_gpus: int | None = None
    _: dataclasses.KW_ONLY
    custom_hourly_rate: float | None = None
    baseline_gpu_type: str | None = None
    baseline_hourly_rate: float | None = None
    run_name: str | None = None
    results_file: PathArg | None = None
    memory_probe: Callable[[], float | None] | None = None
    prices: PathArg | None = None
    provider: str | None = None
    checkpoint_seconds: float | None = 300
    handle_sigterm: bool = True
    per_rank: bool = False
    budget_usd: float | None = None
    tags: Mapping[str, str] | None = None

    def __post_init__(self) -> None:
        interval = self.checkpoint_seconds
        if interval is not None and not (_is_number(interval) and interval > 0):
            raise ValueError("checkpoint_seconds must be a finite number above 0, or None, "
                             f"got {interval!r}")
        budget = self.budget_usd
        if budget is not None and not (_is_number(budget) and budget >= 0):
            raise ValueError(
                f"budget_usd must be a finite number of at least 0, or None, got {budget!r}")
        if self.run_name is not None and not isinstance(self.run_name, str):
            raise TypeError(
                f"run_name must be a str or None, got {type(self.run_name).__name__}")
        for name in ("run_name", "gpu_type", "baseline_gpu_type"):
            check_length(name, getattr(self, name))
        if self.provider is not None and self.prices is None:
            raise ValueError("provider needs a price sheet: pass prices as well")
        # Merged with TARNWICK_TAGS now, so that a bad variable fails at the
        # call, and frozen like the rest of the options. Options made from
        # options (an attribute assigned, a callback's run) keep the tags
        # merged then: the variable is read once.
        if not isinstance(self.tags, Tags):
            object.__setattr__(self, "tags", run_tags(self.tags))


@dataclasses.dataclass(frozen=True)
class CallbackOptions(RunOptions):
    """``RunOptions`` and what a framework callback feeds or does on its own:
    measurements known before the first step, and stopping on the budget."""

    baseline_vram_gb: float | None = None
    baseline_oom_risk: bool = False
    throughput_overhead_pct: float | None = None
    stop_on_budget: bool = False

    def __post_init__(self) -> None:
        if self.stop_on_budget and self.budget_usd is None:
            raise ValueError("stop_on_budget needs budget_usd")
        super().__post_init__()

    def run_options(self, run_name: str | None) -> RunOptions:
        """The options of one run of the callback, named ``run_name``."""
        fields = {field.name: getattr(self, field.name)
                  for field in dataclasses.fields(RunOptions)}
        return RunOptions(**{**fields, "run_name": run_name})


def takes(options: Callable[..., Any]) -> Callable[[_C], _C]:
    """Give an ``__init__(self, *args, **kwargs)`` that makes ``options`` from
    its arguments their names and defaults in ``help()`` and
    ``inspect.signature``, so that the list is written once, in the dataclass.
    A call the list does not fit is named after ``__init__``'s own class, as
    Python names it: "track_cost.__init__() got an unexpected keyword ..."."""
    made_by = f"{getattr(options, '__qualname__', '')}.__init__()"

    def give(init: _C) -> _C:
        own = inspect.signature(init)
        self_parameter = next(iter(own.parameters.values()))
        parameters = [self_parameter, *inspect.signature(options).parameters.values()]

        @functools.wraps(init)
        def named(*args: Any, **kwargs: Any) -> None:
            try:
                init(*args, **kwargs)
            except TypeError as error:
                text = str(error)
                if not text.startswith(made_by):
                    raise
                raise TypeError(f"{init.__qualname__}(){text[len(made_by):]}") from None

        named.__signature__ = own.replace(  # type: ignore[attr-defined]
            parameters=parameters, return_annotation=None)
        return cast(_C, named)
    return give


class _HasOptions(Protocol):
    options: Any

    def _options_changed(self) -> None: ...


class Option(Generic[_T]):
    """An attribute of an object made from options (``track_cost``, a
    callback) that reads ``options.<name>``; assigned, it gives the object
    new options with that field changed, checked as at the call."""

    def __set_name__(self, owner: type, name: str) -> None:
        self._name = name

    @overload
    def __get__(self, instance: None, owner: type) -> Option[_T]: ...
    @overload
    def __get__(self, instance: _HasOptions, owner: type) -> _T: ...

    def __get__(self, instance: _HasOptions | None, owner: type) -> Option[_T] | _T:
        if instance is None:
            return self
        value: _T = getattr(instance.options, self._name)
        return value

    def __set__(self, instance: _HasOptions, value: _T) -> None:
        instance.options = dataclasses.replace(instance.options, **{self._name: value})
        instance._options_changed()
