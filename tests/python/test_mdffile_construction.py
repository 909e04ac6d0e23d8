"""Every way of handing MdfFile its data source and options, and what each one gives."""
import errno
import inspect
import io
import os
import pathlib
import pydoc
import warnings

import pytest

import mdfwriter
import velquin
from velquin import MdfFile

COMMENT = mdfwriter.header_comment_xml({"Device": {"serial": mdfwriter.E("4711", type="string")}})


@pytest.fixture
def mdf_path(write_mdf):
    path, _ = write_mdf(mdfwriter.MdfFile([], header_comment=COMMENT))
    return path


@pytest.fixture
def text_path(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("not an MDF file\n" * 20)
    return path


class StrName(str):
    pass


class ReadSeekOnly:
    """Has read and seek but is no io.IOBase."""

    def read(self, n=-1):
        return b""

    def seek(self, offset, whence=0):
        return 0


class Unseekable(io.RawIOBase):
    def readable(self):
        return True

    def seek(self, offset, whence=0):
        raise OSError("pipe is not seekable")


class ReadsNone(io.RawIOBase):
    def readable(self):
        return True

    def read(self, n=-1):
        return None

    def seek(self, offset, whence=0):
        return 0

    def tell(self):
        return 0


def opens(mdf):
    return mdf.get_metadata()["HDcomment.Device.serial"]["value_raw"] == "4711"


# (arguments, keywords) built from the fixture paths -> expected exception and message (None: opens)
CASES = {
    "str": (lambda p, t: ((str(p),), {}), None, None),
    "str subclass": (lambda p, t: ((StrName(p),), {}), None, None),
    "keyword data_source": (lambda p, t: ((), {"data_source": str(p)}), None, None),
    "pathlib.Path": (lambda p, t: ((p,), {}), None, None),
    "PurePosixPath": (lambda p, t: ((pathlib.PurePosixPath(p),), {}), None, None),
    "bytes name": (lambda p, t: ((bytes(p),), {}), None, None),
    "BytesIO": (lambda p, t: ((io.BytesIO(p.read_bytes()),), {}), None, None),
    "binary file": (lambda p, t: ((open(p, "rb"),), {}), None, None),
    "buffered reader over raw": (lambda p, t: ((open(p, "rb", buffering=0),), {}), None, None),
    "passwords keyword None": (lambda p, t: ((p,), {"passwords": None}), None, None),
    "passwords positional None": (lambda p, t: ((p, None), {}), None, None),
    "passwords dict": (lambda p, t: ((p, {"default": "x"}), {}), None, None),
    "cache_size positional number": (lambda p, t: ((p, {}, 10), {}), None, None),
    "cache_size keyword number": (lambda p, t: ((p,), {"cache_size": 1.5}), None, None),
    "nothing": (lambda p, t: ((), {}), TypeError, None),
    "surplus argument": (lambda p, t: ((p, {}, 1, 2), {}), TypeError, None),
    "misspelt keyword": (lambda p, t: ((p,), {"password": {}}), TypeError, None),
    "keyword None": (lambda p, t: ((), {"data_source": None}), TypeError, "data source is not a valid type"),
    "positional None": (lambda p, t: ((None,), {}), TypeError, "data source is not a valid type"),
    "int": (lambda p, t: ((42,), {}), TypeError, "data source is not a valid type"),
    "read/seek object": (lambda p, t: ((ReadSeekOnly(),), {}), TypeError,
                         "data source is not a valid type"),
    "missing file": (lambda p, t: ((str(p) + ".missing",), {}), FileNotFoundError, None),
    "NUL in name": (lambda p, t: ((str(p) + "\0.txt",), {}), FileNotFoundError, None),
    "directory": (lambda p, t: ((p.parent,), {}), IsADirectoryError, None),
    "text file": (lambda p, t: ((t,), {}), RuntimeError, "Could not open stream as MDF"),
    "binary non-MDF": (lambda p, t: ((io.BytesIO(bytes(range(256)) * 8),), {}), RuntimeError,
                       "Could not open stream as MDF"),
    "text-mode file": (lambda p, t: ((open(p, "r", encoding="latin-1"),), {}), TypeError, None),
    "StringIO": (lambda p, t: ((io.StringIO("MDF     "),), {}), TypeError, None),
    "read gives None": (lambda p, t: ((ReadsNone(),), {}), RuntimeError,
                        "Could not open stream as MDF"),
    "unseekable": (lambda p, t: ((Unseekable(),), {}), OSError, "pipe is not seekable"),
    "passwords list": (lambda p, t: ((p,), {"passwords": []}), TypeError, None),
    "passwords checked before the source": (lambda p, t: ((None, []), {}), TypeError, None),
    "cache_size digits": (lambda p, t: ((p, {}, "10"), {}), ValueError, "Invalid argument for cache_size"),
    "cache_size None": (lambda p, t: ((p,), {"cache_size": None}), ValueError,
                        "Invalid argument for cache_size"),
    "cache_size list": (lambda p, t: ((p, {}, [1]), {}), ValueError, "Invalid argument for cache_size"),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.filterwarnings("ignore:MdfFile's cache_size:DeprecationWarning")  # its own test below
def test_construction(case, mdf_path, text_path):
    make, exception, message = CASES[case]
    arguments, keywords = make(mdf_path, text_path)
    if exception is None:
        assert opens(MdfFile(*arguments, **keywords))
        return
    with pytest.raises(exception) as raised:
        MdfFile(*arguments, **keywords)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("name, error, code", [
    (lambda d: d / "missing.mf4", FileNotFoundError, errno.ENOENT),
    (lambda d: d, IsADirectoryError, errno.EISDIR),
    (lambda d: d / "locked.mf4", PermissionError, errno.EACCES),
], ids=["missing", "directory", "no permission"])
def test_file_errors_carry_errno_and_the_name(tmp_path, name, error, code):
    path = name(tmp_path)
    if error is PermissionError:
        if os.geteuid() == 0:
            pytest.skip("root may read any file")
        path.write_bytes(b"")
        path.chmod(0)
    with pytest.raises(error) as raised:
        MdfFile(str(path))
    assert (raised.value.errno, raised.value.filename) == (code, str(path))


def test_any_name_fsdecode_gives_opens(mdf_path):
    undecodable = mdf_path.parent / os.fsdecode(b"log\xff.mf4")
    undecodable.write_bytes(mdf_path.read_bytes())
    for name in (str(undecodable), os.fsencode(undecodable)):
        assert opens(MdfFile(name))


@pytest.mark.parametrize("arguments, keywords, warns", [
    ((), {}, False),
    (({}, 10), {}, True),
    ((), {"cache_size": 4096}, True),
    ((), {"cache_size": 1.5}, True),
], ids=["not given", "positional", "keyword default value", "keyword float"])
def test_cache_size_is_deprecated_when_given(mdf_path, arguments, keywords, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert opens(MdfFile(mdf_path, *arguments, **keywords))
    deprecations = [w for w in caught if issubclass(w.category, DeprecationWarning)]
    assert [str(w.message) for w in deprecations] == (
        ["MdfFile's cache_size has no effect and is deprecated: leave it out"] if warns else [])
    # Pointed at the caller's line, so that the warning says where to edit.
    assert all(w.filename == __file__ for w in deprecations)


def test_signature_and_docstrings():
    assert list(inspect.signature(MdfFile).parameters)[:3] == ["data_source", "passwords", "cache_size"]
    shown = pydoc.render_doc(MdfFile)
    assert "cache_size: int = 4096" in shown
    # What help() shows of the package's types: their annotations, not ForwardRef(...) around them.
    for public in (MdfFile, velquin.Attachment, velquin.MessageTypes, velquin.finalize, velquin.export,
                   velquin.read_data_frame):
        assert "ForwardRef" not in pydoc.render_doc(public), public
    public = [name for name in dir(MdfFile) if not name.startswith("_")]
    for name in public:
        assert getattr(MdfFile, name).__doc__, name
        if callable(getattr(MdfFile, name)):
            inspect.signature(getattr(MdfFile, name))


def test_python_error_from_read_propagates_unchanged(mdf_path):
    error = ValueError("disk on fire")

    class Failing(io.BytesIO):
        def read(self, n=-1):
            raise error

    with pytest.raises(ValueError) as raised:
        MdfFile(Failing(mdf_path.read_bytes()))
    assert raised.value is error


def test_read_returning_more_than_asked_is_refused(mdf_path):
    class Generous(io.BytesIO):
        def read(self, n=-1):
            data = super().read(n)
            return data + b"!" * (n - len(data) + 1)

    with pytest.raises(RuntimeError, match="more bytes than requested"):
        MdfFile(Generous(mdf_path.read_bytes()))


def test_file_object_stays_open_and_mdffile_outlives_nothing(mdf_path):
    with open(mdf_path, "rb") as stream:
        mdf = MdfFile(stream)
        del mdf
        assert not stream.closed
        assert stream.read(4) is not None


def test_second_init_is_refused(mdf_path):
    mdf = MdfFile(mdf_path)
    with pytest.raises(RuntimeError):
        mdf.__init__(mdf_path)
    assert opens(mdf)


@pytest.mark.parametrize("call", [
    lambda mdf: mdf.get_iterator(),
    lambda mdf: mdf.get_metadata(),
    lambda mdf: mdf.get_first_measurement(),
])
def test_uninitialised_instance_raises_instead_of_crashing(call):
    class Skipped(MdfFile):
        def __init__(self):
            pass

    for mdf in (MdfFile.__new__(MdfFile), Skipped(), velquin._extension.MdfFile.__new__(velquin._extension.MdfFile)):
        with pytest.raises(RuntimeError, match="not initialised"):
            call(mdf)
