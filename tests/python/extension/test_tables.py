"""The two GPU catalogue tables as published at import."""

import pytest

# (GPU type, USD per GPU-hour, VRAM in GB), in the tables' insertion order.
CATALOGUE = [
    ("RTX 3090", 0.34, 24),
    ("RTX 4090", 0.69, 24),
    ("RTX A4000", 0.39, 16),
    ("RTX A5000", 0.79, 24),
    ("RTX A6000", 1.2, 48),
    ("V100", 1.6, 32),
    ("T4", 0.5, 16),
    ("A10", 0.95, 24),
    ("A40", 1.5, 48),
    ("A100 40GB", 1.99, 40),
    ("A100 80GB", 2.49, 80),
    ("H100 80GB", 4.5, 80),
    ("H100 SXM", 5.5, 80),
    ("MI210", 1.5, 64),
    ("MI250", 2.0, 128),
    ("MI300X", 4.0, 192),
]


@pytest.mark.parametrize("table", ["GPU_HOURLY_COSTS", "GPU_VRAM_CAPACITY"])
def test_table_is_a_plain_dict_with_the_sixteen_types_in_order(ca, table):
    rows = getattr(ca, table)
    assert type(rows) is dict
    assert list(rows) == [name for name, _, _ in CATALOGUE]
    assert all(type(key) is str for key in rows)


@pytest.mark.parametrize(("gpu", "price", "capacity"), CATALOGUE, ids=[row[0] for row in CATALOGUE])
def test_row_values_and_types(ca, gpu, price, capacity):
    # 2.0 and 4.0 are floats, not ints; capacities are ints, not floats.
    assert type(ca.GPU_HOURLY_COSTS[gpu]) is float
    assert ca.GPU_HOURLY_COSTS[gpu] == price
    assert type(ca.GPU_VRAM_CAPACITY[gpu]) is int
    assert ca.GPU_VRAM_CAPACITY[gpu] == capacity


@pytest.mark.parametrize("name", ["a100 40gb", "A100-40GB", "A100 40GB ", "rtx 3090", "RTX-3090"])
def test_names_match_exactly(ca, name):
    assert name not in ca.GPU_HOURLY_COSTS
    assert name not in ca.GPU_VRAM_CAPACITY
