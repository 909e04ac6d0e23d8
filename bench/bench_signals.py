#!/usr/bin/env python3
"""MdfFile.get_signals against asammdf's extract_bus_logging, on one log and one DBC.

Writes (once, then reuses) a log of 200,000 classic CAN frames of four messages with
the fixture writer and a DBC with Intel and Motorola, signed, scaled and 64-bit
signals, then times in fresh processes, alternating the two:

  velquin   MdfFile(log).get_signals(dbc)               (system python3)
  (frames)  the CAN frames as get_signals reads them from the core, alone
  asammdf   MDF(log).extract_bus_logging({"CAN": [(dbc, 0)]})   (the peer virtualenv)

and then velquin.read_signals over --files links to the same log (two threads) beside
asammdf's extract_bus_logging of those files one after another.

Each figure covers opening the log, reading the DBC and decoding every signal, after
the libraries are imported: wall time, and the processor time of the process beside
it (on a busy machine the wall time of both sides grows with the wait for a core).
Each process makes the call twice: the first call pays the libraries' first-use costs
(pandas' lazy set-up, for one), the second shows the cost in a running program. asammdf pins numpy<2, so it runs in a virtualenv of its
own, named by --peer-venv or VELQUIN_PEER_VENV; without one the peer is skipped.
Both sides also report per-signal row counts and sums, which must agree.

    PYTHONPATH=build/python python3 bench/bench_signals.py [--frames N] [--runs N] [--peer-venv DIR]
"""
import argparse
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

from child_path import absolute_pythonpath

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

DBC = """\
VERSION ""

NS_ :

BS_:

BU_: ECU

BO_ 256 Engine: 8 ECU
 SG_ Speed : 0|16@1+ (0.125,0) [0|8000] "rpm" ECU
 SG_ Torque : 16|16@1- (0.5,-100) [0|0] "Nm" ECU
 SG_ Coolant : 39|16@0+ (0.01,-40) [0|0] "C" ECU
 SG_ Load : 48|16@1+ (1,0) [0|0] "" ECU

BO_ 512 Wheels: 8 ECU
 SG_ Front : 0|32@1+ (1,0) [0|0] "" ECU
 SG_ Rear : 32|32@1- (0.5,0) [0|0] "" ECU

BO_ 768 Body: 8 ECU
 SG_ Door : 7|8@0+ (1,0) [0|0] "" ECU
 SG_ Lamp : 8|4@1+ (1,0) [0|0] "" ECU
 SG_ Seat : 12|12@1+ (2,0) [0|0] "" ECU
 SG_ Odometer : 24|40@1+ (1,0) [0|0] "" ECU

BO_ 1024 Counter: 8 ECU
 SG_ Total : 0|64@1+ (1,0) [0|0] "" ECU
"""

IDENTIFIERS = (0x100, 0x200, 0x300, 0x400)

# Each child times its work twice: the first call of a fresh process (which pays
# the libraries' first-use costs) and the same call again in that process.
TIMED = r"""
import json, sys, time

def timed(work):
    start, cpu = time.perf_counter(), time.process_time()
    result = work()
    return result, time.perf_counter() - start, time.process_time() - cpu

def report(work, sums):
    first, seconds, cpu = timed(work)
    _, again, again_cpu = timed(work)
    print(json.dumps({"seconds": [seconds, again], "cpu": [cpu, again_cpu], "sums": sums(first)}))
"""

# velquin.signals is imported when get_signals is first called; it is imported
# here, outside the clock, as asammdf's modules are by `from asammdf import MDF`
# (a build tree has no compiled .pyc of it, so inside the clock its compilation
# would count, which an installed package never pays).
VELQUIN_CHILD = TIMED + r"""
import numpy, pandas, pyarrow, cantools, velquin, velquin.signals
log, dbc = sys.argv[1], sys.argv[2]

def sums(tables):
    return {name: [len(table[name]), float(numpy.nansum(table[name].to_numpy()))]
            for table in tables.values() for name in table.columns if name != "BusChannel"}

report(lambda: velquin.MdfFile(log).get_signals(dbc), sums)
"""

# The frames alone, as get_signals reads them (the core's batches): the floor under its figure.
FRAMES_CHILD = TIMED + r"""
import numpy, pyarrow, velquin, velquin.signals
report(lambda: list(velquin.MdfFile(sys.argv[1]).iter_batches(
    "CAN_DataFrame", batch_rows=velquin.signals.BATCH_ROWS)), lambda _: None)
"""

# Many files: velquin.read_signals (threads) against asammdf file after file.
VELQUIN_FLEET_CHILD = TIMED + r"""
import json, numpy, pandas, pyarrow, cantools, velquin, velquin.signals
logs, dbc = json.loads(sys.argv[1]), sys.argv[2]
report(lambda: velquin.read_signals(logs, dbc, workers=2), lambda tables: None)
"""

ASAMMDF_FLEET_CHILD = TIMED + r"""
import json, numpy
from asammdf import MDF
logs, dbc = json.loads(sys.argv[1]), sys.argv[2]
report(lambda: [MDF(log).extract_bus_logging({"CAN": [(dbc, 0)]}) for log in logs], lambda _: None)
"""

ASAMMDF_CHILD = TIMED + r"""
import numpy
from asammdf import MDF
log, dbc = sys.argv[1], sys.argv[2]

def sums(decoded):
    result = {}
    for group in decoded.groups:
        for channel in group.channels[1:]:
            samples = decoded.get(channel.name).samples.astype(float)
            result[channel.name] = [len(samples), float(numpy.nansum(samples))]
    return result

report(lambda: MDF(log).extract_bus_logging({"CAN": [(dbc, 0)]}), sums)
"""


def make_log(path, frames):
    import random
    import struct

    from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile, build

    rng = random.Random(1)
    built = build(MdfFile([DataGroup([ChannelGroup(
        [CanFrame(i * 1e-4, IDENTIFIERS[i % 4], rng.randbytes(8)) for i in range(frames)])])],
        truth=False))
    # asammdf decodes only channel groups flagged as bus events (flags 2 and 4), as
    # loggers write them.
    block = built.data_groups[0].channel_groups[0].block
    data = bytearray(block.data)
    struct.pack_into("<H", data, 16, 2 | 4)
    block.data = bytes(data)
    built.write(path)


def run(python, child, log, dbc, env):
    # Run outside the source tree, whose velquin/ has no built extension.
    done = subprocess.run([python, "-c", child, str(log), str(dbc)], env=env, cwd=tempfile.gettempdir(),
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{python} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def sums_agree(ours, theirs):
    if set(ours) != set(theirs):
        return False
    return all(ours[k][0] == theirs[k][0] and math.isclose(ours[k][1], theirs[k][1], rel_tol=1e-9)
               for k in ours)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=5, help="fresh processes per side (median)")
    parser.add_argument("--files", type=int, default=8, help="files for the fleet case (1: none)")
    parser.add_argument("--peer-venv", default=os.environ.get("VELQUIN_PEER_VENV"),
                        help="virtualenv with asammdf (default: $VELQUIN_PEER_VENV)")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "velquin-bench"),
                        help="where the generated log is kept between runs")
    args = parser.parse_args()
    absolute_pythonpath()

    cache = pathlib.Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    log = cache / f"signals-{args.frames}.mf4"
    dbc = cache / "signals.dbc"
    if not log.exists():
        make_log(log, args.frames)
    dbc.write_text(DBC)

    sides = [("velquin", sys.executable, VELQUIN_CHILD, dict(os.environ)),
             ("(frames)", sys.executable, FRAMES_CHILD, dict(os.environ))]
    peer = pathlib.Path(args.peer_venv or "") / "bin" / "python"
    if args.peer_venv and peer.exists():
        peer_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        sides.append(("asammdf", str(peer), ASAMMDF_CHILD, peer_env))
    else:
        print("asammdf: skipped (no peer virtualenv: pass --peer-venv DIR or set VELQUIN_PEER_VENV)")

    # Per side: [first call, again] lists of wall and processor seconds.
    seconds = {name: ([], []) for name, *_ in sides}
    cpu = {name: ([], []) for name, *_ in sides}
    sums = {}
    for _ in range(args.runs):
        for name, python, child, env in sides:
            result = run(python, child, log, dbc, env)
            for call in (0, 1):
                seconds[name][call].append(result["seconds"][call])
                cpu[name][call].append(result["cpu"][call])
            if result["sums"] is not None:
                sums[name] = result["sums"]

    def median(values):
        return [statistics.median(call) for call in values]

    walls = {name: median(values) for name, values in seconds.items()}
    cpus = {name: median(values) for name, values in cpu.items()}
    print(f"{args.frames:,} frames, {len(sums['velquin'])} signals, median of {args.runs} fresh processes "
          f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")
    print(f"{'':10} {'first call: s':>14} {'cpu s':>7} {'again: s':>9} {'cpu s':>7}   "
          "((frames): part of velquin's figure)")
    for name in walls:
        (wall, wall_again), (used, used_again) = walls[name], cpus[name]
        print(f"{name:10} {wall:14.3f} {used:7.3f} {wall_again:9.3f} {used_again:7.3f}")
    if "asammdf" in walls:
        agree = sums_agree(sums["velquin"], sums["asammdf"])
        for call, label in ((0, "first call"), (1, "again")):
            print(f"{label:10}: velquin is {walls['asammdf'][call] / walls['velquin'][call]:.1f}x faster than "
                  f"asammdf ({cpus['asammdf'][call] / cpus['velquin'][call]:.1f}x in processor time)")
        print(f"values agree: {'yes' if agree else 'NO'}")
    if args.files > 1:
        fleet(args, log, dbc, cache, sides)


def fleet(args, log, dbc, cache, sides):
    """read_signals over --files copies of the log (two threads) beside asammdf over the same
    files one after another."""
    logs = []
    for number in range(args.files):
        copy = cache / f"signals-{args.frames}-copy{number}.mf4"
        if not copy.exists():
            os.link(log, copy)
        logs.append(str(copy))
    children = {"velquin": VELQUIN_FLEET_CHILD, "asammdf": ASAMMDF_FLEET_CHILD}
    walls = {}
    for name, python, _, env in sides:
        if name not in children:
            continue
        runs = [run(python, children[name], json.dumps(logs), dbc, env)["seconds"][1] for _ in range(args.runs)]
        walls[name] = statistics.median(runs)
    print(f"{args.files} files of {args.frames:,} frames, again-call median of {args.runs}:")
    for name, wall in walls.items():
        print(f"  {name:10} {wall:7.3f} s")
    if len(walls) == 2:
        print(f"  read_signals is {walls['asammdf'] / walls['velquin']:.1f}x faster than asammdf file by file")

if __name__ == "__main__":
    main()
