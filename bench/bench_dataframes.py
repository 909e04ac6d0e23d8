#!/usr/bin/env python3
"""Throughput and peak memory of MdfFile.get_data_frame() and of a get_iterator() pass.

Writes (once, then reuses) four files with the fixture writer and measures, each in a
fresh interpreter so that peak memory is that operation's own:

  classic CAN       one data group of classic frames, in time order
  CAN FD 12-64 B    one data group of CAN FD frames, in time order
  classic, 2 groups the classic frames split over two data groups (even and odd
                    frames, one bus channel each) whose times interleave: rows come
                    from both groups in turn
  classic, unordered one data group of classic frames whose times go back every
                    1000 frames (a logger's late frames): the group must be sorted

  read          the file's bytes read in 1 MiB chunks (the floor: plain I/O)
  open          MdfFile(path) alone (block tree and record map)
  iterator      MdfFile(path) and a full pass over get_iterator()
  df list / df bytes / df arrow
                MdfFile(path).get_data_frame(payload=...)

Figures: the median wall time of --runs fresh processes, frames per second, and the
peak resident memory above the interpreter's own after its imports (numpy, pandas,
pyarrow and velquin are imported before the baseline). With --before, every row is
measured with that other build too (its python folder), in the same run, alternating
with this one process by process, and the ratio after/before is printed.

    PYTHONPATH=build/python python3 bench/bench_dataframes.py [--frames N] [--fd-frames N]
        [--runs 5] [--before OTHER_BUILD/python] [--operations "df list" "df arrow"]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

from child_path import absolute_pythonpath

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

CHILD = r"""
import gc, json, sys, time
import numpy, pandas, velquin
try:
    import pyarrow
except ImportError:
    pyarrow = None

def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

def reset_peak():
    # Linux resets the peak resident size (VmHWM) to the current one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

operation, path = sys.argv[1], sys.argv[2]
gc.collect()
reset_peak()
baseline = status_kib("VmRSS")
start = time.perf_counter()
if operation == "read":
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 20):
            pass
    rows = None
elif operation == "open":
    velquin.MdfFile(path)
    rows = None
elif operation == "iterator":
    rows = sum(1 for _ in velquin.MdfFile(path).get_iterator())
elif operation.startswith("df "):
    rows = len(velquin.MdfFile(path).get_data_frame(payload=operation[3:]))
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "rows": rows, "peak_kib": status_kib("VmHWM") - baseline}))
"""

OPERATIONS = ["read", "open", "iterator", "df list", "df bytes", "df arrow"]


def classic_frame(i, channel=1):
    from mdfwriter import CanFrame

    return CanFrame(i * 1e-4, i & 0x7FF, (i & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little"), bus=channel)


def fd_frame(i):
    from mdfwriter import CanFrame

    size = (12, 16, 20, 24, 32, 48, 64)[i % 7]
    return CanFrame(i * 1e-5, 0x18DA0000 | (i & 0xFFFF), bytes((i + k) & 0xFF for k in range(size)),
                    ide=True, edl=True, brs=bool(i & 1))


def unordered_time(i):
    # Every 1000th frame was logged 0.5 ms late, behind five younger ones.
    return (i + 5 if i % 1000 == 0 else i) * 1e-4


def make_file(path, kind, frames):
    from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile, write

    if kind == "fd":
        groups = [DataGroup([ChannelGroup([fd_frame(i) for i in range(frames)], payload_size=64)])]
    elif kind == "two groups":
        groups = [DataGroup([ChannelGroup([classic_frame(i, parity + 1)
                                           for i in range(parity, frames, 2)])])
                  for parity in (0, 1)]
    elif kind == "unordered":
        groups = [DataGroup([ChannelGroup([
            CanFrame(unordered_time(i), i & 0x7FF, i.to_bytes(8, "little")) for i in range(frames)])])]
    else:
        groups = [DataGroup([ChannelGroup([classic_frame(i) for i in range(frames)])])]
    write(path, MdfFile(groups, truth=False))


def measure(operation, path, pythonpath):
    # Run outside the source tree, whose velquin/ has no built extension.
    env = dict(os.environ, PYTHONPATH=pythonpath)
    run = subprocess.run([sys.executable, "-c", CHILD, operation, str(path)], env=env,
                         cwd=tempfile.gettempdir(), capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{operation} on {path} failed:\n{run.stderr}")
    return json.loads(run.stdout)


def medians(operation, path, builds, runs, frames):
    """Per build: median seconds and peak, the builds taking turns run by run."""
    results = {build: [] for build in builds}
    for _ in range(runs):
        for build, pythonpath in builds.items():
            result = measure(operation, path, pythonpath)
            if result["rows"] is not None and result["rows"] != frames:
                sys.exit(f"{operation} on {path} gave {result['rows']} rows, expected {frames}")
            results[build].append(result)
    return {build: (statistics.median(r["seconds"] for r in runs_),
                    statistics.median(r["peak_kib"] for r in runs_) / 1024)
            for build, runs_ in results.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000, help="classic CAN frames")
    parser.add_argument("--fd-frames", type=int, default=200_000, help="CAN FD frames")
    parser.add_argument("--runs", type=int, default=5, help="fresh processes per figure")
    parser.add_argument("--before", default=None,
                        help="python folder of another velquin build, measured as \"before\"")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "velquin-bench"),
                        help="where the generated files are kept between runs")
    parser.add_argument("--files", nargs="+", default=["classic", "fd", "two groups", "unordered"],
                        choices=["classic", "fd", "two groups", "unordered"])
    parser.add_argument("--operations", nargs="+", default=OPERATIONS, choices=OPERATIONS)
    args = parser.parse_args()
    absolute_pythonpath()

    builds = {"velquin": os.environ.get("PYTHONPATH", "")}
    if args.before:
        builds["before"] = os.path.abspath(args.before)
    cache = pathlib.Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    files = {"classic": ("classic CAN", cache / f"can-{args.frames}.mf4", args.frames),
             "fd": ("CAN FD 12-64 B", cache / f"canfd-{args.fd_frames}.mf4", args.fd_frames),
             "two groups": ("classic, 2 groups", cache / f"can2-{args.frames}.mf4", args.frames),
             "unordered": ("classic, unordered", cache / f"canlate-{args.frames}.mf4", args.frames)}

    print(f"median of {args.runs} fresh processes" +
          (", this build and --before taking turns" if args.before else ""))
    print(f"{'file':19} {'operation':9} {'build':8} {'seconds':>8} {'frames/s':>12} {'MB/s':>8} "
          f"{'peak MiB':>9} {'after/before':>12}")
    for kind in args.files:
        label, path, frames = files[kind]
        if not path.exists():
            make_file(path, kind, frames)
        size_mb = path.stat().st_size / 1e6
        for operation in args.operations:
            figures = medians(operation, path, builds, args.runs, frames)
            for build, (seconds, peak) in figures.items():
                rate = f"{frames / seconds:12,.0f}" if operation not in ("read", "open") else f"{'':12}"
                ratio = f"{seconds / figures['before'][0]:12.2f}" if build == "velquin" and args.before else ""
                print(f"{label:19} {operation:9} {build:8} {seconds:8.3f} {rate} {size_mb / seconds:8.1f} "
                      f"{peak:9.1f} {ratio}")
        print(f"{'':19} file: {size_mb:.1f} MB, {frames:,} frames")


if __name__ == "__main__":
    main()
