"""MdfFile.get_signals: every value equals cantools' decode of the same frame."""
import logging
import math
import os
import random
import struct
import subprocess
import sys
import textwrap

import pytest

import velquin
from mdfwriter import CanErrorFrame, CanFrame, CanRemoteFrame, ChannelGroup, DataGroup, MdfFile

numpy = pytest.importorskip("numpy")
pandas = pytest.importorskip("pandas")
cantools = pytest.importorskip("cantools")

# Intel and Motorola, signed, scaled, float32/float64, a value table, simple and
# extended multiplexing, extended identifiers (one with the number of a standard
# one), 64-bit signals spanning nine bytes, and a 64-byte CAN FD message.
DBC = """\
VERSION ""

NS_ :

BS_:

BU_: ECU

BO_ 256 Engine: 8 ECU
 SG_ Speed : 0|16@1+ (0.125,0) [0|8000] "rpm" ECU
 SG_ Torque : 23|12@0- (0.5,-10) [0|0] "Nm" ECU
 SG_ Temp : 24|4@1- (1,-40) [0|0] "C" ECU
 SG_ Gear : 32|3@1+ (1,0) [0|7] "" ECU
 SG_ Flags : 35|5@1+ (1,0) [0|31] "" ECU
 SG_ Level : 47|24@0+ (0.001,0) [0|0] "" ECU

BO_ 257 Floats: 8 ECU
 SG_ F32 : 0|32@1- (1,0) [0|0] "" ECU
 SG_ F32M : 39|32@0- (2,1) [0|0] "" ECU

BO_ 512 Mux: 8 ECU
 SG_ Sel M : 0|8@1+ (1,0) [0|255] "" ECU
 SG_ A m0 : 8|16@1+ (0.5,1) [0|0] "" ECU
 SG_ B m1 : 15|16@0- (1,0) [0|0] "" ECU
 SG_ C m1 : 24|8@1+ (1,0) [0|0] "" ECU
 SG_ Common : 56|8@1+ (1,0) [0|0] "" ECU

BO_ 2147558213 ExtMux: 8 ECU
 SG_ Top M : 0|4@1+ (1,0) [0|0] "" ECU
 SG_ Inner m1M : 4|4@1+ (1,0) [0|0] "" ECU
 SG_ X m0 : 8|16@1+ (1,0) [0|0] "" ECU
 SG_ Y m1 : 15|16@0+ (1,0) [0|0] "" ECU
 SG_ Z m2 : 24|32@1- (0.25,0) [0|0] "" ECU

BO_ 2147483904 Ext100: 4 ECU
 SG_ V : 0|32@1+ (1,0) [0|0] "" ECU

BO_ 768 FD: 64 ECU
 SG_ Big : 0|64@1+ (1,0) [0|0] "" ECU
 SG_ BigM : 71|64@0- (1,0) [0|0] "" ECU
 SG_ Odd : 131|64@1+ (1,0) [0|0] "" ECU
 SG_ OddM : 203|64@0- (1,0) [0|0] "" ECU
 SG_ Dbl : 320|64@1- (1,0) [0|0] "" ECU
 SG_ Scaled : 384|62@1+ (3,-7) [0|0] "" ECU
 SG_ Negated : 448|56@1- (-5,1099511627776) [0|0] "" ECU
 SG_ Tail : 504|8@1+ (1,0) [0|0] "" ECU

VAL_ 256 Gear 0 "Neutral" 1 "First" 2 "Second" 3 "Third" 7 "Reverse" ;
VAL_ 512 Sel 0 "Alpha" 1 "Beta" ;

SIG_VALTYPE_ 257 F32 : 1;
SIG_VALTYPE_ 257 F32M : 1;
SIG_VALTYPE_ 768 Dbl : 2;

SG_MUL_VAL_ 2147558213 Inner Top 1-1;
SG_MUL_VAL_ 2147558213 X Inner 0-0;
SG_MUL_VAL_ 2147558213 Y Inner 1-2;
SG_MUL_VAL_ 2147558213 Z Top 2-3;
"""

# The same identifiers, other messages: for a second bus.
OTHER_DBC = """\
VERSION ""

NS_ :

BS_:

BU_: ECU

BO_ 256 Brakes: 8 ECU
 SG_ Pressure : 7|16@0+ (0.01,0) [0|0] "bar" ECU
"""

J1939_DBC = """\
VERSION ""

NS_ :

BS_:

BU_: ECU

BO_ 2364540158 EEC1: 8 ECU
 SG_ EngineSpeed : 24|16@1+ (0.125,0) [0|8031.875] "rpm" ECU

BO_ 2565537790 Request: 3 ECU
 SG_ RequestedPgn : 0|24@1+ (1,0) [0|0] "" ECU
"""


def _extremes(rng, signal):
    if signal.is_float:
        size, code = (4, "<f") if signal.length == 32 else (8, "<d")
        while True:
            value = struct.unpack(code, rng.randbytes(size))[0]
            if math.isfinite(value):
                return value
    low, high = (-(1 << (signal.length - 1)), (1 << (signal.length - 1)) - 1) if signal.is_signed \
        else (0, (1 << signal.length) - 1)
    return rng.choice([low, high, 0, rng.randint(low, high), rng.randint(low, high)])


def _mux_choices(message):
    """Every multiplexer's selectable values, from the signal tree."""
    choices = {}

    def walk(nodes):
        for node in nodes:
            if isinstance(node, dict):
                for name, branches in node.items():
                    choices.setdefault(name, set()).update(branches)
                    for children in branches.values():
                        walk(children)

    walk(message.signal_tree)
    return {name: sorted(values) for name, values in choices.items()}


def random_payload(rng, message):
    """A payload with raw values from each signal's whole range; valid multiplexer values."""
    muxes = _mux_choices(message)
    raw = {s.name: rng.choice(muxes[s.name]) if s.name in muxes else _extremes(rng, s)
           for s in message.signals}
    return message.encode(raw, scaling=False, strict=False)


def reference(message, payload, decode_choices):
    """cantools' decode of one frame: {signal: float, label or None where it gives nothing}."""
    decoded = message.decode(payload, decode_choices=decode_choices, allow_truncated=True)
    result = {}
    for signal in message.signals:
        value = decoded.get(signal.name)
        if decode_choices and signal.choices:
            if isinstance(value, cantools.database.namedsignalvalue.NamedSignalValue):
                result[signal.name] = str(value)
            else:  # a number without a label stays a number
                result[signal.name] = None if value is None else float(value)
        else:
            result[signal.name] = math.nan if value is None else float(value)
    return result


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    path = tmp_path_factory.mktemp("dbc") / "vehicle.dbc"
    path.write_text(DBC)
    return path


def make_log(database_path, frames_per_message=120, seed=7, backwards=False, walked=False, one_bus=False):
    """Frames of every message of the database, some cut short, plus frames to pass over;
    `backwards` stores the classic frames' records in reverse time order; `walked` stores
    them in records of varying kinds and the FD payloads apart, which the reader walks
    message by message instead of decoding the records straight into columns; `one_bus`
    leaves only the messages of standard identifiers, all on bus 1."""
    rng = random.Random(seed)
    db = cantools.database.load_file(str(database_path))
    frames = []
    for message in db.messages:
        if one_bus and message.is_extended_frame:
            continue
        for _ in range(frames_per_message):
            payload = random_payload(rng, message)
            if rng.random() < 0.15:
                cut = [n for n in (0, 1, 2, 3, 5, 7, 12, 20, 32, 48) if n < len(payload)]
                payload = payload[: rng.choice(cut)]
            frames.append((message.frame_id, message.is_extended_frame, payload))
    rng.shuffle(frames)
    classic = [CanFrame(0.001 * i, frame_id, payload, ide=ext, bus=1 if one_bus else 1 + i % 2)
               for i, (frame_id, ext, payload) in enumerate(frames) if len(payload) <= 8]
    fd = [CanFrame(0.001 * i + 0.0005, frame_id, payload, ide=ext, edl=len(payload) > 8, bus=1)
          for i, (frame_id, ext, payload) in enumerate(frames) if len(payload) > 8]
    passed_over = [CanFrame(0.0003, 0x7FF, b"\x01\x02")]
    if not one_bus:
        passed_over.append(CanFrame(0.0004, 0x101, b"\x00" * 8, ide=True))
    classic += passed_over
    remote = ChannelGroup([CanRemoteFrame(0.0002, 0x100, dlc=8)])
    if walked:
        return MdfFile([
            DataGroup([ChannelGroup(classic, record_id=1), ChannelGroup(remote.messages, record_id=2)],
                      record_id_size=1),
            DataGroup([ChannelGroup(fd, payload="vlsd", record_id=1, vlsd_record_id=2)], record_id_size=1),
            DataGroup([ChannelGroup([CanErrorFrame(0.0001)])]),
        ])
    return MdfFile([
        DataGroup([ChannelGroup(classic[::-1] if backwards else classic)]),
        DataGroup([ChannelGroup(fd, payload_size=64)]),
        DataGroup([remote]),
        DataGroup([ChannelGroup([CanErrorFrame(0.0001)])]),
    ])


@pytest.fixture(scope="module")
def log_path(database, tmp_path_factory):
    import mdfwriter

    path = tmp_path_factory.mktemp("log") / "vehicle.mf4"
    mdfwriter.write(path, make_log(database))
    return path


@pytest.fixture(scope="module")
def backwards_log_path(database, tmp_path_factory):
    import mdfwriter

    path = tmp_path_factory.mktemp("log") / "backwards.mf4"
    mdfwriter.write(path, make_log(database, backwards=True))
    return path


@pytest.fixture(scope="module")
def walked_log_path(database, tmp_path_factory):
    import mdfwriter

    path = tmp_path_factory.mktemp("log") / "walked.mf4"
    mdfwriter.write(path, make_log(database, walked=True))
    return path


@pytest.fixture(scope="module")
def one_bus_log_path(database, tmp_path_factory):
    import mdfwriter

    path = tmp_path_factory.mktemp("log") / "one_bus.mf4"
    mdfwriter.write(path, make_log(database, one_bus=True))
    return path


def frames_of(mdf, message):
    """Rows of get_data_frame() that are frames of the message, and their payloads."""
    table = mdf.get_data_frame()
    rows = (table["ID"] == message.frame_id) & (table["IDE"] == message.is_extended_frame)
    return table[rows], [bytes(p) for p in table["DataBytes"][rows]]


def check_against_cantools(result, mdf, db, decode_choices):
    for message in db.messages:
        table, payloads = frames_of(mdf, message)
        frame = result[message.name]
        assert list(frame.columns) == ["BusChannel"] + [s.name for s in message.signals]
        pandas.testing.assert_index_equal(frame.index, table.index)
        assert frame["BusChannel"].tolist() == table["BusChannel"].tolist()
        expected = [reference(message, payload, decode_choices) for payload in payloads]
        for signal in message.signals:
            column = frame[signal.name]
            wanted = [row[signal.name] for row in expected]
            if decode_choices and signal.choices:
                assert isinstance(column.dtype, pandas.CategoricalDtype)
                got = [None if isinstance(v, float) and math.isnan(v) else v for v in column.astype(object)]
                assert got == wanted, f"{message.name}.{signal.name}"
            else:
                assert column.dtype == numpy.float64
                numpy.testing.assert_array_equal(column.to_numpy(), numpy.array(wanted), f"{message.name}.{signal.name}")


# A file object is read with the interpreter lock held, a path without it; records
# stored out of time order are put in order; records the reader walks message by
# message give what records decoded straight into columns give.
@pytest.mark.parametrize("source", ["path", "file object", "records backwards", "records walked"])
@pytest.mark.parametrize("decode_choices", [False, True])
def test_every_value_equals_cantools_decode(log_path, backwards_log_path, walked_log_path, database,
                                            decode_choices, source):
    path = {"records backwards": backwards_log_path, "records walked": walked_log_path}.get(source, log_path)
    with open(path, "rb") as opened:
        mdf = velquin.MdfFile(opened if source == "file object" else str(path))
        db = cantools.database.load_file(str(database))
        result = mdf.get_signals(str(database), decode_choices=decode_choices)
        assert list(result) == [m.name for m in db.messages]
        check_against_cantools(result, mdf, db, decode_choices)


# Standard frames of one bus find their messages by identifier alone, other batches by
# (bus, flag, identifier): both give cantools' values and count the same frames of no message.
@pytest.mark.parametrize("batch_rows", [1 << 16, 7])
@pytest.mark.parametrize("decode_choices", [False, True])
def test_standard_frames_of_one_bus_equal_cantools_decode(one_bus_log_path, database, monkeypatch,
                                                          decode_choices, batch_rows):
    import velquin.signals

    monkeypatch.setattr(velquin.signals, "BATCH_ROWS", batch_rows)
    db = cantools.database.load_file(str(database))
    standard = cantools.database.can.Database([m for m in db.messages if not m.is_extended_frame])
    mdf = velquin.MdfFile(str(one_bus_log_path))
    result = mdf.get_signals(str(database), decode_choices=decode_choices)
    assert list(result) == [m.name for m in standard.messages]
    check_against_cantools(result, mdf, standard, decode_choices)
    assert result.summary.unknown_frames == {(1, 0x7FF, False): 1}


@pytest.mark.parametrize("form", ["path", "pathlib", "list", "database", "channel mapping"])
def test_database_forms_give_the_same_signals(log_path, database, form):
    db = cantools.database.load_file(str(database))
    argument = {
        "path": str(database),
        "pathlib": database,
        "list": [str(database)],
        "database": db,
        "channel mapping": {1: db, 2: str(database)},
    }[form]
    mdf = velquin.MdfFile(str(log_path))
    check_against_cantools(mdf.get_signals(argument), mdf, db, False)


def test_each_bus_channel_decodes_with_its_own_database(tmp_path, database):
    other = tmp_path / "other.dbc"
    other.write_text(OTHER_DBC)
    log = tmp_path / "buses.mf4"
    import mdfwriter

    mdfwriter.write(log, MdfFile([DataGroup([ChannelGroup([
        CanFrame(0.1, 0x100, b"\x08\x00\x00\x00\x00\x00\x00\x00", bus=1),
        CanFrame(0.2, 0x100, b"\x01\x02\x00\x00\x00\x00\x00\x00", bus=2),
        CanFrame(0.3, 0x100, b"\x10\x00\x00\x00\x00\x00\x00\x00", bus=1),
        CanFrame(0.4, 0x100, b"\x03\x04\x00\x00\x00\x00\x00\x00", bus=3),
    ])])]))
    result = velquin.MdfFile(str(log)).get_signals({1: str(database), 2: str(other)})
    assert sorted(result) == ["Brakes", "Engine"]
    assert result["Engine"]["BusChannel"].tolist() == [1, 1]
    assert result["Engine"]["Speed"].tolist() == [1.0, 2.0]
    assert result["Brakes"]["BusChannel"].tolist() == [2]
    assert result["Brakes"]["Pressure"].tolist() == [0x0102 * 0.01]


def test_a_database_file_changed_between_calls_is_read_again(tmp_path):
    log = tmp_path / "brakes.mf4"
    import mdfwriter

    mdfwriter.write(log, MdfFile([DataGroup([ChannelGroup([
        CanFrame(0.1, 0x100, b"\x01\x02\x00\x00\x00\x00\x00\x00")])])]))
    path = tmp_path / "brakes.dbc"
    path.write_text(OTHER_DBC)
    assert velquin.MdfFile(str(log)).get_signals(str(path))["Brakes"]["Pressure"].tolist() == [0x0102 * 0.01]
    # Same length, at once: only the scale differs.
    path.write_text(OTHER_DBC.replace("(0.01,0)", "(0.02,0)"))
    assert velquin.MdfFile(str(log)).get_signals(str(path))["Brakes"]["Pressure"].tolist() == [0x0102 * 0.02]
    path.write_text(OTHER_DBC.replace("Brakes", "Clutch"))
    assert list(velquin.MdfFile(str(log)).get_signals(str(path))) == ["Clutch"]


def test_frames_without_payload_give_nan(tmp_path, database):
    import mdfwriter

    log = tmp_path / "empty.mf4"
    mdfwriter.write(log, MdfFile([DataGroup([ChannelGroup([CanFrame(0.1, 0x100, b""), CanFrame(0.2, 0x100, b"")])])]))
    result = velquin.MdfFile(str(log)).get_signals(str(database))
    assert len(result["Engine"]) == 2 and result["Engine"].drop(columns="BusChannel").isna().all().all()
    assert result.summary.short_frames == {"Engine": 2}


def test_short_frames_are_logged_once_per_message(log_path, database, caplog):
    mdf = velquin.MdfFile(str(log_path))
    db = cantools.database.load_file(str(database))
    with caplog.at_level(logging.WARNING, logger="velquin"):
        mdf.get_signals(str(database))
    lines = [r.getMessage() for r in caplog.records if r.name == "velquin"]
    for message in db.messages:
        _, payloads = frames_of(mdf, message)
        short = sum(len(p) < message.length for p in payloads)
        mentions = [line for line in lines if line.startswith(message.name + ":")]
        if short:
            assert mentions == [f"{message.name}: {short} of {len(payloads)} frames are shorter than "
                                f"its {message.length} bytes: signals they do not hold are NaN"]
        else:
            assert mentions == []


def test_the_summary_says_what_matched(tmp_path, database, log_path):
    log = tmp_path / "summary.mf4"
    import mdfwriter

    mdfwriter.write(log, MdfFile([DataGroup([ChannelGroup([
        CanFrame(0.1, 0x100, bytes(8), bus=1),
        CanFrame(0.2, 0x100, bytes(3), bus=2),  # short
        CanFrame(0.3, 0x555, bytes(2), bus=1),
        CanFrame(0.4, 0x555, bytes(2), bus=1),
        CanFrame(0.5, 0x1234, bytes(8), ide=True, bus=2),
        CanFrame(0.6, 0x200, bytes([0, 1, 2, 3, 4, 5, 6, 7]), bus=1),
    ])])]))
    result = velquin.MdfFile(str(log)).get_signals(str(database))
    db = cantools.database.load_file(str(database))
    assert result.summary == velquin.signals.SignalSummary(
        unknown_frames={(1, 0x555, False): 2, (2, 0x1234, True): 1},
        unseen_messages=[m.name for m in db.messages if m.name not in ("Engine", "Mux")],
        short_frames={"Engine": 1},
    )
    done = velquin_command(str(log), "-d", str(database), "--to", str(tmp_path / "out"), "--format", "csv")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:] == [
        "3 frames of 2 identifiers in no database: 0x555 on 1 (2), 0x1234x on 2 (1)",
        f"{len(db.messages) - 2} messages never seen: "
        + ", ".join(m.name for m in db.messages if m.name not in ("Engine", "Mux")),
        "short frames: Engine (1)",
    ]
    # The random log: every frame is a message's or one of the two passed over.
    summary = velquin.MdfFile(str(log_path)).get_signals(str(database)).summary
    frames = velquin.MdfFile(str(log_path)).get_data_frame_can(payload="bytes")
    by_key = {(m.is_extended_frame, m.frame_id & 0x1FFFFFFF): m for m in db.messages}
    short = {}
    for identifier, extended, payload in zip(frames["ID"], frames["IDE"], frames["DataBytes"]):
        message = by_key.get((bool(extended), int(identifier)))
        if message is not None and len(payload) < message.length:
            short[message.name] = short.get(message.name, 0) + 1
    assert summary.unknown_frames == {(1, 0x7FF, False): 1, (1, 0x101, True): 1}
    assert summary.unseen_messages == [] and summary.short_frames == short


def test_a_multiplexer_value_without_signals_leaves_them_nan(tmp_path, database, caplog):
    log = tmp_path / "mux.mf4"
    import mdfwriter

    mdfwriter.write(log, MdfFile([DataGroup([ChannelGroup([
        CanFrame(0.1, 0x200, bytes([5, 1, 2, 3, 4, 5, 6, 7])),
        CanFrame(0.2, 0x12345, bytes([0x05, 1, 2, 3, 4, 5, 6, 7]), ide=True),
    ])])]))
    with caplog.at_level(logging.WARNING, logger="velquin"):
        result = velquin.MdfFile(str(log)).get_signals(str(database), decode_choices=True)
    assert caplog.records == []
    mux = result["Mux"].iloc[0]
    assert (math.isnan(mux["A"]), math.isnan(mux["B"]), math.isnan(mux["C"]), mux["Common"]) == (True, True, True, 7.0)
    assert mux["Sel"] == 5.0  # no label: the number, as cantools gives it
    ext = result["ExtMux"].iloc[0]
    assert ext["Top"] == 5.0 and ext[["Inner", "X", "Y", "Z"]].isna().all()


def test_j1939_matches_frames_by_parameter_group_number(tmp_path):
    dbc = tmp_path / "j1939.dbc"
    dbc.write_text(J1939_DBC)
    db = cantools.database.load_file(str(dbc))
    eec1, request = db.get_message_by_name("EEC1"), db.get_message_by_name("Request")
    # Other priorities and source addresses; a request to another destination address.
    frames = [
        (0.1, 0x0CF004FE, bytes([0, 0, 0, 0x40, 0x1F, 0, 0, 0])),
        (0.2, 0x18F00417, bytes([0, 0, 0, 0x20, 0x10, 0, 0, 0])),
        (0.3, 0x18EA2117, bytes([0xF1, 0xFE, 0x00])),
        (0.4, 0x18F00517, bytes(8)),
    ]
    log = tmp_path / "j1939.mf4"
    import mdfwriter

    mdfwriter.write(log, MdfFile([DataGroup([ChannelGroup(
        [CanFrame(t, frame_id, data, ide=True) for t, frame_id, data in frames])])]))
    mdf = velquin.MdfFile(str(log))
    by_pgn = mdf.get_signals(str(dbc), j1939=True)
    assert sorted(by_pgn) == ["EEC1", "Request"]
    for message, wanted in ((eec1, frames[:2]), (request, frames[2:3])):
        pgn = cantools.j1939.pgn_from_frame_id(message.frame_id)
        assert all(cantools.j1939.pgn_from_frame_id(f) == pgn for _, f, _ in wanted)
        for signal in message.signals:
            expected = [message.decode(data)[signal.name] for _, _, data in wanted]
            assert by_pgn[message.name][signal.name].tolist() == expected
    by_identifier = mdf.get_signals(str(dbc))
    assert list(by_identifier) == ["EEC1"] and len(by_identifier["EEC1"]) == 1


@pytest.mark.parametrize("data_groups", [
    [DataGroup([ChannelGroup([CanFrame(0.1, 0x555, b"\x01")])])],
    [],
])
def test_a_file_without_frames_of_the_database_gives_no_tables(tmp_path, database, data_groups):
    log = tmp_path / "other.mf4"
    import mdfwriter

    mdfwriter.write(log, MdfFile(data_groups))
    assert velquin.MdfFile(str(log)).get_signals(str(database)) == {}


@pytest.mark.parametrize("argument, error, text", [
    (42, TypeError, "database must be a path"),
    ({"1": "x.dbc"}, ValueError, "bus channels are integers from 0 to 255"),
    ({256: "x.dbc"}, ValueError, "bus channels are integers from 0 to 255"),
])
def test_a_database_argument_of_the_wrong_kind_is_refused(log_path, argument, error, text):
    with pytest.raises(error, match=text):
        velquin.MdfFile(str(log_path)).get_signals(argument)


def test_without_database_and_none_attached_says_so(log_path):
    with pytest.raises(ValueError, match="pass database="):
        velquin.MdfFile(str(log_path)).get_signals()


MISSING = textwrap.dedent(
    """
    import sys

    class Blocker:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == {blocked!r}:
                raise ImportError("blocked: " + name, name=name)
            return None

    sys.meta_path.insert(0, Blocker())
    import velquin

    assert "cantools" not in sys.modules
    try:
        velquin.MdfFile({path!r}).get_signals({database!r})
    except ImportError as error:
        print(error)
    """
)


@pytest.mark.parametrize("blocked", ["cantools", "numpy", "pandas", "pyarrow"])
def test_without_an_optional_module_get_signals_says_what_to_install(log_path, database, blocked):
    run = subprocess.run(
        [sys.executable, "-c", MISSING.format(blocked=blocked, path=str(log_path), database=str(database))],
        capture_output=True, text=True, env=dict(os.environ), timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert "pip install 'velquin[signals]'" in run.stdout
    assert f"{blocked} is not installed" in run.stdout


def velquin_command(*arguments):
    return subprocess.run([sys.executable, "-P", "-m", "velquin", "signals", *arguments],
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("form", ["csv", "parquet"])
def test_the_command_writes_a_file_per_message(log_path, database, tmp_path, form):
    if form == "parquet":
        pytest.importorskip("pyarrow")
    out = tmp_path / "signals"
    done = velquin_command(str(log_path), "--database", str(database), "--to", str(out), "--format", form)
    assert done.returncode == 0, done.stderr
    expected = velquin.MdfFile(str(log_path)).get_signals(str(database))
    assert sorted(p.name for p in out.iterdir()) == sorted(f"{name}.{form}" for name in expected)
    for name, frame in expected.items():
        path = out / f"{name}.{form}"
        if form == "csv":
            written = pandas.read_csv(path, index_col="TimeStamp", parse_dates=["TimeStamp"])
            written.index = written.index.as_unit("us")
            frame = frame.astype({"BusChannel": "int64"})
            pandas.testing.assert_frame_equal(written, frame, check_exact=True, check_freq=False)
        else:
            pandas.testing.assert_frame_equal(pandas.read_parquet(path), frame)


def test_the_command_writes_one_wide_file_by_channel_databases(tmp_path, database):
    other = tmp_path / "other.dbc"
    other.write_text(OTHER_DBC)
    log = tmp_path / "buses.mf4"
    import mdfwriter

    mdfwriter.write(log, MdfFile([DataGroup([ChannelGroup([
        CanFrame(0.1, 0x100, b"\x08\x00\x00\x00\x00\x00\x00\x00", bus=1),
        CanFrame(0.2, 0x100, b"\x01\x02\x00\x00\x00\x00\x00\x00", bus=2),
        CanFrame(0.3, 0x100, b"\x10\x00\x00\x00\x00\x00\x00\x00", bus=1),
    ])])]))
    out = tmp_path / "all.csv"
    done = velquin_command(str(log), "-d", f"1={database}", "-d", f"2={other}", "--to", str(out),
                           "--format", "csv", "--wide")
    assert done.returncode == 0, done.stderr
    written = pandas.read_csv(out)
    assert written["Message"].tolist() == ["Engine", "Brakes", "Engine"]
    assert written["BusChannel"].tolist() == [1, 2, 1]
    assert written["Engine.Speed"].tolist()[::2] == [1.0, 2.0]
    assert written["Brakes.Pressure"].tolist()[1] == 0x0102 * 0.01


@pytest.mark.parametrize("arguments, text", [
    (["-d", "1=a.dbc", "-d", "b.dbc"], "give every --database as CHANNEL=DB, or none of them"),
    (["-d", "{bad}"], "reading the database"),
])
def test_the_command_says_what_is_wrong(log_path, tmp_path, arguments, text):
    bad = tmp_path / "bad.dbc"
    bad.write_text("BO_ this is no database")
    arguments = [a.format(bad=bad) for a in arguments]
    done = velquin_command(str(log_path), *arguments, "--to", str(tmp_path / "out"))
    assert done.returncode == 1
    assert text in done.stderr and "Traceback" not in done.stderr


@pytest.mark.parametrize("compressed", [False, True])
def test_without_a_database_the_attached_ones_decode(tmp_path, log_path, database, compressed):
    import mdfwriter
    from mdfwriter import Attachment

    mdf = make_log(database)
    mdf.attachments = [
        Attachment("notes.txt", b"not a database", mime_type="text/plain"),
        Attachment("vehicle.dbc", DBC.encode(), compressed=compressed),
    ]
    path = tmp_path / "attached.mf4"
    mdfwriter.write(path, mdf)
    attached = velquin.MdfFile(str(path)).get_signals()
    given = velquin.MdfFile(str(log_path)).get_signals(str(database))
    assert list(attached) == list(given)
    for name, frame in given.items():
        pandas.testing.assert_frame_equal(attached[name], frame)


def test_an_attached_database_that_is_not_embedded_is_logged_and_not_used(tmp_path, caplog):
    import mdfwriter
    from mdfwriter import Attachment

    mdf = MdfFile([DataGroup([ChannelGroup([CanFrame(0.1, 0x100, bytes(8))])])])
    mdf.attachments = [Attachment("beside.dbc", embedded=False, md5=False)]
    path = tmp_path / "external.mf4"
    mdfwriter.write(path, mdf)
    with caplog.at_level(logging.WARNING, logger="velquin"), \
            pytest.raises(ValueError, match="the file has no CAN database attached"):
        velquin.MdfFile(str(path)).get_signals()
    assert [r.getMessage() for r in caplog.records] == [
        "attached database beside.dbc is not embedded in the file: not used"]


def test_read_signals_joins_the_files_in_time_order(log_path, backwards_log_path, database, tmp_path):
    import mdfwriter

    later = tmp_path / "later.mf4"  # overlaps the others: the same times, another start
    mdfwriter.write(later, make_log(database, frames_per_message=20, seed=3))
    sources = [str(log_path), str(later), str(backwards_log_path)]
    every = velquin.read_signals(sources, str(database), decode_choices=True, workers=2)
    singles = [velquin.MdfFile(source).get_signals(str(database), decode_choices=True) for source in sources]
    assert list(every) == list(singles[0])
    for name, table in every.items():
        parts = [single[name].assign(Source=source) for source, single in zip(sources, singles)
                 if name in single]
        expected = pandas.concat(parts).sort_index(kind="stable")
        assert list(table["Source"].cat.categories) == sources
        pandas.testing.assert_frame_equal(table.astype({"Source": str}), expected.astype({"Source": str}),
                                          check_categorical=False)
    assert every.summary.short_frames == {
        name: sum(single.summary.short_frames.get(name, 0) for single in singles)
        for name in every.summary.short_frames}
    assert every.summary.unknown_frames == {(1, 0x7FF, False): 3, (1, 0x101, True): 3}


def test_dask_read_signals_gives_a_partition_per_file_and_message(log_path, backwards_log_path, database):
    pytest.importorskip("dask.dataframe")
    import velquin.dask

    sources = [str(log_path), str(backwards_log_path)]
    lazy = velquin.dask.read_signals(sources, str(database), decode_choices=True)
    db = cantools.database.load_file(str(database))
    assert list(lazy) == [message.name for message in db.messages]
    eager = velquin.read_signals(sources, str(database), decode_choices=True)
    for name, frame in lazy.items():
        assert frame.npartitions == len(sources)
        computed = frame.compute(scheduler="sync")
        assert list(computed.columns) == list(eager[name].columns)
        pandas.testing.assert_frame_equal(computed.sort_index(kind="stable").astype({"Source": str}),
                                          eager[name].astype({"Source": str}), check_categorical=False)
    with pytest.raises(TypeError, match="needs the databases"):
        velquin.dask.read_signals(sources, None)


@pytest.mark.parametrize("decode_choices", [False, True])
def test_batches_of_any_size_give_the_same_tables(log_path, walked_log_path, database, monkeypatch,
                                                  decode_choices):
    import velquin.signals

    for source in (log_path, walked_log_path):
        whole = velquin.MdfFile(str(source)).get_signals(str(database), decode_choices=decode_choices)
        monkeypatch.setattr(velquin.signals, "BATCH_ROWS", 7)
        batched = velquin.MdfFile(str(source)).get_signals(str(database), decode_choices=decode_choices)
        monkeypatch.undo()
        assert list(batched) == list(whole)
        for name, table in whole.items():
            pandas.testing.assert_frame_equal(batched[name], table)
        assert batched.summary == whole.summary


@pytest.mark.parametrize("offset, rows", [(0, 21), (3, 7), (8, 9), (13, 1), (5, 0)])
def test_flags_are_read_from_their_bits_at_any_offset(offset, rows):
    pyarrow = pytest.importorskip("pyarrow")
    numpy = pytest.importorskip("numpy")
    from velquin.signals import _column

    flags = [bool(n * 7 % 3) for n in range(24)]
    batch = pyarrow.record_batch([pyarrow.array(flags)], names=["IDE"]).slice(offset, rows)
    assert _column(batch, "IDE", numpy).tolist() == [int(flag) for flag in flags[offset:offset + rows]]
