"""Limits on what containers unpack to, and large payloads spilled to a temporary file."""
import io
import functools
import json
import os
import re
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

import containers
import mdfstorage
import mdfwriter
from mdfstorage import Storage
from velquin import MdfError, MdfFile

MiB = 1 << 20
PASSWORD = "limits"
UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture(scope="module")
def plain():
    """An MDF file of some 100 kB, and its messages."""
    frames = [mdfwriter.CanFrame(0.001 * i, 0x100 + i % 500, bytes([i % 256] * 8))
              for i in range(5000)]
    data = mdfwriter.build(
        mdfwriter.MdfFile([mdfwriter.DataGroup([mdfwriter.ChannelGroup(frames)])])).data
    return data, [str(m) for m in MdfFile(io.BytesIO(data)).get_iterator()]


def bomb(unpacked_size, **fields):
    return containers.compressed_container(
        b"", 15, 14, compressed=containers.heatshrink_bomb(unpacked_size), **fields)


def padded(mdf, size):
    """A compressed container of the MDF file followed by zero bytes up to `size`
    (bytes behind the file's blocks are ignored): a genuine file of any ratio."""
    stream = containers.heatshrink_bomb(size, 15, 14, prefix=mdf, fill=0)
    return containers.compressed_container(b"", 15, 14, compressed=stream)


@functools.lru_cache(maxsize=None)
def nested_bomb(inner_size):
    """A small compressed container holding a bomb container: each level alone
    stays far below the ratio limit's reach at first, the total does not."""
    inner = bomb(inner_size)
    return containers.compressed_container(inner, 15, 14)


def refusal(data, **keywords):
    """The message and the reason of the error opening `data` raises."""
    with pytest.raises(MdfError) as raised:
        MdfFile(io.BytesIO(data), **keywords)
    return str(raised.value), raised.value.reason


LIMIT_CASES = {
    "ratio, defaults": (
        lambda plain: bomb(64 * MiB), {}, "expansion limit of 100:1", "level 1"),
    "size, set per call": (
        lambda plain: bomb(8 * MiB), {"max_unpacked_size": 4 * MiB},
        f"unpacked size limit of {4 * MiB} bytes", "level 1"),
    "ratio, set per call": (
        lambda plain: padded(plain[0], 40 * MiB), {"max_unpack_ratio": 2},
        "expansion limit of 2:1", "level 1"),
    "nested bomb counts the total": (
        lambda plain: nested_bomb(2 << 30), {}, "expansion limit of 100:1", "level 2"),
    "size limit inside an encrypted container": (
        lambda plain: containers.encrypted_container(plain[0], PASSWORD, iterations=1000),
        {"max_unpacked_size": 1000, "passwords": {"default": PASSWORD}},
        "unpacked size limit of 1000 bytes", "encrypted container at level 1"),
    "both levels count": (
        lambda plain: containers.compressed_container(
            containers.compressed_container(plain[0])),
        lambda plain: {"max_unpacked_size": len(plain[0]) + 100}, "unpacked size limit",
        "level 2"),
}


@pytest.mark.parametrize("name", list(LIMIT_CASES))
def test_limit_refuses_with_which_limit_and_where(plain, name):
    make, keywords, limit, where = LIMIT_CASES[name]
    if callable(keywords):
        keywords = keywords(plain)
    message, reason = refusal(make(plain), **keywords)
    assert message == "Could not decompress stream"
    assert limit in reason and where in reason


def test_container_just_under_the_limits_opens(plain):
    data, messages = plain
    size = 20 * MiB
    container = padded(data, size)
    ratio = -(-size // len(container))  # rounded up: exactly enough
    exact = {"max_unpacked_size": size, "max_unpack_ratio": ratio}
    opened = MdfFile(io.BytesIO(container), **exact)
    assert [str(m) for m in opened.get_iterator()] == messages
    for name, limit in [("max_unpacked_size", "unpacked size limit"),
                        ("max_unpack_ratio", "expansion limit")]:
        message, reason = refusal(container, **dict(exact, **{name: exact[name] - 1}))
        assert message == "Could not decompress stream" and limit in reason


@pytest.mark.parametrize("keywords, error", [
    ({"max_unpacked_size": 0}, ValueError),
    ({"max_unpacked_size": -5}, ValueError),
    ({"max_unpacked_size": 1.5}, TypeError),
    ({"max_unpacked_size": True}, TypeError),
    ({"max_unpack_ratio": 0}, ValueError),
    ({"spill_threshold": -1}, ValueError),
    ({"spill_threshold": "1M"}, TypeError),
    ({"temp_dir": 3}, TypeError),
])
def test_bad_settings_are_refused(plain, keywords, error):
    with pytest.raises(error):
        MdfFile(io.BytesIO(plain[0]), **keywords)


CHILD = textwrap.dedent("""
    import io, json, resource, sys
    import velquin
    path, margin, keywords = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    data = open(path, "rb").read()
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + margin, mapped + margin))
    try:
        velquin.MdfFile(io.BytesIO(data), **keywords)
        error, reason = None, None
    except Exception as caught:
        error, reason = f"{type(caught).__name__}: {caught}", getattr(caught, "reason", None)
    print(json.dumps({"error": error, "reason": reason}))
""")


def run_child(tmp_path, data, margin, **keywords):
    path = tmp_path / "source.gf"
    path.write_bytes(data)
    keywords["temp_dir"] = str(tmp_path)
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), str(margin), json.dumps(keywords)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


BOMBS = {
    # The file of the report: 1.1 MB that unpacks to 5 GB. The ratio allows
    # 100 times its size, which stays in memory below the spill threshold.
    "1.1 MB bomb": (lambda: bomb(5_000_000_000), {}, 192 * MiB,
                    "level 1: expansion limit", 115 * 10**6),
    "100 kB bomb": (lambda: bomb(400 * MiB), {}, 48 * MiB, "level 1: expansion limit", 16 * MiB),
    "nested bomb": (lambda: nested_bomb(2 << 30), {}, 48 * MiB,
                    "level 2: expansion limit", 16 * MiB),
    "bomb past the spill threshold": (
        lambda: bomb(1 << 30), {"max_unpack_ratio": 100000, "max_unpacked_size": 64 * MiB,
                                "spill_threshold": 8 * MiB}, 48 * MiB,
        "level 1: unpacked size limit", 64 * MiB),
}


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name", list(BOMBS))
def test_bomb_is_refused_early_in_little_memory(tmp_path, name):
    make, keywords, margin, where, most_unpacked = BOMBS[name]
    outcome = run_child(tmp_path, make(), margin, **keywords)
    assert outcome["error"] == "MdfError: Could not decompress stream"
    assert where in outcome["reason"]
    unpacked = int(re.search(r"after (\d+) bytes unpacked", outcome["reason"]).group(1))
    assert unpacked <= most_unpacked


def held_files(directory):
    """The temporary files this process holds open in `directory`, with their modes."""
    held = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(directory) + "/"):
            held[target] = os.stat(f"/proc/self/fd/{fd}").st_mode & 0o777
    return held


SPILLED = {
    "compressed": (lambda d: containers.compressed_container(d, 11, 4), {}),
    "encrypted": (lambda d: containers.encrypted_container(d, PASSWORD, iterations=1000),
                  {"default": PASSWORD}),
    "compressed inside encrypted": (
        lambda d: containers.encrypted_container(
            containers.compressed_container(d, 11, 4), PASSWORD, iterations=1000),
        {"default": PASSWORD}),
}


@pytest.mark.parametrize("name", list(SPILLED))
def test_payload_past_the_threshold_spills_and_leaves_nothing_behind(plain, tmp_path, name):
    data, messages = plain
    wrap, passwords = SPILLED[name]
    spill_dir = tmp_path / "spill"
    spill_dir.mkdir()
    mdf = MdfFile(io.BytesIO(wrap(data)), passwords=passwords, spill_threshold=16 * 1024,
                  temp_dir=spill_dir)
    held = held_files(spill_dir)
    assert len(held) == 1 and set(held.values()) == {0o600}
    assert os.listdir(spill_dir) == []  # the file has no name
    assert [str(m) for m in mdf.get_iterator()] == messages
    del mdf
    assert held_files(spill_dir) == {}


FAILING_MIDWAY = {
    "damaged footer": lambda d: containers.flip_bit(containers.compressed_container(d), -1),
    "damaged tag": lambda d: containers.flip_bit(
        containers.encrypted_container(d, PASSWORD, iterations=1000), -1),
    "size limit after spilling": lambda d: containers.compressed_container(d + bytes(MiB)),
}


@pytest.mark.parametrize("name", list(FAILING_MIDWAY))
def test_failure_after_spilling_leaves_nothing_behind(plain, tmp_path, name):
    spill_dir = tmp_path / "spill"
    spill_dir.mkdir()
    with pytest.raises(RuntimeError):
        MdfFile(io.BytesIO(FAILING_MIDWAY[name](plain[0])), passwords={"default": PASSWORD},
                spill_threshold=4096, temp_dir=spill_dir, max_unpacked_size=len(plain[0]) + 1000)
    assert held_files(spill_dir) == {} and os.listdir(spill_dir) == []


def test_source_failing_midway_leaves_nothing_behind(plain, tmp_path):
    container = containers.compressed_container(plain[0])

    class FailsLate(io.BytesIO):
        def read(self, n=-1):
            if self.tell() > len(container) // 2:
                raise OSError("device gone")
            return super().read(n)

    spill_dir = tmp_path / "spill"
    spill_dir.mkdir()
    with pytest.raises(OSError, match="device gone"):
        MdfFile(FailsLate(container), spill_threshold=4096, temp_dir=spill_dir)
    assert held_files(spill_dir) == {}


def test_killed_process_leaves_no_temporary_file(plain, tmp_path):
    spill_dir = tmp_path / "spill"
    spill_dir.mkdir()
    source = tmp_path / "source.gf"
    source.write_bytes(containers.compressed_container(plain[0]))
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, velquin
            mdf = velquin.MdfFile(sys.argv[1], spill_threshold=0, temp_dir=sys.argv[2])
            print("open", flush=True)
            sys.stdin.read()
        """), str(source), str(spill_dir)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "open\n"
        assert os.listdir(spill_dir) == []
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert os.listdir(spill_dir) == []


def test_unusable_temp_dir_says_why(plain, tmp_path):
    missing = tmp_path / "missing"
    message, reason = refusal(containers.compressed_container(plain[0]),
                              spill_threshold=0, temp_dir=missing)
    assert message == "Could not decompress stream"
    assert f"could not create a temporary file in {missing}" in reason


def test_finalize_takes_the_same_limits(plain, tmp_path):
    import velquin

    data, messages = plain
    source = tmp_path / "source.gf"
    source.write_bytes(containers.compressed_container(data))
    destination = tmp_path / "finalized.mf4"
    with pytest.raises(RuntimeError) as raised:
        velquin.finalize(source, destination, max_unpacked_size=len(data) - 1)
    assert str(raised.value) == "Could not decompress stream"
    assert not destination.exists()
    velquin.finalize(source, destination, max_unpacked_size=len(data), spill_threshold=0,
                     temp_dir=tmp_path)
    assert [str(m) for m in MdfFile(destination).get_iterator()] == messages


@pytest.mark.parametrize("command", ["info", "finalize"])
@pytest.mark.parametrize("size, code, says", [
    ("1K", 1, "Could not decompress stream"),
    ("1G", 0, ""),
    ("lots", 2, "expected a size such as"),
])
def test_command_line_limit(plain, tmp_path, command, size, code, says):
    source = tmp_path / "source.gf"
    source.write_bytes(containers.compressed_container(plain[0]))
    extra = [str(tmp_path / "out.mf4")] if command == "finalize" else []
    done = subprocess.run(
        [sys.executable, "-P", "-m", "velquin", command, str(source), *extra,
         "--max-unpacked-size", size], capture_output=True, text=True)
    assert done.returncode == code, done.stderr
    assert says in done.stderr



@pytest.fixture(scope="module")
def deflated():
    """An MDF file whose records sit in ##DZ blocks of 460 bytes each, the bytes those
    state inflated (the records), and its messages."""
    frames = [mdfwriter.CanFrame(0.001 * i, 0x100 + i, bytes([i % 256] * 8)) for i in range(200)]

    def built(storage):
        group = mdfwriter.DataGroup([mdfwriter.ChannelGroup(frames)], storage=storage)
        return mdfwriter.build(mdfwriter.MdfFile([group]))

    data = built(Storage("dl-dz", block_size=460)).data
    records = len(built(Storage("dt")).data_groups[0].data_block.data)
    return data, records, [str(m) for m in MdfFile(io.BytesIO(data)).get_iterator()]


# max_unpacked_size is one budget per source: a container's payload and the file's ##DZ
# blocks draw on it together. Each case: the source, the limit, the block the reason
# names, the cause and the inflate limit it names, from (file, bytes its blocks state).
DEFLATE_CASES = {
    "all blocks together": (lambda data: data, lambda data, stated: stated - 1, "##DL",
                            "inflate limit of a file", lambda data, stated: stated - 1),
    "one block alone": (lambda data: data, lambda data, stated: 100, "##DZ",
                        "inflate limit of one block", lambda data, stated: 100),
    "behind a container": (containers.compressed_container,
                           lambda data, stated: len(data) + stated - 1, "##DL",
                           "inflate limit of a file", lambda data, stated: stated - 1),
}


@pytest.mark.parametrize("name", list(DEFLATE_CASES))
def test_unpacked_size_bounds_deflated_blocks(deflated, name):
    data, stated, messages = deflated
    wrap, limit, block, cause, named = DEFLATE_CASES[name]
    source = wrap(data)
    message, reason = refusal(source, max_unpacked_size=limit(data, stated))
    assert message == "Could not open stream as MDF"
    assert reason.startswith(f"{block} at offset") and f"{cause} ({named(data, stated)} bytes)" in reason
    enough = MdfFile(io.BytesIO(source), max_unpacked_size=len(data) + stated)
    assert [str(m) for m in enough.get_iterator()] == messages


def listing_one_block(times, block_bytes):
    """A file whose ##DL lists one honest ##DZ block (block_bytes of zero records) `times`
    times: a walk inflates it at every place the list names it."""
    frames = [mdfwriter.CanFrame(0.001 * i, 0x100, bytes(8)) for i in range(4)]
    built = mdfwriter.build(mdfwriter.MdfFile(
        [mdfwriter.DataGroup([mdfwriter.ChannelGroup(frames)], storage=Storage("dl-dz", block_size=1))]))
    data_list = built.data_groups[0].data_block
    block = mdfstorage.dz_block(bytes(block_bytes), "DT", False, 0, tail=1)
    data_list.links = [None] + [block] * times
    data_list.data = struct.pack("<B3xIQ", 1, times, block_bytes)
    return built.data


# Refused at open, before anything is inflated, naming the list; each case: the times the
# block is listed, its size, the limit given.
REPEATED_CASES = {
    "under a size limit": (64, 1 * MiB, 32 * MiB),
    "the issue's file, size limit given": (1100, 16 * MiB, 64 * MiB),
    "the issue's file, default limits": (1100, 16 * MiB, None),
}


@pytest.mark.parametrize("name", list(REPEATED_CASES))
def test_a_block_listed_many_times_counts_at_every_place(name):
    times, block_bytes, limit = REPEATED_CASES[name]
    data = listing_one_block(times, block_bytes)
    keywords = {} if limit is None else {"max_unpacked_size": limit}
    message, reason = refusal(data, **keywords)
    assert message == "Could not open stream as MDF"
    assert reason.startswith("##DL at offset") and "each time it lists them" in reason, reason
    # Listed fewer times the same block is read at each place: 4 records of 0s each time.
    fits = listing_one_block(3, 4 * 23)
    assert len(MdfFile(io.BytesIO(fits), **keywords).get_data_frame()) == 3 * 4


def test_a_block_listed_4096_times_is_refused_in_bounded_time_and_memory(tmp_path):
    path = tmp_path / "listed.mf4"
    path.write_bytes(listing_one_block(4096, 16 * MiB))
    assert path.stat().st_size < 200_000
    script = textwrap.dedent(f"""
        import resource, velquin
        try:
            velquin.MdfFile({str(path)!r}).get_data_frame()
        except velquin.MdfError as error:
            print(error.reason)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    reason, peak_kib = done.stdout.strip().splitlines()
    assert reason.startswith("##DL at offset"), done.stderr
    assert int(peak_kib) < (2048 if UNDER_SANITIZER else 400) * 1024


# Compressed attachments inflate against the same limit, all together, checked against
# the sizes they state before anything is inflated. Each case: the limit, refused or not.
@pytest.mark.parametrize("limit, refused", [(2 * 600 - 1, True), (2 * 600, False), (None, False)])
def test_unpacked_size_bounds_compressed_attachments(limit, refused):
    attachments = [mdfwriter.Attachment(f"a{i}.dbc", bytes(600), compressed=True) for i in range(2)]
    data = mdfwriter.build(mdfwriter.MdfFile([], attachments=attachments)).data
    keywords = {} if limit is None else {"max_unpacked_size": limit}
    mdf = MdfFile(io.BytesIO(data), **keywords)
    if not refused:
        assert [a.data for a in mdf.get_attachments()] == [bytes(600)] * 2
        return
    with pytest.raises(MdfError, match="Attachment 'a1.dbc' could not be read") as raised:
        mdf.get_attachments()
    assert f"1200 inflated bytes, more than the unpacked size limit of {limit} bytes" in raised.value.reason
