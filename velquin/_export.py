"""Writing bus traffic to other tools' formats: Parquet and CSV for data lakes,
ASC, BLF, candump logs and TRC for the vendor tools.

The files' time-ordered batches are merged into one time-ordered stream
(velquin/_batch_merge.py), so memory stays bounded by a few batches whatever
the number and size of the inputs; the writers are in velquin/_export_writers.py.
"""

import logging
import os
import sys
import warnings

from ._batch_merge import FleetBatches
from ._export_writers import CAN_WRITERS as CAN_FORMATS
from ._export_writers import write_can_log, write_csv, write_parquet
from ._filters import filter_keywords
from ._fleet import container_limits, expand_sources
from ._safe_output import safe_output
from ._selection import kind_names

TABLE_FORMATS = ("parquet", "csv")
#: Written by velquin's own MDF 4 writer (velquin convert).
MDF_FORMATS = ("mf4",)
FORMATS = TABLE_FORMATS + tuple(CAN_FORMATS) + MDF_FORMATS
#: The format of an output named without --format, by its suffix.
SUFFIX_FORMATS = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".asc": "asc",
                  ".blf": "blf", ".log": "log", ".trc": "trc", ".mf4": "mf4"}

CAN_KINDS = ("CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame")
DEFAULT_KINDS = CAN_KINDS + ("LIN_Frame",)


class FramesLeftOut(UserWarning):
    """An export wrote fewer frames than it read: the format cannot hold some kinds."""


class LeftOutError(ValueError):
    """Raised instead of FramesLeftOut when the export is strict."""


def format_of(destination, format=None):
    """The format named, or the one the destination's suffix names."""
    if format is not None:
        if format not in FORMATS:
            raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
        return format
    suffix = os.path.splitext(os.fsdecode(destination))[1].lower()
    if suffix not in SUFFIX_FORMATS:
        raise ValueError(
            f"cannot tell the format from the name {os.fsdecode(destination)!r}: give format "
            f"(one of {', '.join(FORMATS)}) or a name ending in {', '.join(SUFFIX_FORMATS)}"
        )
    return SUFFIX_FORMATS[suffix]


class ExportReport:
    """What an export left out, by kind; strict: the first frame left out fails it."""

    def __init__(self, format, strict):
        self.format = format
        self.strict = strict
        self.left_out = {}

    def leave_out(self, kind, count=1):
        if self.strict:
            raise LeftOutError(
                f"{self.format} files cannot hold {kind}; nothing written (without strict, "
                "they are left out and counted)")
        self.left_out[kind] = self.left_out.get(kind, 0) + count

    def summary(self):
        """One line naming what was left out, or None."""
        if not self.left_out:
            return None
        order = list(DEFAULT_KINDS)  # kinds first, in their order, then what else
        ranked = sorted(self.left_out.items(),
                        key=lambda item: (order.index(item[0]) if item[0] in order else len(order), item[0]))
        counts = ", ".join(f"{count} {kind}" for kind, count in ranked)
        return f"left out {counts}: {self.format} files cannot hold them"


class _BytesProgress:
    """A bar over the bytes of all inputs, so that it shows a total and the time left:
    each file's bytes are spread over its messages, counted by a walk of their own
    (a bar is asked for, so the time left is worth the walk)."""

    def __init__(self, files, kinds):
        try:
            from tqdm import tqdm
        except ImportError:
            raise ImportError("progress needs tqdm: pip install 'velquin[export]'") from None
        self._left, self._per_row = [], []
        for path, mdf in files:
            size = os.path.getsize(path)
            groups = mdf._summary()["data_groups"]
            rows = sum(group["counts"][kind] for group in groups for kind in kinds)
            self._left.append(size)
            self._per_row.append(size / rows if rows else 0.0)
        self.bar = tqdm(total=sum(self._left), unit="B", unit_scale=True, unit_divisor=1024,
                        file=sys.stderr)

    def advance(self, number, rows):
        step = min(self._left[number], round(rows * self._per_row[number]))
        self._left[number] -= step
        self.bar.update(step)

    def close(self, finished):
        if finished:  # what the estimate left (filters, rounding) belongs to the total too
            self.bar.update(sum(self._left))
        self.bar.close()


def _kinds_for(format, kinds):
    names = kind_names(kinds) if kinds else None
    if format in CAN_FORMATS:
        if names and any(name.startswith("LIN") for name in names):
            raise ValueError(f"{format} files hold CAN traffic only; export LIN frames as parquet or csv")
        return names or list(CAN_KINDS)
    return list(dict.fromkeys(names)) if names else list(DEFAULT_KINDS)


def _with_kind(batches, schema, kind):
    """The batches with a "Kind" column behind "Source", when the files' batches (of one
    kind) have none: every table export says what each row is."""
    import numpy
    import pyarrow

    from ._arrow_arrays import constant_dictionary

    if "Kind" in schema.names:
        return batches, schema
    fields = list(schema)
    fields.insert(2, pyarrow.field("Kind", pyarrow.dictionary(pyarrow.int8(), pyarrow.string())))
    schema = pyarrow.schema(fields)

    column = constant_dictionary(kind, 0, "int8", numpy, pyarrow)

    def added(batch):
        nonlocal column
        if len(column) < batch.num_rows:  # one column, sliced for every batch
            column = constant_dictionary(kind, max(batch.num_rows, 2 * len(column)), "int8", numpy, pyarrow)
        arrays = list(batch.columns)
        arrays.insert(2, column.slice(0, batch.num_rows))
        return pyarrow.RecordBatch.from_arrays(arrays, schema=schema)

    return map(added, batches), schema


def run_export(sources, destination, format=None, *, kinds=None, passwords=None, progress=False,
               strict=False, start=None, end=None, channels=None, ids=None, max_unpacked_size=None,
               max_unpack_ratio=None, spill_threshold=None, temp_dir=None):
    """export() without the warning: returns the ExportReport of what was left out."""
    format = format_of(destination, format)
    if format in MDF_FORMATS:
        from ._convert import convert

        convert(sources, destination, kinds=kinds, passwords=passwords, progress=progress, start=start,
                end=end, channels=channels, ids=ids, max_unpacked_size=max_unpacked_size)
        return ExportReport(format, strict)
    kinds = _kinds_for(format, kinds)
    paths = expand_sources(sources)
    limits = container_limits(max_unpacked_size, max_unpack_ratio, spill_threshold, temp_dir)
    filters = filter_keywords({"start": start, "end": end, "channels": channels, "ids": ids})
    report = ExportReport(format.upper() if format in CAN_FORMATS else format, strict)
    bar = None
    finished = False
    with safe_output(os.fspath(destination), sources=paths) as temporary:
        fleet = FleetBatches(paths, kinds, passwords=passwords, limits=limits, filters=filters,
                             on_batch=lambda number, rows: bar.advance(number, rows) if bar else None)
        with fleet:
            try:
                if progress:
                    bar = _BytesProgress(fleet.files, kinds)
                schema = fleet.schema()
                if format in TABLE_FORMATS:
                    batches, schema = _with_kind(iter(fleet), schema, kinds[0])
                    (write_parquet if format == "parquet" else write_csv)(batches, schema, temporary)
                else:
                    write_can_log(iter(fleet), schema, temporary, format, report, kinds[0])
                finished = True
            finally:
                if bar is not None:
                    bar.close(finished)
    return report


def export(sources, destination, format=None, *, kinds=None, passwords=None, progress=False,
           strict=False, start=None, end=None, channels=None, ids=None, max_unpacked_size=None,
           max_unpack_ratio=None, spill_threshold=None, temp_dir=None):
    """Writes the messages of all the sources, in time order, to one file.

    sources: a path, a glob pattern ("**" matches folders at any depth) or an iterable of them.
    format: "parquet", "csv" (payload as hex), "asc", "blf", "log" (candump) or "trc";
        by default the one the destination's suffix names.
    kinds: the kinds of messages written, as ``MdfFile.get_iterator`` takes them; by default every
        kind the format holds (LIN frames go to Parquet and CSV only).
    progress: a progress bar (tqdm) over the bytes of the inputs, on standard error.
    strict: fail, instead of warning with FramesLeftOut, when the format cannot hold a frame.
    start, end, channels, ids: keep only these messages of each file, as MdfFile.iter_batches
        takes them.
    max_unpacked_size, max_unpack_ratio, spill_threshold, temp_dir: as MdfFile takes them,
        for every source.

    Parquet and CSV hold the columns of MdfFile.iter_batches, with "Source" (the file) and
    "Kind" behind the time. The destination appears only once it is complete (a failure
    or an interrupt leaves an existing file as it was), and a destination that is one of
    the sources is refused.
    """
    report = run_export(sources, destination, format, kinds=kinds, passwords=passwords,
                        progress=progress, strict=strict, start=start, end=end, channels=channels,
                        ids=ids, max_unpacked_size=max_unpacked_size, max_unpack_ratio=max_unpack_ratio,
                        spill_threshold=spill_threshold, temp_dir=temp_dir)
    summary = report.summary()
    if summary is not None:
        text = f"{os.fsdecode(destination)}: {summary}"
        logging.getLogger("velquin").warning("%s", text)
        warnings.warn(text, FramesLeftOut, stacklevel=2)
    return None
