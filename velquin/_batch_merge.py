"""The time-ordered batches of several files merged into one time-ordered stream.

The core merges them (core/table/cMdfBatchMerge.cpp), through the same time merge that
puts a file's data groups in order (core/decode/timeMerge.h): each row is ordered by the
latest time at or before it in its file (a row without a time counting as after every
time), then by the file's place in the sources given, then by its place in its file. So
equal times keep the order of the files, then each file's own order; rows without a time
come last, and a file's own order is never changed. A failure while one file is read
names that file ("while reading PATH").

What is left here converts: the files' numbers become the "Source" column, a dictionary
of the paths, and are counted for progress. No Python object is made per row.
"""

from typing import Any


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

    def numbered(self, names):
        """The core's merged batches, with each row's file number (int32) behind the time;
        a failure names the file by `names`."""
        from ._arrow import kind_bits, record_batch_reader

        first, *others = [mdf._live() for mdf in self.files]
        filters = [mdf._filters(**self.filters) for mdf in self.files]
        capsule = first._fleet_arrow_stream(others, kind_bits(self.kinds), self.batch_rows, filters,
                                            [str(name) for name in names])
        return record_batch_reader(capsule)


def merge_batches(streams, sources):
    """One time-ordered stream of pyarrow.RecordBatch from the files' batches.

    streams: MdfFileStreams of the files.
    sources: the name of each file, for the "Source" column (dictionary of strings)
        put behind the time; a name given twice is one entry.
    """
    import numpy
    import pyarrow

    from ._arrow_arrays import buffer_values, int_array, string_array

    names = list(dict.fromkeys(sources))
    dictionary = string_array(names, numpy, pyarrow)
    codes = numpy.asarray([names.index(source) for source in sources], numpy.int32)
    renumbered = len(names) < len(codes)
    for batch in streams.numbered(sources):
        numbers = batch.column(1)
        values = buffer_values(numbers, numpy.int32, numpy)
        if streams.on_batch is not None:
            counts = numpy.bincount(values, minlength=len(codes))
            for number in numpy.flatnonzero(counts):
                streams.on_batch(int(number), int(counts[number]))
        if renumbered:
            numbers = int_array(codes[values], numpy, pyarrow)
        column = pyarrow.DictionaryArray.from_arrays(numbers, dictionary)
        yield batch.set_column(1, pyarrow.field("Source", column.type), column)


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
