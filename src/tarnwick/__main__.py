"""Command line: ``tarnwick estimate ...``, ``tarnwick gpus``, ``tarnwick detect`` and
``tarnwick runs``; ``python -m tarnwick`` is the same command."""

from __future__ import annotations

import argparse
import dataclasses
import json
import logging
import math
import os
import sys
from collections.abc import Callable, Iterable, Sequence
from types import ModuleType
from typing import TYPE_CHECKING, NoReturn, NotRequired, TypedDict, TypeVar, overload

from tarnwick import runs_command
from tarnwick._json import finite_or_none, record_fields
from tarnwick._table import aligned
from tarnwick.prices import is_printable_name, load_prices

if TYPE_CHECKING:
    # Annotations only: the extension is imported once the arguments are good.
    from tarnwick.cost_attribution import CostReport, CostTracker

# The installed command; "python -m tarnwick" runs the same and says the same.
PROG = "tarnwick"

MAIN_EPILOG = """\
examples:
  tarnwick estimate 60 38 10 --gpu "RTX A6000" --gpus 4
  tarnwick estimate 70 40 5 --gpu "RTX A6000" --json
  tarnwick gpus --vram 60
  tarnwick detect
  tarnwick runs runs.jsonl --since 2026-12-01 --html report.html

Run "tarnwick COMMAND --help" for the arguments of a command;
"python -m tarnwick" is the same command.
"""

ESTIMATE_EPILOG = """\
The baseline is the same job run without Tarnwick. Unless --baseline-gpu is
given, it is priced on the cheapest catalogue GPU type whose memory holds
BASELINE_VRAM_GB (see "tarnwick gpus --vram GB"), or on --gpu when no
type is large enough. A GPU type the catalogue does not list is priced at
$2.00/hr and counted as 40 GB; a warning saying so goes to standard error,
naming the catalogue type meant when one differs only in case, spaces,
hyphens or underscores.
--rate and --baseline-rate set the hourly prices directly (what the module
calls custom_hourly_rate and baseline_hourly_rate); --prices loads a TOML
price sheet into the catalogue first, and --provider picks the section of a
sheet that groups its GPU types by provider.

Amounts of memory, hours and rates must be finite and not negative, the
overhead finite and above -100, and GPU type names non-empty and free of
control characters.

With --json the sixteen fields of the report are printed as one JSON object.

examples:
  tarnwick estimate 60 38 10 --gpu "RTX A6000" --gpus 4
  tarnwick estimate 30 20 5 --overhead 3.5 --baseline-gpu "A100 80GB"
  tarnwick estimate 250 150 5 --json
  tarnwick estimate 60 38 10 --gpu L40S --rate 1.1 --baseline-gpu H200 --baseline-rate 3.2
  tarnwick estimate 60 38 10 --prices my-prices.toml
  tarnwick estimate 60 38 10 --prices cloud-prices.toml --provider aws
"""

GPUS_EPILOG = """\
The table is sorted by hourly price; types of equal price keep catalogue order.
With --vram, the "holds" column says whether one GPU of the type has at least
that much memory, and "<- cheapest" marks the type an estimate would pick for
a baseline needing that much.

With --json the rows are printed as a JSON list of objects with the keys
gpu_type, vram_gb and usd_per_gpu_hour, plus holds and cheapest_sufficient
when --vram is given.

examples:
  tarnwick gpus
  tarnwick gpus --vram 60
  tarnwick gpus --vram 24 --json
  tarnwick gpus --prices my-prices.toml
  tarnwick gpus --prices cloud-prices.toml --provider aws
"""

DETECT_EPILOG = """\
The GPUs are read from NVML (pip install 'tarnwick-cost-attribution[nvml]'),
as track_cost(gpu_type="auto") reads them: only the devices
CUDA_VISIBLE_DEVICES leaves visible, one per rank when launched as several
processes (WORLD_SIZE or SLURM_NTASKS above 1), and a MIG slice as its share
of the parent GPU. "catalogue type" is the catalogue name the model is priced
as; a model the catalogue does not list needs a price sheet (--prices) or
an explicit gpu_type.

With --json the same is printed as one JSON object with the keys model,
gpu_type, count, memory_gb, mig_fraction, visible_devices and notes. When no
usable GPU is found, one line saying what is missing goes to standard error
and the status is 2.

examples:
  tarnwick detect
  CUDA_VISIBLE_DEVICES=0,1 tarnwick detect --json
"""

PRICES_HELP = ("TOML price sheet to load into the catalogue first: one table per "
               "GPU type with usd_per_hour and, for a type the catalogue does not "
               'list, vram_gb (e.g. ["L40S"] usd_per_hour = 1.1, vram_gb = 48)')
PROVIDER_HELP = ("provider section of the --prices sheet to load, for a sheet that "
                 'groups its GPU types by provider (e.g. aws for [aws."A100 40GB"])')

# Beyond 2**53 a double no longer holds every whole number, so larger counts
# would be priced as some other count.
MAX_GPUS = 2 ** 53


def _real(allowed: str, accepts: Callable[[float], bool]) -> Callable[[str], float]:
    """Argument type: a float that ``accepts`` takes, else a message saying
    it must be ``allowed``. Unparseable text keeps argparse's own wording."""
    def convert(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid float value: {text!r}") from None
        if not accepts(value):
            raise argparse.ArgumentTypeError(f"must be {allowed}, got {text!r}")
        return value
    return convert


_amount = _real("a finite number of at least 0",
                lambda x: math.isfinite(x) and x >= 0)
# The estimate turns hours into seconds, which must stay finite as well.
_hours = _real("a finite number of at least 0 whose value in seconds is finite too",
               lambda x: math.isfinite(x * 3600.0) and x >= 0)
_overhead = _real("a finite number above -100", lambda x: math.isfinite(x) and x > -100)


def _gpu_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if not 1 <= count <= MAX_GPUS:
        # The digits of a huge count would swamp the line.
        shown = repr(text) if len(text) <= 40 else f"a number of {len(text)} digits"
        raise argparse.ArgumentTypeError(
            f"must be a whole number from 1 to {MAX_GPUS}, got {shown}")
    return count


def _gpu_type(text: str) -> str:
    if not is_printable_name(text):
        raise argparse.ArgumentTypeError(
            f"must be a non-empty GPU type name without control characters, got {text!r}")
    return text


def _provider(text: str) -> str:
    if not is_printable_name(text):
        raise argparse.ArgumentTypeError(
            f"must be a non-empty provider name without control characters, got {text!r}")
    return text


def _escaped(text: str) -> str:
    # Like repr() inside the quotes, for the characters that would act on the
    # terminal or break the line; the rest stays as typed.
    return "".join(repr(ch)[1:-1] if not is_printable_name(ch) else ch for ch in text)


def _shown_argument(text: str) -> str:
    return text if is_printable_name(text) else repr(text)


_N = TypeVar("_N")


class _Parser(argparse.ArgumentParser):
    # The overloads of the base class, which an override must accept alike.
    @overload
    def parse_args(self, args: Iterable[str] | None = None,
                   namespace: None = None) -> argparse.Namespace: ...
    @overload
    def parse_args(self, args: Iterable[str] | None, namespace: _N) -> _N: ...
    @overload
    def parse_args(self, *, namespace: _N) -> _N: ...

    def parse_args(self, args: Iterable[str] | None = None,
                   namespace: _N | None = None) -> argparse.Namespace | _N:
        # argparse echoes unrecognised arguments as typed, escape codes included.
        parsed, extras = self.parse_known_args(args, namespace)
        if extras:
            self.error("unrecognized arguments: " + " ".join(map(_shown_argument, extras)))
        return parsed

    # Usage text can wrap over several lines; a bad call gets exactly one line.
    # Whatever argparse still echoes raw is escaped here.
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {_escaped(message)} (see --help)\n")


def _build_parser() -> _Parser:
    parser = _Parser(
        prog=PROG,
        description="Price a training run with and without Tarnwick.",
        epilog=MAIN_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(
        dest="command", metavar="COMMAND", required=True,
        parser_class=_Parser,
    )

    est = commands.add_parser(
        "estimate",
        help="estimate the savings of one training job",
        description="Estimate what running a training job with Tarnwick saves\n"
                    "compared with running it without.",
        epilog=ESTIMATE_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    est.add_argument("baseline_vram_gb", metavar="BASELINE_VRAM_GB", type=_amount,
                     help="VRAM in GB the job needs without Tarnwick (e.g. 60)")
    est.add_argument("tarnwick_vram_gb", metavar="TARNWICK_VRAM_GB", type=_amount,
                     help="VRAM in GB the job needs with Tarnwick (e.g. 38)")
    est.add_argument("training_hours", metavar="HOURS", type=_hours,
                     help="training duration in hours (e.g. 10)")
    est.add_argument("--gpu", dest="gpu_type", metavar="TYPE", type=_gpu_type,
                     default="A100 40GB",
                     help='GPU type the job runs on, exactly as listed by the '
                          '"gpus" command (default: %(default)s; e.g. "RTX A6000")')
    est.add_argument("--gpus", dest="num_gpus", metavar="N", type=_gpu_count, default=1,
                     help="number of GPUs, a whole number of at least 1 "
                          "(default: %(default)s; e.g. 4)")
    est.add_argument("--overhead", dest="overhead_pct", metavar="PCT", type=_overhead,
                     default=2.0,
                     help="throughput overhead of Tarnwick in percent "
                          "(default: %(default)s; e.g. 3.5 for 3.5%%)")
    est.add_argument("--baseline-gpu", dest="baseline_gpu_type", metavar="TYPE",
                     type=_gpu_type, default=None,
                     help="GPU type the job would need without Tarnwick "
                          "(default: the cheapest catalogue type that holds "
                          'BASELINE_VRAM_GB; e.g. "A100 80GB")')
    est.add_argument("--rate", dest="custom_hourly_rate", metavar="USD", type=_amount,
                     default=None,
                     help="price of one GPU of --gpu for one hour, in US dollars "
                          "(default: the catalogue's price; e.g. 1.1)")
    est.add_argument("--baseline-rate", dest="baseline_hourly_rate", metavar="USD",
                     type=_amount, default=None,
                     help="price of one GPU-hour of the baseline GPU type, in US "
                          "dollars (default: the catalogue's price; e.g. 2.49)")
    est.add_argument("--prices", metavar="FILE", default=None, help=PRICES_HELP)
    est.add_argument("--provider", metavar="NAME", type=_provider, default=None,
                     help=PROVIDER_HELP)
    est.add_argument("--json", action="store_true",
                     help="print the report fields as a JSON object instead of "
                          "the text report")
    est.set_defaults(run=_run_estimate, command_parser=est)

    gpus = commands.add_parser(
        "gpus",
        help="list the GPU catalogue by price",
        description="List the GPU types of the catalogue with their memory "
                    "and hourly price.",
        epilog=GPUS_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    gpus.add_argument("--vram", dest="vram_gb", metavar="GB", type=_amount, default=None,
                      help="mark the types holding this much VRAM and the "
                           "cheapest of them (e.g. 60)")
    gpus.add_argument("--json", action="store_true",
                      help="print the catalogue as a JSON list of objects")
    gpus.add_argument("--prices", metavar="FILE", default=None, help=PRICES_HELP)
    gpus.add_argument("--provider", metavar="NAME", type=_provider, default=None,
                      help=PROVIDER_HELP)
    gpus.set_defaults(run=_run_gpus, command_parser=gpus)

    detect = commands.add_parser(
        "detect",
        help="show the GPUs this process would be priced for",
        description="Show the GPU model, catalogue type, count and memory this "
                    "process would be priced for.",
        epilog=DETECT_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    detect.add_argument("--json", action="store_true",
                        help="print the findings as a JSON object")
    detect.set_defaults(run=_run_detect, command_parser=detect, prices=None, provider=None)
    runs_command.add_parser(commands)
    return parser


def _dump_json(obj: object) -> None:
    sys.stdout.write(json.dumps(obj, indent=2, ensure_ascii=False, allow_nan=False))
    sys.stdout.write("\n")


def _price_run(args: argparse.Namespace, ca: ModuleType) -> CostReport:
    """The record estimate_savings gives, but with the rates given on the
    command line, which estimate_savings does not take."""
    from tarnwick._pricing import min_sufficient_gpu, price_fixed_interval

    baseline_gpu_type = args.baseline_gpu_type
    if baseline_gpu_type is None:
        baseline_gpu_type = min_sufficient_gpu(args.baseline_vram_gb) or args.gpu_type
    # A type without a listed capacity counts as 40 GB, as in estimate_savings.
    capacity_gb: int = ca.GPU_VRAM_CAPACITY.get(args.gpu_type, 40)
    tracker: CostTracker = ca.CostTracker(
        gpu_type=args.gpu_type,
        num_gpus=args.num_gpus,
        custom_hourly_rate=args.custom_hourly_rate,
        baseline_gpu_type=baseline_gpu_type,
        baseline_hourly_rate=args.baseline_hourly_rate,
    )
    price_fixed_interval(tracker, args.training_hours)
    tracker.update_baseline_vram(args.baseline_vram_gb,
                                 oom_risk=args.baseline_vram_gb > capacity_gb)
    tracker.update_tarnwick_vram(args.tarnwick_vram_gb)
    tracker.update_throughput_overhead(args.overhead_pct)
    return tracker.report()


def _run_estimate(args: argparse.Namespace, ca: ModuleType) -> None:
    report = _price_run(args, ca)
    for name, value in dataclasses.asdict(report).items():
        if isinstance(value, float) and not math.isfinite(value):
            raise ValueError(f"HOURS, --gpus, --overhead and the rates give {name} = "
                             f"{value!r}; every figure of the report must be finite")
    if args.json:
        _dump_json(record_fields(report))
    else:
        sys.stdout.write(str(report) + "\n")


class _CatalogueRow(TypedDict):
    """One row of ``tarnwick gpus``, keys in the order --json prints them."""

    gpu_type: str
    vram_gb: int | None
    usd_per_gpu_hour: float
    # Only with --vram.
    holds: NotRequired[bool]
    cheapest_sufficient: NotRequired[bool]


def _catalogue_rows(ca: ModuleType,
                    vram_gb: float | None) -> tuple[list[_CatalogueRow], str | None]:
    prices: dict[str, float] = ca.GPU_HOURLY_COSTS
    capacities: dict[str, int] = ca.GPU_VRAM_CAPACITY
    cheapest: str | None = ca._min_sufficient_gpu(vram_gb) if vram_gb is not None else None
    rows: list[_CatalogueRow] = []
    # sorted() is stable, so equal prices stay in catalogue order.
    for name, price in sorted(prices.items(), key=lambda item: item[1]):
        row: _CatalogueRow = {"gpu_type": name, "vram_gb": capacities.get(name),
                              "usd_per_gpu_hour": price}
        if vram_gb is not None:
            cap = row["vram_gb"]
            row["holds"] = cap is not None and cap >= vram_gb
            row["cheapest_sufficient"] = name == cheapest
        rows.append(row)
    return rows, cheapest


def _run_gpus(args: argparse.Namespace, ca: ModuleType) -> None:
    rows, cheapest = _catalogue_rows(ca, args.vram_gb)
    if args.json:
        _dump_json([{k: finite_or_none(v) for k, v in row.items()} for row in rows])
        return

    table = [["GPU type", "VRAM (GB)", "USD/GPU-hour"]]
    for row in rows:
        cap = row["vram_gb"]
        table.append([row["gpu_type"], "-" if cap is None else str(cap),
                      f"{row['usd_per_gpu_hour']:.2f}"])
    if args.vram_gb is not None:
        # The mark of the cheapest type is a last column, blank elsewhere.
        table[0] += ["holds", ""]
        for cells, row in zip(table[1:], rows, strict=True):
            cells += ["yes" if row["holds"] else "no",
                      "<- cheapest" if row["cheapest_sufficient"] else ""]
    out = aligned(table, left={0, 3, 4})
    if args.vram_gb is not None:
        out.append("")
        if cheapest is None:
            out.append(f"No GPU type in the catalogue holds {args.vram_gb:g} GB.")
        else:
            out.append(f"Cheapest GPU type holding {args.vram_gb:g} GB: {cheapest}")
    sys.stdout.write("\n".join(out) + "\n")


def _run_detect(args: argparse.Namespace, ca: ModuleType) -> None:
    from tarnwick.hardware import detect_gpus, format_detected
    command_parser: argparse.ArgumentParser = args.command_parser
    try:
        found = detect_gpus()
    except (RuntimeError, ValueError) as exc:
        command_parser.exit(2, f"{command_parser.prog}: {exc}\n")
    if args.json:
        _dump_json(found.as_dict())
    else:
        sys.stdout.write(format_detected(found))


def _spelling_key(name: str) -> str:
    return "".join(name.split()).replace("-", "").replace("_", "").casefold()


class _SuggestCatalogueName(logging.Filter):
    """Ends the module's unknown-GPU warnings with the catalogue name that the
    user probably meant, when one differs only in case, spaces, hyphens or
    underscores. The module's own text stays as it is."""

    def __init__(self, ca: ModuleType, names: Iterable[str | None]) -> None:
        super().__init__()
        self._ca = ca
        self._names = [name for name in names if name is not None]

    def filter(self, record: logging.LogRecord) -> bool:
        message = record.getMessage()
        for name in self._names:
            if f" '{name}'. " not in message:
                continue
            key = _spelling_key(name)
            meant: str | None = next((known for known in self._ca.GPU_HOURLY_COSTS
                                      if _spelling_key(known) == key), None)
            if meant is not None:
                record.msg, record.args = f"{message} (did you mean {meant!r}?)", ()
            break
        return True


def main(argv: Sequence[str] | None = None) -> int:
    parser = _build_parser()
    args = parser.parse_args(argv)
    # Every command sets both, with set_defaults.
    command_parser: argparse.ArgumentParser = args.command_parser
    run: Callable[[argparse.Namespace, ModuleType], None] = args.run
    # The extension logs unknown GPU types but leaves output set-up to its host.
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s: %(message)s")
    from tarnwick import cost_attribution as ca

    # The report has non-ASCII signs; a legacy-encoded stdout escapes them
    # rather than failing half-way through.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="backslashreplace")
    if args.prices is not None:
        try:
            load_prices(args.prices, provider=args.provider)
        except ValueError as exc:
            command_parser.error(f"argument --prices: {exc}")
    elif args.provider is not None:
        command_parser.error("argument --provider: picks a section of a price sheet, "
                             "so it needs --prices FILE")
    log = logging.getLogger(ca.__name__)
    suggest = _SuggestCatalogueName(
        ca, [getattr(args, "gpu_type", None), getattr(args, "baseline_gpu_type", None)])
    log.addFilter(suggest)
    try:
        run(args, ca)
    except (TypeError, ValueError, ArithmeticError) as exc:
        # Valid arguments that still cannot be priced together.
        command_parser.error(str(exc))
    except BrokenPipeError:
        # Reader went away (e.g. piped into head): no traceback, and no second
        # failure when the interpreter flushes stdout at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    finally:
        log.removeFilter(suggest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
