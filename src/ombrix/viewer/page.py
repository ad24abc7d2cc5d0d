"""One self-contained HTML page: the viewer's script and style, the scene as JSON, arrays as base64 blocks.

Nothing is fetched at view time (no CDN, no server, no data URL fetches), so the file can be mailed,
archived or opened offline.
"""
from __future__ import annotations

import html
import json
from pathlib import Path

_HERE = Path(__file__).resolve().parent

_BODY = """<div id="ombrix-root">
<canvas id="ombrix-canvas"></canvas>
<canvas id="ombrix-gizmo" width="80" height="80"></canvas>
<div id="ombrix-scale"><div id="ombrix-scale-bar"></div><span id="ombrix-scale-label"></span></div>
<div id="ombrix-message"></div>
<div id="ombrix-panel">
<p id="ombrix-title"></p>
<div id="ombrix-legend"></div>
<div id="ombrix-states"></div>
<div class="ombrix-controls">
<label for="ombrix-size">point size</label>
<span><input id="ombrix-size" type="range" min="0.5" max="12" step="0.5"> <span id="ombrix-size-value"></span></span>
<label for="ombrix-color">colour</label>
<select id="ombrix-color"><option value="file">by input</option><option value="height">height</option>
<option value="rgb">file colours</option><option value="normal">normals</option></select>
<span></span><span><button id="ombrix-reset" type="button">reset view</button></span>
</div>
<div id="ombrix-notes"></div>
<div id="ombrix-report"></div>
<p id="ombrix-help">drag: rotate · right/shift-drag: pan · wheel: zoom · R: reset</p>
</div>
</div>"""


def _asset(name: str) -> str:
    return (_HERE / name).read_text(encoding="utf-8")


def _script_text(text: str) -> str:
    # Inside <script>, only "</" can end the element early; JSON allows "\\/" for "/".
    return text.replace("</", "<\\/")


def render_page(scene: dict, blocks: list) -> str:
    """The page's HTML text for a scene and its binary blocks (from scene.build_scene)."""
    data = json.dumps(scene, allow_nan=False, ensure_ascii=True, separators=(",", ":"))
    parts = [
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        f"<title>{html.escape(scene['title'])}</title>",
        "<link rel=\"icon\" href=\"data:,\">",  # no favicon request
        f"<style>{_asset('viewer.css')}</style></head>\n<body>\n{_BODY}\n",
        f"<script type=\"application/json\" id=\"ombrix-scene\">{_script_text(data)}</script>\n",
    ]
    for bid, text in blocks:  # base64 never contains "<"
        parts.append(f"<script type=\"application/octet-stream\" id=\"{bid}\">{text}</script>\n")
    script = _asset("viewer.js")
    if "</" in script:  # it would end the script element early
        raise RuntimeError("viewer.js must not contain '</'")
    parts.append(f"<script>{script}</script>\n</body></html>\n")
    return "".join(parts)
