"""Every file of the corpus of other tools' MDF 4 files, read as asammdf reads it.

The corpus (VELQUIN_CORPUS_DIR, else ../shared/corpus/files beside the repository) holds bus logs
and files of plain signals. asammdf reads every file once, in one peer process
(tests/peers/read_asammdf.py from the peers' interpreter); velquin then gives the frames asammdf
gives from a bus log, and from a file of plain signals no message and a reason per data group.
A file neither reads is refused by velquin with the block that breaks it.
"""
import json
import os
import pathlib

import pytest

import velquin
from test_peer_layouts import KINDS, _asammdf_frames, _peer, _velquin_frames

_REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
_CANDIDATES = [
    os.environ.get("VELQUIN_CORPUS_DIR"),
    _REPOSITORY.parent / "shared" / "corpus" / "files",
    "/work/shared/corpus/files",
]
CORPUS = next((pathlib.Path(c) for c in _CANDIDATES if c and pathlib.Path(c).is_dir()), None)
if CORPUS is None:
    pytest.skip("no corpus of other tools' files", allow_module_level=True)

FILES = sorted(path.name for path in CORPUS.iterdir() if path.is_file())


@pytest.fixture(scope="module")
def asammdf_reads():
    """What asammdf reads from every file of the corpus, by file name."""
    reports = json.loads(_peer("read_asammdf.py", *(CORPUS / name for name in FILES)))
    return {pathlib.Path(path).name: report for path, report in reports.items()}


@pytest.mark.parametrize("name", FILES)
def test_reads_what_asammdf_reads(asammdf_reads, name):
    report = asammdf_reads[name]
    if not report["opens"]:
        # Neither reads it: velquin says which block breaks the file.
        with pytest.raises(velquin.MdfError) as refused:
            velquin.MdfFile(CORPUS / name)
        assert "offset 0x" in refused.value.reason
        return
    mdf = velquin.MdfFile(CORPUS / name)
    asammdf_frames = {kind: _asammdf_frames(report, kind) for kind in KINDS}
    for kind in KINDS:
        assert _velquin_frames(mdf, kind) == asammdf_frames[kind], kind
    if not any(asammdf_frames.values()):
        notes = mdf._decode_notes()
        assert notes and all(notes), "every data group of plain signals says why it gives no message"
