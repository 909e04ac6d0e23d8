"""Writes a small bus-logging MDF 4 file to try velquin on.

Usage: python3 scripts/make_sample.py OUT.mf4

One second of made-up traffic from a vehicle: engine and wheel-speed CAN frames
every 10 ms, a CAN FD frame, a remote frame, two error frames, and LIN frames
from a door module, in four data groups, with device information in the header
comment. Written by the project's MDF writer for test fixtures.
"""
import argparse
import pathlib
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures"))

from mdfwriter import (  # noqa: E402
    CanErrorFrame, CanFrame, CanRemoteFrame, ChannelGroup, DataGroup, E, LinFrame, MdfFile,
    header_comment_xml, write)

START_TIME_NS = 1_718_000_000_000_000_000  # 2024-06-10 06:13:20 UTC


def can_traffic():
    frames = []
    for step in range(100):
        t = 0.001 + step * 0.01
        rpm = 800 + 20 * step
        frames.append(CanFrame(t, 0x0C0, struct.pack("<HBBxxxx", rpm, 90, step & 0xFF)))
        speeds = struct.pack("<HHHH", *(1000 + step + wheel for wheel in range(4)))
        frames.append(CanFrame(t + 0.002, 0x18FEF100, speeds, ide=True, bus=2))
    frames.append(CanFrame(0.5, 0x321, bytes(range(24)), edl=True, brs=True))
    return sorted(frames, key=lambda frame: frame.t)


def main(out):
    lin = [LinFrame(0.05 + step * 0.1, 0x21, bytes([step, 0x80, 0, 0])) for step in range(10)]
    comment = header_comment_xml({
        "Device": {
            "serial": E("4711-0815", type="string", ro="true"),
            "firmware": E("2.3.1", type="string"),
        },
        "vehicle": E("test bench", type="string", description="where the log was taken"),
        "ambient": E("21.5", type="float", unit="degC"),
    })
    mdf = MdfFile(
        [
            DataGroup([ChannelGroup(can_traffic(), payload_size=64)]),
            DataGroup([ChannelGroup([CanRemoteFrame(0.3, 0x7DF, dlc=8)])]),
            DataGroup([ChannelGroup([CanErrorFrame(0.2, error_type=4),
                                     CanErrorFrame(0.7, error_type=5)])]),
            DataGroup([ChannelGroup(lin)]),
        ],
        start_time_ns=START_TIME_NS,
        header_comment=comment,
    )
    write(out, mdf)


def _arguments(argv=None):
    summary, _, details = __doc__.strip().partition("\n\n")
    parser = argparse.ArgumentParser(
        prog="make_sample.py", description=summary, epilog=details.partition("\n\n")[2])
    parser.add_argument("out", metavar="OUT.mf4", help="the file to write (replaced if it exists)")
    return parser.parse_args(argv)


if __name__ == "__main__":
    main(_arguments().out)
