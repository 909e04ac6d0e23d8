#!/usr/bin/env python3
"""velquin side by side with asammdf and python-can on the same bus logs.

Each figure is the median of three fresh interpreters, with every import done
before the clock starts. Wall time and the process's CPU time are both given:
on a shared machine the CPU time says more about the code. asammdf and python-can run in their own virtualenv
(asammdf pins numpy<2), given by --peers; velquin is imported from PYTHONPATH.

  velquin  df list / df bytes / df arrow   MdfFile(f).get_data_frame(payload=...)
  velquin  iterator                        MdfFile(f) and a full get_iterator() pass
  velquin  iter 1% tail / df 1% tail        the same, filtered to the last 1% of the file's time
                                           (get_iterator(start=...), get_data_frame(start=...))
  velquin  to_arrow                        MdfFile(f).to_arrow(): a pyarrow.Table of the core's batches
  velquin  arrow 1% tail                   the same, to_arrow(start=...) of the last 1% of the time
  velquin  iter_batches                    every batch of MdfFile(f).iter_batches(), each dropped once read
  velquin  polars                          polars.DataFrame(MdfFile(f)), through the PyCapsule stream
  core     walk                            bench_decode's walk of every message (--walk): the floor
  plain    read                            the file read once, in 256 KiB pieces into one buffer:
                                           about the least a first message in time order can
                                           cost, since it must see every group's every time stamp
  asammdf  to_dataframe                    MDF(f).to_dataframe()
  python-can MF4Reader                     a full pass over can.io.mf4.MF4Reader(f), on the
                                           same frames as python-can's MF4Writer stores them

For the passes, "first" is the time from opening the file to holding the first
message, and "peak MiB" the growth of the peak resident size over the pass.

    PYTHONPATH=build/python python3 bench/bench_python.py [--frames N] [--fd-frames N]
        [--only "df list,asammdf"] [--files classic|fd] [--before OTHER_BUILD/python]
        [--walk BUILD/bench/bench_decode]

--only keeps the rows whose "tool operation" contains one of the words given;
--before also measures the DataFrame, iterator and to_arrow rows with another
build (its python folder), in the same run, as "before".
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

MEMORY = r"""
import gc, json, sys, time

def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

def start_clock():
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # Linux: the peak resident size restarts from the current one
    return status_kib("VmRSS"), (time.perf_counter(), time.process_time())

def report(baseline, start, rows, first=None):
    seconds = time.perf_counter() - start[0]
    cpu = time.process_time() - start[1]
    print(json.dumps({"seconds": seconds, "cpu": cpu, "first": first, "rows": rows,
                      "peak_kib": status_kib("VmHWM") - baseline}))

def timed_pass(messages, start):
    first, rows = None, 0
    for _ in messages:
        if first is None:
            first = time.perf_counter() - start[0]
        rows += 1
    return first, rows
"""

VELQUIN = MEMORY + r"""
import numpy, pandas, pyarrow, velquin
operation, path = sys.argv[1], sys.argv[2]
baseline, start = start_clock()
if operation == "read":
    piece = memoryview(bytearray(256 * 1024))
    with open(path, "rb", buffering=0) as f:
        while f.readinto(piece):
            pass
    report(baseline, start, None)
elif operation == "iterator":
    first, rows = timed_pass(velquin.MdfFile(path).get_iterator(), start)
    report(baseline, start, rows, first)
elif operation.endswith("1% tail"):
    # The files' frames are evenly spaced (see FRAMES): the last 1% of them.
    name = path.rsplit("/", 1)[-1]
    frames = int(name.split("-")[1].split(".")[0])
    tail = 0.99 * frames * (1e-5 if name.startswith("canfd") else 1e-4)
    mdf = velquin.MdfFile(path)
    if operation.startswith("iter"):
        first, rows = timed_pass(mdf.get_iterator(start=tail), start)
    elif operation.startswith("arrow"):
        table = mdf.to_arrow(start=tail)
        first, rows = None, table.num_rows
    else:
        first, rows = None, len(mdf.get_data_frame(start=tail))
    report(baseline, start, None, first)
elif operation == "to_arrow":
    # The table is kept past the clock, as asammdf's DataFrame and the
    # DataFrames above are: freeing its columns is no part of making them.
    table = velquin.MdfFile(path).to_arrow()
    report(baseline, start, table.num_rows)
elif operation == "iter_batches":
    rows = 0
    for batch in velquin.MdfFile(path).iter_batches():
        rows += batch.num_rows
    report(baseline, start, rows)
elif operation == "polars":
    import polars
    # Polars starts its thread pool with its first frame: before the clock,
    # as the imports are.
    polars.DataFrame({"warm": [1]}).sum()
    baseline, start = start_clock()
    frame = polars.DataFrame(velquin.MdfFile(path))
    report(baseline, start, len(frame))
else:
    payload = operation.split()[1]
    keywords = {} if payload == "list" else {"payload": payload}
    frame = velquin.MdfFile(path).get_data_frame(**keywords)
    report(baseline, start, len(frame))
"""

ASAMMDF = MEMORY + r"""
import numpy, pandas, asammdf
path = sys.argv[2]
baseline, start = start_clock()
frame = asammdf.MDF(path).to_dataframe()
report(baseline, start, len(frame))
"""

PYTHON_CAN = MEMORY + r"""
from can.io.mf4 import MF4Reader
path = sys.argv[2]
baseline, start = start_clock()
first, rows = timed_pass(MF4Reader(path), start)
report(baseline, start, rows, first)
"""

# The frames of both files, as keyword arguments of a frame: the fixture writer
# makes velquin's and asammdf's input from them, python-can's MF4Writer the
# input of its MF4Reader (which reads only bus-event channel groups with a
# CAN_DataFrame structure, as python-can writes them).
FRAMES = r"""
def frame(i, fd):
    if fd:
        size = (12, 16, 20, 24, 32, 48, 64)[i % 7]
        return dict(timestamp=i * 1e-5, id=0x18DA0000 | (i & 0xFFFF),
                    data=bytes((i + k) & 0xFF for k in range(size)), ide=True, fd=True,
                    brs=bool(i & 1))
    return dict(timestamp=i * 1e-4, id=i & 0x7FF, data=i.to_bytes(8, "little"), ide=False,
                fd=False, brs=False)
"""

PEER_WRITER = FRAMES + r"""
import sys, can
from can.io.mf4 import MF4Writer
path, frames, fd = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "fd"
writer = MF4Writer(path)
for i in range(frames):
    f = frame(i, fd)
    writer.on_message_received(can.Message(
        timestamp=f["timestamp"], arbitration_id=f["id"], is_extended_id=f["ide"], data=f["data"],
        is_fd=f["fd"], bitrate_switch=f["brs"]))
writer.stop()
"""

RUNS = 3


def make_file(path, frames, fd):
    from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile, write

    names = {}
    exec(FRAMES, names)

    def frame(i):
        f = names["frame"](i, fd)
        return CanFrame(f["timestamp"], f["id"], f["data"], ide=f["ide"], edl=f["fd"], brs=f["brs"])

    group = ChannelGroup([frame(i) for i in range(frames)], payload_size=64 if fd else 8)
    write(path, MdfFile([DataGroup([group])], truth=False))


def make_peer_file(python, path, frames, fd):
    subprocess.run([python, "-c", PEER_WRITER, str(path), str(frames), "fd" if fd else "classic"],
                   check=True)


def run_once(python, script, operation, path, pythonpath=None):
    # Run outside the source tree, whose velquin/ has no built extension.
    env = dict(os.environ, PYTHONPATH=pythonpath) if pythonpath else None
    done = subprocess.run([python, "-c", script, operation, str(path)], cwd=tempfile.gettempdir(),
                          capture_output=True, text=True, env=env)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"}
    return json.loads(done.stdout)


def median_of_runs(python, script, operation, path, frames, pythonpath=None):
    runs = [run_once(python, script, operation, path, pythonpath) for _ in range(RUNS)]
    failed = [run for run in runs if "error" in run]
    if failed:
        return {"error": failed[0]["error"]}
    if any(run["rows"] not in (frames, None) for run in runs):
        return {"error": f"{runs[0]['rows']} rows, expected {frames}"}
    result = {key: statistics.median(run[key] for run in runs)
              for key in ("seconds", "cpu", "peak_kib")}
    if runs[0]["first"] is not None:
        result["first"] = statistics.median(run["first"] for run in runs)
    return result


def show(label, tool, operation, result):
    if "error" in result:
        print(f"{label:14} {tool:10} {operation:13} not measured: {result['error']}")
        return
    first = f"{result['first']:9.3f}" if "first" in result else f"{'':9}"
    print(f"{label:14} {tool:10} {operation:13} {result['seconds']:8.3f} {result['cpu']:8.3f} {first} "
          f"{result['peak_kib'] / 1024:9.1f}")


def ratio(numerator, denominator):
    if "error" in numerator or "error" in denominator:
        return "         n/a"
    return (f"{numerator['seconds'] / denominator['seconds']:6.2f}"
            f"{numerator['cpu'] / denominator['cpu']:6.2f}")


def core_walk(binary, path):
    """bench_decode's walk of every message of the file (the least of its rounds)."""
    if not os.path.exists(binary):
        return {"error": f"no {binary} (build with -DVELQUIN_BUILD_BENCH=ON, or give --walk)"}
    done = subprocess.run([binary, str(path)], capture_output=True, text=True)
    for line in done.stdout.splitlines():
        fields = line.split()
        if fields and fields[0] == path.name[:len(fields[0])] and len(fields) > 3:
            return {"seconds": float(fields[2]) / 1e3, "cpu": float(fields[3]) / 1e3, "peak_kib": 0}
    return {"error": done.stderr.strip() or "no figures from bench_decode"}


def print_arrow_ratios(results):
    missing = {"error": "not measured"}
    arrow = results.get("velquin to_arrow")
    if arrow is None:
        return
    print(f"    velquin to_arrow / core walk            : {ratio(arrow, results.get('core walk', missing))}"
          f"  <= 1.5")
    print(f"    asammdf to_dataframe / velquin to_arrow : "
          f"{ratio(results.get('asammdf to_dataframe', missing), arrow)}  >= 20")
    print(f"    velquin arrow 1% tail / to_arrow        : "
          f"{ratio(results.get('velquin arrow 1% tail', missing), arrow)}  <= 0.05")
    print(f"    velquin polars / to_arrow               : {ratio(results.get('velquin polars', missing), arrow)}")
    if "before to_arrow" in results:
        print(f"    velquin to_arrow / before to_arrow      : {ratio(arrow, results['before to_arrow'])}")
    batches = results.get("velquin iter_batches", missing)
    if "error" not in batches:
        print(f"    velquin iter_batches peak growth (MiB)  : {batches['peak_kib'] / 1024:6.1f}"
              f"  <= 32 on the 1 M file (to_arrow: {arrow.get('peak_kib', 0) / 1024:.1f})")


def print_ratios(results):
    missing = {"error": "not measured"}
    asammdf = results.get("asammdf to_dataframe", missing)
    print("  ratios (target)                             wall   cpu")
    print_arrow_ratios(results)
    for build in ("velquin", "before"):
        for payload, target in (("list", ">= 4"), ("bytes", ""), ("arrow", ">= 10")):
            velquin = results.get(f"{build} df {payload}")
            if velquin is not None:
                print(f"    asammdf to_dataframe / {build:7} df {payload:5}: {ratio(asammdf, velquin)}"
                      f"  {target}")
    for tail, whole in (("iter 1% tail", "iterator"), ("df 1% tail", "df list")):
        if f"velquin {tail}" in results and f"velquin {whole}" in results:
            print(f"    velquin {tail:12} / {whole:9}        : "
                  f"{ratio(results[f'velquin {tail}'], results[f'velquin {whole}'])}  <= 0.05")
    iterator = results.get("velquin iterator")
    if iterator is None:
        return
    print(f"    velquin iterator / asammdf to_dataframe  : {ratio(iterator, asammdf)}  <= 0.4")
    print(f"    python-can MF4Reader / velquin iterator  : "
          f"{ratio(results.get('python-can MF4Reader', missing), iterator)}")
    if "error" not in iterator:
        share = iterator["first"] / iterator["seconds"]
        print(f"    velquin first message / full pass       : {share:6.3f}  <= 0.02")
        read = results.get("plain read", missing)
        if "error" not in read:
            print(f"    velquin first message / plain read      : {iterator['first'] / read['seconds']:6.2f}")
        print(f"    velquin iterator peak growth (MiB)      : "
              f"{iterator['peak_kib'] / 1024:6.1f}  <= 64 on the 1 M file")


def main():
    global RUNS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000, help="classic CAN frames")
    parser.add_argument("--fd-frames", type=int, default=200_000, help="CAN FD frames")
    parser.add_argument("--peers", default="/work/venv-peers/bin/python",
                        help="interpreter with asammdf and python-can")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "velquin-bench"),
                        help="where the generated files are kept between runs")
    parser.add_argument("--only", default="",
                        help='comma-separated words: keep the rows whose "tool operation" holds one')
    parser.add_argument("--runs", type=int, default=RUNS, help="fresh processes per figure")
    parser.add_argument("--files", choices=("both", "classic", "fd"), default="both")
    parser.add_argument("--before", default=None,
                        help="python folder of another velquin build, measured as \"before\"")
    parser.add_argument("--walk", default=str(ROOT / "build-bench" / "bench" / "bench_decode"),
                        help="bench_decode of a build with -DVELQUIN_BUILD_BENCH=ON: the core walk")
    args = parser.parse_args()
    absolute_pythonpath()
    RUNS = args.runs

    cache = pathlib.Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    files = [("classic CAN", f"can-{args.frames}", args.frames, False),
             ("CAN FD 12-64 B", f"canfd-{args.fd_frames}", args.fd_frames, True)]
    measures = [("velquin", "df list", sys.executable, VELQUIN),
                ("velquin", "df bytes", sys.executable, VELQUIN),
                ("velquin", "df arrow", sys.executable, VELQUIN),
                ("velquin", "iterator", sys.executable, VELQUIN),
                ("plain", "read", sys.executable, VELQUIN),
                ("velquin", "iter 1% tail", sys.executable, VELQUIN),
                ("velquin", "df 1% tail", sys.executable, VELQUIN),
                ("velquin", "to_arrow", sys.executable, VELQUIN),
                ("velquin", "arrow 1% tail", sys.executable, VELQUIN),
                ("velquin", "iter_batches", sys.executable, VELQUIN),
                ("velquin", "polars", sys.executable, VELQUIN),
                ("asammdf", "to_dataframe", args.peers, ASAMMDF),
                ("python-can", "MF4Reader", args.peers, PYTHON_CAN)]
    if args.before:
        before = os.path.abspath(args.before)
        peers = next(index for index, measure in enumerate(measures) if measure[0] == "asammdf")
        compared = ("df list", "df bytes", "df arrow", "iterator", "to_arrow", "arrow 1% tail")
        measures[peers:peers] = [("before", operation, sys.executable, VELQUIN, before)
                                 for _, operation, _, _ in measures if operation in compared]
    measures = [measure if len(measure) == 5 else (*measure, None) for measure in measures]
    words = [word.strip() for word in args.only.split(",") if word.strip()]
    if words:
        measures = [measure for measure in measures
                    if any(word in f"{measure[0]} {measure[1]}" for word in words)]
    if args.files != "both":
        files = files[:1] if args.files == "classic" else files[1:]

    print(f"median of {RUNS} fresh processes; seconds from opening the file, imports excluded")
    print(f"{'file':14} {'tool':10} {'operation':13} {'seconds':>8} {'cpu s':>8} {'first':>9} "
          f"{'peak MiB':>9}")
    for label, name, frames, fd in files:
        path = cache / f"{name}.mf4"
        peer_path = cache / f"{name}-python-can.mf4"
        if not path.exists():
            make_file(path, frames, fd)
        if not peer_path.exists():
            make_peer_file(args.peers, peer_path, frames, fd)
        results = {}
        if not words or any(word in "core walk" for word in words):
            results["core walk"] = core_walk(args.walk, path)
            show(label, "core", "walk", results["core walk"])
        for tool, operation, python, script, pythonpath in measures:
            source = peer_path if tool == "python-can" else path
            result = median_of_runs(python, script, operation, source, frames, pythonpath)
            results[f"{tool} {operation}"] = result
            show(label, tool, operation, result)
        # The parallel parts need idle cores: the load says how many there were.
        print(f"  file: {path.stat().st_size / 1e6:.1f} MB, {frames:,} frames; load average "
              f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        print_ratios(results)


if __name__ == "__main__":
    main()
