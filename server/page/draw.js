// Plots on a canvas: a colour map of a 2-D slice, a line, and points of one
// column against another.

import { fmt } from "./text.js";
import { coordText } from "./dates.js";
import { axisTicks, categoryIndex, coastPlace, niceTicks, PALETTE, paletteIndex, statsOf, timeTicks } from "./scales.js";
import { el, fitText, plotCanvas, statLine } from "./dom.js";

// The coastlines the server offers ({lines: [[lon, lat, lon, lat, ...], ...]}),
// drawn over maps whose axes are longitude and latitude once they are here.
let coastlines = null, coastLoad = null;

export function loadCoastlines(href) {
  coastLoad = fetch(href).then(r => (r.ok ? r.json() : null))
    .then(j => { coastlines = j && Array.isArray(j.lines) ? j.lines : null; })
    .catch(() => { coastlines = null; });
  return coastLoad;
}

export function coastlinesLoaded() {
  return coastLoad || Promise.resolve();
}

// Strokes the coastlines over a map's cells; cell(col, row) gives the pixel
// of a fractional cell place. A line breaks off the map and where it jumps
// across more than half the map (the seam of its longitudes). Returns the
// number of segments drawn.
function strokeCoastlines(g, lons, lats, cell) {
  let drawn = 0;
  const half = lons.length / 2;
  g.save();
  g.beginPath();
  for (const line of coastlines) {
    let prev = null;
    for (let k = 0; k + 1 < line.length; k += 2) {
      const at = coastPlace(line[k], line[k + 1], lons, lats);
      if (at && prev && Math.abs(at[0] - prev[0]) < half) {
        const [x, y] = cell(at[0], at[1]);
        g.lineTo(x, y);
        drawn++;
      } else if (at) {
        const [x, y] = cell(at[0], at[1]);
        g.moveTo(x, y);
      }
      prev = at;
    }
  }
  g.strokeStyle = "rgba(20, 24, 30, 0.85)";
  g.lineWidth = 0.8;
  g.stroke();
  g.restore();
  return drawn;
}

// Draws values[y][x] (row-major, ny × nx, physical values, NaN absent) as a
// colour map. onBox(yIndices, xIndices), when given, receives the index
// ranges of a box dragged over the map. With categories ({value, meaning,
// colour}, a flag variable's), each value takes its category's colour,
// values of none are missing, and a legend of meanings replaces the bar.
export function drawMap(target, title, values, ny, nx, yAxis, xAxis, units, onBox, categories) {
  if (categories) values = values.map(x => categoryIndex(x, categories) < 0 ? NaN : x);
  const st = statsOf(values);
  const longest = categories ? Math.max(...categories.map(c => (c.meaning + " (" + fmt(c.value) + ")").length)) : 0;
  const left = 72, top = 24, bottom = 46, barGap = 18, barW = 16, right = Math.max(78, 12 + 7 * longest);
  const room = Math.max(200, Math.min(900, (target.clientWidth || 760) - left - barGap - barW - right));
  let cw, ch;
  const span1 = a => a.values.length > 1 ? Math.abs(a.values[a.values.length - 1] - a.values[0]) / (a.values.length - 1) : 0;
  const dx = span1(xAxis), dy = span1(yAxis);
  if (yAxis.geo === "lat" && xAxis.geo === "lon" && dx > 0 && dy > 0) {
    // A degree is as long across as up: the map keeps its shape.
    const perDegree = Math.min(room / (nx * dx), 520 / (ny * dy), 12 / Math.min(dx, dy));
    cw = perDegree * dx; ch = perDegree * dy;
  } else {
    // Cells as large as the width allows, and tall enough to read a few rows.
    cw = Math.max(1, Math.min(12, Math.floor(room / nx)));
    ch = Math.max(1, Math.min(Math.max(cw, Math.ceil(240 / ny)), Math.floor(480 / ny) || 1));
  }
  const pw = nx * cw, ph = ny * ch;
  const W = left + pw + barGap + barW + right, H = top + Math.max(ph, categories ? 20 * categories.length : 0) + bottom;
  const [canvas, g] = plotCanvas(W, H);

  // Coordinates grow rightwards and upwards; bare indices keep row 0 on top.
  const flipX = xAxis.isMap && xAxis.values[nx - 1] < xAxis.values[0];
  const flipY = yAxis.isMap ? yAxis.values[ny - 1] > yAxis.values[0] : false;
  const img = new ImageData(nx, ny);
  const span = st.max - st.min;
  for (let r = 0; r < ny; r++) {
    const iy = flipY ? ny - 1 - r : r;
    for (let c = 0; c < nx; c++) {
      const ix = flipX ? nx - 1 - c : c;
      const x = values[iy * nx + ix];
      const o = (r * nx + c) * 4;
      if (Number.isNaN(x)) { img.data.set([205, 208, 213, 255], o); continue; }
      const p = categories ? categories[categoryIndex(x, categories)].colour : PALETTE[paletteIndex(x, st.min, st.max)];
      img.data[o] = p[0]; img.data[o + 1] = p[1]; img.data[o + 2] = p[2]; img.data[o + 3] = 255;
    }
  }
  const off = el("canvas", { width: String(nx), height: String(ny) });
  off.getContext("2d").putImageData(img, 0, 0);
  g.imageSmoothingEnabled = false;
  g.drawImage(off, left, top, pw, ph);
  if (coastlines && !categories && xAxis.isMap && yAxis.isMap && xAxis.geo === "lon" && yAxis.geo === "lat") {
    g.save();
    g.beginPath(); g.rect(left, top, pw, ph); g.clip();
    canvas.dataset.coast = String(strokeCoastlines(g, xAxis.values, yAxis.values, (c, r) =>
      [left + ((flipX ? nx - 1 - c : c) + 0.5) * cw, top + ((flipY ? ny - 1 - r : r) + 0.5) * ch]));
    g.restore();
  }
  g.strokeStyle = "#5f6b7a"; g.lineWidth = 1;
  g.strokeRect(left - 0.5, top - 0.5, pw + 1, ph + 1);

  g.font = "11px system-ui, 'DejaVu Sans', sans-serif";
  g.fillStyle = "#1d232b";
  // x axis
  g.textAlign = "center"; g.textBaseline = "top";
  const xTicks = axisTicks(xAxis, Math.max(2, Math.floor(pw / (xAxis.time ? 110 : 80))));
  for (const t of xTicks) {
    const pos = flipX ? nx - 1 - t.at : t.at;
    const x = left + (pos + 0.5) * cw;
    g.beginPath(); g.moveTo(x, top + ph); g.lineTo(x, top + ph + 4); g.stroke();
    g.fillText(t.label, x, top + ph + 6);
  }
  g.font = "12px system-ui, 'DejaVu Sans', sans-serif";
  g.fillText(fitText(g, xAxis.label, xAxis.time ? null : xAxis.units, pw + left), left + pw / 2, top + ph + 24);
  // y axis
  g.font = "11px system-ui, 'DejaVu Sans', sans-serif";
  g.textAlign = "right"; g.textBaseline = "middle";
  const yTicks = axisTicks(yAxis, Math.max(2, Math.floor(ph / 50)));
  for (const t of yTicks) {
    const pos = flipY ? ny - 1 - t.at : t.at;
    const y = top + (pos + 0.5) * ch;
    g.beginPath(); g.moveTo(left - 4, y); g.lineTo(left, y); g.stroke();
    g.fillText(t.label, left - 6, y);
  }
  g.save();
  g.translate(16, top + ph / 2); g.rotate(-Math.PI / 2);
  g.textAlign = "center"; g.textBaseline = "middle"; g.font = "12px system-ui, 'DejaVu Sans', sans-serif";
  g.fillText(fitText(g, yAxis.label, yAxis.time ? null : yAxis.units, ph), 0, 0);
  g.restore();
  // colour bar, in the values' units
  const bx = left + pw + barGap;
  g.fillStyle = "#1d232b"; g.textAlign = "left"; g.textBaseline = "alphabetic";
  if (units) g.fillText(fitText(g, units, null, right + barW), bx, top - 8);
  let barTicks = [];
  if (categories) {
    g.textBaseline = "middle";
    categories.forEach((c, k) => {
      const y = top + 20 * k;
      g.fillStyle = "rgb(" + c.colour.join(",") + ")";
      g.fillRect(bx, y, barW, 14);
      g.strokeRect(bx - 0.5, y - 0.5, barW + 1, 15);
      g.fillStyle = "#1d232b";
      g.fillText(c.meaning + " (" + fmt(c.value) + ")", bx + barW + 6, y + 7);
    });
    canvas.dataset.legend = categories.map(c => fmt(c.value) + "=" + c.meaning).join("|");
  } else if (st.count) {
    for (let k = 0; k < ph; k++) {
      const p = PALETTE[paletteIndex(ph - 1 - k, 0, Math.max(1, ph - 1))];
      g.fillStyle = "rgb(" + p.join(",") + ")";
      g.fillRect(bx, top + k, barW, 1);
    }
    g.strokeRect(bx - 0.5, top - 0.5, barW + 1, ph + 1);
    g.fillStyle = "#1d232b"; g.textBaseline = "middle";
    barTicks = span > 0 ? niceTicks(st.min, st.max, Math.max(2, Math.floor(ph / 45))) : [st.min];
    for (const t of barTicks) {
      const y = span > 0 ? top + (1 - (t - st.min) / span) * (ph - 1) : top + ph / 2;
      g.beginPath(); g.moveTo(bx + barW, y); g.lineTo(bx + barW + 4, y); g.stroke();
      g.fillText(fmt(t), bx + barW + 6, y);
    }
  } else {
    g.textAlign = "center"; g.textBaseline = "middle"; g.font = "13px system-ui, 'DejaVu Sans', sans-serif";
    g.fillText("all values are missing here", left + pw / 2, top + ph / 2);
  }
  canvas.dataset.xticks = xTicks.map(t => t.label).join("|");
  canvas.dataset.yticks = yTicks.map(t => t.label).join("|");
  canvas.dataset.barticks = barTicks.map(fmt).join("|");

  const hover = el("div", { id: "hover" }, "\u00a0");
  const cellAt = e => {
    const rect = canvas.getBoundingClientRect();
    const c = Math.floor((e.clientX - rect.left - left) / cw), r = Math.floor((e.clientY - rect.top - top) / ch);
    if (c < 0 || r < 0 || c >= nx || r >= ny) return null;
    return { ix: flipX ? nx - 1 - c : c, iy: flipY ? ny - 1 - r : r, c, r };
  };
  const wrap = el("div", { class: "plotwrap mapwrap" }, canvas);
  const band = el("div", { class: "band" });
  let dragFrom = null;
  canvas.addEventListener("mousemove", e => {
    const at = cellAt(e);
    if (dragFrom && at) {
      const c0 = Math.min(dragFrom.c, at.c), c1 = Math.max(dragFrom.c, at.c);
      const r0 = Math.min(dragFrom.r, at.r), r1 = Math.max(dragFrom.r, at.r);
      Object.assign(band.style, { display: "block", left: (left + c0 * cw) + "px", top: (top + r0 * ch) + "px",
                                  width: ((c1 - c0 + 1) * cw) + "px", height: ((r1 - r0 + 1) * ch) + "px" });
    }
    if (!at) { hover.textContent = "\u00a0"; return; }
    const x = values[at.iy * nx + at.ix];
    hover.textContent = yAxis.label + " = " + coordText(yAxis, yAxis.values[at.iy]) + ", " + xAxis.label + " = " +
                        coordText(xAxis, xAxis.values[at.ix]) + ": " + (Number.isNaN(x) ? "missing" : fmt(x) + (units ? " " + units : "") +
                        (categories ? " (" + categories[categoryIndex(x, categories)].meaning + ")" : ""));
  });
  if (onBox) {
    canvas.title = "Drag a box to choose these ranges";
    canvas.addEventListener("mousedown", e => { dragFrom = cellAt(e); e.preventDefault(); });
    canvas.addEventListener("mouseleave", () => { dragFrom = null; band.style.display = "none"; });
    canvas.addEventListener("mouseup", e => {
      if (!dragFrom) return;
      const from = dragFrom, to = cellAt(e);
      dragFrom = null;
      band.style.display = "none";
      if (!to || (to.ix === from.ix && to.iy === from.iy)) return;
      const pick = (a, i, j) => [a.indices[Math.min(i, j)], a.indices[Math.max(i, j)]];
      onBox(pick(yAxis, from.iy, to.iy), pick(xAxis, from.ix, to.ix));
    });
    wrap.append(band);
  }
  target.append(el("h3", { id: "plot-title", text: title }), statLine(st, units), wrap, hover);
  return st;
}

export function drawLine(target, title, values, axis, units) {
  const st = statsOf(values);
  const left = 72, top = 12, bottom = 46, right = 20;
  const room = Math.max(240, Math.min(900, (target.clientWidth || 760) - left - right));
  const n = values.length, pw = room, ph = 260;
  const W = left + pw + right, H = top + ph + bottom;
  const [canvas, g] = plotCanvas(W, H);
  const span = st.max - st.min || 1;
  const X = k => left + (n === 1 ? pw / 2 : k / (n - 1) * pw), Y = x => top + (1 - (x - st.min) / span) * ph;
  g.strokeStyle = "#5f6b7a"; g.strokeRect(left - 0.5, top - 0.5, pw + 1, ph + 1);
  g.font = "11px system-ui, 'DejaVu Sans', sans-serif"; g.fillStyle = "#1d232b";
  g.textAlign = "center"; g.textBaseline = "top";
  const xTicks = axisTicks(axis, Math.max(2, Math.floor(pw / (axis.time ? 110 : 80))));
  for (const t of xTicks) {
    g.beginPath(); g.moveTo(X(t.at), top + ph); g.lineTo(X(t.at), top + ph + 4); g.stroke();
    g.fillText(t.label, X(t.at), top + ph + 6);
  }
  g.fillText(fitText(g, axis.label, axis.time ? null : axis.units, pw + left), left + pw / 2, top + ph + 24);
  g.textAlign = "right"; g.textBaseline = "middle";
  const yTicks = st.count ? niceTicks(st.min, st.max, 5) : [];
  for (const t of yTicks) {
    g.beginPath(); g.moveTo(left - 4, Y(t)); g.lineTo(left, Y(t)); g.stroke();
    g.fillText(fmt(t), left - 6, Y(t));
  }
  if (units) {
    g.save(); g.translate(12, top + ph / 2); g.rotate(-Math.PI / 2);
    g.textAlign = "center"; g.fillText(units, 0, 0); g.restore();
  }
  if (!st.count) {
    g.textAlign = "center"; g.font = "13px system-ui, 'DejaVu Sans', sans-serif";
    g.fillText("all values are missing here", left + pw / 2, top + ph / 2);
  }
  g.strokeStyle = "#2160b8"; g.lineWidth = 1.5; g.beginPath();
  let pen = false;
  for (let k = 0; k < n; k++) {
    const x = values[k];
    if (Number.isNaN(x)) { pen = false; continue; }
    if (pen) g.lineTo(X(k), Y(x)); else g.moveTo(X(k), Y(x));
    pen = true;
  }
  g.stroke();
  canvas.dataset.xticks = xTicks.map(t => t.label).join("|");
  target.append(el("h3", { id: "plot-title", text: title }), statLine(st, units), el("div", { class: "plotwrap" }, canvas));
  return st;
}

export function drawXY(target, X, Y, cx, cy) {
  const left = 72, top = 12, bottom = 46, right = 20, pw = Math.max(240, Math.min(760, (target.clientWidth || 700) - left - right)), ph = 240;
  const [canvas, g] = plotCanvas(left + pw + right, top + ph + bottom);
  canvas.id = "xyplot";
  canvas.dataset.points = String(X.length);
  const lim = a => a.length ? [Math.min(...a), Math.max(...a)] : [0, 1];
  const [x0, x1] = lim(X), [y0, y1] = lim(Y);
  const PX = x => left + (x1 > x0 ? (x - x0) / (x1 - x0) : 0.5) * pw, PY = y => top + (1 - (y1 > y0 ? (y - y0) / (y1 - y0) : 0.5)) * ph;
  g.strokeStyle = "#5f6b7a"; g.strokeRect(left - 0.5, top - 0.5, pw + 1, ph + 1);
  g.font = "11px system-ui, 'DejaVu Sans', sans-serif"; g.fillStyle = "#1d232b";
  g.textAlign = "center"; g.textBaseline = "top";
  const xTicks = cx.cf.time ? timeTicks(x0, x1, 4, cx.cf.time) : niceTicks(x0, x1, 6);
  for (const t of xTicks) g.fillText(cx.cf.time ? cx.cf.time.text(t) : fmt(t), PX(t), top + ph + 6);
  g.fillText(cx.name + (cx.cf.units && !cx.cf.time ? " (" + cx.cf.units + ")" : ""), left + pw / 2, top + ph + 24);
  g.textAlign = "right"; g.textBaseline = "middle";
  for (const t of niceTicks(y0, y1, 5)) g.fillText(fmt(t), left - 6, PY(t));
  g.save(); g.translate(12, top + ph / 2); g.rotate(-Math.PI / 2); g.textAlign = "center";
  g.fillText(cy.name + (cy.cf.units ? " (" + cy.cf.units + ")" : ""), 0, 0); g.restore();
  g.fillStyle = "#2160b8";
  for (let k = 0; k < X.length; k++) { g.beginPath(); g.arc(PX(X[k]), PY(Y[k]), 2.5, 0, 2 * Math.PI); g.fill(); }
  if (!X.length) { g.fillStyle = "#1d232b"; g.textAlign = "center"; g.fillText("all values are missing here", left + pw / 2, top + ph / 2); }
  target.append(el("div", { class: "plotwrap" }, canvas));
}
