"""Every command that writes leaves its destination whole or untouched, never over a source."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import velquin
from mdfwriter import CanFrame, CanRemoteFrame, ChannelGroup, DataGroup, LinFrame, MdfFile
from velquin import cli

DBC = """\
VERSION ""
BS_:
BU_:
BO_ 256 Engine: 8 Vector__XXX
 SG_ Speed : 0|16@1+ (0.5,0) [0|0] "rpm" Vector__XXX
BO_ 512 Brakes: 8 Vector__XXX
 SG_ Pressure : 0|8@1+ (1,0) [0|0] "bar" Vector__XXX
"""

PREVIOUS = b"previous content"


def _log(offset):
    frames = [CanFrame(offset + 0.1 * i, 0x100 + 0x100 * (i % 2), bytes([i, 0, 0, 0, 0, 0, 0, 0]))
              for i in range(40)]
    return MdfFile([DataGroup([ChannelGroup(frames)]),
                    DataGroup([ChannelGroup([CanRemoteFrame(offset + 0.05, 0x300, dlc=2)])]),
                    DataGroup([ChannelGroup([LinFrame(offset + 0.07, 0x21, b"\x01")])])],
                   start_time_ns=1_700_000_000_000_000_000)


@pytest.fixture
def inputs(write_mdf, tmp_path):
    """Two logs and a database in a folder of their own, and an empty folder for outputs."""
    folder = tmp_path / "in"
    folder.mkdir()
    logs = [write_mdf(_log(offset), f"in/log{offset}.mf4")[0] for offset in (0, 1)]
    (folder / "vehicle.dbc").write_text(DBC)
    (tmp_path / "out").mkdir()
    return logs, folder / "vehicle.dbc", tmp_path / "out"


# Each writing command: its arguments for (logs, database, destination), and the name of
# its destination in the output folder.
EXPORTS = {f"export-{form}": (lambda logs, db, to, form=form: ["export", *map(str, logs), "--format", form,
                                                              "--to", str(to)], f"out.{form}")
           for form in ("parquet", "csv", "asc", "blf", "log", "trc")}
COMMANDS = {
    **EXPORTS,
    "signals-wide": (lambda logs, db, to: ["signals", str(logs[0]), "-d", str(db), "--to", str(to),
                                           "--format", "csv", "--wide"], "wide.csv"),
    "signals-folder": (lambda logs, db, to: ["signals", str(logs[0]), "-d", str(db), "--to", str(to),
                                             "--format", "csv"], "signals"),
    "finalize": (lambda logs, db, to: ["finalize", str(logs[0]), str(to)], "final.mf4"),
}
_needs = {"export-parquet": "pyarrow", "export-asc": "can", "export-blf": "can", "export-log": "can",
          "export-trc": "can", "signals-wide": "cantools", "signals-folder": "cantools"}


def _arguments(command, logs, database, destination):
    if command in _needs:
        pytest.importorskip(_needs[command])
    make, _ = COMMANDS[command]
    return make(logs, database, destination)


def _put_previous(destination):
    """An earlier output the command must leave alone unless it completes."""
    if destination.suffix:
        destination.write_bytes(PREVIOUS)
    else:
        destination.mkdir()
        (destination / "Engine.csv").write_bytes(PREVIOUS)


def _previous_untouched(out, destination):
    if destination.suffix:
        assert destination.read_bytes() == PREVIOUS
    else:
        assert [p.name for p in destination.iterdir()] == ["Engine.csv"]
        assert (destination / "Engine.csv").read_bytes() == PREVIOUS
    assert [p.name for p in out.iterdir()] == [destination.name]  # no temporary file left


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_each_command_writes_its_destination_whole(inputs, command):
    logs, database, out = inputs
    destination = out / COMMANDS[command][1]
    _put_previous(destination)
    assert cli.main(_arguments(command, logs, database, destination)) == 0
    if destination.is_dir():
        assert sorted(p.name for p in destination.iterdir()) == ["Brakes.csv", "Engine.csv"]
        assert (destination / "Engine.csv").read_bytes() != PREVIOUS
    else:
        assert destination.stat().st_size > len(PREVIOUS)
    assert [p.name for p in out.iterdir()] == [destination.name]


class _DeviceGone(OSError):
    pass


def _fail_midway(monkeypatch, command):
    """Makes the command fail once part of its output is written."""
    if command.startswith("export"):
        import velquin._batch_merge as merge
        import velquin._export_writers as writers

        # Small batches, each written as it comes, then the device goes.
        monkeypatch.setattr(writers, "ROWS_PER_GROUP", 1)
        monkeypatch.setattr(merge, "MIN_BATCH_ROWS", 4)
        monkeypatch.setattr(merge, "ROWS_HELD", 4)
        batches = merge.merge_batches

        def failing(*arguments, **keywords):
            for number, batch in enumerate(batches(*arguments, **keywords)):
                if number == 5:
                    raise _DeviceGone(5, "device gone")
                yield batch

        monkeypatch.setattr(merge, "merge_batches", failing)
    elif command.startswith("signals"):
        import velquin._signals_cli as signals

        written = []
        write = signals._write

        def failing(frame, path, form):
            write(frame, path, form)
            written.append(path)
            if len(written) == (1 if command == "signals-wide" else 2):
                raise _DeviceGone(5, "device gone")

        monkeypatch.setattr(signals, "_write", failing)
    else:
        def failing(self, path):
            with open(path, "wb") as partial:
                partial.write(b"MDF     4.10")
            raise _DeviceGone(5, "device gone")

        monkeypatch.setattr(velquin.MdfFile, "_finalize_into", failing)


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_a_failure_midway_leaves_the_destination_as_it_was(inputs, monkeypatch, capsys, command, existing):
    logs, database, out = inputs
    destination = out / COMMANDS[command][1]
    if existing:
        _put_previous(destination)
    arguments = _arguments(command, logs, database, destination)
    _fail_midway(monkeypatch, command)
    assert cli.main(arguments) == 1
    error = capsys.readouterr().err
    assert len(error.splitlines()) == 1 and "device gone" in error
    if existing:
        _previous_untouched(out, destination)
        assert "left as it was" in error
    else:
        assert list(out.iterdir()) == []
        assert "not written" in error


CHILD = textwrap.dedent("""
    import sys, time
    import velquin._safe_output as safe
    from velquin import cli

    sync = safe._fsync_path
    def stalled(path, *rest):
        # Every byte is written, nothing renamed yet: the moment a signal costs the most.
        open(sys.argv[1], "w").close()
        time.sleep(60)
    safe._fsync_path = stalled
    sys.exit(cli.main(sys.argv[2:]))
""")


@pytest.mark.parametrize("command, number", [(command, signal.SIGINT) for command in sorted(COMMANDS)]
                         + [("export-parquet", signal.SIGTERM), ("finalize", signal.SIGTERM)])
def test_a_signal_leaves_the_destination_as_it_was(inputs, tmp_path, command, number):
    logs, database, out = inputs
    destination = out / COMMANDS[command][1]
    _put_previous(destination)
    marker = tmp_path / "stalled"
    child = subprocess.Popen(
        [sys.executable, "-P", "-c", CHILD, str(marker), *_arguments(command, logs, database, destination)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not marker.exists() and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    child.send_signal(number)
    _, error = child.communicate(timeout=60)
    assert child.returncode == 128 + number, error
    name = command.split("-")[0]
    assert error.splitlines() == [
        f"velquin: {name} interrupted by {signal.Signals(number).name} ({destination} left as it was)"]
    _previous_untouched(out, destination)


def _same_file_ways(tmp_path, log):
    link = tmp_path / "link.mf4"
    link.symlink_to(log)
    hard = tmp_path / "hard.mf4"
    os.link(log, hard)
    return {"same path": log, "symbolic link": link, "hard link": hard,
            "through dots": log.parent / ".." / log.parent.name / log.name}


@pytest.mark.parametrize("way", ["same path", "symbolic link", "hard link", "through dots"])
@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_a_destination_that_is_a_source_is_refused_before_reading(inputs, tmp_path, capsys, command, way):
    logs, database, out = inputs
    before = [log.read_bytes() for log in logs]
    destination = _same_file_ways(tmp_path, logs[-1] if command.startswith("export") else logs[0])[way]
    arguments = _arguments(command, logs, database, destination)
    if command.startswith("export"):  # the sources named by a pattern, still refused
        arguments[1:1 + len(logs)] = [str(logs[0].parent / "*.mf4")]
    assert cli.main(arguments) == 1
    error = capsys.readouterr().err
    assert "over one of its sources" in error and len(error.splitlines()) == 1
    assert [log.read_bytes() for log in logs] == before
    assert sorted(p.name for p in logs[0].parent.iterdir()) == ["log0.mf4", "log1.mf4", "vehicle.dbc"]


def test_the_export_api_refuses_a_source_as_destination(inputs):
    logs, _, _ = inputs
    with pytest.raises(ValueError, match="over one of its sources"):
        velquin.export(str(logs[0].parent / "**" / "*.mf4"), logs[1], "csv")


@pytest.fixture
def unwritable_folder(tmp_path):
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(0o555)
    if os.access(folder, os.W_OK):  # as root, permissions do not stop a write; sysfs does
        folder = "/sys"
    yield folder
    if not isinstance(folder, str):
        folder.chmod(0o755)


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_a_destination_folder_that_cannot_be_written(inputs, unwritable_folder, capsys, command):
    logs, database, _ = inputs
    destination = os.path.join(unwritable_folder, "velquin-" + COMMANDS[command][1])
    assert cli.main(_arguments(command, logs, database, destination)) == 1
    error = capsys.readouterr().err
    assert error.startswith(f"velquin: {destination}: ") and len(error.splitlines()) == 1
    assert error.endswith(("Permission denied\n", "Operation not permitted\n"))
    assert not os.path.exists(destination)
