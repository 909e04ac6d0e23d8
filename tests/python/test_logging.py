"""The core's log records reach the Python logger "velquin"."""
import ctypes
import logging

import pytest

import velquin

LEVEL_METHODS = [(0, "debug"), (1, "debug"), (2, "debug"), (3, "info"), (4, "warning"),
                 (5, "error"), (6, "critical"), (7, "debug")]


class RecordingLogger:
    def __init__(self):
        self.calls = []

    def __getattr__(self, method):
        return lambda *arguments: self.calls.append((method, arguments))


@pytest.fixture
def logger(monkeypatch):
    """The logger object the bridge holds, swapped for one that records the calls."""
    recorder = RecordingLogger()
    real = logging.getLogger("velquin")
    for method in ("debug", "info", "warning", "error", "critical"):
        monkeypatch.setattr(real, method, getattr(recorder, method))
    return recorder


def log_writer(library_kind):
    write = getattr(ctypes, library_kind)(velquin.library_path)._zf_log_write
    write.restype = None
    return lambda level, text: write(level, None, b"%s", text.encode())


# CDLL releases the interpreter lock around the call: the bridge must take it.
@pytest.mark.parametrize("library_kind", ["PyDLL", "CDLL"])
def test_levels_map_to_logger_methods_with_the_bare_text(logger, library_kind):
    write = log_writer(library_kind)
    for level, _ in LEVEL_METHODS:
        write(level, f"record {level}")
    assert logger.calls == [(method, (f"record {level}",)) for level, method in LEVEL_METHODS]


def test_long_message_arrives_cut_to_510_characters(logger):
    log_writer("PyDLL")(5, "x" * 600)
    assert logger.calls == [("error", ("x" * 510,))]


def test_logger_level_filters_records(caplog):
    caplog.set_level(logging.ERROR, logger="velquin")
    write = log_writer("PyDLL")
    write(4, "a warning")
    write(5, "an error")
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "velquin"] == [
        (logging.ERROR, "an error")]


def test_failing_logger_outside_a_binding_call_is_reported_as_unraisable(monkeypatch):
    def fail(*arguments):
        raise KeyError("logger broke")

    monkeypatch.setattr(logging.getLogger("velquin"), "error", fail)
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda info: seen.append(info.exc_value))
    log_writer("CDLL")(5, "lost")
    assert len(seen) == 1 and isinstance(seen[0], KeyError)


def test_failing_logger_ends_the_binding_call_with_its_error(monkeypatch, tmp_path):
    error = KeyError("logger broke")

    def fail(*arguments):
        raise error

    monkeypatch.setattr(logging.getLogger("velquin"), "error", fail)
    path = tmp_path / "not.mf4"
    path.write_bytes(b"this is no MDF file at all" * 10)
    with pytest.raises(KeyError) as raised:
        velquin.MdfFile(str(path))
    assert raised.value is error
