"""Texts the module writes, shared by several test files."""

# The first example report: an estimate of 60 GB without and 38 GB with
# Tarnwick, for 10 hours on four RTX A6000, whose baseline moves to MI210.
FIRST_EXAMPLE_LINES = [
    "============================================================",
    "  Tarnwick Cost Attribution Report",
    "============================================================",
    "  Training duration: 10.00 hours",
    "",
    "  Baseline (without Tarnwick):",
    "    GPU: 4× MI210 ($1.50/hr each)",
    "    VRAM needed: 60.00 GB",
    "    Cost: $60.00",
    "    Status: ⚠ OOM RISK — would need bigger GPU or smaller batch",
    "",
    "  With Tarnwick:",
    "    GPU: 4× RTX A6000 ($1.20/hr each)",
    "    VRAM: 38.00 GB (22.0 GB saved)",
    "    Cost: $48.96",
    "    Throughput overhead: +2.0%",
    "",
    "  💰 Total savings: $11.04 (18.4%)",
    "============================================================",
]

FIRST_EXAMPLE_TEXT = "\n".join(FIRST_EXAMPLE_LINES)


def warn_a(gpu_type):
    """The warning for a GPU type the price table does not list."""
    return (f"Unknown GPU type '{gpu_type}'. Using default $2.00/hr. "
            "Set custom_hourly_rate for accurate costs.")


def warn_b(baseline_type):
    """The warning for a baseline GPU type the price table does not list."""
    return f"Unknown baseline GPU type '{baseline_type}'. Using same rate as actual GPU."
