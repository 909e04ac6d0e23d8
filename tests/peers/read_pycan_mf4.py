"""The frames python-can's MF4Reader reads from MDF files, as JSON lines on standard output
(run by the peer interpreter).

Usage: read_pycan_mf4.py FILE...

One line per file: a list of [timestamp, id, extended, remote, error, fd, brs, esi, rx,
channel, dlc, payload hex].
"""
import json
import sys

import can

for path in sys.argv[1:]:
    frames = []
    for message in can.MF4Reader(path):
        frames.append([message.timestamp, message.arbitration_id, message.is_extended_id,
                       message.is_remote_frame, message.is_error_frame, message.is_fd,
                       message.bitrate_switch, message.error_state_indicator, message.is_rx,
                       message.channel, message.dlc, bytes(message.data).hex()])
    print(json.dumps(frames))
