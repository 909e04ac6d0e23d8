"""What a message means outside velquin: python-can's Message."""

import math


def absolute_seconds(start_time_ns: int, timestamp: float) -> float:
    """Seconds since 1970-01-01 UTC: the start time plus the message's time stamp.

    The sum is formed in whole nanoseconds, so the result is the float nearest
    to the exact time (adding two floats of such different size is not).
    """
    if not math.isfinite(timestamp):
        return start_time_ns / 1e9 + timestamp
    return (start_time_ns + round(timestamp * 1e9)) / 1e9


def to_can_message(message, start_time_ns: int):
    """The message as a ``can.Message``, as python-can's own log readers give it."""
    try:
        import can
    except ImportError as error:
        raise ImportError(
            "to_can_message() needs python-can: pip install python-can"
        ) from error
    if message.kind.name == "LIN_Frame":
        raise ValueError("a LIN frame has no python-can Message form")
    remote = message.is_remote_frame
    return can.Message(
        timestamp=absolute_seconds(start_time_ns, message.timestamp),
        arbitration_id=message.arbitration_id,
        is_extended_id=message.is_extended_id,
        is_remote_frame=remote,
        is_error_frame=message.is_error_frame,
        channel=message.channel,
        dlc=message.dlc,
        # A remote frame requests data: its length is the dlc, it carries none.
        data=b"" if remote else message.data,
        is_fd=message.is_fd,
        is_rx=message.is_rx,
        bitrate_switch=message.bitrate_switch,
        error_state_indicator=message.error_state_indicator,
    )
