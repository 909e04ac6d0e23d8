"""Writes the decoding benchmark's input files with the fixture MDF writer.

    make_bench_files.py DIR [FRAMES]

can_sorted_FRAMES.mf4    finalized, one sorted data group of classic CAN frames
can_fd_vlsd_FRAMES.mf4   unfinished and unsorted as a logger leaves it (record id size 1):
                         classic frames interleaved with CAN FD frames whose payloads
                         sit in a VLSD channel group
can_sorted_dz_FRAMES.mf4 the frames of can_sorted_FRAMES.mf4 in a list of transposed
                         ##DZ blocks of 4 MiB each, as Vector's loggers store them
Files that already exist are kept.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures"))

from mdfstorage import Storage  # noqa: E402
from mdfwriter import CanFrame, ChannelGroup, DataGroup, MdfFile, Source, write  # noqa: E402


def classic(count, start=0.0, step=1e-4):
    return [
        CanFrame(start + i * step, 0x100 + (i % 700), bytes(((i + k) & 0xFF) for k in range(8)),
                 dir=bool(i & 1))
        for i in range(count)
    ]


def fd(count, start, step):
    frames = []
    for i in range(count):
        size = (8, 12, 16, 24, 32, 48, 64)[i % 7]
        frames.append(CanFrame(start + i * step, 0x400 + (i % 100),
                               bytes(((i * 3 + k) & 0xFF) for k in range(size)),
                               edl=True, brs=bool(i & 1)))
    return frames


def main(out_dir, frames):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    sorted_path = out / f"can_sorted_{frames}.mf4"
    if not sorted_path.exists():
        group = ChannelGroup(classic(frames), kind="CAN_DataFrame", source=Source())
        write(sorted_path, MdfFile([DataGroup([group])]))
    compressed_path = out / f"can_sorted_dz_{frames}.mf4"
    if not compressed_path.exists():
        group = ChannelGroup(classic(frames), kind="CAN_DataFrame", source=Source())
        storage = Storage("dl-dz", block_size=4 << 20, transposed=True)
        write(compressed_path, MdfFile([DataGroup([group], storage=storage)]))
    vlsd_path = out / f"can_fd_vlsd_{frames}.mf4"
    if not vlsd_path.exists():
        half = frames // 2
        groups = [
            ChannelGroup(classic(half, 0.0, 2e-4), kind="CAN_DataFrame", source=Source(),
                         record_id=1),
            ChannelGroup(fd(frames - half, 1e-4, 2e-4), kind="CAN_DataFrame", source=Source(),
                         payload="vlsd", record_id=2, vlsd_record_id=3),
        ]
        write(vlsd_path, MdfFile([DataGroup(groups, record_id_size=1)], finalized=False))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000)
