"""The writers of velquin export, each fed the merged time-ordered batches.

Parquet is written by pyarrow from the batches themselves, CSV by the core
from the batches' buffers; python-can's writers take one can.Message per
frame, made from the columns.
"""


#: Rows gathered before a row group (Parquet) or a block of lines (CSV) is written.
ROWS_PER_GROUP = 1 << 16

#: Formats written through python-can's writers, by the name of the writer class.
CAN_WRITERS = {"asc": "ASCWriter", "blf": "BLFWriter", "log": "CanutilsLogWriter", "trc": "TRCWriter"}


def _pyarrow():
    try:
        import pyarrow
        import pyarrow.csv
        import pyarrow.parquet
    except ImportError:
        raise ImportError("Parquet and CSV export need pyarrow: pip install 'velquin[export]'") from None
    return pyarrow


def _grouped(batches, rows):
    """Lists of batches of at least `rows` rows together (the last one may have fewer)."""
    pending, held = [], 0
    for batch in batches:
        pending.append(batch)
        held += batch.num_rows
        if held >= rows:
            yield pending
            pending, held = [], 0
    if pending:
        yield pending


def write_parquet(batches, schema, destination):
    pyarrow = _pyarrow()
    # Dictionary pages pay off for the columns of few values; tried on the times and the
    # payloads, they only double the time of the write. Times rise from row to row, so
    # deltas hold them in a few bits each (a sixth of the file, and faster to write than
    # plain values). Statistics, which cost a pass over every value, are kept for the
    # columns a reader prunes row groups by. Values go to the encoders a row group at a
    # time rather than in runs of 1024 (the same pages, in fewer steps).
    few_values = [name for name in schema.names if name not in ("TimeStamp", "DataBytes")]
    pruned_by = [name for name in ("TimeStamp", "Source", "Kind", "BusChannel", "ID") if name in schema.names]
    with pyarrow.parquet.ParquetWriter(destination, schema, use_dictionary=few_values,
                                       write_statistics=pruned_by,
                                       column_encoding={"TimeStamp": "DELTA_BINARY_PACKED"},
                                       write_batch_size=ROWS_PER_GROUP) as writer:
        for group in _grouped(batches, ROWS_PER_GROUP):
            writer.write_table(pyarrow.Table.from_batches(group, schema=schema))


def _csv_text_into(buffer, batch, header):
    """Puts the CSV lines of one batch (with the header line when asked) at the start of
    the bytearray `buffer`, grown when too small; the bytes written. The core makes them
    from the batch's buffers without the interpreter lock: times as ISO 8601 in UTC with
    nanoseconds, payloads as lower-case hex, strings quoted."""
    from . import _extension

    return _extension._csv_text(*batch.__arrow_c_array__(), header, buffer)


def _csv_text(batch, header):
    """The CSV lines of one batch as bytes."""
    buffer = bytearray()
    length = _csv_text_into(buffer, batch, header)
    return bytes(buffer[:length])


#: Threads that turn batches into CSV text at once (the core lets go of the interpreter
#: lock); the file is written in batch order.
CSV_THREADS = 3
#: Rows turned into text at a time: the text of a few such slices waits for the file.
CSV_SLICE = 1 << 14


def _slices(batches, rows):
    for batch in batches:
        for start in range(0, batch.num_rows, rows):
            yield batch.slice(start, rows)


def _write_through(out, text):
    """Writes the text and has the system start putting it on the disk. The file is
    synced before it is renamed into place (velquin/_safe_output.py): a CSV file runs to
    hundreds of MB, and that sync, left to the end, took nearly as long as writing them,
    where started slice by slice it overlaps the making of the next slices. The pages mostly
    stay cached (the hint drops only pages already on the disk, which these hardly are
    yet); a file system that does not take the hint gets the same bytes."""
    import os

    start = out.tell()
    out.write(text)
    if hasattr(os, "posix_fadvise"):
        out.flush()
        try:
            os.posix_fadvise(out.fileno(), start, len(text), os.POSIX_FADV_DONTNEED)
        except OSError:
            pass


def write_csv(batches, schema, destination):
    """CSV with a header line; times as ISO 8601 in UTC with nanoseconds, payloads as hex.

    A thread of its own reads the batches and hands their slices to the text threads, so
    that this one only writes the texts to the file, in order, while the next are made."""
    import os
    from concurrent.futures import ThreadPoolExecutor

    from ._batch_merge import prefetched

    pyarrow = _pyarrow()
    threads = max(1, min(CSV_THREADS, os.cpu_count() or 1))

    spare: "list[bytearray]" = []  # bytearrays whose text is in the file, for the next slices

    def text(batch, header):
        try:
            buffer = spare.pop()
        except IndexError:
            buffer = bytearray()
        return buffer, _csv_text_into(buffer, batch, header)

    def texts(pool):
        for number, batch in enumerate(_slices(batches, CSV_SLICE)):
            yield pool.submit(text, batch, number == 0)

    with open(destination, "wb") as out, ThreadPoolExecutor(max_workers=threads) as pool:
        # A few slices' text at most wait for the file: the hand-over holds `threads`.
        waiting = prefetched(texts(pool), depth=threads)
        try:
            for made in waiting:
                buffer, length = made.result()
                with memoryview(buffer) as view:
                    _write_through(out, view[:length])
                spare.append(buffer)
        finally:
            waiting.close()
        if out.tell() == 0:  # no rows: the header alone
            out.write(_csv_text(pyarrow.RecordBatch.from_pylist([], schema=schema), True))


# python-can --------------------------------------------------------------------------


def _left_out_by_trc(batch, kinds, pyarrow):
    """(mask of the rows a TRC file holds, {what: count} of those it cannot)."""
    import numpy

    compute = pyarrow.compute
    rows = batch.num_rows
    left_out = {}
    held = numpy.ones(rows, dtype=bool)
    for kind in ("CAN_RemoteFrame", "CAN_ErrorFrame"):
        mask = numpy.asarray(compute.equal(kinds, kind).fill_null(False))
        if mask.any():
            left_out[kind] = int(mask.sum())
            held &= ~mask
    if "EDL" in batch.schema.names:
        fd = numpy.asarray(batch.column("EDL").fill_null(False)) & held
        if fd.any():
            left_out["CAN FD data frames"] = int(fd.sum())
            held &= ~fd
    return held, left_out


def _kinds_of(batch, single_kind, pyarrow):
    if "Kind" in batch.schema.names:
        return batch.column("Kind").cast(pyarrow.string())
    return pyarrow.array([single_kind] * batch.num_rows, pyarrow.string())


def _values(batch, name, default):
    if name not in batch.schema.names:
        return [default] * batch.num_rows
    return [default if value is None else value for value in batch.column(name).to_pylist()]


# What a row of a kind that lacks the column gives the attribute, by dtype.
_ABSENT = {"bool": False, "object": b""}


def _attribute_columns(batch):
    """(python-can attribute, values) of each CAN data frame column of the field table that
    names an attribute, but the time (the rows' own) and the channel (shifted by the caller)."""
    from . import _extension

    for column, role, dtype, _, attribute in _extension.MESSAGE_FIELDS["CAN_DataFrame"]:
        if role in ("field", "payload") and attribute not in (None, "channel"):
            values = _values(batch, column, _ABSENT.get(dtype, 0))
            if column == "Dir":  # the bit is set for transmitted frames, is_rx for received ones
                values = [not sent for sent in values]
            yield attribute, values


def _can_messages(batch, kinds, channel_shift, can):
    """can.Message of every row of the batch, as MdfFile's messages give them."""
    import numpy

    times = numpy.asarray(batch.column("TimeStamp").cast("int64").fill_null(0)) / 1e9
    attributes, columns = zip(*_attribute_columns(batch))
    rows = zip(times.tolist(), kinds.to_pylist(), _values(batch, "BusChannel", 0), *columns)
    for at, kind, channel, *values in rows:
        fields = dict(zip(attributes, values))
        remote, error = kind == "CAN_RemoteFrame", kind == "CAN_ErrorFrame"
        if remote:
            fields["data"] = b""
        yield can.Message(timestamp=at, is_remote_frame=remote, is_error_frame=error,
                          channel=channel - channel_shift, **fields)


def write_can_log(batches, schema, destination, format, report, single_kind):
    try:
        import can
    except ImportError:
        raise ImportError(
            "ASC, BLF, candump and TRC export need python-can: pip install 'velquin[export]'"
        ) from None
    pyarrow = _pyarrow()
    name = CAN_WRITERS[format]
    # python-can numbers channels from 0 and its ASC, BLF and TRC writers add one; the
    # file's BusChannel is the number those formats show (1 for CAN 1). candump logs
    # name the interface after the number as it is (can1).
    shift = 0 if name == "CanutilsLogWriter" else 1
    # The writer is named, not guessed from the suffix: the user's file name may have another.
    writer = getattr(can, name)(destination)
    try:
        for batch in batches:
            kinds = _kinds_of(batch, single_kind, pyarrow)
            if name == "TRCWriter":
                held, left_out = _left_out_by_trc(batch, kinds, pyarrow)
                for what, count in left_out.items():
                    report.leave_out(what, count)
                if left_out:
                    mask = pyarrow.array(held)
                    batch, kinds = batch.filter(mask), kinds.filter(mask)
            for message in _can_messages(batch, kinds, shift, can):
                writer.on_message_received(message)
    finally:
        writer.stop()
