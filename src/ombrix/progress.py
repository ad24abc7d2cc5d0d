"""Progress on stderr for the command-line tool: stage name, percentage and an estimate of the time left.

Nothing is shown during the first second (short runs stay silent). On a terminal one line is redrawn a few times
a second, also while a long C++ call runs (it releases the GIL); elsewhere (`--progress` into a file or pipe) a
line is written per stage.
"""
from __future__ import annotations

import sys
import threading
import time

DELAY = 1.0
TICK = 0.25


class ProgressLine:
    def __init__(self, stream=None, enabled: bool = True):
        self.stream = stream or sys.stderr
        self.enabled = enabled
        self.tty = enabled and hasattr(self.stream, "isatty") and self.stream.isatty()
        self.t0 = time.monotonic()
        self.stage, self.fraction, self.stage_t0 = "", 0.0, self.t0
        self.attempt_t0 = self.t0
        self.drawn = False
        self.last_written = ""
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        if self.tty:
            self._thread = threading.Thread(target=self._tick, daemon=True)
            self._thread.start()

    def __call__(self, stage: str, fraction: float) -> None:
        if not self.enabled:
            return
        with self._lock:
            attempt = stage.split(":")[0]
            if attempt != self.stage.split(":")[0]:
                self.attempt_t0 = time.monotonic()
            if stage != self.stage:
                self.stage_t0 = time.monotonic()
            self.stage, self.fraction = stage, fraction
        if not self.tty:
            self._line_per_stage()

    def _text(self) -> str:
        now = time.monotonic()
        pct = f"{self.fraction * 100:3.0f}%"
        spent = now - self.attempt_t0
        eta = ""
        if 0.02 < self.fraction < 1.0 and spent > 0.5:
            eta = f", about {max(0.0, spent * (1 - self.fraction) / self.fraction):.0f} s left"
        return f"[ombrix] {self.stage} {pct} ({now - self.t0:.0f} s{eta})"

    def _line_per_stage(self) -> None:
        if time.monotonic() - self.t0 < DELAY or self.stage == self.last_written or self.stage == "done":
            return
        self.last_written = self.stage
        print(self._text(), file=self.stream, flush=True)

    def _tick(self) -> None:
        while not self._stop.wait(TICK):
            if time.monotonic() - self.t0 < DELAY or not self.stage or self.stage == "done":
                continue
            with self._lock:
                text = self._text()
            self.stream.write("\r" + text[:max(20, 119)].ljust(100) + "\r")
            self.stream.flush()
            self.drawn = True

    def close(self) -> None:
        """Stops redrawing and clears the line (call before printing anything else on stderr)."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self.drawn:
            self.stream.write("\r" + " " * 120 + "\r")
            self.stream.flush()
