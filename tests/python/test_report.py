"""velquin report: one self-contained HTML page, checked in a real browser (headless Chromium)."""
import base64
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

pandas = pytest.importorskip("pandas")
pytest.importorskip("matplotlib")

import velquin  # noqa: E402
from mdfwriter import CanErrorFrame, CanFrame, ChannelGroup, DataGroup, MdfFile  # noqa: E402
from test_statistics import START, traffic  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")


def speeds():
    """Engine (0x100) with a rising speed in its first two bytes, 20 s of it; error frames of two types."""
    frames = [CanFrame(0.01 * i, 0x100, (i * 7 % 5000).to_bytes(2, "little") + bytes(6)) for i in range(2000)]
    errors = [CanErrorFrame(1.0 + 0.5 * i, error_type=1 + i % 2) for i in range(10)]
    return MdfFile([DataGroup([ChannelGroup(frames)]), DataGroup([ChannelGroup(errors)])],
                   start_time_ns=START + 3_000_000_000)


@pytest.fixture
def logs(write_mdf):
    first, _ = write_mdf(traffic(), "traffic.mf4")
    second, _ = write_mdf(speeds(), "speeds.mf4")
    return [first, second]


@pytest.fixture
def database(tmp_path):
    cantools = pytest.importorskip("cantools")
    speed = cantools.database.can.Signal("Speed", 0, 16, conversion=cantools.database.conversion.LinearConversion(0.1, 0, False))
    messages = [cantools.database.can.Message(0x100, "Engine", 8, [speed]),
                cantools.database.can.Message(0x555, "Never", 8, [])]
    path = tmp_path / "traffic.dbc"
    path.write_text(cantools.database.can.Database(messages).as_dbc_string())
    return path


def velquin_command(*arguments):
    return subprocess.run([sys.executable, "-P", "-m", "velquin", *map(str, arguments)], capture_output=True, text=True)


@pytest.fixture
def page(logs, database, tmp_path):
    destination = tmp_path / "report.html"
    result = velquin_command("report", *logs, "--to", destination, "--database", database,
                             "--signals", "Engine.Speed")
    assert result.returncode == 0, result.stderr
    return destination


FIGURES = {"traffic-over-time", "top-identifiers", "dlc-histogram", "length-histogram",
           "error-timeline", "gaps", "signal-Engine.Speed"}


@pytest.fixture
def browser():
    if not (CHROMIUM and DRIVER):
        pytest.skip("needs Debian's chromium and chromium-driver")
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    options.add_argument("--window-size=1280,1000")
    # The sanitized suite preloads the sanitizer runtimes into this interpreter; the browser and its
    # driver are not built with them and exit at once when they inherit the preload.
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(DRIVER, env=environment), options=options)
    yield driver
    driver.quit()


def screenshot_path(tmp_path):
    build = os.environ.get("VELQUIN_BUILD_DIR")
    return pathlib.Path(build) / "report-screenshot.png" if build else tmp_path / "report-screenshot.png"


def cells(driver, table):
    """The table's rows as {column: data-value}."""
    return driver.execute_script("""
        return [...document.querySelectorAll(`table[data-name="${arguments[0]}"] tr`)].slice(1).map(
            row => Object.fromEntries([...row.cells].map(c => [c.dataset.column, c.dataset.value])));
    """, table)


def test_the_page_opens_draws_every_figure_and_agrees_with_the_statistics(page, logs, database, browser, tmp_path):
    browser.get(page.as_uri())
    assert browser.execute_script("return document.readyState") == "complete"
    assert [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"] == []
    # Self-contained: nothing was fetched, nothing refers outside the page.
    assert browser.execute_script("return performance.getEntriesByType('resource').length") == 0
    assert browser.execute_script("return document.querySelectorAll('script, link, img, [src]').length") == 0

    drawn = browser.execute_script("""
        return Object.fromEntries([...document.querySelectorAll('figure.plot')].map(f => [f.dataset.name,
            [...f.querySelectorAll('g[id^="data-"] path, g[id^="data-"] use')].filter(
                p => (p.getAttribute('d') || p.getAttribute('xlink:href') || '').length > 0).length]));
    """)
    assert set(drawn) == FIGURES
    assert all(count > 0 for count in drawn.values()), drawn

    statistics = velquin.bus_statistics(logs, database=database)
    shown = cells(browser, "buses")
    expected = statistics.buses
    assert [(row["Source"], row["Bus"], int(row["BusChannel"]), int(row["Frames"]), int(row["ErrorFrames"]))
            for row in shown] == list(zip(expected.Source, expected.Bus, expected.BusChannel, expected.Frames,
                                          expected.ErrorFrames))
    loads = [float(row["BusLoad"]) for row in shown]
    assert loads == pytest.approx(list(expected.BusLoad), nan_ok=True)
    assert [int(row["Frames"]) for row in cells(browser, "files")] == list(statistics.files.Frames)
    assert [(int(row["BusChannel"]), float(row["Duration_s"])) for row in cells(browser, "gaps")] == [
        (2, pytest.approx(2.0))]
    assert [row["Message"] for row in cells(browser, "messages-not-seen")] == ["Never"]

    # The whole page, beyond the window's height.
    size = browser.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
    image = browser.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
    shot = screenshot_path(tmp_path)
    shot.write_bytes(base64.b64decode(image["data"]))
    assert shot.stat().st_size > 10_000


def test_bins_not_frames_make_the_points(write_mdf, tmp_path):
    # 50 000 frames over 500 s: the frames-per-second line (the figure's first) holds one point per
    # time bin (at most a thousand), not one per frame.
    frames = [CanFrame(0.01 * i, 0x10 + i % 3, bytes(8)) for i in range(50_000)]
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(frames)])], truth=False), "busy.mf4")
    destination = tmp_path / "busy.html"
    result = velquin_command("report", path, "--to", destination)
    assert result.returncode == 0, result.stderr
    text = destination.read_text()
    figure = text[text.index('data-name="traffic-over-time"'):]
    line = figure[figure.index('<g id="data-'):]
    path_data = line[line.index(' d="') + 4:]
    path_data = path_data[:path_data.index('"')]
    assert 100 < path_data.count("L") <= 2 * 1000
    assert len(text) < 1_000_000


def test_the_report_is_written_whole_and_never_over_a_source(logs, tmp_path):
    result = velquin_command("report", logs[0], "--to", logs[0])
    assert result.returncode == 1
    assert "report" not in result.stdout
    assert logs[0].read_bytes()[:8] == b"MDF     "
    destination = tmp_path / "kept.html"
    destination.write_text("before")
    broken = tmp_path / "broken.mf4"
    broken.write_bytes(b"not an MDF file")
    assert velquin_command("report", broken, "--to", destination).returncode == 1
    assert destination.read_text() == "before"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []
    assert velquin_command("report", logs[0], "--to", destination, "--signals", "Speed").returncode == 1


def test_the_report_filters_as_every_read_does(logs, tmp_path):
    destination = tmp_path / "bus2.html"
    result = velquin_command("report", logs[0], "--to", destination, "--channel", "2", "--end", "0.05")
    assert result.returncode == 0, result.stderr
    text = destination.read_text()
    buses = text[text.index('<table data-name="buses">'):]
    buses = buses[:buses.index("</table>")]
    # Bus 2 alone, its frames of the first 50 ms.
    assert buses.count("<tr>") == 2
    assert 'data-column="Frames" data-value="50"' in buses


def test_bus_load_estimated_over_100_percent_is_drawn_capped_and_flagged(write_mdf, tmp_path):
    # Bus 1: 8-byte frames (135 bits each at 500 kbit/s) every 0.2 ms for 0.5 s, five
    # to each 1 ms bin: 135 % of the bus, which no bus carries; then one every 2 ms.
    # Bus 2: one every 10 ms (27 % of the bins that hold one).
    busy = [CanFrame(0.0001 + 0.0002 * i, 0x100, bytes(8)) for i in range(2500)]
    calm = [CanFrame(0.5001 + 0.002 * i, 0x100, bytes(8)) for i in range(250)]
    quiet = [CanFrame(0.0001 + 0.01 * i, 0x200, bytes(8), bus=2) for i in range(100)]
    path, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(busy + calm)]), DataGroup([ChannelGroup(quiet)])]),
                        "overloaded.mf4")
    from velquin import _report

    statistics = velquin.bus_statistics([path])
    per_bus = _report._per_bus_bins(statistics)
    # The statistics keep the estimate; the report draws it capped.
    assert per_bus.BusLoad.max() == pytest.approx(1.35)
    load, over = _report.capped_load(per_bus)
    assert load.max() == pytest.approx(100)
    assert load[per_bus.BusChannel == 2].max() == pytest.approx(27)
    assert list(over) == [("CAN", 1)]
    count, bins, largest = over[("CAN", 1)]
    assert (count, largest) == (500, pytest.approx(135.0))

    destination = tmp_path / "overloaded.html"
    result = velquin_command("report", path, "--to", destination)
    assert result.returncode == 0, result.stderr
    text = destination.read_text()
    assert f"CAN 1: 500 of {bins} time bins estimated over 100 % (up to 135.0 %)" in text
    assert "CAN 2: " not in text

    # Over the whole file too, the tables say it is an estimate past what a bus carries.
    alone, _ = write_mdf(MdfFile([DataGroup([ChannelGroup(busy)])]), "overloaded_throughout.mf4")
    assert velquin_command("report", alone, "--to", destination).returncode == 0
    assert "135.05 % (estimated over 100 %)" in destination.read_text()  # 2500 frames in 2499 x 0.2 ms
    info = velquin_command("info", alone, "-n", "0")
    assert info.returncode == 0, info.stderr
    assert "load 135.1 % (estimated over 100 %)" in info.stdout
