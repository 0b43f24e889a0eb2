"""Each layer rule catches the fault it is for: in a copy of the module's
sources, one fault at a time is planted and the rule must report it, and
must stay quiet about a plant that is no fault; the copy as it is must pass
every rule.

Run from the repository root: `python tests/layers/planted_faults.py`;
status 1 names each rule that missed.
"""

import pathlib
import shutil
import sys
import tempfile

import accel_seam
import binding_includes
import root_imports
from sources import SOURCE_ROOT

RULES = {"binding_includes": binding_includes.check, "accel_seam": accel_seam.check,
         "root_imports": root_imports.check}

# (rule, file planted in, lines appended, whether the rule must report it)
PLANTS = [
    ("binding_includes", "binding/construct.cpp", '#include "../tracker/pricing.hpp"', True),
    ("binding_includes", "binding/host_dict.hpp", '#include "catalogue/gpu_catalogue.hpp"', True),
    ("accel_seam", "tracker/tracker_report.cpp", '#include "../binding/accel/float_paths.hpp"', True),
    ("accel_seam", "report/direct_text.hpp", '#include "binding/accel/accel.h"', True),
    ("accel_seam", "catalogue/gpu_tables.cpp", "auto planted = tarnwick::accel::exact_double;", True),
    ("accel_seam", "estimate/estimate_savings.cpp", "int planted = tarnwick_dict_has_str_keys_only(table);", True),
    ("accel_seam", "report/cost_report_class.cpp", "#if TARNWICK_FAST_PATHS\n#endif", True),
    ("accel_seam", "tracker/tracker_class.cpp", "// the tracker's own tarnwick_vram_gb is no accelerator", False),
    ("root_imports", "module.cpp", 'void planted() { import_and_bind("time"); }', True),
    ("root_imports", "module.cpp", 'OwnedRef planted = steal_or_throw(PyImport_ImportModule("time"));', True),
    ("root_imports", "module.cpp", 'constexpr HostImport kPlanted[] = {{"time"}};', True),
    ("root_imports", "module.cpp", "/* the features' imports (each its own) */", False),
]


def main() -> int:
    missed = []
    with tempfile.TemporaryDirectory() as scratch:
        clean = pathlib.Path(scratch) / "clean"
        shutil.copytree(SOURCE_ROOT, clean)
        for rule, check in RULES.items():
            if check(clean)[1]:
                missed.append(f"{rule}: reports faults in the sources as they are")
        for number, (rule, file, plant, is_fault) in enumerate(PLANTS):
            tree = pathlib.Path(scratch) / f"plant{number}"
            shutil.copytree(clean, tree)
            with (tree / file).open("a", encoding="utf-8") as planted:
                planted.write(f"\n{plant}\n")
            reported = bool(RULES[rule](tree)[1])
            if reported != is_fault:
                missed.append(f"{rule}: {'missed' if is_fault else 'reported'} {plant!r} in {file}")
    for line in missed:
        print(line, file=sys.stderr)
    print(f"planted faults: {len(PLANTS)} plants, {len(missed)} wrong answers")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
