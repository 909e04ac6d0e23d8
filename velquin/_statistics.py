"""Bus statistics: which buses carried what, how often, how loaded, and where they fell silent.

The reading core gathers everything in one pass over a file's frames in time order
(memory bounded by the number of distinct identifiers); this module checks the
arguments and makes pandas tables of what the core returns.

Bus load is an estimate: each frame's time on the bus follows from the CAN, CAN FD
or LIN frame format at the bit rates given, with the worst case of stuff bits (one
after every four bits of the stuffed part of a CAN frame), so it is an upper
estimate; error frames count their flag, delimiter and intermission only. The
median period is the median of a uniform random sample of 256 of an identifier's
gaps (reservoir sampling; exact for up to 257 frames, reproducible); jitter is the standard deviation of all the gaps
between an identifier's frames.
"""

import concurrent.futures
import dataclasses
import numbers
import os
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from ._selection import EVERY_KIND, MessageTypes, selected_kinds

#: Default bit rates (bit/s): classic CAN and the CAN FD arbitration phase, the CAN FD
#: data phase of frames that switch their bit rate, and LIN.
BITRATE = 500_000
DATA_BITRATE = 2_000_000
LIN_BITRATE = 19_200

#: A gap is a silence longer than this (seconds) and than GAP_BUSY_FACTOR times the
#: median time between frames of its bus.
GAP_THRESHOLD = 1.0
GAP_BUSY_FACTOR = 10.0

#: Names of the error types that CAN error frames log (1 to 5); 0 is any other.
ERROR_TYPES = ("OtherErrors", "BitErrors", "FormErrors", "StuffErrors", "CrcErrors", "AckErrors")

_KIND_OF_TYPE = {1: "CAN_DataFrame", 2: "CAN_RemoteFrame", 3: "CAN_ErrorFrame", 4: "LIN_Frame"}
_TYPE_BITS = {1: MessageTypes.CAN_DataFrame, 2: MessageTypes.CAN_RemoteFrame,
              3: MessageTypes.CAN_ErrorFrame, 4: MessageTypes.LIN_Frame}
_HINT = "install numpy and pandas (pip install 'velquin[dataframe]')"


def _pandas():
    try:
        import numpy
        import pandas
    except ImportError as error:
        raise ImportError(f"bus_statistics() needs numpy and pandas: {_HINT}") from error
    return numpy, pandas


def _core_kinds(kinds: Any) -> int:
    """The core's kind bits (1 << record type) for a MessageTypes selection or kind names."""
    if kinds is None:
        selection = int(EVERY_KIND)
    elif isinstance(kinds, str) or (isinstance(kinds, Sequence) and all(isinstance(k, str) for k in kinds)):
        names = [kinds] if isinstance(kinds, str) else list(kinds)
        unknown = [name for name in names if name not in MessageTypes.__members__]
        if unknown:
            raise ValueError(f"unknown message kinds {unknown}: choose from {', '.join(MessageTypes.__members__)}")
        selection = 0
        for name in names:
            selection |= int(MessageTypes[name])
    else:
        selection = selected_kinds(kinds)
    return sum(1 << record_type for record_type, bit in _TYPE_BITS.items() if selection & bit)


def _time_ns(value: Any, name: str) -> Optional[int]:
    """Nanoseconds since 1970 UTC from an int (ns), a datetime or a pandas Timestamp."""
    if value is None:
        return None
    if isinstance(value, bool):
        raise TypeError(f"{name} must be a time, not a bool")
    if isinstance(value, numbers.Integral):
        return int(value)
    if hasattr(value, "value") and hasattr(value, "tz_localize"):  # pandas.Timestamp
        stamp = value if value.tzinfo is not None else value.tz_localize("UTC")
        return int(stamp.value)
    if hasattr(value, "timestamp") and hasattr(value, "tzinfo"):  # datetime.datetime
        if value.tzinfo is None:
            raise ValueError(f"{name} is a naive datetime: give it a time zone (UTC)")
        import datetime

        since = value - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        return (since.days * 86400 + since.seconds) * 1_000_000_000 + since.microseconds * 1000
    raise TypeError(f"{name} must be ns since 1970 (int), a datetime or a pandas Timestamp")


def _integers(values: Any, name: str, top: int) -> List[int]:
    if values is None:
        return []
    if isinstance(values, numbers.Integral):
        values = [values]
    chosen = []
    for value in values:
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not 0 <= int(value) <= top:
            raise ValueError(f"{name} must hold integers from 0 to {top}, not {value!r}")
        chosen.append(int(value))
    return chosen


def _positive(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not float(value) > 0:
        raise ValueError(f"{name} must be a positive number, not {value!r}")
    return float(value)


def _rates(bitrate, data_bitrate, lin_bitrate) -> Tuple[float, float, float]:
    return (_positive(bitrate, "bitrate"), _positive(data_bitrate, "data_bitrate"),
            _positive(lin_bitrate, "lin_bitrate"))


def _channel_rates(bitrates: Optional[Mapping[int, Any]], defaults) -> Dict[int, Tuple[float, float, float]]:
    """{channel: rates}: a channel's value is its bit rate, or (bit rate, data bit rate)."""
    rates: Dict[int, Tuple[float, float, float]] = {}
    for channel, given in (bitrates or {}).items():
        (channel,) = _integers([channel], "bitrates' channels", 255)
        pair = given if isinstance(given, (tuple, list)) else (given, defaults[1])
        if len(pair) != 2:
            raise ValueError(f"bitrates[{channel}] must be a bit rate or (bit rate, data bit rate)")
        rates[channel] = (_positive(pair[0], "bitrate"), _positive(pair[1], "data_bitrate"), defaults[2])
    return rates


@dataclasses.dataclass(frozen=True)
class StatisticsOptions:
    """What the core is asked for; made once from the keywords and reused for every file."""

    core: Dict[str, Any]
    database: Any = None

    @classmethod
    def of(cls, *, kinds=None, start=None, end=None, channels=None, ids=None, bitrate=BITRATE,
           data_bitrate=DATA_BITRATE, lin_bitrate=LIN_BITRATE, bitrates=None, gap_threshold=GAP_THRESHOLD,
           max_gaps=10_000, max_bins=1000, bin_width=None, database=None) -> "StatisticsOptions":
        rates = _rates(bitrate, data_bitrate, lin_bitrate)
        if isinstance(max_bins, bool) or not isinstance(max_bins, numbers.Integral) or max_bins < 1:
            raise ValueError(f"max_bins must be a positive integer, not {max_bins!r}")
        if isinstance(max_gaps, bool) or not isinstance(max_gaps, numbers.Integral) or max_gaps < 0:
            raise ValueError(f"max_gaps must be an integer of at least 0, not {max_gaps!r}")
        core = {
            "kinds": _core_kinds(kinds),
            "start_ns": _time_ns(start, "start"),
            "end_ns": _time_ns(end, "end"),
            "channels": _integers(channels, "channels", 255),
            "ids": _integers(ids, "ids", 0x1FFFFFFF),
            "rates": rates,
            "channel_rates": _channel_rates(bitrates, rates),
            "gap_threshold_ns": round(_positive(gap_threshold, "gap_threshold") * 1e9),
            "gap_busy_factor": GAP_BUSY_FACTOR,
            "max_gaps": int(max_gaps),
            "max_bins": int(max_bins),
            # The width the bins start at; they widen to keep within max_bins.
            "bin_width_ns": 1_000_000 if bin_width is None else max(1, round(_positive(bin_width, "bin_width") * 1e9)),
        }
        return cls(core, database)


def _utc(pandas, values):
    return pandas.to_datetime(pandas.Series(values, dtype="int64"), unit="ns", utc=True)


def _per_second(count, seconds):
    return count / seconds if seconds > 0 else float("nan")


def _bus_name(kind: int) -> str:
    return "LIN" if kind == 4 else "CAN"


def _set_bits(words: Sequence[int]) -> Tuple[int, ...]:
    return tuple(64 * index + bit for index, word in enumerate(words) for bit in range(64) if word >> bit & 1)


@dataclasses.dataclass
class BusStatistics:
    """The statistics of one file or of many (then every table starts with a "Source" column).

    ``buses``: per bus (CAN or LIN) and channel: frames, first and last time, frames per
    second, estimated bus load (0 to 1) and error frames. ``channels``: the same per bus
    channel and kind, with error frames by type. ``identifiers``: per bus channel, kind
    and identifier: frames, rate, the DLCs and data lengths seen, the period (median,
    min, max; jitter is the standard deviation of the gaps, in seconds) and the longest
    gap; with a database also its "Message". ``gaps``: silences of a busy bus.
    ``files``: finalized and sorted state, data groups and why any decode nothing.
    ``bins``: frames and bus load per time bin, bus channel and kind; ``error_bins``:
    error frames per time bin, channel and type. With a database,
    ``unknown_identifiers`` (CAN data frames the database has no message for) and
    ``messages_not_seen`` (its messages no frame carried).
    """

    buses: Any
    channels: Any
    identifiers: Any
    gaps: Any
    files: Any
    bins: Any
    error_bins: Any
    dlcs: Any
    data_lengths: Any
    unknown_identifiers: Any = None
    messages_not_seen: Any = None

    def __repr__(self) -> str:
        return (f"<velquin.BusStatistics: {len(self.files)} file(s), {len(self.buses)} bus channel(s), "
                f"{len(self.identifiers)} identifier(s), {len(self.gaps)} gap(s)>")


_IDENTIFIER_FIELDS = ("channel", "kind", "extended", "id", "frames", "first_ns", "last_ns", "dlcs",
                      "lengths_low", "lengths_high", "median_gap_ns", "min_gap_ns", "max_gap_ns",
                      "gap_deviation_ns", "longest_gap_start_ns")


def _channel_table(pandas, raw):
    rows = raw["channels"]
    table = pandas.DataFrame({
        "Bus": [_bus_name(row["kind"]) for row in rows],
        "BusChannel": pandas.array([row["channel"] for row in rows], dtype="uint8"),
        "Kind": [_KIND_OF_TYPE.get(row["kind"], str(row["kind"])) for row in rows],
        "Frames": pandas.array([row["frames"] for row in rows], dtype="uint64"),
        "FirstTime": _utc(pandas, [row["first_ns"] for row in rows]),
        "LastTime": _utc(pandas, [row["last_ns"] for row in rows]),
        "BusTime_s": [row["busy_s"] for row in rows],
    })
    for index, name in enumerate(ERROR_TYPES):
        table[name] = pandas.array([row["errors_by_type"][index] for row in rows], dtype="uint64")
    return table


def _bus_spans(channels):
    """The first and last time of each bus (all kinds together), in ns."""
    spans: Dict[Tuple[str, int], List[int]] = {}
    for row in channels:
        key = (_bus_name(row["kind"]), row["channel"])
        first, last = spans.get(key, (row["first_ns"], row["last_ns"]))
        spans[key] = [min(first, row["first_ns"]), max(last, row["last_ns"])]
    return spans


def _with_rates(table, spans, key_columns):
    seconds = [
        (spans[(bus, channel)][1] - spans[(bus, channel)][0]) / 1e9
        for bus, channel in zip(table["Bus"], table[key_columns])
    ]
    table["FramesPerSecond"] = [_per_second(f, s) for f, s in zip(table["Frames"], seconds)]
    table["BusLoad"] = [_per_second(b, s) for b, s in zip(table["BusTime_s"], seconds)]
    return table


def _buses_of(pandas, channels, spans):
    columns = ["Frames", "BusTime_s", *ERROR_TYPES]
    grouped = channels.groupby(["Bus", "BusChannel"], sort=True)[columns].sum().reset_index()
    grouped["FirstTime"] = _utc(pandas, [spans[(b, c)][0] for b, c in zip(grouped["Bus"], grouped["BusChannel"])])
    grouped["LastTime"] = _utc(pandas, [spans[(b, c)][1] for b, c in zip(grouped["Bus"], grouped["BusChannel"])])
    grouped["ErrorFrames"] = grouped[list(ERROR_TYPES)].sum(axis=1).astype("uint64")
    grouped = _with_rates(grouped, spans, "BusChannel")
    return grouped[["Bus", "BusChannel", "Frames", "FirstTime", "LastTime", "FramesPerSecond", "BusLoad",
                    "BusTime_s", "ErrorFrames"]]


def _identifier_table(pandas, raw):
    rows = [dict(zip(_IDENTIFIER_FIELDS, row)) for row in raw["identifiers"]]
    seconds = [(row["last_ns"] - row["first_ns"]) / 1e9 for row in rows]
    return pandas.DataFrame({
        "Bus": [_bus_name(row["kind"]) for row in rows],
        "BusChannel": pandas.array([row["channel"] for row in rows], dtype="uint8"),
        "Kind": [_KIND_OF_TYPE.get(row["kind"], str(row["kind"])) for row in rows],
        "ID": pandas.array([row["id"] for row in rows], dtype="uint32"),
        "IDE": pandas.array([row["extended"] for row in rows], dtype="bool"),
        "Frames": pandas.array([row["frames"] for row in rows], dtype="uint64"),
        "FirstTime": _utc(pandas, [row["first_ns"] for row in rows]),
        "LastTime": _utc(pandas, [row["last_ns"] for row in rows]),
        # Frames - 1 periods in the time from the first to the last frame.
        "FramesPerSecond": [_per_second(row["frames"] - 1, s) for row, s in zip(rows, seconds)],
        "DLCs": [_set_bits([row["dlcs"]]) for row in rows],
        "DataLengths": [_set_bits([row["lengths_low"], row["lengths_high"]]) for row in rows],
        "PeriodMedian_s": [row["median_gap_ns"] / 1e9 if row["frames"] > 1 else float("nan") for row in rows],
        "PeriodMin_s": [row["min_gap_ns"] / 1e9 if row["frames"] > 1 else float("nan") for row in rows],
        "PeriodMax_s": [row["max_gap_ns"] / 1e9 if row["frames"] > 1 else float("nan") for row in rows],
        "PeriodJitter_s": [row["gap_deviation_ns"] / 1e9 if row["frames"] > 1 else float("nan") for row in rows],
        "LongestGapStart": _utc(pandas, [row["longest_gap_start_ns"] if row["frames"] > 1 else row["first_ns"]
                                         for row in rows]),
    })


def _gap_table(pandas, raw):
    gaps = raw["gaps"]
    return pandas.DataFrame({
        "Bus": ["LIN" if lin else "CAN" for _, lin, _, _ in gaps],
        "BusChannel": pandas.array([channel for channel, _, _, _ in gaps], dtype="uint8"),
        "Start": _utc(pandas, [start for _, _, start, _ in gaps]),
        "End": _utc(pandas, [end for _, _, _, end in gaps]),
        "Duration_s": [(end - start) / 1e9 for _, _, start, end in gaps],
    })


def _bin_tables(pandas, numpy, raw):
    """Long tables: one row per time bin and series (bus channel and kind, or error type)."""
    count, width, origin = raw["bin_count"], raw["bin_width_ns"], raw["bin_origin_ns"]
    starts = origin + width * numpy.arange(count, dtype="int64")
    series, errors = [], []
    for row in raw["channels"]:
        series.append(pandas.DataFrame({
            "BinStart": pandas.to_datetime(starts, unit="ns", utc=True),
            "Bus": _bus_name(row["kind"]),
            "BusChannel": numpy.uint8(row["channel"]),
            "Kind": _KIND_OF_TYPE.get(row["kind"], str(row["kind"])),
            "BinWidth_s": width / 1e9,
            "Frames": numpy.asarray(row["bin_frames"], dtype="uint64"),
            "FramesPerSecond": numpy.asarray(row["bin_frames"], dtype="float64") / (width / 1e9),
            "BusLoad": numpy.asarray(row["bin_busy_s"], dtype="float64") / (width / 1e9),
        }))
        for index, bins in enumerate(row["bin_errors_by_type"]):
            if bins and any(bins):
                errors.append(pandas.DataFrame({
                    "BinStart": pandas.to_datetime(starts, unit="ns", utc=True),
                    "BusChannel": numpy.uint8(row["channel"]),
                    "ErrorType": ERROR_TYPES[index],
                    "BinWidth_s": width / 1e9,
                    "Frames": numpy.asarray(bins, dtype="uint64"),
                }))
    bins = pandas.concat(series, ignore_index=True) if series else pandas.DataFrame(
        columns=["BinStart", "Bus", "BusChannel", "Kind", "BinWidth_s", "Frames", "FramesPerSecond", "BusLoad"])
    error_bins = pandas.concat(errors, ignore_index=True) if errors else pandas.DataFrame(
        columns=["BinStart", "BusChannel", "ErrorType", "BinWidth_s", "Frames"])
    return bins, error_bins


def _histograms(pandas, raw):
    index = pandas.MultiIndex.from_tuples(
        [(_bus_name(row["kind"]), row["channel"], _KIND_OF_TYPE.get(row["kind"], str(row["kind"])))
         for row in raw["channels"]], names=["Bus", "BusChannel", "Kind"])
    dlcs = pandas.DataFrame([row["frames_by_dlc"] for row in raw["channels"]], index=index,
                            columns=range(16), dtype="uint64")
    lengths = pandas.DataFrame([row["frames_by_length"] for row in raw["channels"]], index=index,
                               columns=range(65), dtype="uint64")
    dlcs.columns.name, lengths.columns.name = "DLC", "DataLength"
    return dlcs, lengths.loc[:, lengths.sum() > 0] if len(lengths) else lengths


def _file_table(pandas, mdf, name, raw):
    state = mdf._live()._file_state()
    summary = mdf._summary()
    notes = mdf._decode_notes()
    why = [f"data group {number}: {note}" for number, group in enumerate(notes, 1) for note in group]
    undecoded = sum(group["undecoded"] for group in summary["data_groups"])
    return pandas.DataFrame({
        "Source": [name],
        "Finalized": [state["finalized"]],
        "Sorted": [state["unsorted_data_groups"] == 0],
        "DataGroups": [state["data_groups"]],
        "UnsortedDataGroups": [state["unsorted_data_groups"]],
        "Frames": [sum(row["frames"] for row in raw["channels"])],
        "RecordsNotDecoded": [undecoded],
        "FramesWithoutTime": [raw["frames_without_time"]],
        "GapsNotKept": [raw["gaps_not_kept"]],
        "DecodeNotes": ["; ".join(why)],
    })


def _database_views(identifiers, database, mdf):
    """The identifiers with their message names; those unknown; the messages never seen."""
    from . import signals

    _, _, cantools = signals._modules()
    scopes = signals._scopes(database, mdf, cantools)
    tables = {channel: signals._message_table(databases, False) for channel, databases in scopes}
    names = []
    for kind, channel, extended, identifier in zip(identifiers["Kind"], identifiers["BusChannel"],
                                                   identifiers["IDE"], identifiers["ID"]):
        table = tables[None] if None in tables else tables.get(int(channel), {})
        message = table.get(signals._lookup_key(bool(extended), int(identifier), False)) if kind == "CAN_DataFrame" else None
        names.append(None if message is None else message.name)
    identifiers.insert(identifiers.columns.get_loc("ID") + 1, "Message", names)
    unknown = identifiers[(identifiers["Kind"] == "CAN_DataFrame") & identifiers["Message"].isna()]
    seen = set(name for name in names if name is not None)
    not_seen = sorted({(message.name, message.frame_id, bool(message.is_extended_frame))
                       for table in tables.values() for message in table.values() if message.name not in seen})
    import pandas

    return identifiers, unknown.reset_index(drop=True), pandas.DataFrame(not_seen, columns=["Message", "ID", "IDE"])


def statistics_of(mdf, options: StatisticsOptions, name: Optional[str] = None) -> BusStatistics:
    """The statistics of one open MdfFile."""
    numpy, pandas = _pandas()
    raw = mdf._live()._bus_statistics(options.core)
    channels = _channel_table(pandas, raw)
    spans = _bus_spans(raw["channels"])
    channels = _with_rates(channels, spans, "BusChannel")
    identifiers = _identifier_table(pandas, raw)
    bins, error_bins = _bin_tables(pandas, numpy, raw)
    dlcs, lengths = _histograms(pandas, raw)
    unknown = not_seen = None
    if options.database is not None:
        identifiers, unknown, not_seen = _database_views(identifiers, options.database, mdf)
    return BusStatistics(
        buses=_buses_of(pandas, channels, spans), channels=channels, identifiers=identifiers,
        gaps=_gap_table(pandas, raw), files=_file_table(pandas, mdf, name, raw), bins=bins,
        error_bins=error_bins, dlcs=dlcs, data_lengths=lengths, unknown_identifiers=unknown,
        messages_not_seen=not_seen)


def _with_file(table, name):
    if table is None:
        return None
    table = table.copy()
    if "Source" not in table.columns:
        table.insert(0, "Source", name)
    return table


def combine(pandas, results: List[Tuple[str, BusStatistics]]) -> BusStatistics:
    """Many files' statistics as one, each table with a "Source" column first."""
    fields = [field.name for field in dataclasses.fields(BusStatistics)]
    combined: Dict[str, Any] = {}
    for field in fields:
        parts = [getattr(result, field) for _, result in results]
        if all(part is None for part in parts):
            combined[field] = None
            continue
        if field in ("dlcs", "data_lengths"):
            parts = [part.reset_index() for part in parts]
        tables = [_with_file(part, name) for (name, _), part in zip(results, parts)]
        table = pandas.concat(tables, ignore_index=True)
        if field in ("dlcs", "data_lengths"):
            table = table.set_index(["Source", "Bus", "BusChannel", "Kind"]).fillna(0).astype("uint64")
        combined[field] = table
    not_seen = combined["messages_not_seen"]
    if not_seen is not None:
        # A message is unseen in the fleet only when no file carried it.
        counts = not_seen.groupby(["Message", "ID", "IDE"]).size().reset_index(name="Files")
        combined["messages_not_seen"] = counts[counts["Files"] == len(results)][["Message", "ID", "IDE"]]
    return BusStatistics(**combined)


def bus_statistics(sources, *, passwords=None, workers=None, **options) -> BusStatistics:
    """The bus statistics of many files (paths, glob patterns), read in parallel threads.

    Takes the keywords of :meth:`MdfFile.bus_statistics`; every table starts with a
    "Source" column naming its file.
    """
    import velquin

    from ._fleet import expand_sources

    _, pandas = _pandas()
    paths = expand_sources(sources)
    chosen = StatisticsOptions.of(**options)

    def one(path):
        with velquin.MdfFile(path, passwords) as mdf:
            return statistics_of(mdf, chosen, os.fsdecode(path))

    workers = workers or min(len(paths), os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(one, paths))
    return combine(pandas, list(zip(paths, results)))

