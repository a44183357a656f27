"""A minimal progress report for long sampling calls: a text bar on stderr, or
a user callback."""

from __future__ import annotations

import sys
import time


class Progress:
    """Counts finished reads. `report` is False (silent), True (a bar on
    stderr) or a callable taking (finished reads, total reads)."""

    WIDTH = 30

    def __init__(self, report, total: int, label: str):
        if not (isinstance(report, bool) or callable(report)):
            raise ValueError(f"progress must be True, False or a callable, got {report!r}")
        self.report = report
        self.total = total
        self.label = label
        self.done = 0
        self.start = self.drawn = time.perf_counter()
        if report is True:
            self._draw()

    def advance(self, reads: int) -> None:
        self.done += reads
        if callable(self.report):
            self.report(self.done, self.total)
        elif self.report:
            # Redraw at most ten times a second, and always at the end.
            if self.done < self.total and time.perf_counter() - self.drawn < 0.1:
                return
            self._draw()
            if self.done >= self.total:
                sys.stderr.write("\n")
                sys.stderr.flush()

    def _draw(self) -> None:
        filled = self.WIDTH * self.done // max(self.total, 1)
        self.drawn = time.perf_counter()
        elapsed = self.drawn - self.start
        sys.stderr.write(
            f"\r{self.label} [{'#' * filled}{'.' * (self.WIDTH - filled)}] "
            f"{self.done}/{self.total} reads, {elapsed:.1f} s"
        )
        sys.stderr.flush()
