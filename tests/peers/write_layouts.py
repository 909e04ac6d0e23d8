"""Writes one bus log per layout with python-can and asammdf (run by the peer interpreter).

Usage: write_layouts.py DIRECTORY < layouts.json

layouts.json maps a file name to how it is made:
  {"pycan": LEVEL}                  python-can's MF4Writer at that compression level
  {"pycan": LEVEL, "database": true} ... with a CAN database, which it attaches to the file
  {"appended": KIND, "version": VERSION, "invalid_every": N}
                                    LIN_Frame or CAN_DataFrame records appended with asammdf
                                    (python-can logs no LIN), every Nth flagged invalid (0: none)
  {"from": LEVEL, "steps": [...], "compression": LEVEL}
      python-can's file at LEVEL opened with asammdf, changed by the steps in turn, saved
      with MDF.save at the compression level. Steps: ["convert", VERSION],
      ["fragment", BYTES] (write_fragment_size), ["cut", START, STOP] (seconds after the
      first frame), ["filter", [CHANNEL, ...]], ["concatenate"] and ["stack"] (with itself).
Prints nothing; a failing layout fails the whole run with its traceback.
"""
import json
import pathlib
import random
import sys

import can
import numpy as np
from asammdf import MDF, Signal
from asammdf.blocks.v4_blocks import SourceInformation
from asammdf.blocks.v4_constants import BUS_TYPE_CAN, BUS_TYPE_LIN, SOURCE_BUS

FD_LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]
DATABASE = 'VERSION ""\n\nBU_: ECU\n\nBO_ 256 Frame: 8 ECU\n SG_ Value : 0|16@1+ (1,0) [0|0] "" ECU\n'
FIRST = 1_700_000_000.0


def messages(count=300):
    """Every kind and flag python-can logs: classic standard and extended, CAN FD with each
    BRS/ESI pair and every FD length, remote frames of every DLC, error frames."""
    pick = random.Random(13)
    result = []
    for i in range(count):
        when = FIRST + i * 0.0015 + pick.random() * 0.001
        common = dict(timestamp=when, channel=pick.choice([0, 1, 2]), is_rx=pick.random() < 0.7)
        form = i % 6
        if form == 0:
            size = pick.randint(0, 8)
            result.append(can.Message(arbitration_id=pick.randrange(0x800), is_extended_id=False,
                                      data=pick.randbytes(size), **common))
        elif form == 1:
            result.append(can.Message(arbitration_id=pick.randrange(1 << 29), is_extended_id=True,
                                      data=pick.randbytes(pick.randint(0, 8)), **common))
        elif form == 2:
            size = FD_LENGTHS[(i // 6) % len(FD_LENGTHS)]
            result.append(can.Message(arbitration_id=pick.randrange(1 << 29), is_extended_id=pick.random() < 0.5,
                                      data=pick.randbytes(size), is_fd=True, bitrate_switch=(i // 6) % 2 == 0,
                                      error_state_indicator=(i // 12) % 2 == 0, **common))
        elif form == 3:
            result.append(can.Message(arbitration_id=pick.randrange(0x800), is_extended_id=False,
                                      is_remote_frame=True, dlc=(i // 6) % 9, **common))
        elif form == 4:
            result.append(can.Message(arbitration_id=pick.randrange(1 << 29), is_extended_id=pick.random() < 0.5,
                                      is_error_frame=True, data=pick.randbytes(pick.randint(0, 8)), **common))
        else:
            result.append(can.Message(arbitration_id=0x100, is_extended_id=False, data=bytes(8), **common))
    return result


def write_pycan(path, level, database=None):
    writer = can.MF4Writer(str(path), database=database, compression_level=level)
    for message in messages():
        writer.on_message_received(message)
    writer.stop()


APPENDED = {
    "LIN_Frame": ([("BusChannel", "<u1"), ("ID", "<u1"), ("Dir", "<u1"), ("ReceivedDataByteCount", "<u1"),
                   ("DataLength", "<u1"), ("DataBytes", "(8,)u1")], BUS_TYPE_LIN, 64),
    "CAN_DataFrame": ([("BusChannel", "<u1"), ("ID", "<u4"), ("IDE", "<u1"), ("DLC", "<u1"), ("DataLength", "<u1"),
                       ("DataBytes", "(8,)u1")], BUS_TYPE_CAN, 0x800),
}


def write_appended(path, kind, version, invalid_every, count=120):
    fields, bus, identifiers = APPENDED[kind]
    frames = np.zeros(count, dtype=np.dtype([(f"{kind}.{name}", form) for name, form in fields]))
    pick = np.random.default_rng(13)
    frames[f"{kind}.BusChannel"] = pick.integers(1, 3, count)
    frames[f"{kind}.ID"] = pick.integers(0, identifiers, count)
    frames[f"{kind}.DataLength"] = pick.integers(0, 9, count)
    frames[f"{kind}.DataBytes"] = pick.integers(0, 256, (count, 8))
    for name in ("ReceivedDataByteCount", "DLC"):
        if f"{kind}.{name}" in frames.dtype.names:
            frames[f"{kind}.{name}"] = frames[f"{kind}.DataLength"]
    invalid = None
    if invalid_every:
        invalid = np.arange(count) % invalid_every == 0
    mdf = MDF(version=version)
    mdf.append(Signal(name=kind, samples=frames, timestamps=0.25 + np.arange(count) * 0.01, invalidation_bits=invalid,
                      source=SourceInformation(source_type=SOURCE_BUS, bus_type=bus)))
    mdf.save(str(path), overwrite=True)


def _first_time(mdf):
    return min(float(group_times[0]) for group_times in
               (mdf.get_master(index) for index in range(len(mdf.groups))) if len(group_times))


def apply(mdf, step):
    name, *arguments = step
    if name == "convert":
        return mdf.convert(arguments[0])
    if name == "fragment":
        mdf.configure(write_fragment_size=arguments[0])
        return mdf
    if name == "cut":
        first = _first_time(mdf)
        return mdf.cut(start=first + arguments[0], stop=first + arguments[1])
    if name == "filter":
        return mdf.filter(arguments[0])
    if name == "concatenate":
        return MDF.concatenate([mdf, mdf])
    if name == "stack":
        return MDF.stack([mdf, mdf])
    raise ValueError(f"unknown step {name!r}")


def write(directory, name, how):
    path = directory / name
    if "appended" in how:
        write_appended(path, how["appended"], how["version"], how["invalid_every"])
        return
    if "pycan" in how:
        database = None
        if how.get("database"):
            database = directory / "frames.dbc"
            database.write_text(DATABASE)
        write_pycan(path, how["pycan"], database)
        return
    source = directory / f".pycan_{how['from']}.mf4"
    if not source.exists():
        write_pycan(source, how["from"])
    mdf = MDF(str(source))
    for step in how.get("steps", []):
        mdf = apply(mdf, step)
    mdf.save(str(path), compression=how.get("compression", 0), overwrite=True)


def main(directory):
    directory = pathlib.Path(directory)
    for name, how in json.load(sys.stdin).items():
        write(directory, name, how)


if __name__ == "__main__":
    main(sys.argv[1])
