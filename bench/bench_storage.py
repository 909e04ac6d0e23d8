"""Walking records stored in compressed blocks against the same records in one plain block,
and against asammdf reading the compressed file.

    bench_storage.py BUILD_DIR [FRAMES] [PEER_PYTHON]

Writes a sorted file of FRAMES classic CAN frames (default 1,000,000) twice: plain (one
##DT) and as asammdf writes by default (##DL of transposed ##DZ blocks of 4 MiB records
each). bench_decode (BUILD_DIR/bench, configure with -DVELQUIN_BUILD_BENCH=ON) walks both;
PEER_PYTHON (default /work/venv-peers/bin/python) times asammdf reading every channel of
the compressed file. Prints the figures and the ratios.
"""
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "fixtures"))
sys.path.insert(0, str(HERE))

from make_bench_files import classic  # noqa: E402
from mdfstorage import Storage  # noqa: E402
from mdfwriter import ChannelGroup, DataGroup, MdfFile, Source, write  # noqa: E402

PEER_READ = """
import sys, time
from asammdf import MDF
start = time.perf_counter()
with MDF(sys.argv[1]) as mdf:
    total = sum(len(s.samples) for s in mdf.select([(None, 0, i) for i in range(len(mdf.groups[0].channels))]))
print(time.perf_counter() - start, total)
"""


def write_files(directory: pathlib.Path, frames: int):
    paths = {}
    for name, storage in (("plain", Storage()), ("dz", Storage("dl-dz", block_size=4 << 20, transposed=True))):
        path = directory / f"can_{name}_{frames}.mf4"
        group = ChannelGroup(classic(frames), kind="CAN_DataFrame", source=Source())
        write(path, MdfFile([DataGroup([group], storage=storage)], truth=False))
        paths[name] = path
    return paths


def velquin_ms(bench_decode: pathlib.Path, path: pathlib.Path, frames: int) -> float:
    out = subprocess.run([str(bench_decode), str(path)], check=True, capture_output=True, text=True).stdout
    row = out.strip().splitlines()[-1].split()
    if int(row[1]) != frames:
        raise SystemExit(f"{path.name}: {row[1]} frames walked, not {frames}")
    return float(row[2])  # wall ms of the best run


def main(build_dir: str, frames: int, peer_python: str) -> None:
    bench_decode = pathlib.Path(build_dir) / "bench" / "bench_decode"
    with tempfile.TemporaryDirectory() as tmp:
        paths = write_files(pathlib.Path(tmp), frames)
        sizes = {name: path.stat().st_size for name, path in paths.items()}
        plain = velquin_ms(bench_decode, paths["plain"], frames)
        compressed = velquin_ms(bench_decode, paths["dz"], frames)
        print(f"{frames} classic CAN frames; file {sizes['plain'] / 1e6:.1f} MB plain, {sizes['dz'] / 1e6:.1f} MB compressed")
        print(f"velquin walk, plain ##DT:            {plain:9.1f} ms")
        print(f"velquin walk, ##DL of ##DZ (4 MiB):  {compressed:9.1f} ms   ({compressed / plain:.2f} x plain)")
        if pathlib.Path(peer_python).exists():
            best = min(
                float(subprocess.run([peer_python, "-c", PEER_READ, str(paths["dz"])], check=True,
                                     capture_output=True, text=True).stdout.split()[0])
                for _ in range(3)
            ) * 1000
            print(f"asammdf reads every channel, ##DZ:   {best:9.1f} ms   (velquin {best / compressed:.1f} x faster)")
        else:
            print(f"asammdf not measured: {peer_python} is missing")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000,
         sys.argv[3] if len(sys.argv) > 3 else "/work/venv-peers/bin/python")
