"""Arrow arrays made straight from buffers.

pyarrow.array() imports pandas on its first call, to look for pandas objects in
what it is given: a tenth of a second and some 50 MiB that an export, which has
no use for pandas, would pay. The arrays velquin makes itself are made here
from their buffers instead.
"""


def buffer_values(array, dtype, numpy, extra=0):
    """A numpy view, without a copy, of the values of a fixed-width Arrow array (its
    buffer 1), or with extra=1 of a binary array's offsets (Array.to_numpy imports pandas)."""
    return numpy.frombuffer(array.buffers()[1], dtype)[array.offset:array.offset + len(array) + extra]


def int_array(values, numpy, pyarrow, type_name="int32"):
    """An Arrow integer array of the numpy values (copied into the dtype of the type)."""
    data = numpy.ascontiguousarray(values, dtype=numpy.dtype(type_name))
    return pyarrow.Array.from_buffers(getattr(pyarrow, type_name)(), len(data), [None, pyarrow.py_buffer(data)])


def string_array(texts, numpy, pyarrow):
    """An Arrow string array of the Python strings."""
    encoded = [text.encode("utf-8") for text in texts]
    offsets = numpy.zeros(len(encoded) + 1, dtype=numpy.int32)
    numpy.cumsum([len(text) for text in encoded], out=offsets[1:])
    return pyarrow.StringArray.from_buffers(len(encoded), pyarrow.py_buffer(offsets),
                                            pyarrow.py_buffer(b"".join(encoded)))


def constant_dictionary(text, rows, index_type, numpy, pyarrow):
    """A dictionary array of `rows` rows that all hold `text`."""
    codes = int_array(numpy.zeros(rows, dtype=numpy.dtype(index_type)), numpy, pyarrow, index_type)
    return pyarrow.DictionaryArray.from_arrays(codes, string_array([text], numpy, pyarrow))
