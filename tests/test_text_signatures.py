"""The text signatures are part of the interface: every callable's
__text_signature__ (and each class's constructor line) stays exactly as
recorded in tests/data/text_signatures.txt."""
import difflib

from text_signatures import DATA, render


def test_text_signatures_unchanged():
    live = render()
    recorded = DATA.read_text()
    assert recorded.count("\n") > 300  # the whole module is listed, not an empty walk
    diff = "".join(difflib.unified_diff(recorded.splitlines(True), live.splitlines(True), "recorded", "live"))
    assert live == recorded, diff
