"""Prints the CAN and LIN traffic of an MDF 4 bus log, and its header metadata.

Usage: python3 examples/read_messages.py FILE.mf4
"""
import datetime
import sys

import velquin
from velquin import MessageTypes


def main(path):
    mdf = velquin.MdfFile(path)

    first_ns = mdf.get_first_measurement()
    print("first message at", datetime.datetime.fromtimestamp(first_ns / 1e9, datetime.timezone.utc))

    # Messages come merged across data groups in time order; time stamps are
    # seconds from the start of the measurement.
    for message in mdf.get_iterator(MessageTypes.CAN_DataFrame | MessageTypes.LIN_Frame):
        print(f"{message.timestamp:10.6f}  {message.id:08X}  {message.data.hex(' ')}")

    for key, value in sorted(mdf.get_metadata().items()):
        print(f"{key} = {value['value_raw']} {value['unit']}".rstrip())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(sys.argv[1])
