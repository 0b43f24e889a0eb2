"""Without its framework, a callback module says which extra to install."""

import importlib
import subprocess
import sys

import pytest


@pytest.mark.parametrize("module, hidden, extra", [
    ("tarnwick.integrations.lightning", ["lightning", "lightning.pytorch", "pytorch_lightning"],
     "tarnwick-cost-attribution[lightning]"),
    ("tarnwick.integrations.transformers", ["transformers", "transformers.trainer_callback"],
     "tarnwick-cost-attribution[transformers]"),
])
def test_missing_framework_names_the_extra(monkeypatch, module, hidden, extra):
    # None in sys.modules makes an import fail as if nothing were installed.
    for name in hidden:
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.delitem(sys.modules, module, raising=False)
    with pytest.raises(ImportError) as raised:
        importlib.import_module(module)
    message = str(raised.value)
    assert f"pip install '{extra}'" in message
    assert "\n" not in message
    assert module not in sys.modules


def test_the_package_imports_no_framework():
    # In a fresh interpreter: nothing else has imported a framework there.
    code = ("import sys, tarnwick.integrations; "
            "print(sorted({'lightning', 'pytorch_lightning', 'transformers', 'torch'} & set(sys.modules)))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"
