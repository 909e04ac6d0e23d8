#!/usr/bin/env python3
"""Bus statistics and the HTML report: time beside reading the same files, in the same run.

  bus_statistics    MdfFile.bus_statistics() on one file of FRAMES classic CAN frames,
                    beside to_arrow() on it (or, where that is not built,
                    get_data_frame(payload="arrow")), and the core's pass alone
                    (the plain lists before the pandas tables)
  report            `velquin report` over FILES files of FLEET_FRAMES frames, beside
                    velquin.read_data_frame(paths, payload="arrow") over them: once as
                    whole commands (interpreter start and imports included) and once
                    with the imports outside the clock; and the size of the page

Each figure is the median of fresh interpreters, the cases taking turns.

    PYTHONPATH=build/python python3 bench/bench_statistics.py [--frames 1000000] [--files 20]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from child_path import absolute_pythonpath

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

TIMED = r"""
import json, sys, time
{imports}
paths = json.loads(sys.argv[1])
{prepare}
begin = time.perf_counter()
{work}
print(json.dumps({{"seconds": time.perf_counter() - begin}}))
"""

ONE_FILE = {
    "bus_statistics()": (
        "import pandas, velquin", "mdf = velquin.MdfFile(paths[0])", "result = mdf.bus_statistics()"),
    # pandas' "str" columns are pyarrow's: with it imported ahead, as to_arrow's case has it.
    "bus_statistics(), pyarrow imported": (
        "import pandas, pyarrow, velquin", "mdf = velquin.MdfFile(paths[0])", "result = mdf.bus_statistics()"),
    "core pass alone": (
        "import velquin\nfrom velquin._statistics import StatisticsOptions",
        "mdf = velquin.MdfFile(paths[0]); core = StatisticsOptions.of().core",
        "raw = mdf._live()._bus_statistics(core, None)"),
    "to_arrow()": (
        "import pyarrow, velquin", "mdf = velquin.MdfFile(paths[0])\n"
        "read = mdf.to_arrow if hasattr(mdf, 'to_arrow') else None\n"
        "if read is None: sys.exit('to_arrow is not built')", "table = read()"),
    "get_data_frame(payload='arrow')": (
        "import pandas, pyarrow, velquin", "mdf = velquin.MdfFile(paths[0])",
        "frame = mdf.get_data_frame(payload='arrow')"),
}

FLEET_IN_PROCESS = {
    # Everything the report imports (matplotlib's figure and SVG output with it).
    "report()": (
        "import matplotlib, pandas, velquin\nfrom velquin._report import _modules, report\n_modules()",
        "out = paths[0] + '.bench.html'", "report(paths, out)"),
    "read_data_frame(payload='arrow')": (
        "import pandas, pyarrow, velquin", "", "frame = velquin.read_data_frame(paths, payload='arrow')"),
}


class Failed(Exception):
    pass


def script_once(case, paths):
    imports, prepare, work = case
    script = TIMED.format(imports=imports, prepare=prepare, work=work)
    done = subprocess.run([sys.executable, "-c", script, json.dumps(paths)], capture_output=True, text=True,
                          cwd=tempfile.gettempdir())
    if done.returncode:
        raise Failed((done.stderr.strip().splitlines() or ["failed"])[-1])
    return json.loads(done.stdout.strip().splitlines()[-1])["seconds"]


def command_once(arguments):
    begin = time.perf_counter()
    done = subprocess.run([sys.executable, *arguments], capture_output=True, text=True, cwd=tempfile.gettempdir())
    if done.returncode:
        raise Failed((done.stderr.strip().splitlines() or ["failed"])[-1])
    return time.perf_counter() - begin


def interleaved(runs, repeats):
    """{name: (median seconds, error)}: each round runs every case once, so that a busy
    spell of the machine falls on all of them alike."""
    seconds = {name: [] for name in runs}
    errors = {}
    for _ in range(repeats):
        for name, run in runs.items():
            if name in errors:
                continue
            try:
                seconds[name].append(run())
            except Failed as failure:
                errors[name] = str(failure)
    return {name: (None, errors[name]) if name in errors else (statistics.median(seconds[name]), None)
            for name in runs}


def show(name, seconds, error, base=None, base_name=""):
    if error:
        print(f"  {name:36} not measured: {error}")
        return
    ratio = f"  {seconds / base:5.2f}x {base_name}" if base else ""
    print(f"  {name:36} {seconds * 1e3:9.1f} ms{ratio}")


def one_file(directory, frames, repeats):
    from make_bench_files import main as make_files

    make_files(directory, frames)
    paths = [str(directory / f"can_sorted_{frames}.mf4")]
    print(f"one file of {frames} classic CAN frames (700 identifiers); median of {repeats} fresh processes")
    figures = interleaved({name: (lambda case=case: script_once(case, paths)) for name, case in ONE_FILE.items()},
                          repeats)
    base_name = "to_arrow()" if figures["to_arrow()"][0] else "get_data_frame(payload='arrow')"
    base = figures[base_name][0]
    for name, (seconds, error) in figures.items():
        show(name, seconds, error, base if name != base_name else None, base_name)


def fleet(directory, files, frames, repeats):
    from bench_fleet import make_files

    paths = make_files(directory, files, frames)
    page = os.path.join(tempfile.gettempdir(), "velquin-bench-report.html")
    print(f"{files} files of {frames} classic CAN frames; median of {repeats} fresh processes")
    reading_script = ("import sys, json, velquin; "
                      "velquin.read_data_frame(json.loads(sys.argv[1]), payload='arrow')")
    runs = {
        "report (whole)": lambda: command_once(["-m", "velquin", "report", *paths, "--to", page]),
        "reading (whole)": lambda: command_once(["-c", reading_script, json.dumps(paths)]),
        **{name: (lambda case=case: script_once(case, paths)) for name, case in FLEET_IN_PROCESS.items()},
    }
    figures = interleaved(runs, repeats)
    reading = figures["reading (whole)"][0]
    show("python -m velquin report (whole)", *figures["report (whole)"], reading, "reading")
    show("python -c read_data_frame (whole)", *figures["reading (whole)"])
    base = figures["read_data_frame(payload='arrow')"][0]
    for name in FLEET_IN_PROCESS:
        show(name + ", imports outside", *figures[name], base if name == "report()" else None, "reading")
    if os.path.exists(page):
        print(f"  report size {os.path.getsize(page) / 1e6:.2f} MB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--fleet-frames", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "velquin-bench"))
    options = parser.parse_args()
    absolute_pythonpath()
    directory = pathlib.Path(options.dir)
    directory.mkdir(parents=True, exist_ok=True)
    one_file(directory, options.frames, options.repeats)
    fleet(directory, options.files, options.fleet_frames, options.repeats)


if __name__ == "__main__":
    main()
