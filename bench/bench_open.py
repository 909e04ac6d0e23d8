#!/usr/bin/env python3
"""Opening files of other tools: velquin side by side with asammdf, in fresh processes.

Per file of the corpus (../shared/corpus/files beside the repository, or --corpus): the time to
open it and read every bus frame it holds, each figure the median of --runs fresh interpreters
with every import done before the clock starts.

  velquin   MdfFile(f) and a full get_iterator() pass
  asammdf   MDF(f) and every frame of its bus-logging groups, as tests/peers/read_asammdf.py
            reads them (a file of plain signals: MDF(f) alone)

Then the bytes the stream layer copies to open the three largest files, per byte of the file
(bench_open_copies, built with -DVELQUIN_BUILD_BENCH=ON), and the walk of the 1 M-frame file in
transposed ##DZ blocks against the same frames in one plain ##DT block (make_bench_files.py
writes both into --bench-dir), by velquin and by asammdf.

    PYTHONPATH=build/python python3 bench/bench_open.py [--runs 3] [--only NAME-PART]
        [--copies build/bench/bench_open_copies] [--bench-dir /tmp/velquin_bench]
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
PEERS = ROOT / "tests" / "peers"

VELQUIN = r"""
import sys, time, velquin
path = sys.argv[1]
start = time.perf_counter()
mdf = velquin.MdfFile(path)
frames = sum(1 for _ in mdf.get_iterator())
print(time.perf_counter() - start, frames)
"""

ASAMMDF = r"""
import sys, time
sys.path.insert(0, sys.argv[2])
import read_asammdf
path = sys.argv[1]
start = time.perf_counter()
report = read_asammdf.read(path)
elapsed = time.perf_counter() - start
print(elapsed, sum(len(f) for f in report.get("frames", {}).values()) if report["opens"] else -1)
"""


def run(python, script, path):
    # The peer is a plain interpreter: no sanitizer or path set-up of the caller reaches it.
    environment = dict(os.environ)
    if python != sys.executable:
        environment = {k: v for k, v in environment.items() if not k.startswith(("LD_PRELOAD", "PYTHON"))}
    # Not from the checkout: its velquin/ folder has no extension and would shadow the build's.
    result = subprocess.run([python, "-c", script, str(path), str(PEERS)], capture_output=True, text=True,
                            env=environment, timeout=600, cwd=tempfile.gettempdir())
    if result.returncode != 0:
        return None, None
    seconds, frames = result.stdout.split()[-2:]
    return float(seconds), int(frames)


def median_of(python, script, path, runs):
    figures = [run(python, script, path) for _ in range(runs)]
    times = [seconds for seconds, _ in figures if seconds is not None]
    if not times:
        return None, None
    return statistics.median(times), figures[0][1]


def milliseconds(seconds):
    return "fails" if seconds is None else f"{seconds * 1e3:9.1f}"


def compare_corpus(corpus, peer, runs, only):
    files = sorted(p for p in corpus.iterdir() if p.is_file() and only in p.name)
    print(f"{'file':48} {'MB':>6} {'frames':>7} {'velquin ms':>10} {'asammdf ms':>10} {'ratio':>6}")
    ratios = []
    for path in files:
        ours, frames = median_of(sys.executable, VELQUIN, path, runs)
        theirs, _ = median_of(peer, ASAMMDF, path, runs)
        ratio = ours / theirs if ours is not None and theirs else None
        if ratio is not None:
            ratios.append((ratio, path.name))
        shown = f"{ratio:6.2f}" if ratio is not None else "     -"
        print(f"{path.name[:48]:48} {path.stat().st_size / 1e6:6.2f} {frames if frames is not None else '-':>7} "
              f"{milliseconds(ours):>10} {milliseconds(theirs):>10} {shown}")
    if ratios:
        worst = max(ratios)
        over = [name for ratio, name in ratios if ratio > 0.5]
        print(f"\nvelquin / asammdf: median {statistics.median(r for r, _ in ratios):.2f}, "
              f"worst {worst[0]:.2f} ({worst[1]}); above 0.5: {', '.join(over) or 'none'}")
    return files


def copies(binary, files):
    largest = sorted(files, key=lambda p: p.stat().st_size, reverse=True)[:3]
    if not binary.exists():
        print(f"\n(no {binary}: configure with -DVELQUIN_BUILD_BENCH=ON for the copied bytes)")
        return
    print("\nBytes copied to open and to walk, per byte of the file:")
    result = subprocess.run([str(binary), *map(str, largest)], capture_output=True, text=True)
    print(result.stdout.rstrip())


def dz_walk(bench_dir, peer, runs):
    frames = 1_000_000
    subprocess.run([sys.executable, str(ROOT / "bench" / "make_bench_files.py"), str(bench_dir), str(frames)],
                   check=True)
    plain, compressed = bench_dir / f"can_sorted_{frames}.mf4", bench_dir / f"can_sorted_dz_{frames}.mf4"
    print(f"\nWalk of {frames} frames: one ##DT block ({plain.stat().st_size / 1e6:.1f} MB) against "
          f"transposed ##DZ blocks ({compressed.stat().st_size / 1e6:.1f} MB)")
    for tool, python, script in (("velquin", sys.executable, VELQUIN), ("asammdf", peer, ASAMMDF)):
        flat, _ = median_of(python, script, plain, runs)
        packed, _ = median_of(python, script, compressed, runs)
        ratio = f"{packed / flat:.2f}x" if flat and packed else "-"
        print(f"  {tool:8} ##DT {milliseconds(flat)} ms   ##DZ {milliseconds(packed)} ms   ##DZ/##DT {ratio}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", type=pathlib.Path, default=ROOT.parent / "shared" / "corpus" / "files")
    parser.add_argument("--peer", default=str(ROOT / ".peers-venv" / "bin" / "python"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="", help="only the corpus files whose name holds this")
    parser.add_argument("--copies", type=pathlib.Path, default=ROOT / "build" / "bench" / "bench_open_copies")
    parser.add_argument("--bench-dir", type=pathlib.Path, default=pathlib.Path("/tmp/velquin_bench"))
    arguments = parser.parse_args()
    absolute_pythonpath()
    corpus = arguments.corpus if arguments.corpus.is_dir() else pathlib.Path("/work/shared/corpus/files")
    files = compare_corpus(corpus, arguments.peer, arguments.runs, arguments.only)
    copies(arguments.copies, files)
    dz_walk(arguments.bench_dir, arguments.peer, arguments.runs)


if __name__ == "__main__":
    main()
