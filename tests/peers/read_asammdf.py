"""What asammdf reads from bus logs, as JSON on standard output (run by the peer interpreter).

Usage: read_asammdf.py FILE...

Per file: whether it opens (and why not), the start time in ns as asammdf keeps it, and every
frame of each bus-logging channel group (the groups whose channels are named KIND.ID and so
on), per kind, in the group order and record order asammdf gives.
"""
import json
import sys

import numpy as np
from asammdf import MDF

KINDS = ("CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame")
FD_LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]


def _column(mdf, names, group, name, default=None):
    if name not in names:
        return default
    return mdf.get(name, group=group, index=names[name], raw=True).samples


def _physical_column(mdf, names, group, name, default):
    """A field read through its conversion: Vector's loggers store the bus channel as a virtual
    channel whose raw values count the records and whose conversion gives the channel."""
    if name not in names:
        return default
    return np.asarray(mdf.get(name, group=group, index=names[name]).samples).astype(np.int64)


def _payloads(mdf, names, group, kind, count):
    data = _column(mdf, names, group, f"{kind}.DataBytes")
    if data is None or kind == "CAN_RemoteFrame":
        return [b""] * count
    lengths = _column(mdf, names, group, f"{kind}.DataLength")
    if lengths is None:
        dlc = _column(mdf, names, group, f"{kind}.DLC")
        if dlc is None:
            # Nothing says how long: the payload is the whole field, as asammdf gives it.
            return [bytes(bytearray(row)) for row in data]
        lengths = [FD_LENGTHS[min(int(d), 15)] for d in dlc]
    return [bytes(bytearray(row))[: int(length)] for row, length in zip(data, lengths)]


def _group_frames(mdf, group, kind, names):
    identifier = mdf.get(f"{kind}.ID", group=group, index=names[f"{kind}.ID"], raw=True)
    count = len(identifier.samples)
    zeros = np.zeros(count, dtype=np.int64)
    fields = {
        "extended": _column(mdf, names, group, f"{kind}.IDE", zeros),
        "channel": _physical_column(mdf, names, group, f"{kind}.BusChannel", zeros),
        "tx": _column(mdf, names, group, f"{kind}.Dir", zeros),
        "fd": _column(mdf, names, group, f"{kind}.EDL", zeros),
        "brs": _column(mdf, names, group, f"{kind}.BRS", zeros),
        "esi": _column(mdf, names, group, f"{kind}.ESI", zeros),
        "dlc": _column(mdf, names, group, f"{kind}.DLC", zeros),
    }
    fields["length"] = _column(mdf, names, group, f"{kind}.DataLength", zeros)
    payloads = _payloads(mdf, names, group, kind, count)
    frames = []
    for row in range(count):
        frame = [float(identifier.timestamps[row]), int(identifier.samples[row]) & 0x1FFFFFFF, payloads[row].hex()]
        frame.append({key: int(values[row]) for key, values in fields.items()})
        frames.append(frame)
    return frames


def read(path):
    try:
        mdf = MDF(path)
    except Exception as error:  # the reason goes into the report
        return {"opens": False, "error": f"{type(error).__name__}: {error}"}
    with mdf:
        frames = {}
        for group_index, group in enumerate(mdf.groups):
            names = {channel.name: index for index, channel in enumerate(group.channels)}
            for kind in KINDS:
                if f"{kind}.ID" in names:
                    frames.setdefault(kind, []).extend(_group_frames(mdf, group_index, kind, names))
        start_ns = int(mdf.header.start_time.timestamp() * 1e9)
        return {"opens": True, "version": mdf.version, "start_ns": start_ns, "frames": frames}


if __name__ == "__main__":
    json.dump({path: read(path) for path in sys.argv[1:]}, sys.stdout)
