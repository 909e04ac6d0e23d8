"""Opening a large container: payload in memory vs spilled to a temporary file.

    PYTHONPATH=build/python python3 bench/bench_container_spill.py [--frames N] [--runs R]

Each case runs in fresh processes (median of R); a process reports the time to
open the file and to read every message, and its peak memory growth after each (its peak
resident size, VmHWM, after the work minus the resident size before it). The peers, measured in the same run: the plain
MDF file opened directly, and zlib inflating the same payload in memory (the
yardstick for "a decompressor that holds its output").
"""
import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "fixtures"))
sys.path.insert(0, str(HERE))

import containers  # noqa: E402
import make_bench_files  # noqa: E402

CHILD = r"""
import json, sys, time, zlib
mode, path, keywords = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
import velquin
def status_kb(field):
    # VmHWM, not ru_maxrss: Linux carries ru_maxrss over from the parent
    # through fork and exec, the high-water mark of this image starts afresh.
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
def peak_kb():
    return status_kb("VmHWM")
def resident_kb():
    return status_kb("VmRSS")
if mode == "zlib":
    data = open(path, "rb").read()
before = resident_kb()
start = time.perf_counter()
if mode == "zlib":
    count = len(zlib.decompress(data))
    opened = time.perf_counter()
    opened_kb = peak_kb()
else:
    mdf = velquin.MdfFile(path, **keywords)
    opened = time.perf_counter()
    opened_kb = peak_kb()
    count = sum(1 for _ in mdf.get_iterator())
done = time.perf_counter()
print(json.dumps({"open": opened - start, "total": done - start,
                  "open_mb": (opened_kb - before) / 1024,
                  "growth_mb": (peak_kb() - before) / 1024, "count": count}))
"""


def literal_heatshrink(data: bytes) -> bytes:
    """Every byte as a literal (tag 1 + 8 bits): quick to make at any size, and
    the decoder's slowest case per output byte."""
    import numpy
    pieces = []
    piece = 1 << 20  # a multiple of 8 bytes, so every piece packs to whole bytes
    for at in range(0, len(data), piece):
        chunk = numpy.frombuffer(data[at:at + piece], dtype=numpy.uint8)
        bits = numpy.unpackbits(chunk).reshape(-1, 8)
        tagged = numpy.hstack([numpy.ones((bits.shape[0], 1), dtype=numpy.uint8), bits])
        pieces.append(numpy.packbits(tagged.reshape(-1)).tobytes())
    return b"".join(pieces)


def measure(mode, path, keywords, runs):
    results = []
    for _ in range(runs):
        done = subprocess.run([sys.executable, "-P", "-c", CHILD, mode, str(path), json.dumps(keywords)],
                              capture_output=True, text=True)
        if done.returncode:
            raise SystemExit(done.stderr)
        results.append(json.loads(done.stdout))
    return {key: statistics.median(r[key] for r in results) for key in results[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--spill-threshold", type=int, default=1 << 20)
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="velquin-bench-") as directory:
        work = pathlib.Path(directory)
        make_bench_files.main(str(work), arguments.frames)
        plain = work / f"can_sorted_{arguments.frames}.mf4"
        data = plain.read_bytes()
        compressed = work / "payload.gfc"
        compressed.write_bytes(containers.compressed_container(
            b"", 8, 4, compressed=literal_heatshrink(data)))
        encrypted = work / "payload.gfe"
        encrypted.write_bytes(containers.encrypted_container(data, "bench", iterations=1000))
        deflated = work / "payload.zlib"
        deflated.write_bytes(zlib.compress(data, 1))
        spill = {"spill_threshold": arguments.spill_threshold, "temp_dir": directory}
        encrypted_keywords = {"passwords": {"default": "bench"}}

        cases = [
            ("plain MDF file (peer)", "open", plain, {}),
            ("zlib inflate of the payload (peer)", "zlib", deflated, {}),
            ("compressed container, in memory", "open", compressed, {}),
            ("compressed container, spilled", "open", compressed, spill),
            ("encrypted container, in memory", "open", encrypted, encrypted_keywords),
            ("encrypted container, spilled", "open", encrypted, dict(encrypted_keywords, **spill)),
        ]
        print(f"payload {len(data) / 1e6:.1f} MB ({arguments.frames} CAN frames), "
              f"spill threshold {arguments.spill_threshold / 1e6:.1f} MB, "
              f"median of {arguments.runs} fresh processes")
        print(f"{'case':38} {'open s':>8} {'open+read s':>12} {'open MB':>8} {'open+read MB':>13}")
        figures = {}
        for name, mode, path, keywords in cases:
            result = measure(mode, path, keywords, arguments.runs)
            figures[name] = result
            print(f"{name:38} {result['open']:8.3f} {result['total']:12.3f} "
                  f"{result['open_mb']:8.1f} {result['growth_mb']:13.1f}")
        for kind in ("compressed", "encrypted"):
            memory = figures[f"{kind} container, in memory"]
            spilled = figures[f"{kind} container, spilled"]
            plain_total = figures["plain MDF file (peer)"]["total"]
            print(f"{kind}: spilled / in memory: open {spilled['open'] / memory['open']:.2f}x,"
                  f" open+read {spilled['total'] / memory['total']:.2f}x, memory after open"
                  f" {spilled['open_mb']:.1f} vs {memory['open_mb']:.1f} MB;"
                  f" open+read vs the plain file {memory['total'] / plain_total:.2f}x (memory),"
                  f" {spilled['total'] / plain_total:.2f}x (spilled)")


if __name__ == "__main__":
    main()
