#!/usr/bin/env python3
"""Writing MDF 4 bus logs: velquin side by side with python-can, in one run.

  write     1,000,000 classic CAN frames of a velquin file into a new MDF 4 file:
            velquin convert (plain and deflated) against python-can's MF4Writer fed the
            same frames as can.Message objects (made before its clock starts), with the same
            compression (transposition + deflate); and velquin's own read of the result
            (get_data_frame(payload="arrow")). "peak MiB" is the growth of the child's peak
            resident size over the write.
  blf       a 1,000,000-frame BLF file written by python-can, converted to MDF 4 by velquin
            convert and by python-can's logconvert.

Every figure is one fresh interpreter per tool, imports done before the clock starts; wall
time and the process's CPU time are given. python-can runs in the peers' virtualenv (--peers,
default .peers-venv). velquin is imported from PYTHONPATH.

    PYTHONPATH=build/python python3 bench/bench_write.py [--frames N] [--skip-blf]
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

MAKE_SOURCE = r"""
import sys, numpy, pyarrow, velquin
n = int(sys.argv[2]); i = numpy.arange(n, dtype=numpy.int64)
payload = ((i[:, None] + numpy.arange(8)) & 0xFF).astype(numpy.uint8).tobytes()
table = pyarrow.table({
    "TimeStamp": pyarrow.array(1_700_000_000_000_000_000 + i * 100_000, pyarrow.timestamp("ns", "UTC")),
    "BusChannel": pyarrow.array(numpy.ones(n, numpy.uint8)),
    "ID": pyarrow.array((0x100 + i % 700).astype(numpy.uint32)),
    "Dir": pyarrow.array((i & 1).astype(bool)),
    "DataBytes": pyarrow.Array.from_buffers(pyarrow.binary(), n, [None, pyarrow.py_buffer(
        (numpy.arange(n + 1, dtype=numpy.int32) * 8).tobytes()), pyarrow.py_buffer(payload)]),
})
velquin.write_mdf(sys.argv[1], table)
"""

TIMED = r"""
import json, os, resource, sys, time
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
def run(body):
    before = peak(); wall, cpu = time.perf_counter(), time.process_time()
    frames = body()
    print(json.dumps({"wall": time.perf_counter() - wall, "cpu": time.process_time() - cpu,
                      "peak": peak() - before, "frames": frames}))
"""

VELQUIN_CONVERT = TIMED + r"""
import velquin
run(lambda: velquin.convert([sys.argv[1]], sys.argv[2], compress=sys.argv[3] == "1"))
"""

VELQUIN_READ = TIMED + r"""
import velquin, pandas, pyarrow
def read():
    with velquin.MdfFile(sys.argv[1]) as mdf:
        return len(mdf.get_data_frame(payload="arrow"))
run(read)
"""

PYCAN_MF4 = TIMED + r"""
import can
n = int(sys.argv[2])
messages = [can.Message(timestamp=1_700_000_000 + i * 1e-4, arbitration_id=0x100 + i % 700, is_extended_id=False,
                        data=bytes(((i + k) & 0xFF) for k in range(8)), is_rx=not (i & 1), channel=0)
            for i in range(n)]
def write():
    writer = can.MF4Writer(sys.argv[1], compression_level=2)
    for message in messages:
        writer.on_message_received(message)
    writer.stop()
run(write)
"""

PYCAN_BLF = r"""
import sys, can
n = int(sys.argv[2])
writer = can.BLFWriter(sys.argv[1])
for i in range(n):
    writer.on_message_received(can.Message(timestamp=1_700_000_000 + i * 1e-4, arbitration_id=0x100 + i % 700,
                                           is_extended_id=False, data=bytes(((i + k) & 0xFF) for k in range(8)),
                                           channel=0))
writer.stop()
"""

PYCAN_LOGCONVERT = TIMED + r"""
import can.logconvert
source, out = sys.argv[1], sys.argv[2]
sys.argv = ["logconvert", source, out]
run(can.logconvert.main)
"""


def child(python, code, *arguments, environment=None):
    # Started in the folder of the files: the checkout's velquin/ holds no library.
    result = subprocess.run([python, "-c", code, *map(str, arguments)], capture_output=True, text=True,
                            env=environment, cwd=os.path.dirname(str(arguments[0])))
    if result.returncode != 0:
        raise SystemExit(f"child failed:\n{result.stderr}")
    lines = result.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


def row(name, figures, reference=None, against="", frames=None):
    if frames is not None and figures["frames"] != frames:
        raise SystemExit(f"{name}: {figures['frames']} frames where {frames} were written")
    ratio = f"  {reference['wall'] / figures['wall']:7.1f}x {against}" if reference else ""
    print(f"  {name:<44} {figures['wall']:8.2f} s wall {figures['cpu']:8.2f} s cpu "
          f"{figures['peak']:7.1f} peak MiB{ratio}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--peers", default=str(ROOT / ".peers-venv" / "bin" / "python"))
    parser.add_argument("--skip-blf", action="store_true")
    arguments = parser.parse_args()
    absolute_pythonpath()
    environment = dict(os.environ)
    peers_environment = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    n = arguments.frames
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        source = folder / "source.mf4"
        child(sys.executable, MAKE_SOURCE, source, n, environment=environment)
        print(f"write: {n:,} classic CAN frames from a velquin file into a new MDF 4 file")
        plain = child(sys.executable, VELQUIN_CONVERT, source, folder / "plain.mf4", 0, environment=environment)
        deflated = child(sys.executable, VELQUIN_CONVERT, source, folder / "deflated.mf4", 1,
                         environment=environment)
        read_plain = child(sys.executable, VELQUIN_READ, folder / "plain.mf4", environment=environment)
        read_deflated = child(sys.executable, VELQUIN_READ, folder / "deflated.mf4", environment=environment)
        pycan = child(arguments.peers, PYCAN_MF4, folder / "pycan.mf4", n, environment=peers_environment)
        row("python-can MF4Writer, transposed deflate", pycan)
        row("velquin convert, transposed deflate", deflated, pycan, "python-can's", frames=n)
        row("velquin convert, plain", plain, pycan, "python-can's (deflated)", frames=n)
        row("velquin read of the deflated result", read_deflated, frames=n)
        row("velquin read of the plain result", read_plain, frames=n)
        print(f"  write / read: deflated {deflated['wall'] / read_deflated['wall']:.2f}x, "
              f"plain {plain['wall'] / read_plain['wall']:.2f}x")
        if arguments.skip_blf:
            return
        blf = folder / "in.blf"
        child(arguments.peers, PYCAN_BLF, blf, n, environment=peers_environment)
        print(f"blf: a {n:,}-frame BLF file written by python-can ({blf.stat().st_size / 2**20:.1f} MiB) to MDF 4")
        logconvert = child(arguments.peers, PYCAN_LOGCONVERT, blf, folder / "logconvert.mf4",
                           environment=peers_environment)
        ours = child(sys.executable, VELQUIN_CONVERT, blf, folder / "blf.mf4", 1, environment=environment)
        row("python-can logconvert to MF4", logconvert)
        row("velquin convert, transposed deflate", ours, logconvert, "python-can's", frames=n)


if __name__ == "__main__":
    main()
