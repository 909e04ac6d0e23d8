#!/usr/bin/env python3
"""Many files as one table, and exports: throughput and peak memory, beside asammdf.

Writes (once, then reuses) FILES logs of FRAMES classic CAN frames each with the
fixture writer, then measures, each figure the median of fresh interpreters with
imports outside the clock:

  read_data_frame   velquin.read_data_frame over all files, with 1 and 2 worker threads
  processes         the same files read by a process pool of 2 (one DataFrame per file,
                    pickled back), to see whether threads or processes are faster
  dask              velquin.dask.read_data_frame(...).compute() on a LocalCluster of
                    2 worker processes
  asammdf           the peer: asammdf's MDF(f).to_dataframe() per file, one after another
                    (in its own virtualenv: --peer-python, default /work/venv-peers)

and the peak resident memory of `velquin export --format parquet` of one large file
against reading that file into a DataFrame and writing it with DataFrame.to_parquet.

    PYTHONPATH=build/python python3 bench/bench_fleet.py [--files 8] [--frames 100000]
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
sys.path.insert(0, str(ROOT / "bench"))

# The peak is VmHWM, this process image's own: ru_maxrss would carry over the parent's
# peak through fork and exec.
TIMED = r"""
import json, sys, time
{imports}
def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
paths = json.loads(sys.argv[1])
begin = time.perf_counter()
{work}
print(json.dumps({{"seconds": time.perf_counter() - begin, "peak_kib": peak_kib()}}))
"""

CASES = {
    "read_data_frame, 1 thread": (
        "import pandas, velquin",
        "rows = len(velquin.read_data_frame(paths, workers=1))",
    ),
    "read_data_frame, 2 threads": (
        "import pandas, velquin",
        "rows = len(velquin.read_data_frame(paths, workers=2))",
    ),
    "processes, 2": (
        "import pandas, velquin\nfrom concurrent.futures import ProcessPoolExecutor\n"
        "from velquin._fleet import read_file_frame\n"
        "pool = ProcessPoolExecutor(2); list(pool.map(abs, [1, 2]))",
        "frames = list(pool.map(read_file_frame, paths, ['CAN_DataFrame'] * len(paths),"
        " [None] * len(paths), ['list'] * len(paths)))\n"
        "rows = len(pandas.concat(frames).sort_index(kind='stable'))",
    ),
    "dask, 2 worker processes": (
        "import pandas, velquin, velquin.dask, distributed\n"
        "cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1,"
        " dashboard_address=None); client = distributed.Client(cluster)",
        "rows = len(velquin.dask.read_data_frame(paths).compute())",
    ),
}

PEER = (
    "import pandas\nfrom asammdf import MDF",
    "rows = sum(len(MDF(path).to_dataframe()) for path in paths)",
)

EXPORTS = {
    "velquin export parquet": (
        "import velquin",
        "velquin.export(paths, paths[0] + '.velquin.parquet', 'parquet')",
    ),
    "get_data_frame + to_parquet": (
        "import pandas, pyarrow, velquin",
        "velquin.MdfFile(paths[0]).get_data_frame().to_parquet(paths[0] + '.pandas.parquet')",
    ),
}


def run(python, case, paths, repeats, env):
    imports, work = case
    figures = []
    for _ in range(repeats):
        script = TIMED.format(imports=imports, work=work)
        done = subprocess.run([python, "-c", script, json.dumps(paths)], capture_output=True,
                              text=True, env=env, cwd=tempfile.gettempdir())
        if done.returncode:
            return None, done.stderr.strip().splitlines()[-1:]
        figures.append(json.loads(done.stdout.strip().splitlines()[-1]))
    seconds = statistics.median(f["seconds"] for f in figures)
    peak = statistics.median(f["peak_kib"] for f in figures) / 1024
    return (seconds, peak), None


def make_files(directory, files, frames):
    from make_bench_files import classic
    sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
    from mdfwriter import ChannelGroup, DataGroup, MdfFile, Source, write

    paths = []
    for number in range(files):
        path = directory / f"fleet_{frames}_{number}.mf4"
        if not path.exists():
            group = ChannelGroup(classic(frames, start=0.0), kind="CAN_DataFrame", source=Source())
            start = 1_700_000_000_000_000_000 + number * 3_600_000_000_000
            write(path, MdfFile([DataGroup([group])], start_time_ns=start, truth=False))
        paths.append(str(path))
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--frames", type=int, default=100_000)
    parser.add_argument("--export-frames", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "velquin-bench"))
    parser.add_argument("--peer-python", default="/work/venv-peers/bin/python")
    options = parser.parse_args()
    absolute_pythonpath()
    directory = pathlib.Path(options.dir)
    directory.mkdir(parents=True, exist_ok=True)
    paths = make_files(directory, options.files, options.frames)
    env = dict(os.environ)

    print(f"{options.files} files of {options.frames} classic CAN frames; median of "
          f"{options.repeats} fresh processes")
    results = {}
    for name, case in CASES.items():
        results[name], error = run(sys.executable, case, paths, options.repeats, env)
        if error:
            print(f"  {name:32} failed: {error}")
    peer = None
    if os.path.exists(options.peer_python):
        peer_env = {k: v for k, v in env.items() if k != "PYTHONPATH"}
        peer, error = run(options.peer_python, PEER, paths, options.repeats, peer_env)
        if error:
            print(f"  asammdf failed: {error}")
    else:
        print(f"  (no peer: {options.peer_python} not found)")
    for name, figures in list(results.items()) + [("asammdf to_dataframe, 1 process", peer)]:
        if not figures:
            continue
        seconds, peak = figures
        rate = options.files / seconds
        ratio = f"  {peer[0] / seconds:5.1f}x asammdf" if peer and figures is not peer else ""
        print(f"  {name:32} {seconds:7.3f} s  {rate:6.1f} files/s  peak {peak:7.1f} MiB{ratio}")

    big = make_files(directory, 1, options.export_frames)
    print(f"export of one file of {options.export_frames} frames to Parquet")
    for name, case in EXPORTS.items():
        figures, error = run(sys.executable, case, big, 1, env)
        if error:
            print(f"  {name:32} failed: {error}")
            continue
        print(f"  {name:32} {figures[0]:7.3f} s  peak {figures[1]:7.1f} MiB")


if __name__ == "__main__":
    main()
