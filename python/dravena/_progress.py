"""Progress of long sampling calls: a tqdm bar on stderr, or a user callback."""

from __future__ import annotations

import sys

from tqdm import tqdm


class Progress:
    """Counts finished reads. `report` is False (silent), True (a bar on
    stderr) or a callable taking (finished reads, total reads)."""

    BAR_FORMAT = "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} reads [{elapsed}<{remaining}]"

    def __init__(self, report, total: int, label: str):
        if not (isinstance(report, bool) or callable(report)):
            raise ValueError(f"progress must be True, False or a callable, got {report!r}")
        self.report = report
        self.total = total
        self.label = label
        self.done = 0
        self.bar = None
        if report is True:
            self.bar = tqdm(
                total=total, desc=label, file=sys.stderr, bar_format=self.BAR_FORMAT, dynamic_ncols=True, leave=True
            )

    def advance(self, reads: int) -> None:
        self.done += reads
        if callable(self.report):
            self.report(self.done, self.total)
        elif self.bar is not None:
            self.bar.update(reads)
            if self.done >= self.total:
                self.close()

    def close(self) -> None:
        """Ends the bar (a call stopped early leaves it short of its total)."""
        if self.bar is not None:
            self.bar.close()
            self.bar = None
