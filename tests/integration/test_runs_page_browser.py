"""The HTML report of `python -m tarnwick runs`, opened in headless Chromium with
the network off: it asks for nothing outside itself, and its charts render."""

import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import browser
from runs_sample import RUNS, write_sample

pytest.importorskip("matplotlib", reason="matplotlib is not installed (the 'report' extra)")
Image = pytest.importorskip("PIL.Image", reason="Pillow (a matplotlib dependency) is missing")
if browser.find_chromium() is None:
    pytest.skip("chromium is not installed (make system-deps installs it)",
                allow_module_level=True)

WIDTH = 1100
TARNWICK_BLUE = (0x25, 0x63, 0xEB)
MARK_RED = (0xB4, 0x23, 0x18)


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    where = tmp_path_factory.mktemp("report")
    sample = write_sample(where / "runs.jsonl")
    page = where / "report.html"
    subprocess.run([sys.executable, "-m", "tarnwick", "runs", str(sample), "--html", str(page)],
                   check=True, capture_output=True, timeout=120)
    return page


@pytest.fixture(scope="module")
def seen(report):
    return browser.open_page(report, width=WIDTH)


def test_page_asks_for_nothing_but_itself(report, seen):
    assert seen.requests == [report.resolve().as_uri()]
    # A blocked load or a content-policy violation would show here.
    assert seen.messages == []


def test_the_browser_would_notice_a_request_to_outside(tmp_path):
    leaky = tmp_path / "leaky.html"
    leaky.write_text('<!DOCTYPE html><html><body><img src="http://example.com/x.png">'
                     "</body></html>")
    seen = browser.open_page(leaky, width=400)
    assert "http://example.com/x.png" in seen.requests


def test_both_charts_render_with_a_title_and_a_text_alternative(seen):
    assert len(seen.svgs) == 2
    for svg in seen.svgs:
        assert svg["width"] > WIDTH / 2 and svg["height"] > 150, svg
        assert svg["title"] and len(svg["desc"]) > 40
    bars, savings = seen.svgs
    # The bar chart grows with the runs it shows.
    assert bars["height"] > savings["height"]
    assert all(run.name in bars["desc"] for run in RUNS)


def _count_near(image, colour, tolerance=24):
    return sum(count for count, pixel in image.getcolors(1 << 24)
               if all(abs(a - b) <= tolerance for a, b in zip(pixel, colour, strict=True)))


def test_screenshot_shows_the_charts(seen, tmp_path):
    path = tmp_path / "report.png"
    path.write_bytes(seen.screenshot)
    image = Image.open(path).convert("RGB")
    width, height = image.size
    assert width == WIDTH and height > 1200
    pixels = width * height
    white = _count_near(image, (255, 255, 255), tolerance=4)
    assert white < 0.95 * pixels, "the page looks blank"
    assert len(image.getcolors(1 << 24)) > 200
    # Bars and the savings line are drawn in Tarnwick blue, and the runs that
    # did not finish are marked in red in the chart and the table.
    assert _count_near(image, TARNWICK_BLUE) > 5000
    assert _count_near(image, MARK_RED) > 500
