"""_min_sufficient_gpu: the cheapest catalogue GPU that holds a VRAM need."""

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


@pytest.mark.parametrize(
    ("gpu", "rate", "required", "message"),
    [
        ("RTX 3090", "cheap", 0, "'<' not supported between instances of 'float' and 'str'"),
        ("A10", None, 20, "'<' not supported between instances of 'NoneType' and 'float'"),
        ("MI250", 1j, 100, "'<' not supported between instances of 'float' and 'complex'"),
    ],
)
def test_unorderable_rates_raise_host_type_error(ca, gpu, rate, required, message):
    ca.GPU_HOURLY_COSTS[gpu] = rate
    with pytest.raises(TypeError) as info:
        ca._min_sufficient_gpu(required)
    assert str(info.value) == message


def test_unorderable_rate_that_does_not_qualify_is_never_compared(ca):
    ca.GPU_HOURLY_COSTS["RTX 3090"] = "cheap"
    assert ca._min_sufficient_gpu(30) == "RTX A6000"


def test_names_are_never_compared(ca):
    # Equal rates with names of unorderable types: only the rates are sort keys.
    ca.GPU_VRAM_CAPACITY = {"Solo": 8, 3: 8}
    ca.GPU_HOURLY_COSTS = {"Solo": 1.0, 3: 1.0}
    assert ca._min_sufficient_gpu(1) == "Solo"


class _Entries:
    """A table that is not a dict: only its items() is available."""

    def __init__(self, entries):
        self._entries = entries

    def items(self):
        return self._entries


class _ShadowDict(dict):
    """A dict subclass whose items() disagrees with its stored rows."""

    def items(self):
        return [("MI300X", 192)]


@pytest.mark.parametrize(
    ("capacity", "required", "expected"),
    [
        (_Entries([("T4", 16), ("RTX 3090", 24)]), 10, "RTX 3090"),
        (_Entries(iter([("T4", 16)])), 10, "T4"),
        (_Entries([]), 10, None),
        # A dict subclass is not trusted to be a plain dict: its items() rules.
        (_ShadowDict({"RTX 3090": 24}), 1, "MI300X"),
    ],
)
def test_non_dict_capacity_table_is_walked_through_items(ca, capacity, required, expected):
    ca.GPU_VRAM_CAPACITY = capacity
    assert ca._min_sufficient_gpu(required) == expected


class _Grows:
    """A capacity whose comparison adds a row to the table being walked."""

    def __init__(self, ca):
        self._ca = ca

    def __ge__(self, other):
        self._ca.GPU_VRAM_CAPACITY["Grown"] = 1
        return True


class _Shrinks(_Grows):
    def __ge__(self, other):
        del self._ca.GPU_VRAM_CAPACITY["T4"]
        return True


@pytest.mark.parametrize(
    ("capacity", "exc_type", "message"),
    [
        (None, AttributeError, "'NoneType' object has no attribute 'items'"),
        (5, AttributeError, "'int' object has no attribute 'items'"),
        (_Entries([("T4",)]), ValueError, "need more than 1 value to unpack"),
        (_Entries([()]), ValueError, "need more than 0 values to unpack"),
        (_Entries([("T4", 16, 0.5)]), ValueError, "too many values to unpack (expected 2)"),
        (_Entries([("T4", 16), ("A10", 24, 0)]), ValueError, "too many values to unpack (expected 2)"),
        ({7: 8}, TypeError, "Expected str, got int"),
        ({("A", 1): 8}, TypeError, "Expected str, got tuple"),
        ({3: 8, "Solo": 8}, TypeError, "Expected str, got int"),
    ],
)
def test_hostile_capacity_tables(ca, capacity, exc_type, message):
    if isinstance(capacity, dict):
        ca.GPU_HOURLY_COSTS = dict.fromkeys(capacity, 1.0)
    ca.GPU_VRAM_CAPACITY = capacity
    with pytest.raises(exc_type) as info:
        ca._min_sufficient_gpu(1)
    assert type(info.value) is exc_type
    assert str(info.value) == message


@pytest.mark.parametrize("mutator", [_Grows, _Shrinks])
def test_table_changing_size_during_walk(ca, mutator):
    ca.GPU_VRAM_CAPACITY["Mutating"] = mutator(ca)
    with pytest.raises(RuntimeError) as info:
        ca._min_sufficient_gpu(1)
    assert str(info.value) == "dictionary changed size during iteration"


def test_none_key_is_a_valid_result(ca):
    ca.GPU_VRAM_CAPACITY = {None: 8}
    ca.GPU_HOURLY_COSTS = {None: 0.0}
    assert ca._min_sufficient_gpu(1) is None


def test_bad_requirement_fails_before_tables_are_read(ca):
    ca.GPU_VRAM_CAPACITY = None
    with pytest.raises(TypeError) as info:
        ca._min_sufficient_gpu("24")
    assert str(info.value) == "must be real number, not str"
