"""Code as a user checked with mypy --strict writes it: every answer must have a precise type."""
import datetime

import velquin


def units(path: str) -> dict[str, str]:
    with velquin.MdfFile(path, {"default": "secret"}) as mdf:
        return {key: entry["unit"] for key, entry in mdf.get_metadata().items() if not entry["read_only"]}


def can_ids(path: str) -> list[int]:
    mdf = velquin.MdfFile(path)
    start: datetime.datetime = mdf.start_time
    assert start.tzinfo is not None
    return [m.arbitration_id for m in mdf.get_iterator(velquin.MessageTypes.CAN_DataFrame) if m.is_extended_id]


def first(path: str) -> int:
    return velquin.MdfFile(path).get_first_measurement_ns()


def embedded(path: str) -> list[bytes]:
    return [a.data for a in velquin.MdfFile(path).get_attachments() if a.data is not None]
