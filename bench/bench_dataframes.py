#!/usr/bin/env python3
"""Throughput and peak memory of MdfFile.get_data_frame() and of a get_iterator() pass.

Writes (once, then reuses) a classic CAN file and a CAN FD file with the fixture writer
and measures, each in a fresh interpreter so that peak memory is that operation's own:

  read          the file's bytes read in 1 MiB chunks (the floor: plain I/O)
  open          MdfFile(path) alone (block tree and record map)
  iterator      MdfFile(path) and a full pass over get_iterator()
  data frame    MdfFile(path).get_data_frame()

Figures: wall time, frames per second, and peak resident memory above the interpreter's
own after its imports (numpy, pandas and velquin are imported before the baseline).

    PYTHONPATH=build/python python3 bench/bench_dataframes.py [--frames N] [--fd-frames N]
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

from child_path import absolute_pythonpath

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

CHILD = r"""
import gc, json, sys, time
import numpy, pandas, velquin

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
elif operation == "data frame":
    rows = len(velquin.MdfFile(path).get_data_frame())
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "rows": rows, "peak_kib": status_kib("VmHWM") - baseline}))
"""


def make_file(path, frames, fd):
    from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile, write

    def frame(i):
        if fd:
            size = (12, 16, 20, 24, 32, 48, 64)[i % 7]
            return CanFrame(i * 1e-5, 0x18DA0000 | (i & 0xFFFF), bytes((i + k) & 0xFF for k in range(size)),
                            ide=True, edl=True, brs=bool(i & 1))
        return CanFrame(i * 1e-4, i & 0x7FF, (i & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little"))

    group = ChannelGroup([frame(i) for i in range(frames)], payload_size=64 if fd else 8)
    write(path, MdfFile([DataGroup([group])], truth=False))


def measure(operation, path, env):
    # Run outside the source tree, whose velquin/ has no built extension.
    run = subprocess.run([sys.executable, "-c", CHILD, operation, str(path)], env=env,
                         cwd=tempfile.gettempdir(), capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{operation} on {path} failed:\n{run.stderr}")
    return json.loads(run.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000, help="classic CAN frames")
    parser.add_argument("--fd-frames", type=int, default=200_000, help="CAN FD frames")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "velquin-bench"),
                        help="where the generated files are kept between runs")
    parser.add_argument("--operations", nargs="+", default=["read", "open", "iterator", "data frame"],
                        choices=["read", "open", "iterator", "data frame"])
    args = parser.parse_args()
    absolute_pythonpath()

    env = dict(os.environ)
    cache = pathlib.Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    files = [("classic CAN", cache / f"can-{args.frames}.mf4", args.frames, False),
             ("CAN FD 12-64 B", cache / f"canfd-{args.fd_frames}.mf4", args.fd_frames, True)]

    print(f"{'file':16} {'operation':11} {'seconds':>8} {'frames/s':>12} {'MB/s':>8} {'peak MiB':>9}")
    for label, path, frames, fd in files:
        if not path.exists():
            make_file(path, frames, fd)
        size_mb = path.stat().st_size / 1e6
        for operation in args.operations:
            result = measure(operation, path, env)
            if result["rows"] is not None and result["rows"] != frames:
                sys.exit(f"{operation} on {path} gave {result['rows']} rows, expected {frames}")
            seconds = result["seconds"]
            rate = f"{frames / seconds:12,.0f}" if operation not in ("read", "open") else f"{'':12}"
            print(f"{label:16} {operation:11} {seconds:8.3f} {rate} {size_mb / seconds:8.1f} "
                  f"{result['peak_kib'] / 1024:9.1f}")
        print(f"{'':16} file: {size_mb:.1f} MB, {frames:,} frames")


if __name__ == "__main__":
    main()
