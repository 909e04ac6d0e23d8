"""The velquin command."""
import os
import pathlib
import subprocess
import sys

import pytest

from mdfwriter import CanErrorFrame, CanFrame, ChannelGroup, DataGroup, E, LinFrame, MdfFile, header_comment_xml

START_NS = 1_718_000_000_000_000_000  # 2024-06-10 06:13:20 UTC


def run(*arguments):
    return subprocess.run([sys.executable, "-P", "-m", "velquin", *arguments], capture_output=True, text=True)


@pytest.fixture
def sample(write_mdf):
    path, _ = write_mdf(MdfFile(
        [DataGroup([ChannelGroup([CanFrame(0.25 + i, 0x100 + i, bytes([i])) for i in range(12)])]),
         DataGroup([ChannelGroup([CanErrorFrame(0.5)])]),
         DataGroup([ChannelGroup([LinFrame(0.125, 0x21, b"\xab")])])],
        start_time_ns=START_NS,
        header_comment=header_comment_xml({"Device": {"serial": E("4711", unit="-")}})))
    return path


def test_info_shows_the_essentials(sample):
    result = run("info", str(sample), "--messages", "3")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    for expected in [
        "Start time      2024-06-10 06:13:20.000000 UTC",
        "First message   2024-06-10 06:13:20.125000 UTC",
        "Data groups     3",
        "Messages        CAN_DataFrame 12, CAN_ErrorFrame 1, LIN_Frame 1",
        "  0.125000 - 00000021 - AB",
        "  0.250000 - 00000100 - 00",
        "  0.500000 - 00000000 - ",
        "  HDcomment.Device.serial = 4711 -",
    ]:
        assert expected in lines
    assert "  1.250000 - 00000101 - 01" not in lines


@pytest.mark.parametrize("make", [lambda p: p.with_suffix(".missing"), lambda p: p.with_name("text.txt")])
def test_info_on_a_file_that_cannot_be_opened(sample, make):
    path = make(sample)
    if path.suffix == ".txt":
        path.write_text("hello\n" * 100)
    result = run("info", str(path))
    assert result.returncode == 1
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1 and result.stderr.startswith(f"velquin: {path}: ")
    if path.suffix == ".txt":  # says what the file holds instead of MDF
        assert result.stderr.endswith('found bytes 68 65 6c 6c 6f 0a 68 65 ("hello\\x0ahe")\n')


@pytest.mark.parametrize("arguments", [
    ["-v", "info", "{file}"],
    ["info", "-v", "{file}"],
    ["info", "{file}", "--verbose", "-n", "1"],
])
def test_options_before_and_after_the_command(sample, arguments):
    result = run(*[a.format(file=sample) for a in arguments])
    assert result.returncode == 0, result.stderr
    assert "Data groups     3" in result.stdout


@pytest.fixture
def encrypted_sample(sample, tmp_path):
    from containers import encrypted_container

    wrapped = tmp_path / "wrapped.gf"
    wrapped.write_bytes(encrypted_container(sample.read_bytes(), "pw", identifier=0xAB, iterations=1000))
    (tmp_path / "passwords.json").write_text('{"000000AB": "pw"}')
    (tmp_path / "wrong.json").write_text('{"default": "wrong"}')
    return wrapped


@pytest.mark.parametrize("command", ["info", "finalize"])
@pytest.mark.parametrize("options, opens", [
    (["-p", "000000AB=pw"], True),
    (["--password", "default=pw", "-p", "other=x"], True),
    (["--passwords", "{dir}/passwords.json"], True),
    (["--passwords", "{dir}/wrong.json", "-p", "default=pw"], True),  # -p wins over the file
    (["--passwords", "{dir}/wrong.json"], False),
    ([], False),
])
def test_both_commands_take_both_password_options(encrypted_sample, tmp_path, command, options, opens):
    arguments = [command, str(encrypted_sample)]
    if command == "finalize":
        arguments.append(str(tmp_path / "out.mf4"))
    result = run(*arguments, *[o.format(dir=tmp_path) for o in options])
    assert result.returncode == (0 if opens else 1), result.stderr
    if not opens:
        assert result.stderr.startswith(f"velquin: {encrypted_sample}: Could not")


@pytest.mark.parametrize("destination, named", [
    ("{dir}/no/such/dir/out.mf4", "{dir}/no/such/dir/out.mf4: No such file or directory"),
    ("{dir}", "{dir}: Is a directory"),
])
def test_finalize_errors_name_the_paths_given(sample, tmp_path, destination, named):
    result = run("finalize", str(sample), destination.format(dir=tmp_path))
    assert result.returncode == 1
    assert result.stderr == f"velquin: {named.format(dir=tmp_path)}\n"
    assert ".tmp" not in result.stderr


def test_a_malformed_password_option_is_a_usage_error(sample):
    result = run("info", str(sample), "-p", "no-separator")
    assert result.returncode == 2 and "ID=PASSWORD" in result.stderr


SECRET = "Tr0ub4dor&3"


@pytest.mark.parametrize("arguments, status", [
    (["info", "{sample}", "-p", SECRET], 2),
    (["info", "{sample}", "--password", SECRET], 2),
    (["finalize", "{sample}", "{dir}/out.mf4", "-p", SECRET], 2),
    (["export", "{sample}", "--format", "csv", "--to", "{dir}/out.csv", "-p", SECRET], 2),
    (["convert", "{sample}", "--to", "{dir}/out.mf4", "-p", SECRET], 2),
    (["signals", "{sample}", "--to", "{dir}/signals", "-p", SECRET], 2),
    (["report", "{sample}", "--to", "{dir}/report.html", "-p", SECRET], 2),
    (["info", "{sample}", "--passwords", SECRET], 1),
    (["info", "{sample}", "--passwords", "{dir}/list.json"], 1),
    (["info", "{sample}", "--passwords", "{dir}/broken.json"], 1),
    (["info", "{sample}", "--passwords", "{dir}/latin1.json"], 1),
], ids=["-p without id", "--password without id", "finalize -p", "export -p", "convert -p", "signals -p", "report -p",
        "--passwords given the password",
        "--passwords holding a list", "--passwords no JSON", "--passwords not UTF-8"])
def test_what_was_given_as_a_password_is_never_shown(sample, tmp_path, arguments, status):
    (tmp_path / "list.json").write_text(f'["{SECRET}"]')
    (tmp_path / "broken.json").write_text(f'{{"default": "{SECRET}"')
    (tmp_path / "latin1.json").write_bytes(f'{{"default": "{SECRET}\xe9"}}'.encode("latin-1"))
    result = run(*[a.format(sample=sample, dir=tmp_path) for a in arguments])
    assert result.returncode == status, result.stderr
    assert SECRET not in result.stdout + result.stderr
    assert ("ID=PASSWORD" if status == 2 else "the --passwords file") in result.stderr


@pytest.mark.parametrize("sources, named", [
    (["{good}", "{bad}"], "{bad}: Could not open stream as MDF: no MDF identification block"),
    (["{bad}"], "{bad}: Could not open stream as MDF: no MDF identification block"),
    (["{good}", "{good}", "--kind", "LIN_Frame"], "export: asc files hold CAN traffic only"),
    (["{good}", "--kind", "LIN_Frame"], "{good}: asc files hold CAN traffic only"),
], ids=["the broken one of two", "one broken", "an error of no one file", "an error of the one file"])
def test_export_errors_name_their_file(sample, tmp_path, sources, named):
    bad = tmp_path / "bad.mf4"
    bad.write_bytes(b"hello\n" * 100)
    arguments = [a.format(good=sample, bad=bad) for a in sources]
    result = run("export", *arguments, "--format", "asc", "--to", str(tmp_path / "out.asc"))
    assert result.returncode == 1
    assert result.stderr.startswith(f"velquin: {named.format(good=sample, bad=bad)}"), result.stderr


MAKE_SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "make_sample.py"


@pytest.mark.parametrize("arguments, status, shown", [
    (["--help"], 0, "usage: make_sample.py [-h] OUT.mf4"),
    (["-h"], 0, "four data groups"),
    ([], 2, "the following arguments are required: OUT.mf4"),
    (["a.mf4", "b.mf4"], 2, "unrecognized arguments: b.mf4"),
], ids=["--help", "-h", "no file", "two files"])
def test_make_sample_explains_itself_and_writes_only_when_asked(tmp_path, arguments, status, shown):
    result = subprocess.run([sys.executable, str(MAKE_SAMPLE), *arguments], capture_output=True, text=True,
                            cwd=tmp_path)
    assert (result.returncode, os.listdir(tmp_path)) == (status, [])
    assert shown in result.stdout + result.stderr


def test_make_sample_writes_a_file_velquin_reads(tmp_path):
    out = tmp_path / "sample.mf4"
    subprocess.run([sys.executable, str(MAKE_SAMPLE), str(out)], check=True)
    result = run("info", str(out))
    assert result.returncode == 0 and "Data groups     4" in result.stdout, result.stderr
