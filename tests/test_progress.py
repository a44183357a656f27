"""The progress report of the samplers: a callback, a tqdm bar on stderr, or nothing."""

import pytest

from dravena._progress import Progress


def test_callback_gets_running_counts(capsys):
    calls = []
    p = Progress(lambda done, total: calls.append((done, total)), 10, "label")
    for reads in (4, 4, 2):
        p.advance(reads)
    assert calls == [(4, 10), (8, 10), (10, 10)]
    assert capsys.readouterr() == ("", "")


def test_bar_ends_its_line_when_done_or_closed_early(capsys):
    p = Progress(True, 3, "Sampler")
    p.advance(1)
    p.advance(2)
    err = capsys.readouterr().err
    assert "Sampler" in err and "3/3 reads" in err and err.endswith("\n")

    stopped = Progress(True, 5, "Sampler")
    stopped.advance(2)
    stopped.close()
    stopped.close()  # closing twice is harmless
    err = capsys.readouterr().err
    assert "2/5 reads" in err and err.endswith("\n")


def test_silent_and_refused_reports(capsys):
    p = Progress(False, 2, "x")
    p.advance(2)
    p.close()
    assert capsys.readouterr() == ("", "")
    for bad in ("yes", 1, None):
        with pytest.raises(ValueError, match="progress must be True, False or a callable"):
            Progress(bad, 2, "x")
