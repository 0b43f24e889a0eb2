"""Command line: ``python -m tarnwick estimate ...`` and ``python -m tarnwick gpus``."""

import argparse
import dataclasses
import json
import logging
import math
import os
import sys

PROG = "python -m tarnwick"

MAIN_EPILOG = """\
examples:
  python -m tarnwick estimate 60 38 10 --gpu "RTX A6000" --gpus 4
  python -m tarnwick estimate 30 20 5 --json
  python -m tarnwick gpus --vram 60

Run "python -m tarnwick COMMAND --help" for the arguments of a command.
"""

ESTIMATE_EPILOG = """\
The baseline is the same job run without Tarnwick. Unless --baseline-gpu is
given, it is priced on the cheapest catalogue GPU type whose memory holds
BASELINE_VRAM_GB (see "python -m tarnwick gpus --vram GB"), or on --gpu when no
type is large enough. A GPU type the catalogue does not list is priced at
$2.00/hr and counted as 40 GB; a warning saying so goes to standard error.

With --json the sixteen fields of the report are printed as one JSON object.
Values that are not finite numbers (NaN, infinities) are written as null, so
the output is always valid JSON.

examples:
  python -m tarnwick estimate 60 38 10 --gpu "RTX A6000" --gpus 4
  python -m tarnwick estimate 30 20 5 --overhead 3.5 --baseline-gpu "A100 80GB"
  python -m tarnwick estimate 250 150 5 --json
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
  python -m tarnwick gpus
  python -m tarnwick gpus --vram 60
  python -m tarnwick gpus --vram 24 --json
"""


class _Parser(argparse.ArgumentParser):
    # Usage text can wrap over several lines; a bad call gets exactly one line.
    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _build_parser():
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
    est.add_argument("baseline_vram_gb", metavar="BASELINE_VRAM_GB", type=float,
                     help="VRAM in GB the job needs without Tarnwick (e.g. 60)")
    est.add_argument("tarnwick_vram_gb", metavar="TARNWICK_VRAM_GB", type=float,
                     help="VRAM in GB the job needs with Tarnwick (e.g. 38)")
    est.add_argument("training_hours", metavar="HOURS", type=float,
                     help="training duration in hours (e.g. 10)")
    est.add_argument("--gpu", dest="gpu_type", metavar="TYPE", default="A100 40GB",
                     help='GPU type the job runs on, exactly as listed by the '
                          '"gpus" command (default: %(default)s; e.g. "RTX A6000")')
    est.add_argument("--gpus", dest="num_gpus", metavar="N", type=int, default=1,
                     help="number of GPUs, a whole number (default: %(default)s; e.g. 4)")
    est.add_argument("--overhead", dest="overhead_pct", metavar="PCT", type=float,
                     default=2.0,
                     help="throughput overhead of Tarnwick in percent "
                          "(default: %(default)s; e.g. 3.5 for 3.5%%)")
    est.add_argument("--baseline-gpu", dest="baseline_gpu_type", metavar="TYPE",
                     default=None,
                     help="GPU type the job would need without Tarnwick "
                          "(default: the cheapest catalogue type that holds "
                          'BASELINE_VRAM_GB; e.g. "A100 80GB")')
    est.add_argument("--json", action="store_true",
                     help="print the report fields as a JSON object instead of "
                          "the text report (non-finite numbers become null)")
    est.set_defaults(run=_run_estimate)

    gpus = commands.add_parser(
        "gpus",
        help="list the GPU catalogue by price",
        description="List the GPU types of the catalogue with their memory "
                    "and hourly price.",
        epilog=GPUS_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    gpus.add_argument("--vram", dest="vram_gb", metavar="GB", type=float, default=None,
                      help="mark the types holding this much VRAM and the "
                           "cheapest of them (e.g. 60)")
    gpus.add_argument("--json", action="store_true",
                      help="print the catalogue as a JSON list of objects")
    gpus.set_defaults(run=_run_gpus)
    return parser


def _json_value(value):
    # json.dumps would write NaN/Infinity, which strict parsers reject.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _dump_json(obj):
    sys.stdout.write(json.dumps(obj, indent=2, ensure_ascii=False, allow_nan=False))
    sys.stdout.write("\n")


def _run_estimate(args, ca):
    report = ca.estimate_savings(
        args.baseline_vram_gb,
        args.tarnwick_vram_gb,
        args.training_hours,
        gpu_type=args.gpu_type,
        num_gpus=args.num_gpus,
        overhead_pct=args.overhead_pct,
        baseline_gpu_type=args.baseline_gpu_type,
    )
    if args.json:
        _dump_json({k: _json_value(v) for k, v in dataclasses.asdict(report).items()})
    else:
        sys.stdout.write(str(report) + "\n")


def _catalogue_rows(ca, vram_gb):
    prices = ca.GPU_HOURLY_COSTS
    capacities = ca.GPU_VRAM_CAPACITY
    cheapest = ca._min_sufficient_gpu(vram_gb) if vram_gb is not None else None
    rows = []
    # sorted() is stable, so equal prices stay in catalogue order.
    for name, price in sorted(prices.items(), key=lambda item: item[1]):
        row = {"gpu_type": name, "vram_gb": capacities.get(name),
               "usd_per_gpu_hour": price}
        if vram_gb is not None:
            cap = row["vram_gb"]
            row["holds"] = cap is not None and cap >= vram_gb
            row["cheapest_sufficient"] = name == cheapest
        rows.append(row)
    return rows, cheapest


def _run_gpus(args, ca):
    rows, cheapest = _catalogue_rows(ca, args.vram_gb)
    if args.json:
        _dump_json([{k: _json_value(v) for k, v in row.items()} for row in rows])
        return

    header = ["GPU type", "VRAM (GB)", "USD/GPU-hour"]
    if args.vram_gb is not None:
        header.append("holds")
    table = []
    for row in rows:
        cap = row["vram_gb"]
        cells = [row["gpu_type"], "-" if cap is None else str(cap),
                 f"{row['usd_per_gpu_hour']:.2f}"]
        if args.vram_gb is not None:
            cells.append("yes" if row["holds"] else "no")
        table.append((cells, row.get("cheapest_sufficient", False)))

    widths = [max(len(header[i]), *(len(cells[i]) for cells, _ in table))
              for i in range(len(header))]

    def line(cells, mark=False):
        parts = [cells[0].ljust(widths[0])]
        parts += [cell.rjust(width) for cell, width in zip(cells[1:3], widths[1:3])]
        if len(cells) > 3:
            parts.append(cells[3].ljust(widths[3]))
            if mark:
                parts.append("<- cheapest")
        return "  ".join(parts).rstrip()

    out = [line(header)]
    out += [line(cells, mark) for cells, mark in table]
    if args.vram_gb is not None:
        out.append("")
        if cheapest is None:
            out.append(f"No GPU type in the catalogue holds {args.vram_gb:g} GB.")
        else:
            out.append(f"Cheapest GPU type holding {args.vram_gb:g} GB: {cheapest}")
    sys.stdout.write("\n".join(out) + "\n")


def main(argv=None):
    parser = _build_parser()
    args = parser.parse_args(argv)
    # The extension logs unknown GPU types but leaves output set-up to its host.
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s: %(message)s")
    from tarnwick import cost_attribution as ca

    # The report has non-ASCII signs; a legacy-encoded stdout escapes them
    # rather than failing half-way through.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="backslashreplace")
    try:
        args.run(args, ca)
    except (TypeError, ValueError, ArithmeticError) as exc:
        # Parseable but unusable input, e.g. a GPU count too large for a double.
        parser.error(f"{args.command}: {exc}")
    except BrokenPipeError:
        # Reader went away (e.g. piped into head): no traceback, and no second
        # failure when the interpreter flushes stdout at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
