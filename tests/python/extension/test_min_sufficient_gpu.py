"""_min_sufficient_gpu: the cheapest catalogue GPU that holds a VRAM need.

Tables the host made unusable or odd are test_hostile.py's."""

import math

import pytest

INF = math.inf


@pytest.mark.parametrize(
    ("required", "expected"),
    [
        (-INF, "RTX 3090"),
        (-1e300, "RTX 3090"),
        (-5, "RTX 3090"),
        (0, "RTX 3090"),
        (-0.0, "RTX 3090"),
        (True, "RTX 3090"),
        (16, "RTX 3090"),
        (24, "RTX 3090"),
        (24.0, "RTX 3090"),
        (math.nextafter(24.0, INF), "RTX A6000"),
        (24.000001, "RTX A6000"),
        (40, "RTX A6000"),
        (48.0, "RTX A6000"),
        (math.nextafter(48.0, INF), "MI210"),
        (64, "MI210"),
        (64.1, "MI250"),
        (80, "MI250"),
        (128.0, "MI250"),
        (128.5, "MI300X"),
        (192, "MI300X"),
        (math.nextafter(192.0, INF), None),
        (192.5, None),
        (1e308, None),
        (INF, None),
        (math.nan, None),
    ],
)
def test_bands_of_shipped_catalogue(ca, required, expected):
    result = ca._min_sufficient_gpu(required)
    assert result == expected
    if expected is not None:
        assert type(result) is str


def _add_row(name, price, capacity):
    def edit(ca):
        ca.GPU_VRAM_CAPACITY[name] = capacity
        ca.GPU_HOURLY_COSTS[name] = price

    return edit


def _set_rate(name, price):
    def edit(ca):
        ca.GPU_HOURLY_COSTS[name] = price

    return edit


def _drop(*names, tables=("GPU_HOURLY_COSTS", "GPU_VRAM_CAPACITY")):
    def edit(ca):
        for table in tables:
            for name in names:
                del getattr(ca, table)[name]

    return edit


def _rebind(capacity=None, costs=None):
    def edit(ca):
        if capacity is not None:
            ca.GPU_VRAM_CAPACITY = capacity
        if costs is not None:
            ca.GPU_HOURLY_COSTS = costs

    return edit


def _reorder_capacity(first):
    def edit(ca):
        rows = dict(ca.GPU_VRAM_CAPACITY)
        ca.GPU_VRAM_CAPACITY.clear()
        ca.GPU_VRAM_CAPACITY[first] = rows.pop(first)
        ca.GPU_VRAM_CAPACITY.update(rows)

    return edit


def _chain(*edits):
    def edit(ca):
        for each in edits:
            each(ca)

    return edit


@pytest.mark.parametrize(
    ("edit", "required", "before", "after"),
    [
        pytest.param(_add_row("Budget 96", 0.1, 96), 30, "RTX A6000", "Budget 96", id="row added"),
        pytest.param(_add_row("Budget 96", 0.1, 96), 100, "MI250", "MI250", id="row added too small"),
        pytest.param(_add_row("Budget 160", 2.0, 160), 100, "MI250", "MI250", id="equal rate added later loses"),
        pytest.param(_set_rate("MI300X", 0.01), 1, "RTX 3090", "MI300X", id="rate changed"),
        pytest.param(_set_rate("MI300X", 0), 1, "RTX 3090", "MI300X", id="rate changed to int"),
        pytest.param(_drop("RTX 3090", tables=("GPU_HOURLY_COSTS",)), 10, "RTX 3090", "RTX A4000", id="rate removed"),
        pytest.param(_drop("MI300X", tables=("GPU_HOURLY_COSTS",)), 150, "MI300X", None, id="only fit unpriced"),
        pytest.param(_set_rate("Ghost", 0.0), 1, "RTX 3090", "RTX 3090", id="rate without capacity"),
        pytest.param(_add_row("Huge", 9.0, 4096), 1000, None, "Huge", id="row added above all"),
        pytest.param(_drop("RTX A6000"), 45, "RTX A6000", "A40", id="A40 MI210 tie"),
        pytest.param(_chain(_drop("RTX A6000"), _reorder_capacity("MI210")), 45, "RTX A6000", "MI210", id="tie follows capacity order"),
        pytest.param(
            _chain(_drop("RTX A6000"), _rebind(costs={"MI210": 1.5, "A40": 1.5})),
            45,
            "RTX A6000",
            "A40",
            id="tie ignores rate order",
        ),
        pytest.param(_rebind(capacity={"Solo": 8}, costs={"Solo": 9.0}), 4, "RTX 3090", "Solo", id="both rebound"),
        pytest.param(_rebind(capacity={"Solo": 8}, costs={"Solo": 9.0}), 10, "RTX 3090", None, id="both rebound too small"),
        pytest.param(_rebind(costs={"MI300X": 7.0, "T4": 0.5}), 1, "RTX 3090", "T4", id="rates rebound"),
        pytest.param(_rebind(capacity={}), 1, "RTX 3090", None, id="capacity emptied"),
        pytest.param(_set_rate("T4", 0.34), 1, "RTX 3090", "RTX 3090", id="equal rate earlier wins"),
        pytest.param(_chain(_set_rate("T4", 0.34), _reorder_capacity("T4")), 1, "RTX 3090", "T4", id="equal rate reordered"),
    ],
)
def test_host_edits_seen_at_next_call(ca, edit, required, before, after):
    assert ca._min_sufficient_gpu(required) == before
    edit(ca)
    assert ca._min_sufficient_gpu(required) == after


def test_result_is_the_capacity_tables_key_object(ca):
    cap_key = "".join(["Fresh ", "GPU"])
    price_key = "".join(["Fresh", " GPU"])
    assert cap_key == price_key and cap_key is not price_key
    ca.GPU_VRAM_CAPACITY[cap_key] = 10
    ca.GPU_HOURLY_COSTS[price_key] = 0.0
    assert ca._min_sufficient_gpu(1) is cap_key


@pytest.mark.parametrize(
    ("capacity", "required", "expected"),
    [
        # float(2**53 + 3) rounds up to 2**53 + 4: only an exact comparison says it is too small.
        (2**53 + 3, float(2**53 + 4), None),
        (2**53 + 3, float(2**53 + 2), "Exact"),
        # float(10**30) is above 10**30; int(1e30) is the float's exact value.
        (10**30, 1e30, None),
        (int(1e30), 1e30, "Exact"),
        # Beyond any fixed-width integer.
        (2**200, 2.0**200, "Exact"),
        (2**200 - 1, 2.0**200, None),
        (2**2000, INF, None),
        (2**2000, 1e308, "Exact"),
    ],
)
def test_large_integer_capacity_compared_exactly(ca, capacity, required, expected):
    ca.GPU_VRAM_CAPACITY["Exact"] = capacity
    ca.GPU_HOURLY_COSTS["Exact"] = 0.0
    assert ca._min_sufficient_gpu(required) == expected
