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

and, each beside its baseline in the same run (time, peak resident memory, and the
peak of the process's own memory, without the pages of the inputs mapped from disk):

  exports           velquin.export to Parquet and to CSV of one file of --export-frames
                    frames and of --fleet-files files of --frames frames, against
                    read_data_frame(payload="arrow").to_parquet() of the same files
  ID counts         velquin.dask.read_data_frame(...).groupby("ID").size().compute() on a
                    LocalCluster of 2 workers, against read_data_frame(workers=1) and the
                    same pandas groupby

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
# peak through fork and exec. VmHWM counts the pages of the inputs mapped from disk,
# which the kernel may drop and read again at any time; "anon" is the peak of the
# process's own memory (RssAnon, sampled every millisecond), the figure that grows
# with what a reader holds.
TIMED = r"""
import json, sys, threading, time
{imports}
def status_kib(name):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(name))
anon = [status_kib("RssAnon:")]
sampling = threading.Event()
def sample():
    while not sampling.wait(0.001):
        anon[0] = max(anon[0], status_kib("RssAnon:"))
sampler = threading.Thread(target=sample, daemon=True)
paths = json.loads(sys.argv[1])
out = sys.argv[2]
sampler.start()
begin = time.perf_counter()
{work}
seconds = time.perf_counter() - begin
sampling.set(); sampler.join()
anon[0] = max(anon[0], status_kib("RssAnon:"))
print(json.dumps({{"seconds": seconds, "peak_kib": status_kib("VmHWM:"), "anon_kib": anon[0]}}))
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

# The same rows to a file: the way of the previous release (a DataFrame of every file
# with an Arrow payload column, then pandas' to_parquet) against velquin.export.
EXPORTS = {
    "read_data_frame(arrow).to_parquet": (
        "import pandas, pyarrow, pyarrow.compute, pyarrow.parquet, velquin",
        "velquin.read_data_frame(paths, payload='arrow').to_parquet(out + '.parquet')",
    ),
    "velquin.export parquet": (
        "import numpy, pyarrow, pyarrow.compute, pyarrow.parquet, velquin",
        "velquin.export(paths, out + '.parquet', kinds=['CAN_DataFrame'])",
    ),
    "velquin.export csv": (
        "import numpy, pyarrow, pyarrow.compute, pyarrow.csv, velquin",
        "velquin.export(paths, out + '.csv', kinds=['CAN_DataFrame'])",
    ),
}
EXPORT_BASELINE = "read_data_frame(arrow).to_parquet"

# Counting frames per identifier over the fleet: one thread of pandas, and Dask on a
# cluster of two worker processes, started (and the modules imported on the workers)
# before the clock. The first call is the figure: a user runs the computation once on a
# running cluster. A second call on the same cluster shows what the first one pays for
# once; one partition per file (blocksize=None) shows what the default partitions save.
_CLUSTER = (
    "import pandas, velquin, velquin.dask, distributed\n"
    "cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1,"
    " dashboard_address=None); client = distributed.Client(cluster)\n"
    "client.run(lambda: [__import__(name) for name in ('velquin.dask', 'pandas', 'pyarrow')])"
)
GROUPBY = {
    "read_data_frame 1 thread + groupby": (
        "import pandas, velquin",
        "sizes = velquin.read_data_frame(paths, workers=1).groupby('ID').size()",
    ),
    "dask, 2 workers: groupby().size()": (
        _CLUSTER,
        "sizes = velquin.dask.read_data_frame(paths).groupby('ID').size().compute()",
    ),
    "dask, 2 workers, second groupby": (
        _CLUSTER + "\nvelquin.dask.read_data_frame(json.loads(sys.argv[1])).groupby('ID').size().compute()",
        "sizes = velquin.dask.read_data_frame(paths).groupby('ID').size().compute()",
    ),
    "dask, a partition per file": (
        _CLUSTER,
        "sizes = velquin.dask.read_data_frame(paths, blocksize=None).groupby('ID').size().compute()",
    ),
}
GROUPBY_BASELINE = "read_data_frame 1 thread + groupby"


def run(python, case, paths, repeats, env):
    """(seconds, VmHWM MiB), medians, or None and the error."""
    figures, error = run_with_anon(python, case, paths, repeats, env)
    return (figures[:2] if figures else None), error


def run_once(python, case, paths, env):
    """The figures of one fresh process ({"seconds", "peak_kib", "anon_kib"}), or None
    and the error."""
    imports, work = case
    out = os.path.join(tempfile.gettempdir(), f"velquin-bench-out-{os.getpid()}")
    script = TIMED.format(imports=imports, work=work)
    done = subprocess.run([python, "-c", script, json.dumps(paths), out], capture_output=True,
                          text=True, env=env, cwd=tempfile.gettempdir())
    for suffix in (".parquet", ".csv"):
        if os.path.exists(out + suffix):
            os.unlink(out + suffix)
    if done.returncode:
        return None, done.stderr.strip().splitlines()[-1:]
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def medians(figures):
    """(seconds, VmHWM MiB, peak RssAnon MiB), medians of the runs' figures."""
    return tuple(statistics.median(f[key] for f in figures) / (1 if key == "seconds" else 1024)
                 for key in ("seconds", "peak_kib", "anon_kib"))


def run_with_anon(python, case, paths, repeats, env):
    """(seconds, VmHWM MiB, peak RssAnon MiB), medians, or None and the error."""
    figures = []
    for _ in range(repeats):
        figure, error = run_once(python, case, paths, env)
        if error:
            return None, error
        figures.append(figure)
    return medians(figures), None


def compare(title, cases, baseline, paths, repeats, env):
    """Runs the cases in rounds, one fresh process of each case per round (so that a change
    of the machine's load falls on all of them alike), and prints the medians beside the
    baseline: time, ratio, peak resident and peak own memory; and the load average."""
    print(f"{title}  (load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")
    figures = {name: [] for name in cases}
    failed = {}
    for _ in range(repeats):
        for name, case in cases.items():
            if name in failed:
                continue
            figure, error = run_once(sys.executable, case, paths, env)
            if error:
                failed[name] = error
                print(f"  {name:36} failed: {error}")
            else:
                figures[name].append(figure)
    results = {name: medians(runs) for name, runs in figures.items() if name not in failed and runs}
    base = results.get(baseline)
    for name, (seconds, peak, anon) in results.items():
        ratio = f"  {base[0] / seconds:5.2f}x baseline" if base and name != baseline else "  (baseline)"
        print(f"  {name:36} {seconds:7.3f} s  VmHWM {peak:6.1f} MiB  own {anon:6.1f} MiB{ratio}")
    return results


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
    parser.add_argument("--fleet-files", type=int, default=20,
                        help="files of --frames frames for the exports and the ID counts")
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
    fleet = make_files(directory, options.fleet_files, options.frames)
    for title, paths_ in ((f"export of one file of {options.export_frames} frames", big),
                          (f"export of {options.fleet_files} files of {options.frames} frames", fleet)):
        results = compare(title, EXPORTS, EXPORT_BASELINE, paths_, options.repeats, env)
        parquet, csv = results.get("velquin.export parquet"), results.get("velquin.export csv")
        if parquet and csv:
            print(f"  csv / parquet: {csv[0] / parquet[0]:.2f}x the time")
    compare(f"ID counts over {options.fleet_files} files of {options.frames} frames", GROUPBY,
            GROUPBY_BASELINE, fleet, options.repeats, env)


if __name__ == "__main__":
    main()
