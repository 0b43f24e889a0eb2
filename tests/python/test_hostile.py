"""A host that breaks what the module relies on: the GPU tables, the module
names its callables look up at each use, and the attributes of a tracker.

Each call must fail exactly as the same operation written in Python fails
(same exception type, same text), or, for a usable non-dict mapping, give the
same answer; and it must leave the tracker and the module namespace as they
were.
"""

import collections.abc
import types

import pytest

from expected_texts import TOO_MANY_TO_UNPACK_TEXT, not_str_result_text, too_few_to_unpack_text, warn_a
from tarnwick import cost_attribution

SHIPPED_PRICES = dict(cost_attribution.GPU_HOURLY_COSTS)
SHIPPED_CAPACITIES = dict(cost_attribution.GPU_VRAM_CAPACITY)

DELETED = object()  # a module name or tracker attribute the host deleted


class HostFault(Exception):
    pass


def fault(*args, **kwargs):
    raise HostFault("the host's object failed")


class Faulty:
    """Calling it, or anything read from it, fails."""

    __call__ = fault

    def __getattr__(self, name):
        return self


class Untestable:
    """Its truth value and its inequality fail."""

    __bool__ = fault
    __ne__ = fault


class ReadOnly(collections.abc.Mapping):
    """A mapping that is not a dict, over a dict's rows."""

    def __init__(self, rows):
        self._rows = rows

    def __getitem__(self, key):
        return self._rows[key]

    def __iter__(self):
        return iter(self._rows)

    def __len__(self):
        return len(self._rows)


class Unreadable(ReadOnly):
    __getitem__ = fault


class ItemsOnly:
    """A table that is not a mapping: it has items() and nothing else."""

    def __init__(self, entries):
        self._entries = entries

    def items(self):
        return self._entries


class ShadowDict(dict):
    """A dict subclass whose items() disagrees with its stored rows."""

    def items(self):
        return [("MI300X", 192)]


class Meddling:
    """A capacity whose comparison first runs `meddle` (host code mid-walk)."""

    def __init__(self, capacity, meddle):
        self.capacity, self.meddle = capacity, meddle

    def __ge__(self, other):
        self.meddle()
        return self.capacity >= other


class Colliding:
    """A key that shares the hash of a GPU type name, so that looking the name
    up compares the two; it fails once more comparisons ran than `allowed`."""

    def __init__(self, name):
        self.name, self.comparisons, self.allowed = name, 0, None

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.comparisons += 1
        if self.allowed is not None and self.comparisons > self.allowed:
            fault()
        return False


def colliding_prices(name):
    """The shipped prices after a colliding key that allows one lookup of `name`."""
    key = Colliding(name)
    prices = {key: 0.0, **SHIPPED_PRICES}
    key.comparisons = 0
    prices.get(name)  # a lookup may meet the key more than once on its probe path
    key.allowed, key.comparisons = key.comparisons, 0
    return prices


def tables(**replaced):
    """Fresh copies of both shipped tables, some of them replaced."""
    return {"GPU_VRAM_CAPACITY": dict(SHIPPED_CAPACITIES), "GPU_HOURLY_COSTS": dict(SHIPPED_PRICES), **replaced}


def meddled_tables(meddle_with, row="RTX 3090"):
    """Fresh tables in which comparing the capacity of `row` runs
    meddle_with(capacities, prices); a row the catalogue lacks comes last,
    with 24 GB and no price."""
    fresh = tables()
    capacities, prices = fresh["GPU_VRAM_CAPACITY"], fresh["GPU_HOURLY_COSTS"]
    capacities[row] = Meddling(capacities.get(row, 24), lambda: meddle_with(capacities, prices))
    return fresh


def cheapest(capacities, prices, required):
    """The smallest-sufficient-GPU walk and stable sort, written in Python;
    the answer must be a GPU type name or None."""
    candidates = [(name, prices[name]) for name, capacity in capacities.items()
                  if capacity >= required and name in prices]
    candidates.sort(key=lambda pair: pair[1])
    name = candidates[0][0] if candidates else None
    if name is not None and not isinstance(name, str):
        raise TypeError(not_str_result_text(type(name).__name__))
    return name


def raises(error):
    raise error


def row(id, call, same_in_python, host=None, tracker=None):
    return pytest.param(host or {}, tracker or {}, call, same_in_python, id=id)


def min_gpu(e, required=0.0):
    return cheapest(e.GPU_VRAM_CAPACITY, e.GPU_HOURLY_COSTS, required)


HOSTILE = [
    # The price table as None, an int, a failing mapping and a usable one.
    row("prices=None construct", lambda e: e.ca.CostTracker(), lambda e: "A100 40GB" in None,
        host={"GPU_HOURLY_COSTS": None}),
    row("prices=int construct", lambda e: e.ca.CostTracker("V100"), lambda e: "V100" in 5,
        host={"GPU_HOURLY_COSTS": 5}),
    row("prices=None min-gpu", lambda e: e.ca._min_sufficient_gpu(30.0), lambda e: min_gpu(e, 30.0),
        host=lambda: tables(GPU_HOURLY_COSTS=None)),
    row("prices=None estimate", lambda e: e.ca.estimate_savings(30.0, 20.0, 5.0, baseline_gpu_type="A40"),
        lambda e: "A100 40GB" in None, host={"GPU_HOURLY_COSTS": None}),
    row("prices=failing-mapping construct", lambda e: e.ca.CostTracker(), lambda e: "A100 40GB" in e.GPU_HOURLY_COSTS,
        host=lambda: {"GPU_HOURLY_COSTS": Unreadable(dict(SHIPPED_PRICES))}),
    row("prices=failing-mapping min-gpu", lambda e: e.ca._min_sufficient_gpu(30.0), lambda e: min_gpu(e, 30.0),
        host=lambda: tables(GPU_HOURLY_COSTS=Unreadable(dict(SHIPPED_PRICES)))),
    # A key that runs code when a GPU type is looked up: once for the
    # membership test, once more for the rate.
    row("prices with a colliding key construct",
        lambda e: e.ca.CostTracker("A100 40GB", baseline_hourly_rate=1.0).gpu_hourly_rate,
        lambda e: "A100 40GB" in e.GPU_HOURLY_COSTS and e.GPU_HOURLY_COSTS["A100 40GB"],
        host=lambda: {"GPU_HOURLY_COSTS": colliding_prices("A100 40GB")}),
    row("prices with a colliding key min-gpu", lambda e: e.ca._min_sufficient_gpu(45.0), lambda e: min_gpu(e, 45.0),
        host=lambda: tables(GPU_HOURLY_COSTS=colliding_prices("RTX A6000"))),
    row("prices=mapping construct", lambda e: e.ca.CostTracker("V100").gpu_hourly_rate,
        lambda e: e.GPU_HOURLY_COSTS["V100"], host=lambda: {"GPU_HOURLY_COSTS": ReadOnly(dict(SHIPPED_PRICES))}),
    # The capacity table likewise, and entries that are not pairs.
    row("capacities=None min-gpu", lambda e: e.ca._min_sufficient_gpu(30.0), lambda e: min_gpu(e, 30.0),
        host=lambda: tables(GPU_VRAM_CAPACITY=None)),
    row("capacities=int min-gpu", lambda e: e.ca._min_sufficient_gpu(30.0), lambda e: min_gpu(e, 30.0),
        host=lambda: tables(GPU_VRAM_CAPACITY=5)),
    row("capacities=None estimate", lambda e: e.ca.estimate_savings(30.0, 20.0, 5.0), lambda e: min_gpu(e, 30.0),
        host=lambda: tables(GPU_VRAM_CAPACITY=None)),
    row("capacities=None estimate named baseline",
        lambda e: e.ca.estimate_savings(30.0, 20.0, 5.0, baseline_gpu_type="A40"),
        lambda e: None.get("A100 40GB", 40), host={"GPU_VRAM_CAPACITY": None}),
    row("capacities=failing-mapping min-gpu", lambda e: e.ca._min_sufficient_gpu(30.0), lambda e: min_gpu(e, 30.0),
        host=lambda: tables(GPU_VRAM_CAPACITY=Unreadable(dict(SHIPPED_CAPACITIES)))),
    row("capacities=mapping min-gpu", lambda e: e.ca._min_sufficient_gpu(45.0), lambda e: min_gpu(e, 45.0),
        host=lambda: {name: ReadOnly(table) for name, table in tables().items()}),
    row("capacities=mapping estimate", lambda e: e.ca.estimate_savings(60.0, 38.0, 10.0, "RTX A6000", 4),
        lambda e: e.ca.estimate_savings(60.0, 38.0, 10.0, "RTX A6000", 4),  # with the shipped dicts
        host=lambda: {"GPU_VRAM_CAPACITY": ReadOnly(dict(SHIPPED_CAPACITIES))}),
    # Python's own unpacking words these four differently: too few values on
    # every version, too many from 3.14 on (where it counts a tuple's items).
    row("capacities=triples min-gpu", lambda e: e.ca._min_sufficient_gpu(1.0),
        lambda e: raises(ValueError(TOO_MANY_TO_UNPACK_TEXT)),
        host=lambda: tables(GPU_VRAM_CAPACITY=ItemsOnly([("T4", 16, 0)]))),
    row("capacities=triple after a pair min-gpu", lambda e: e.ca._min_sufficient_gpu(1.0),
        lambda e: raises(ValueError(TOO_MANY_TO_UNPACK_TEXT)),
        host=lambda: tables(GPU_VRAM_CAPACITY=ItemsOnly([("T4", 16), ("A10", 24, 0)]))),
    row("capacities=singles min-gpu", lambda e: e.ca._min_sufficient_gpu(1.0),
        lambda e: raises(ValueError(too_few_to_unpack_text(1))),
        host=lambda: tables(GPU_VRAM_CAPACITY=ItemsOnly([("T4",)]))),
    row("capacities=empty entries min-gpu", lambda e: e.ca._min_sufficient_gpu(1.0),
        lambda e: raises(ValueError(too_few_to_unpack_text(0))),
        host=lambda: tables(GPU_VRAM_CAPACITY=ItemsOnly([()]))),
    # Anything but a dict itself is walked through its items().
    row("capacities=items only min-gpu", lambda e: e.ca._min_sufficient_gpu(10.0), lambda e: min_gpu(e, 10.0),
        host=lambda: tables(GPU_VRAM_CAPACITY=ItemsOnly([("T4", 16), ("RTX 3090", 24)]))),
    row("capacities=items iterator min-gpu", lambda e: e.ca._min_sufficient_gpu(10.0), lambda e: min_gpu(e, 10.0),
        host=lambda: tables(GPU_VRAM_CAPACITY=ItemsOnly(iter([("T4", 16)])))),
    row("capacities=no items min-gpu", lambda e: e.ca._min_sufficient_gpu(10.0), lambda e: min_gpu(e, 10.0),
        host=lambda: tables(GPU_VRAM_CAPACITY=ItemsOnly([]))),
    row("capacities=dict subclass min-gpu", lambda e: e.ca._min_sufficient_gpu(1.0), lambda e: min_gpu(e, 1.0),
        host=lambda: tables(GPU_VRAM_CAPACITY=ShadowDict({"RTX 3090": 24}))),
    # Names that are not text: only the answer must be one.
    *[row(f"names {names} min-gpu", lambda e: e.ca._min_sufficient_gpu(1.0), lambda e: min_gpu(e, 1.0),
          host=lambda names=names: {"GPU_VRAM_CAPACITY": dict.fromkeys(names, 8),
                                    "GPU_HOURLY_COSTS": dict.fromkeys(names, 1.0)})
      for names in [(7,), (("A", 1),), (3, "Solo"), ("Solo", 3), (None,)]],
    row("requirement refused before the tables are read", lambda e: e.ca._min_sufficient_gpu("24"),
        lambda e: e.ca._min_sufficient_gpu("24"), host={"GPU_VRAM_CAPACITY": None}),
    # Tables changed by host code while the capacity table is walked.
    row("capacities grow mid-walk", lambda e: e.ca._min_sufficient_gpu(45.0), lambda e: min_gpu(e, 45.0),
        host=lambda: meddled_tables(lambda caps, prices: caps.setdefault("Z9", 999))),
    row("capacities shrink mid-walk", lambda e: e.ca._min_sufficient_gpu(45.0), lambda e: min_gpu(e, 45.0),
        host=lambda: meddled_tables(lambda caps, prices: caps.pop("MI300X", None))),
    row("capacities grow at the last row", lambda e: e.ca._min_sufficient_gpu(1.0), lambda e: min_gpu(e, 1.0),
        host=lambda: meddled_tables(lambda caps, prices: caps.setdefault("Z9", 999), row="Z8")),
    row("capacities shrink at the last row", lambda e: e.ca._min_sufficient_gpu(1.0), lambda e: min_gpu(e, 1.0),
        host=lambda: meddled_tables(lambda caps, prices: caps.pop("T4", None), row="Z8")),
    row("capacities mapping over a dict that grows mid-walk", lambda e: e.ca._min_sufficient_gpu(45.0),
        lambda e: min_gpu(e, 45.0),
        host=lambda: {name: ReadOnly(table) if name == "GPU_VRAM_CAPACITY" else table for name, table in
                      meddled_tables(lambda caps, prices: caps.setdefault("Z9", 999)).items()}),
    row("capacities replace a row mid-walk", lambda e: e.ca._min_sufficient_gpu(45.0), lambda e: min_gpu(e, 45.0),
        host=lambda: meddled_tables(lambda caps, prices: (caps.pop("RTX 3090"), caps.setdefault("Z9", 999)))),
    row("price row deleted mid-walk", lambda e: e.ca._min_sufficient_gpu(45.0), lambda e: min_gpu(e, 45.0),
        host=lambda: meddled_tables(lambda caps, prices: prices.pop("RTX A6000", None))),
    row("price turned text mid-walk", lambda e: e.ca._min_sufficient_gpu(45.0), lambda e: min_gpu(e, 45.0),
        host=lambda: meddled_tables(lambda caps, prices: prices.update({"A40": "1.5"}))),
    # Prices the host's sort cannot order, among the candidates or not.
    *[row(f"price of {gpu} {rate!r}, {required} GB min-gpu",
          lambda e, required=required: e.ca._min_sufficient_gpu(required),
          lambda e, required=required: min_gpu(e, required),
          host=lambda gpu=gpu, rate=rate: tables(GPU_HOURLY_COSTS=dict(SHIPPED_PRICES, **{gpu: rate})))
      for gpu, rate, required in [("RTX 3090", "cheap", 0.0), ("A10", None, 20.0), ("MI250", 1j, 100.0),
                                  ("RTX 3090", "cheap", 30.0)]],
    # Module names rebound to unusable objects, or deleted.
    *[r for unusable, name in [(None, "None"), (5, "int"), (Faulty(), "faulty")] for r in [
        row(f"time={name} start", lambda e: e.tr.start(), lambda e: e.time.time(), host={"time": unusable}),
        row(f"time={name} running hours", lambda e: e.tr.training_hours, lambda e: e.time.time(),
            host={"time": unusable}, tracker={"_end_time": None}),
        row(f"logger={name} unknown type", lambda e: e.ca.CostTracker("Z9"),
            lambda e: e.logger.warning(warn_a("Z9")), host={"logger": unusable}),
        row(f"CostReport={name} report", lambda e: e.tr.report(), lambda e: e.CostReport(),
            host={"CostReport": unusable}),
        row(f"CostReport={name} estimate", lambda e: e.ca.estimate_savings(30.0, 20.0, 5.0),
            lambda e: e.CostReport(), host={"CostReport": unusable}),
        row(f"CostTracker={name} estimate", lambda e: e.ca.estimate_savings(30.0, 20.0, 5.0),
            lambda e: e.CostTracker(), host={"CostTracker": unusable}),
        row(f"_min_sufficient_gpu={name} estimate", lambda e: e.ca.estimate_savings(30.0, 20.0, 5.0),
            lambda e: e._min_sufficient_gpu(30.0), host={"_min_sufficient_gpu": unusable}),
    ]],
    *[row(f"{name} deleted", call, lambda e, name=name: eval(name, {}), host={name: DELETED}) for name, call in [
        ("time", lambda e: e.tr.start()),
        ("logger", lambda e: e.ca.CostTracker("Z9")),
        ("GPU_HOURLY_COSTS", lambda e: e.ca.CostTracker()),
        ("CostReport", lambda e: e.tr.report()),
        ("CostTracker", lambda e: e.ca.estimate_savings(30.0, 20.0, 5.0)),
        ("_min_sufficient_gpu", lambda e: e.ca.estimate_savings(30.0, 20.0, 5.0)),
    ]],
    row("logger.warning raises, estimate", lambda e: e.ca.estimate_savings(30.0, 20.0, 5.0, "Z9"),
        lambda e: e.logger.warning(warn_a("Z9")), host={"logger": types.SimpleNamespace(warning=fault)}),
    # Tracker attributes the host set to non-numbers or deleted.
    row("text rate", lambda e: e.tr.report(), lambda e: e.tr.training_hours * 1.5 * e.tr.gpu_hourly_rate,
        tracker={"gpu_hourly_rate": "1.99"}),
    row("text baseline rate", lambda e: e.tr.report(), lambda e: e.tr.training_hours * e.tr.baseline_gpu_hourly_rate,
        tracker={"baseline_gpu_type": "A100 80GB", "baseline_gpu_hourly_rate": "2.49"}),
    row("None count", lambda e: e.tr.report(), lambda e: e.tr.training_hours * 1.5 * e.tr.gpu_hourly_rate * None,
        tracker={"num_gpus": None}),
    row("None overhead", lambda e: e.tr.report(), lambda e: None / 100, tracker={"_throughput_overhead_pct": None}),
    row("None VRAM", lambda e: e.tr.report(), lambda e: e.tr._baseline_vram_gb - None,
        tracker={"_tarnwick_vram_gb": None}),
    row("text end time, hours", lambda e: e.tr.training_hours, lambda e: "5400" - e.tr._start_time,
        tracker={"_end_time": "5400"}),
    row("text end time, report", lambda e: e.tr.report(), lambda e: "5400" - e.tr._start_time,
        tracker={"_end_time": "5400"}),
    row("None start, text end time", lambda e: e.tr.training_hours, lambda e: 0.0,
        tracker={"_start_time": None, "_end_time": "5400"}),
    row("start time deleted", lambda e: e.tr.training_hours, lambda e: e.tr._start_time,
        tracker={"_start_time": DELETED}),
    row("rate deleted", lambda e: e.tr.report(), lambda e: e.tr.gpu_hourly_rate, tracker={"gpu_hourly_rate": DELETED}),
    row("OOM flag deleted", lambda e: e.tr.report(), lambda e: e.tr._oom_risk, tracker={"_oom_risk": DELETED}),
    row("OOM flag without truth value", lambda e: e.tr.report(), lambda e: bool(e.tr._oom_risk),
        tracker={"_oom_risk": Untestable()}),
    row("GPU type without inequality", lambda e: e.tr.report(), lambda e: e.tr.baseline_gpu_type != e.tr.gpu_type,
        tracker={"gpu_type": Untestable()}),
]


def stopped_tracker(ca):
    """1.5 hours on two A100 40GB with an out-of-memory baseline; no clock involved."""
    tracker = ca.CostTracker("A100 40GB", 2)
    tracker._start_time, tracker._end_time = 0.0, 5400.0
    tracker.update_baseline_vram(70.0, True)
    tracker.update_tarnwick_vram(35.0)
    tracker.update_throughput_overhead(5.0)
    return tracker


def change(target, name, value):
    if value is DELETED:
        delattr(target, name)
    else:
        setattr(target, name, value)


def outcome(action):
    try:
        result = action()
    except Exception as error:
        return "raised", type(error), str(error)
    return "returned", type(result), repr(result)


def same_objects(now, before):
    return list(now) == list(before) and all(now[name] is value for name, value in before.items())


@pytest.mark.parametrize("host, tracker_changes, call, same_in_python", HOSTILE)
def test_hostile_host_gets_its_own_exception(ca, host, tracker_changes, call, same_in_python):
    fresh_host = host if callable(host) else lambda: host
    shipped = ca.GPU_HOURLY_COSTS, ca.GPU_VRAM_CAPACITY
    tracker = stopped_tracker(ca)
    for name, value in tracker_changes.items():
        change(tracker, name, value)
    # The reference runs first, on its own copy of the host's objects and
    # with the module still intact.
    expected = outcome(lambda: same_in_python(types.SimpleNamespace(ca=ca, tr=tracker, **fresh_host())))
    for name, value in fresh_host().items():
        change(ca, name, value)
    tracker_before, module_before = dict(vars(tracker)), dict(vars(ca))

    assert outcome(lambda: call(types.SimpleNamespace(ca=ca, tr=tracker))) == expected
    assert same_objects(vars(tracker), tracker_before)
    assert same_objects(vars(ca), module_before)
    assert shipped == (SHIPPED_PRICES, SHIPPED_CAPACITIES)  # the module never writes to its tables
