"""The numpy array helpers behind the data-frame export, through a test-only probe module."""
import ctypes

import pytest

numpy = pytest.importorskip("numpy")
probe = pytest.importorskip("_velquin_numpy_probe")

BOOL, UINT8, UINT32, UINT64, DATETIME64_US, OBJECT, INT64 = range(1, 8)


@pytest.mark.parametrize(
    "type_, dtype",
    [
        (BOOL, "bool"),
        (UINT8, "uint8"),
        (UINT32, "uint32"),
        (UINT64, "uint64"),
        (DATETIME64_US, "datetime64[us]"),
        (OBJECT, "object"),
        (INT64, "int64"),
    ],
)
@pytest.mark.parametrize("length", [0, 3])
def test_create_makes_an_array_of_the_length_and_dtype(type_, dtype, length):
    array = probe.create(length, type_)
    assert isinstance(array, numpy.ndarray)
    assert array.shape == (length,)
    assert array.dtype == numpy.dtype(dtype)


def test_create_object_array_starts_with_none():
    assert probe.create(2, OBJECT).tolist() == [None, None]


@pytest.mark.parametrize("type_", [0, 8, -1])
def test_create_refuses_unknown_types(type_):
    with pytest.raises(ValueError, match="^Unsupported data type$"):
        probe.create(5, type_)


def test_create_passes_numpys_errors_through():
    with pytest.raises(ValueError, match="negative"):
        probe.create(-1, UINT8)


@pytest.mark.parametrize(
    "kind, dtype",
    [
        ("u8", "uint8"),
        ("u32", "uint32"),
        ("u64", "uint64"),
        ("u64", "datetime64[us]"),
        ("u64", "datetime64[ns]"),  # only the kind letter and the size are looked at
        ("bool", "bool"),
        ("i64", "int64"),
        ("u32", "<u4"),
        ("u32", "=u4"),
    ],
)
def test_pointer_is_the_first_element_address(kind, dtype):
    array = numpy.zeros(4, dtype=dtype)
    assert probe.pointer(kind, array) == array.ctypes.data


@pytest.mark.parametrize(
    "kind, dtype, message",
    [
        ("bool", "uint8", r"^numpy array does not match the expected type \(boolean\)$"),
        ("u8", "bool", r"^numpy array does not match the expected type \(unsigned\)$"),
        ("u8", "int8", r"^numpy array does not match the expected type \(unsigned\)$"),
        ("u64", "float64", r"^numpy array does not match the expected type \(unsigned\)$"),
        ("i64", "uint64", r"^numpy array does not match the expected type \(signed\)$"),
        ("i64", "datetime64[ns]", r"^numpy array does not match the expected type \(signed\)$"),
        ("u32", "uint8", "^numpy array does not use the expected number of bytes$"),
        ("u64", "uint32", "^numpy array does not use the expected number of bytes$"),
        ("u8", "uint16", "^numpy array does not use the expected number of bytes$"),
        ("u32", ">u4", "^numpy array does not use native endian format$"),
        ("u8", "datetime64[us]", "^numpy array does not use the expected number of bytes$"),
    ],
)
def test_pointer_checks_the_type_string(kind, dtype, message):
    with pytest.raises(RuntimeError, match=message):
        probe.pointer(kind, numpy.zeros(2, dtype=dtype))


class FakeArray:
    def __init__(self, interface):
        self.__array_interface__ = interface


@pytest.mark.parametrize(
    "target, error, message",
    [
        (FakeArray({"typestr": "<u", "data": (16, False)}), RuntimeError,
         "^Could not get numpy pointer type information, type string must be at least 3 characters long$"),
        (FakeArray({"typestr": "", "data": (16, False)}), RuntimeError, "at least 3 characters"),
        (FakeArray({"data": (16, False)}), KeyError, "typestr"),
        (FakeArray({"typestr": 5, "data": (16, False)}), TypeError, None),
        (FakeArray({"typestr": "<u4"}), KeyError, "data"),
        (FakeArray({"typestr": "<u4", "data": ("x",)}), ValueError, None),
        (FakeArray({"typestr": "<u4", "data": (-1, False)}), OverflowError, None),
        (FakeArray([("typestr", "<u4")]), TypeError, None),
        (object(), AttributeError, "__array_interface__"),
    ],
)
def test_pointer_reports_unusable_descriptions(target, error, message):
    with pytest.raises(error, match=message):
        probe.pointer("u32", target)


def test_pointer_accepts_any_other_byte_order_mark_and_ignores_the_tail():
    assert probe.pointer("u32", FakeArray({"typestr": "|u4xyz", "data": (4096, False)})) == 4096
    assert probe.pointer("u64", FakeArray({"typestr": "<M8[us]", "data": (8.0, False)})) == 8


def test_writes_through_the_pointer_reach_the_array():
    array = probe.create(1, UINT32)
    probe.store_u32(array, 0, 7)
    assert array[0] == 7
    little = numpy.zeros(2, dtype="<u4")
    probe.store_u32(little, 1, 0x01020304)
    assert little.tolist() == [0, 0x01020304]
    assert ctypes.c_uint32.from_address(probe.pointer("u32", little) + 4).value == 0x01020304
