// ombrix viewer: draws the scene embedded in this page with WebGL2 (point sprites, lines, shaded triangles).
// Everything it needs is in the page: the scene description as JSON and each array as base64 little-endian
// binary, so the page works from a file with no server and no network.
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const scene = JSON.parse($("ombrix-scene").textContent);
  const api = { ready: false, loadMs: null, error: null, layers: [], timings: { start: performance.now() } };
  window.ombrixViewer = api;

  function fail(message) {
    api.error = message;
    const box = $("ombrix-message");
    box.textContent = message;
    box.style.display = "block";
  }
  window.addEventListener("error", (e) => fail("The viewer stopped: " + e.message));

  // --- binary blocks ---------------------------------------------------------------------------
  function bytesOf(id) {
    const text = $(id).textContent;
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
    const s = atob(text);
    const n = s.length;
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  function typed(block, Type) {
    if (!block) return null;
    const b = bytesOf(block);
    return new Type(b.buffer, b.byteOffset, b.byteLength / Type.BYTES_PER_ELEMENT);
  }

  // --- small matrix helpers (column-major, as WebGL expects) ------------------------------------
  function perspective(fovy, aspect, near, far) {
    const f = 1 / Math.tan(fovy / 2), nf = 1 / (near - far);
    return [f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) * nf, -1, 0, 0, 2 * far * near * nf, 0];
  }
  function mul4(a, b) {
    const o = new Array(16);
    for (let c = 0; c < 4; c++)
      for (let r = 0; r < 4; r++) {
        let s = 0;
        for (let k = 0; k < 4; k++) s += a[k * 4 + r] * b[c * 4 + k];
        o[c * 4 + r] = s;
      }
    return o;
  }
  // 3x3 rotations are stored as rows [[r00,r01,r02],[r10,...],...]: row i is view axis i in world coordinates.
  function mul3(a, b) {
    return [0, 1, 2].map((i) => [0, 1, 2].map((j) => a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j]));
  }
  function axisAngle(ax, ang) {
    const [x, y, z] = ax, c = Math.cos(ang), s = Math.sin(ang), t = 1 - c;
    return [[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
            [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
            [t * x * z - s * y, t * y * z + s * x, t * z * z + c]];
  }
  const norm = (v) => { const l = Math.hypot(v[0], v[1], v[2]) || 1; return [v[0] / l, v[1] / l, v[2] / l]; };
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  function lookRotation(eye, up) {
    const back = norm(eye);
    let right = cross(up, back);
    if (Math.hypot(...right) < 1e-6) right = cross([0, 1, 0], back);
    right = norm(right);
    return [right, cross(back, right), back];
  }

  // --- GL setup --------------------------------------------------------------------------------
  const canvas = $("ombrix-canvas");
  // Multisampling costs much on software renderers and adds little to dense points.
  const gl = canvas.getContext("webgl2", { antialias: scene.shown <= 500000, preserveDrawingBuffer: false });
  if (!gl) { fail("This browser cannot draw WebGL2, which the viewer needs."); return; }

  const VS = `#version 300 es
layout(location=0) in vec3 aPos;
layout(location=1) in vec3 aColor;
layout(location=2) in vec3 aNormal;
uniform mat4 uMVP;
uniform mat3 uViewRot;
uniform float uPointSize;
uniform int uMode;      // 0 solid, 1 height, 2 normal, 3 file colours
uniform int uLit;
uniform vec3 uSolid;
uniform vec3 uUp;
uniform vec2 uHeight;
uniform vec2 uOffset;   // in clip units: thick lines are drawn as several shifted copies
out vec3 vColor;
vec3 ramp(float t) {    // dark blue - teal - green - yellow, readable on the dark background
  vec3 a = vec3(0.25, 0.35, 0.85), b = vec3(0.13, 0.66, 0.62), c = vec3(0.50, 0.82, 0.32), d = vec3(0.99, 0.85, 0.20);
  if (t < 0.33) return mix(a, b, t / 0.33);
  if (t < 0.66) return mix(b, c, (t - 0.33) / 0.33);
  return mix(c, d, (t - 0.66) / 0.34);
}
void main() {
  gl_Position = uMVP * vec4(aPos, 1.0);
  gl_Position.xy += uOffset * gl_Position.w;
  gl_PointSize = uPointSize;
  vec3 c = uSolid;
  if (uMode == 1) c = ramp(clamp((dot(aPos, uUp) - uHeight.x) / max(uHeight.y - uHeight.x, 1e-30), 0.0, 1.0));
  else if (uMode == 2) c = 0.5 + 0.5 * normalize(aNormal + vec3(1e-9));
  else if (uMode == 3) c = aColor;
  if (uLit == 1) { vec3 n = normalize(uViewRot * aNormal + vec3(1e-9)); c *= 0.35 + 0.65 * abs(n.z); }
  vColor = c;
}`;
  const FS = `#version 300 es
precision mediump float;
in vec3 vColor;
uniform int uRound;
out vec4 outColor;
void main() {
  if (uRound == 1) { vec2 d = gl_PointCoord - 0.5; if (dot(d, d) > 0.25) discard; }
  outColor = vec4(vColor, 1.0);
}`;
  function shader(type, src) {
    const s = gl.createShader(type);
    gl.shaderSource(s, src);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
    return s;
  }
  const prog = gl.createProgram();
  gl.attachShader(prog, shader(gl.VERTEX_SHADER, VS));
  gl.attachShader(prog, shader(gl.FRAGMENT_SHADER, FS));
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(prog));
  const U = {};
  for (const n of ["uMVP", "uViewRot", "uPointSize", "uMode", "uLit", "uSolid", "uUp", "uHeight", "uRound", "uOffset"])
    U[n] = gl.getUniformLocation(prog, n);

  // --- layers ----------------------------------------------------------------------------------
  const MODES = { solid: 0, height: 1, normal: 2, rgb: 3 };
  function upload(loc, data, size, type, normalized) {
    if (!data) { gl.disableVertexAttribArray(loc); return; }
    const b = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, b);
    gl.bufferData(gl.ARRAY_BUFFER, data, gl.STATIC_DRAW);
    gl.enableVertexAttribArray(loc);
    gl.vertexAttribPointer(loc, size, type, normalized, 0, 0);
  }
  let decodeMs = 0;
  const layers = scene.layers.map((L) => {
    const t0 = performance.now();
    const pos = typed(L.positions, Float32Array);
    const col = typed(L.colors, Uint8Array);
    const nrm = typed(L.normals, Int8Array);
    const idx = typed(L.triangles, Uint32Array);
    decodeMs += performance.now() - t0;
    const vao = gl.createVertexArray();
    gl.bindVertexArray(vao);
    upload(0, pos, 3, gl.FLOAT, false);
    upload(1, col, 3, gl.UNSIGNED_BYTE, true);
    upload(2, nrm, 3, gl.BYTE, true);
    if (idx) {
      gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, gl.createBuffer());
      gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, idx, gl.STATIC_DRAW);
    }
    gl.bindVertexArray(null);
    return { layer: L, vao, count: pos.length / 3, indices: idx ? idx.length : 0, hasColors: !!col,
             hasNormals: !!nrm, visible: L.visible !== false };
  });
  api.timings.decode = decodeMs;
  api.timings.uploaded = performance.now();
  api.layers = layers.map((l) => ({ name: l.layer.name, kind: l.layer.kind, count: l.count }));

  // --- camera ----------------------------------------------------------------------------------
  const FOV = 45 * Math.PI / 180;
  const home = {
    rot: lookRotation(scene.view.eye, scene.view.up),
    target: scene.view.target.slice(),
    dist: scene.view.radius / Math.sin(FOV / 2) * 1.05,
  };
  const cam = { rot: home.rot, target: home.target.slice(), dist: home.dist };
  let pointSize = scene.pointSize;
  let mode = scene.color;

  function resize() {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(canvas.clientWidth * dpr)), h = Math.max(1, Math.round(canvas.clientHeight * dpr));
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  }
  function viewMatrix() {
    const R = cam.rot, t = cam.target;
    // x_view = R (x - target) - (0, 0, dist)
    const m = [R[0][0], R[1][0], R[2][0], 0, R[0][1], R[1][1], R[2][1], 0, R[0][2], R[1][2], R[2][2], 0, 0, 0, 0, 1];
    for (let i = 0; i < 3; i++) m[12 + i] = -(R[i][0] * t[0] + R[i][1] * t[1] + R[i][2] * t[2]);
    m[14] -= cam.dist;
    return m;
  }
  function unitsPerPixel() { return 2 * cam.dist * Math.tan(FOV / 2) / canvas.clientHeight; }

  function layerMode(l) {
    if (l.layer.kind === "lines") return MODES.rgb;
    if (mode === "file") return MODES.solid;
    if (mode === "rgb") return l.hasColors ? MODES.rgb : MODES.height;
    if (mode === "normal") return l.hasNormals ? MODES.normal : MODES.height;
    return MODES.height;
  }

  let pending = false;
  function draw() {
    pending = false;
    resize();
    gl.viewport(0, 0, canvas.width, canvas.height);
    const bg = scene.background;
    gl.clearColor(bg[0], bg[1], bg[2], 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    gl.enable(gl.DEPTH_TEST);
    gl.useProgram(prog);
    const r = scene.view.radius;
    const near = Math.max(cam.dist - 3 * r, cam.dist * 1e-3), far = cam.dist + 3 * r;
    const mvp = mul4(perspective(FOV, canvas.width / canvas.height, near, far), viewMatrix());
    gl.uniformMatrix4fv(U.uMVP, false, mvp);
    const R = cam.rot;
    gl.uniformMatrix3fv(U.uViewRot, false, [R[0][0], R[1][0], R[2][0], R[0][1], R[1][1], R[2][1], R[0][2], R[1][2], R[2][2]]);
    gl.uniform3fv(U.uUp, scene.up);
    gl.uniform2fv(U.uHeight, scene.heightRange);
    const dpr = window.devicePixelRatio || 1;
    let drawn = 0;
    gl.uniform2f(U.uOffset, 0, 0);
    // Lines (scan poses, paths) come last and on top: they mark places inside the data.
    const order = layers.filter((l) => l.layer.kind !== "lines").concat(layers.filter((l) => l.layer.kind === "lines"));
    for (const l of order) {
      if (!l.visible) continue;
      const kind = l.layer.kind;
      gl.bindVertexArray(l.vao);
      gl.uniform1i(U.uMode, layerMode(l));
      gl.uniform3fv(U.uSolid, l.layer.color);
      gl.uniform1i(U.uLit, kind === "mesh" && l.hasNormals ? 1 : 0);
      // Round sprites only where the shape shows: discarding fragments is slow on software renderers.
      gl.uniform1i(U.uRound, kind === "points" && pointSize * dpr >= 3 ? 1 : 0);
      gl.uniform1f(U.uPointSize, pointSize * dpr);
      if (kind === "mesh") gl.drawElements(gl.TRIANGLES, l.indices, gl.UNSIGNED_INT, 0);
      else if (kind === "lines") {
        gl.disable(gl.DEPTH_TEST);
        const px = [2 / canvas.width, 2 / canvas.height];  // one pixel in clip units; WebGL lines are 1 px wide
        for (const [dx, dy] of [[0, 0], [1, 0], [-1, 0], [0, 1], [0, -1]]) {
          gl.uniform2f(U.uOffset, dx * px[0], dy * px[1]);
          gl.drawArrays(gl.LINES, 0, l.count);
        }
        gl.uniform2f(U.uOffset, 0, 0);
        gl.enable(gl.DEPTH_TEST);
      }
      else { gl.drawArrays(gl.POINTS, 0, l.count); drawn += l.count; }
    }
    gl.bindVertexArray(null);
    api.drawnPoints = drawn;
    overlays();
  }
  function redraw() { if (!pending) { pending = true; requestAnimationFrame(draw); } }
  api.redraw = redraw;

  // --- overlays: scale bar and axes --------------------------------------------------------------
  function niceLength(x) {
    const p = Math.pow(10, Math.floor(Math.log10(x)));
    for (const m of [1, 2, 5]) if (m * p >= x) return m * p;
    return 10 * p;
  }
  function formatLength(v) {
    const u = scene.units ? " " + scene.units : "";
    if (v >= 1e4 || v < 1e-3) return v.toExponential(0) + u;
    return String(+v.toPrecision(3)) + u;
  }
  const gizmo = $("ombrix-gizmo");
  function overlays() {
    const upp = unitsPerPixel();
    const len = niceLength(upp * 100);
    $("ombrix-scale-bar").style.width = (len / upp).toFixed(1) + "px";
    $("ombrix-scale-label").textContent = formatLength(len);
    const g = gizmo.getContext("2d"), s = gizmo.width, c = s / 2, a = s * 0.36;
    g.clearRect(0, 0, s, s);
    g.lineWidth = 2;
    g.font = "bold 11px sans-serif";
    g.textAlign = "center";
    g.textBaseline = "middle";
    const axes = [["x", "#e8554e", 0], ["y", "#5cc16b", 1], ["z", "#4f8fe8", 2]];
    axes.sort((p, q) => cam.rot[2][p[2]] - cam.rot[2][q[2]]);   // far axes first
    for (const [name, colour, i] of axes) {
      const x = c + a * cam.rot[0][i], y = c - a * cam.rot[1][i];
      g.strokeStyle = colour;
      g.fillStyle = colour;
      g.beginPath(); g.moveTo(c, c); g.lineTo(x, y); g.stroke();
      g.fillText(name, c + (a + 9) * cam.rot[0][i], c - (a + 9) * cam.rot[1][i]);
    }
  }

  // --- interaction -------------------------------------------------------------------------------
  let drag = null;
  canvas.addEventListener("contextmenu", (e) => e.preventDefault());
  canvas.addEventListener("pointerdown", (e) => {
    drag = { x: e.clientX, y: e.clientY, pan: e.button !== 0 || e.shiftKey || e.ctrlKey };
    canvas.setPointerCapture(e.pointerId);
  });
  canvas.addEventListener("pointerup", (e) => { drag = null; canvas.releasePointerCapture(e.pointerId); });
  canvas.addEventListener("pointermove", (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
    drag.x = e.clientX; drag.y = e.clientY;
    if (drag.pan) {
      const upp = unitsPerPixel(), R = cam.rot;
      for (let i = 0; i < 3; i++) cam.target[i] -= (R[0][i] * dx - R[1][i] * dy) * upp;
    } else {
      const ang = Math.hypot(dx, dy) * 0.008;
      if (ang === 0) return;
      // Rotate the scene about the view-space axis perpendicular to the drag.
      cam.rot = mul3(axisAngle(norm([dy, dx, 0]), ang), cam.rot).map(norm);
    }
    redraw();
  });
  canvas.addEventListener("wheel", (e) => {
    e.preventDefault();
    cam.dist *= Math.exp(Math.max(-300, Math.min(300, e.deltaY)) * 0.002);
    redraw();
  }, { passive: false });
  function resetView() {
    cam.rot = home.rot; cam.target = home.target.slice(); cam.dist = home.dist;
    redraw();
  }
  api.resetView = resetView;
  window.addEventListener("keydown", (e) => { if (e.key === "r" || e.key === "R") resetView(); });
  window.addEventListener("resize", redraw);

  // --- panel: legend, controls, notes, report -------------------------------------------------------
  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  const hex = (c) => "#" + c.map((v) => Math.round(v * 255).toString(16).padStart(2, "0")).join("");
  $("ombrix-title").textContent = scene.title;
  const legend = $("ombrix-legend");
  const boxes = [], swatches = [];
  layers.forEach((l, i) => {
    const row = el("label", { class: "ombrix-row" });
    const box = el("input", { type: "checkbox", "data-layer": String(i) });
    box.checked = l.visible;
    box.addEventListener("change", () => { l.visible = box.checked; redraw(); });
    boxes.push(box);
    const sw = el("span", { class: "ombrix-swatch" });
    swatches.push(sw);
    row.append(box, sw, el("span", {}, l.layer.label));
    legend.append(row);
  });
  api.setVisible = (i, on) => { layers[i].visible = on; boxes[i].checked = on; redraw(); };

  const groups = [...new Set(layers.map((l) => l.layer.group).filter((g) => g))];
  if (groups.length > 1) {
    const bar = $("ombrix-states");
    bar.style.display = "flex";
    const buttons = groups.map((g) => {
      const b = el("button", { type: "button", "data-state": g }, g);
      b.addEventListener("click", () => setState(g));
      bar.append(b);
      return b;
    });
    function setState(g) {
      layers.forEach((l, i) => { if (l.layer.group) api.setVisible(i, l.layer.group === g); });
      buttons.forEach((b) => b.classList.toggle("active", b.dataset.state === g));
    }
    api.setState = setState;
    setState(scene.state || groups[groups.length - 1]);
  }

  const size = $("ombrix-size");
  size.value = String(pointSize);
  $("ombrix-size-value").textContent = pointSize.toFixed(1);
  size.addEventListener("input", () => {
    pointSize = parseFloat(size.value);
    $("ombrix-size-value").textContent = pointSize.toFixed(1);
    redraw();
  });
  const colourSelect = $("ombrix-color");
  colourSelect.value = mode;
  function paintSwatches() {
    layers.forEach((l, i) => {
      const m = layerMode(l), sw = swatches[i];
      sw.style.background = m === MODES.solid || l.layer.kind === "lines" ? hex(l.layer.color)
        : m === MODES.height ? "linear-gradient(90deg, #4059d9, #21a89e, #80d152, #fcd933)"
        : "linear-gradient(90deg, #e8554e, #5cc16b, #4f8fe8)";
    });
  }
  paintSwatches();
  colourSelect.addEventListener("change", () => { mode = colourSelect.value; paintSwatches(); redraw(); });
  $("ombrix-reset").addEventListener("click", resetView);

  const notes = $("ombrix-notes");
  for (const n of scene.notes) notes.append(el("p", { class: "ombrix-note" }, n));
  if (scene.info && scene.info.length) {
    const table = el("table", { id: "ombrix-info" });
    for (const [k, v] of scene.info) {
      const tr = el("tr");
      tr.append(el("th", {}, k), el("td", {}, v));
      table.append(tr);
    }
    $("ombrix-report").append(table);
  }

  // --- first frame: report when it is on screen -----------------------------------------------------
  // The frame after the first draw starts once that draw has been presented.
  requestAnimationFrame(() => {
    draw();
    api.timings.drawn = performance.now();
    requestAnimationFrame(() => {
      api.loadMs = performance.now();
      api.ready = true;
      document.documentElement.setAttribute("data-ombrix-ready", "1");
    });
  });
})();
