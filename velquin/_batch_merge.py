"""The time-ordered batches of several files merged into one time-ordered stream.

Open MDF files are merged by the core (one Arrow stream over all of them,
core/table/cMdfBatchMerge.cpp), in the order described here; the merge
below is for batches that come from anywhere else (tables already read).

Each file's batches come in its own time order. The merge holds one batch per
file and hands on, at each step, every row that no later row of any file can
come before: with K the smallest (time of the last row held, file number) over
the files, that is each file's rows whose (time, file number) is at most K.
The file K names empties its batch, so every step makes progress; the rows
handed on are put in order by one stable sort of their times, which keeps
equal times in the order of the files given, then each file's own order.

Rows without a time (null) sort after every time, and a file's own order is
never changed: each row is ordered by the latest time at or before it in its
file. No Python object is made per row.
"""

from typing import Any

_LAST = (1 << 63) - 1  # where rows without a time go


def _times(column, numpy):
    """The times of a timestamp column as int64 nanoseconds, nulls as _LAST."""
    times = column.cast("int64")
    values = numpy.frombuffer(times.buffers()[1], dtype=numpy.int64)[times.offset:times.offset + len(times)]
    if times.null_count:
        values = numpy.where(numpy.asarray(times.is_null()), _LAST, values)
    return values


class _Stream:
    """One file's batches, with the ordering key of every row of the batch held."""

    def __init__(self, number, batches, numpy):
        self.number = number
        self._batches = iter(batches)
        self._numpy = numpy
        self._latest = -(1 << 63)
        self.batch: Any = None
        self.keys: Any = None
        self.position = 0

    def refill(self):
        """Holds the next non-empty batch; False at the end of the file."""
        numpy = self._numpy
        for batch in self._batches:
            if batch.num_rows == 0:
                continue
            times = _times(batch.column(0), numpy)
            keys = numpy.maximum.accumulate(numpy.maximum(times, self._latest))
            self._latest = int(keys[-1])
            self.batch, self.keys, self.position = batch, keys, 0
            return True
        self.batch = self.keys = None
        return False

    @property
    def last_key(self):
        return int(self.keys[-1])

    def take_through(self, key, inclusive):
        """The rows held up to `key` (included or not): (batch slice, their keys)."""
        side = "right" if inclusive else "left"
        end = int(self._numpy.searchsorted(self.keys, key, side=side))
        start, self.position = self.position, max(self.position, end)
        return self.batch.slice(start, self.position - start), self.keys[start:self.position]

    @property
    def empty(self):
        return self.position >= len(self.keys)


class MdfFileStreams:
    """Open MdfFiles, for merge_batches to have the core merge their batches: of `kinds`,
    each file's filters (as MdfFile.iter_batches takes them), `batch_rows` a batch;
    on_batch(file number, rows) as the rows of each file are handed on."""

    def __init__(self, files, kinds, filters, batch_rows, on_batch=None):
        self.files = list(files)
        self.kinds = kinds
        self.filters = dict(filters or {})
        self.batch_rows = batch_rows
        self.on_batch = on_batch

    def merged(self, codes, dictionary, numpy, pyarrow):
        """The core's merged batches, their file numbers as `codes` into `dictionary`."""
        from ._arrow import kind_bits, record_batch_reader

        first, *others = [mdf._live() for mdf in self.files]
        filters = [mdf._filters(**self.filters) for mdf in self.files]
        capsule = first._fleet_arrow_stream(others, kind_bits(self.kinds), self.batch_rows, filters)
        codes = numpy.asarray(codes, numpy.int32)
        renumbered = not numpy.array_equal(codes, numpy.arange(len(codes), dtype=numpy.int32))
        for batch in record_batch_reader(capsule):
            numbers = batch.column(1)
            if self.on_batch is not None:
                counts = numpy.bincount(numbers.to_numpy(), minlength=len(codes))
                for number in numpy.flatnonzero(counts):
                    self.on_batch(int(number), int(counts[number]))
            if renumbered:
                numbers = pyarrow.array(codes[numbers.to_numpy()], pyarrow.int32())
            column = pyarrow.DictionaryArray.from_arrays(numbers, dictionary)
            yield batch.set_column(1, pyarrow.field("Source", column.type), column)


def merge_batches(streams, sources):
    """One time-ordered stream of pyarrow.RecordBatch from the files' streams.

    streams: MdfFileStreams, or per file an iterable of record batches of one schema whose
        first column is the time ("TimeStamp", a timestamp), in the file's time order.
    sources: the name of each file, for the "Source" column (dictionary of strings)
        put behind the time; a name given twice is one entry.
    """
    import numpy
    import pyarrow

    from ._arrow_arrays import int_array, string_array

    names = list(dict.fromkeys(sources))
    dictionary = string_array(names, numpy, pyarrow)
    codes = [names.index(source) for source in sources]
    if isinstance(streams, MdfFileStreams):
        yield from streams.merged(codes, dictionary, numpy, pyarrow)
        return

    def with_source(batch, numbers):
        column = pyarrow.DictionaryArray.from_arrays(int_array(numbers, numpy, pyarrow), dictionary)
        arrays = list(batch.columns)
        arrays.insert(1, column)
        fields = list(batch.schema)
        fields.insert(1, pyarrow.field("Source", column.type))
        return pyarrow.RecordBatch.from_arrays(arrays, schema=pyarrow.schema(fields))

    live = [_Stream(number, batches, numpy) for number, batches in enumerate(streams)]
    live = [stream for stream in live if stream.refill()]
    while live:
        if len(live) == 1:  # nothing to merge with: the batches as they are
            stream = live[0]
            while True:
                batch = stream.batch.slice(stream.position)
                yield with_source(batch, numpy.full(batch.num_rows, codes[stream.number], numpy.int32))
                if not stream.refill():
                    return
        bound, first = min((stream.last_key, stream.number) for stream in live)
        pieces, keys, numbers = [], [], []
        for stream in live:
            piece, piece_keys = stream.take_through(bound, inclusive=stream.number <= first)
            if piece.num_rows:
                pieces.append(piece)
                keys.append(piece_keys)
                numbers.append(numpy.full(piece.num_rows, codes[stream.number], numpy.int32))
        order = numpy.argsort(numpy.concatenate(keys), kind="stable")
        merged = pyarrow.Table.from_batches(pieces).take(int_array(order, numpy, pyarrow, "int64"))
        yield with_source(merged.combine_chunks().to_batches()[0], numpy.concatenate(numbers)[order])
        live = [stream for stream in live if not stream.empty or stream.refill()]


#: Rows held at once over all the files of a merge: each file's batches get a share,
#: between the smallest worth a step of the merge and the largest that still lets the
#: reading of one batch overlap the writing of the one before.
ROWS_HELD = 1 << 19
MIN_BATCH_ROWS = 1024
MAX_BATCH_ROWS = 1 << 16


def batch_rows_for(files):
    """Rows per batch of each of `files` files, so that the merge holds about ROWS_HELD."""
    return min(MAX_BATCH_ROWS, max(MIN_BATCH_ROWS, ROWS_HELD // max(1, files)))


class FleetBatches:
    """The merged, time-ordered batches of several files, with the files open while
    they are read (a context manager: every file is closed at its end)."""

    def __init__(self, paths, kinds, *, passwords=None, limits=None, filters=None, on_batch=None):
        self._paths = list(paths)
        self._kinds = list(kinds)
        self._passwords = passwords
        self._limits = dict(limits or {})
        self._filters = dict(filters or {})
        self._on_batch = on_batch
        self._files = []

    def __enter__(self):
        import velquin

        from ._fleet import naming_the_file

        try:
            for path in self._paths:
                with naming_the_file(path):
                    self._files.append(velquin.MdfFile(path, passwords=self._passwords, **self._limits))
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        for mdf in self._files:
            mdf.close()
        self._files = []

    @property
    def files(self):
        return list(zip(self._paths, self._files))

    def schema(self):
        """The schema of the merged batches (a file's, with "Source" behind the time)."""
        import pyarrow

        mdf = self._files[0]
        fields = list(mdf.iter_batches(self._kinds, batch_rows=1, **self._filters).schema)
        fields.insert(1, pyarrow.field("Source", pyarrow.dictionary(pyarrow.int32(), pyarrow.string())))
        return pyarrow.schema(fields)

    def __iter__(self):
        streams = MdfFileStreams(self._files, self._kinds, self._filters,
                                 batch_rows_for(len(self._files)), self._on_batch)
        return prefetched(merge_batches(streams, self._paths))


def prefetched(batches, depth=2):
    """The batches, made in a thread of their own up to `depth` ahead of the consumer: the
    core decodes and pyarrow encodes without the interpreter lock, so on two cores the
    reading and the writing overlap. The thread has stopped when the generator ends,
    is closed or raises, so the files may be closed after it."""
    import queue
    import threading

    handoff: "queue.Queue[Any]" = queue.Queue(maxsize=depth)
    stop = threading.Event()
    done = object()

    def produce():
        try:
            for batch in batches:
                while not stop.is_set():
                    try:
                        handoff.put((batch, None), timeout=0.05)
                        break
                    except queue.Full:
                        continue
                if stop.is_set():
                    return
            handoff.put((done, None))
        except BaseException as error:  # handed to the consumer, raised there
            handoff.put((done, error))

    worker = threading.Thread(target=produce, name="velquin-batches", daemon=True)
    worker.start()
    try:
        while True:
            batch, error = handoff.get()
            if batch is done:
                if error is not None:
                    raise error
                return
            yield batch
    finally:
        stop.set()
        while worker.is_alive():
            try:
                handoff.get(timeout=0.05)
            except queue.Empty:
                pass
        worker.join()
