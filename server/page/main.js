// The page: what a draw fetches and shows (a plot, a table, other values),
// the DDS view, and the start from the address.

import { attrValue, closestName, errorMessage, fmt, plural, unWebName, webName } from "./text.js";
import { coordText, timeAxisOf } from "./dates.js";
import { decodeData, NUMERIC, readDdx } from "./dap.js";
import { isArrayLike, parseRange, rangeCe, requestedRanges, splitTop, valueRange } from "./expression.js";
import { axisOf, geoKind, indexValues } from "./scales.js";
import { cfOf, flagCategories, physical } from "./values.js";
import { datasetName, startParams, url } from "./address.js";
import { attrCount, attrTable, el, fetchText, setStatus, userMessage } from "./dom.js";
import { coastlinesLoaded, drawLine, drawMap, drawXY, loadCoastlines } from "./draw.js";
import { applyCe, buildNode, byPath, ceChanged, currentCe, dataset, findVar, formChanged } from "./form.js";
import { loadCoordinates, metaFor, refreshParents, setCe, setChecked, setFormSync, useDataset } from "./form.js";

// Draws the first grid or numeric array of a decoded response that has
// values, as physical values: a colour map of its 2-D slice, or a line for
// one dimension. fetched is the expression the values came from.
export function drawArray(target, v, value, path, fetched) {
  const arr = v.kind === "grid" ? v.array : v;
  const raw = v.kind === "grid" ? value.array : value;
  const meta = metaFor(path);
  // linear_scale() sends values already unpacked (and absent ones as stored).
  const scaled = /^\s*linear_scale\s*\(/.test(fetched);
  const cf = cfOf(meta, arr.template.type, scaled);
  const data = physical(raw, cf);
  const units = cf.time ? null : cf.units;
  const ranges = requestedRanges(fetched, path);
  const axes = arr.dims.map((d, k) => {
    const map = v.kind === "grid" ? v.maps[k] : null;
    const mmeta = meta && meta.kind === "grid" ? meta.maps.find(m => map && m.name === map.name) : null;
    const indices = indexValues(ranges[k], d.size);
    if (map && value.maps[k] && value.maps[k].length === d.size) {
      const munits = mmeta ? attrValue(mmeta.attrs, "units") : null;
      const a = axisOf(map.name, munits, value.maps[k]);
      a.isMap = true;
      a.indices = indices;
      a.geo = geoKind(map.name, munits);
      const t = mmeta ? timeAxisOf(mmeta.attrs) : null;
      if (t) a.time = t.fit(value.maps[k]);
      return a;
    }
    const a = axisOf((d.name || "dim " + k) + " index", null, indices);
    a.indices = indices;
    return a;
  });
  const sizes = arr.dims.map(d => d.size);
  const big = sizes.map((s, k) => k).filter(k => sizes[k] > 1);
  const name = (path || v.name) + (units ? " (" + units + ")" : "");
  const fixed = [];
  if (big.length >= 2) {
    // The last two dimensions that have more than one index (lat and lon of
    // time, lat, lon), at the first index of every other dimension.
    const ky = big[big.length - 2], kx = big[big.length - 1], ny = sizes[ky], nx = sizes[kx];
    const strides = sizes.map((s, k) => sizes.slice(k + 1).reduce((p, q) => p * q, 1));
    const slice = new Float64Array(ny * nx);
    for (let y = 0; y < ny; y++)
      for (let x = 0; x < nx; x++) slice[y * nx + x] = data[y * strides[ky] + x * strides[kx]];
    for (let k = 0; k < sizes.length; k++)
      if (k !== ky && k !== kx) fixed.push(axes[k].label + " = " + coordText(axes[k], axes[k].values[0]));
    if (big.length > 2) fixed.push("first of " + plural(big.slice(0, -2).reduce((p, k) => p * sizes[k], 1), "slice"));
    // A box dragged over the map chooses the ranges of the variable's own
    // dimensions (a plain projection only).
    const own = byPath.get(path);
    const onBox = own && own.rangeInputs && !/\(/.test(fetched) ? (ys, xs) => {
      for (const [k, [a, b]] of [[ky, ys], [kx, xs]]) own.rangeInputs[k].value = a + ":1:" + b;
      if (!own.box.checked) { setChecked(own, true); refreshParents(own); }
      formChanged();
      draw();
    } : null;
    return drawMap(target, name + (fixed.length ? " at " + fixed.join(", ") : ""), slice, ny, nx, axes[ky], axes[kx], units, onBox,
                   flagCategories(meta));
  }
  const k = big.length ? big[0] : sizes.length - 1;
  for (let j = 0; j < sizes.length; j++) if (j !== k) fixed.push(axes[j].label + " = " + coordText(axes[j], axes[j].values[0]));
  return drawLine(target, name + (fixed.length ? " at " + fixed.join(", ") : ""), data, axes[k] || axisOf("index", null, indexValues(null, data.length)), units);
}

// A sequence's rows flattened: a nested sequence's rows each repeat their
// parent's columns.
export function flattenColumns(v, prefix, out) {
  for (const m of v.members) {
    const name = prefix + m.name;
    if (m.kind === "structure") flattenColumns(m, name + ".", out);
    else if (m.kind === "sequence") flattenColumns(m, name + ".", out);
    else out.push({ name, type: m.kind === "scalar" ? m.type : "Array" });
  }
  return out;
}

export function flattenRows(v, rows, limit, out) {
  const expand = (members, row) => {
    let acc = [[]];
    members.forEach((m, i) => {
      const x = row[i];
      let cells;
      if (m.kind === "structure") cells = expand(m.members, x);
      else if (m.kind === "sequence") {
        cells = [];
        for (const r of x) cells.push(...expand(m.members, r));
        if (!cells.length) cells = [new Array(flattenColumns(m, "", []).length).fill("")];
      } else if (m.kind === "scalar") cells = [[x]];
      else cells = [[Array.from(x.array || x).slice(0, 8).map(fmt).join(", ") + ((x.array || x).length > 8 ? ", …" : "")]];
      const next = [];
      for (const a of acc) for (const c of cells) next.push(a.concat(c));
      acc = next;
    });
    return acc;
  };
  let total = 0;
  for (const r of rows) {
    for (const cells of expand(v.members, r)) {
      if (out.length < limit) out.push(cells);
      total++;
    }
  }
  return total;
}

export function drawTable(target, v, rows, path) {
  const cols = flattenColumns(v, "", []);
  const shown = [];
  const total = flattenRows(v, rows, 1000, shown);
  // Each numeric column as a person reads it: unpacked, absent values empty,
  // its units in the header.
  for (const c of cols) {
    c.meta = byPath.get((path ? path + "." : "") + c.name.split(".").map(webName).join(".")) || null;
    c.cf = NUMERIC.includes(c.type) ? cfOf(c.meta, c.type, false) : null;
  }
  const cell = (x, c) => {
    if (typeof x !== "number" || !c.cf) return el("td", { text: String(x) });
    const y = physical([x], c.cf)[0];
    if (Number.isNaN(y)) return el("td", { class: "num absent", text: "", title: "missing" });
    return el("td", { class: "num", text: c.cf.time ? c.cf.time.text(y) : fmt(y) });
  };
  const head = c => c.name + (c.cf && c.cf.units && !c.cf.time ? " (" + c.cf.units + ")" : "");
  const table = el("table", { class: "data", id: "rows" },
    el("thead", null, el("tr", null, ...cols.map(c => el("th", { text: head(c), title: c.type + " " + c.name })))),
    el("tbody", null, ...shown.map(r => el("tr", null, ...r.map((x, k) => cell(x, cols[k]))))));
  target.append(el("h3", { text: path || v.name }),
    el("div", { class: "stats" }, el("span", null, "rows ",
      el("span", { class: "v", id: "stat-rows", "data-value": String(total), text: total.toLocaleString("en") })),
      total > shown.length ? el("span", { class: "muted", text: "showing the first " + shown.length.toLocaleString("en") }) : null),
    el("div", { class: "tablewrap" }, table));
  columnPlot(target, cols, shown);
  return total;
}

// One numeric column of a table drawn against another (a station's
// temperature over time), from the rows the table shows.
export function columnPlot(target, cols, shown) {
  const numeric = cols.map((c, k) => k).filter(k => cols[k].cf);
  if (numeric.length < 2) return;
  const pick = (id, k) => {
    const s = el("select", { id }, ...numeric.map(j => el("option", { value: String(j), text: cols[j].name })));
    s.value = String(k);
    return s;
  };
  const timeLike = numeric.find(k => cols[k].cf.time || /(^|\.)(time|date|hour|day|year)s?$/i.test(cols[k].name));
  const params = startParams;
  const named = n => { const k = cols.findIndex(c => c.name === n); return numeric.includes(k) ? k : undefined; };
  const xk = named(params.x) ?? (timeLike !== undefined ? timeLike : numeric[0]);
  const yk = named(params.y) ?? numeric.find(k => k !== xk);
  const xs = pick("plot-x", xk), ys = pick("plot-y", yk);
  const area = el("div");
  const plot = () => {
    const cx = cols[+xs.value], cy = cols[+ys.value];
    const X = [], Y = [];
    for (const r of shown) {
      const x = physical([r[+xs.value]], cx.cf)[0], y = physical([r[+ys.value]], cy.cf)[0];
      if (!Number.isNaN(x) && !Number.isNaN(y)) { X.push(x); Y.push(y); }
    }
    area.replaceChildren();
    drawXY(area, X, Y, cx, cy);
  };
  xs.addEventListener("change", plot);
  ys.addEventListener("change", plot);
  target.append(el("div", { class: "xyplot" }, "Plot ", ys, " against ", xs, " ",
                   el("button", { type: "button", text: "plot", id: "plot-columns", onclick: plot })), area);
  if (params.x || params.y) plot();
}

export function valueText(v, x) {
  if (v.kind === "scalar") return typeof x === "string" ? JSON.stringify(x) : fmt(x);
  if (v.kind === "structure") return "{ " + v.members.map((m, i) => m.name + " = " + valueText(m, x[i])).join(", ") + " }";
  return "…";
}

export function pathOf(v, prefix) { return (prefix ? prefix + "." : "") + webName(v.name); }

// How many array values an expression selects, as far as the form knows
// its arrays and grids.
export function selectedValues(ce) {
  let total = 0;
  const proj = splitTop(ce, "&")[0].trim();
  const items = proj ? splitTop(proj, ",") : dataset.vars.map(v => v.path);
  for (const item of items) {
    const m = /^\s*([^\[\](),\s]+)\s*((?:\[[^\]]*\]\s*)*)$/.exec(item);
    const v = m && findVar(m[1]);
    if (!v || !isArrayLike(v)) continue;
    const idx = m[2] ? m[2].match(/\[[^\]]*\]/g).map(x => x.slice(1, -1)) : [];
    total += v.dims.reduce((p, d, k) => {
      const r = idx[k] !== undefined ? parseRange(idx[k], d.size) : null;
      return p * (r ? Math.floor((r.stop - r.start) / r.stride) + 1 : d.size);
    }, 1);
  }
  return total;
}

// Which step of each dimension drawn one step at a time is shown, keyed by
// "path/dimension"; positions within the form's range. Reset when the
// expression changes.
export let stepPos = {};
export let stepsFor = null;

// The expression that fetches only what is drawn: of the first numeric
// array or grid of a plain projection that has more than two dimensions
// with several indices, one step of each but the last two (one map of 31
// time steps fetches one step). steps lists the dimensions so held.
export function drawnPart(ce) {
  const parts = splitTop(ce, "&");
  const proj = parts[0].trim();
  const items = proj ? splitTop(proj, ",") : [];
  for (let i = 0; i < items.length; i++) {
    const m = /^\s*([^\[\](),\s]+)\s*((?:\[[^\]]*\]\s*)*)$/.exec(items[i]);
    const v = m && findVar(m[1]);
    if (!v || !isArrayLike(v)) continue;
    const t = (v.kind === "grid" ? v.array : v).template;
    if (!t || t.kind !== "scalar" || !NUMERIC.includes(t.type)) continue;
    const idx = m[2] ? m[2].match(/\[[^\]]*\]/g).map(x => x.slice(1, -1)) : [];
    if (idx.length && idx.length !== v.dims.length) break;
    const ranges = v.dims.map((d, k) => idx[k] !== undefined ? parseRange(idx[k], d.size) : { start: 0, stride: 1, stop: d.size - 1 });
    if (ranges.some(r => !r)) break;
    const counts = ranges.map(r => Math.floor((r.stop - r.start) / r.stride) + 1);
    const big = counts.map((c, k) => k).filter(k => counts[k] > 1);
    if (big.length <= 2) break;
    const steps = [];
    for (const k of big.slice(0, -2)) {
      const key = v.path + "/" + k;
      const pos = Math.min(stepPos[key] || 0, counts[k] - 1);
      steps.push({ v, k, key, pos, n: counts[k], range: ranges[k] });
      const at = ranges[k].start + pos * ranges[k].stride;
      ranges[k] = { start: at, stride: 1, stop: at };
    }
    items[i] = v.path + ranges.map(rangeCe).join("");
    parts[0] = items.join(",");
    return { ce: parts.join("&"), steps };
  }
  return { ce, steps: [] };
}

// Buttons and a list to move along the dimensions drawn one step at a time.
export function stepControls(steps) {
  const box = el("div", { class: "steps", id: "steps" });
  for (const s of steps) {
    const coords = s.v.coords && s.v.coords[s.k];
    const label = k => {
      const at = s.range.start + k * s.range.stride;
      return coords ? coordText(coords, coords.values[at]) : "index " + at;
    };
    const go = k => { stepPos[s.key] = Math.max(0, Math.min(s.n - 1, k)); draw(); };
    const list = el("select", { id: "step-" + s.k, "data-key": s.key });
    if (s.n <= 5000) for (let k = 0; k < s.n; k++) list.append(el("option", { value: String(k), text: label(k) }));
    list.value = String(s.pos);
    list.addEventListener("change", () => go(+list.value));
    box.append(el("div", null, el("span", { class: "muted", text: (s.v.dims[s.k].name || "dim " + s.k) + " " }),
      el("button", { type: "button", text: "◀", title: "previous step", onclick: () => go(s.pos - 1) }), " ", list, " ",
      el("button", { type: "button", text: "▶", title: "next step", onclick: () => go(s.pos + 1) }),
      el("span", { class: "muted", text: " step " + (s.pos + 1) + " of " + s.n + " (only this one is fetched)" })));
  }
  return box;
}

// The texts of the Warning headers of a response.
export function warningsOf(r) {
  const h = r.headers.get("Warning");
  if (!h) return [];
  return h.split(/,\s*(?=\d{3}\s)/).map(w => {
    const m = /^\d{3}\s+\S+\s+"((?:[^"\\]|\\.)*)"/.exec(w.trim());
    return m ? m[1].replace(/\\(.)/g, "$1") : w.trim();
  });
}

export async function draw() {
  const ce = currentCe();
  if (ce !== stepsFor) { stepPos = {}; stepsFor = ce; }
  const part = drawnPart(ce);
  const many = selectedValues(part.ce);
  if (many > 25e6 && !confirm("This expression selects " + many.toLocaleString("en") +
                              " values. Fetch and decode them all in the page?")) return;
  const out = document.getElementById("output");
  out.replaceChildren();
  out.dataset.ce = part.ce;
  setStatus("loading", "Fetching " + url("dat", part.ce) + " …");
  const t0 = performance.now();
  try {
    const unknown = unknownName(part.ce);
    const why = (unknown && await unknownNameError(unknown)) || bracketError(ce);
    if (why) throw new Error(why);
    const r = await fetch(url("dat", part.ce));
    const buf = await r.arrayBuffer();
    if (!r.ok) {
      const msg = errorMessage(new TextDecoder().decode(new Uint8Array(buf)));
      throw new Error(msg !== null ? msg : "The server answered " + r.status + " " + r.statusText + ".");
    }
    out.dataset.bytes = String(buf.byteLength);
    for (const w of warningsOf(r)) out.append(el("div", { class: "warning", id: "warning", text: w }));
    const { dds, values } = decodeData(buf);
    await coastlinesLoaded();
    const ms = Math.round(performance.now() - t0);
    if (part.steps.length) out.append(stepControls(part.steps));
    // The first grid or numeric array is drawn and the first sequence
    // tabulated; the values of scalars are listed, the rest named.
    let plotted = false, tabled = false;
    const others = [];
    const visit = (v, x, prefix) => {
      const path = pathOf(v, prefix);
      const arr = v.kind === "grid" ? v.array : v;
      const numeric = arr.kind === "array" && arr.template.kind === "scalar" && NUMERIC.includes(arr.template.type);
      if (numeric && !plotted && arr.dims.reduce((p, d) => p * d.size, 1) > 0) {
        drawArray(out, v, x, path, part.ce);
        plotted = true;
      } else if (v.kind === "sequence" && !tabled) {
        drawTable(out, v, x, path);
        tabled = true;
      } else if (v.kind === "structure" && v.members.some(m => m.kind !== "scalar")) {
        v.members.forEach((m, k) => visit(m, x[k], path));
      } else if (v.kind === "scalar" || v.kind === "structure") {
        others.push(el("tr", null, el("td", { text: path }), el("td", { text: valueText(v, x) })));
      } else {
        others.push(el("tr", null, el("td", { text: path }),
                       el("td", { class: "muted", text: "not drawn: the page draws one array and one sequence at a time" })));
      }
    };
    dds.vars.forEach((v, i) => visit(v, values[i], ""));
    const drawn = plotted || tabled;
    if (others.length) out.append(el("h3", { text: "Other values" }), el("table", { class: "kv" }, ...others));
    if (!dds.vars.length) out.append(el("p", { class: "muted", text: "The expression selects no variable." }));
    setStatus(drawn ? "drawn" : "shown", plural(buf.byteLength, "byte") + " decoded in " + ms + " ms.");
  } catch (e) {
    out.append(el("div", { class: "error", id: "error", text: userMessage(e) }));
    setStatus("error", "The data could not be drawn.");
  }
}

// A variable of the projection that the form does not know (a name
// misspelt in the expression box), or null.
export function unknownName(ce) {
  const proj = splitTop(ce, "&")[0].trim();
  for (const item of proj ? splitTop(proj, ",") : []) {
    const m = /^\s*([^\[\](),\s]+)\s*((?:\[[^\]]*\]\s*)*)$/.exec(item);
    if (m && !findVar(m[1]) && !metaFor(m[1])) return m[1];
  }
  return null;
}

// Why a bracket of the expression selects nothing the form can tell (a date
// outside the time axis, a value off its map), or null; the server would
// only see a word where an index belongs.
export function bracketError(ce) {
  const proj = splitTop(ce, "&")[0].trim();
  for (const item of proj ? splitTop(proj, ",") : []) {
    const m = /^\s*([^\[\](),\s]+)\s*((?:\[[^\]]*\]\s*)*)$/.exec(item);
    const v = m && m[2] && findVar(m[1]);
    if (!v || !v.dims) continue;
    const idx = m[2].match(/\[[^\]]*\]/g).map(s => s.slice(1, -1));
    for (let k = 0; k < idx.length && k < v.dims.length; k++) {
      if (parseRange(idx[k], v.dims[k].size)) continue;
      const r = v.coords && v.coords[k] ? valueRange(idx[k], v.coords[k])
                                        : { error: "'" + idx[k] + "' is not start:stride:stop within 0…" + (v.dims[k].size - 1) };
      if (r.error) return (v.dims[k].name || "dimension " + k) + " of " + v.path + ": " + r.error;
    }
  }
  return null;
}

// The server's own answer to the name alone, which names it (its brackets,
// holding dates or values the form could not turn into indices, would be
// what the server complains of first); a "did you mean" from the form's
// names when the answer has none. null when the server knows the name.
export async function unknownNameError(name) {
  const msg = errorMessage(await (await fetch(url("dds", name))).text());
  if (msg === null || /did you mean/i.test(msg)) return msg;
  const near = closestName(unWebName(name), Array.from(byPath.keys()));
  return near ? msg + " (did you mean " + near + "?)" : msg;
}

export async function showDds() {
  const ce = currentCe();
  const out = document.getElementById("output");
  out.replaceChildren();
  setStatus("loading", "Fetching " + url("dds", ce) + " …");
  try {
    const unknown = unknownName(ce);
    const why = (unknown && await unknownNameError(unknown)) || bracketError(ce);
    if (why) throw new Error(why);
    const t = await fetchText(url("dds", ce));
    out.append(el("pre", { class: "text", id: "dds-text", text: t }));
    setStatus("shown", "The DDS of this expression.");
  } catch (e) {
    out.append(el("div", { class: "error", id: "error", text: userMessage(e) }));
    setStatus("error", "The DDS could not be shown.");
  }
}

export async function start() {
  // Whatever slips past the handlers reaches the status line in words.
  window.addEventListener("error", e => setStatus("error", userMessage(e.error)));
  window.addEventListener("unhandledrejection", e => setStatus("error", userMessage(e.reason)));
  document.title = datasetName + " · zezavu";
  document.getElementById("title").textContent = datasetName;
  const params = startParams;
  try {
    useDataset(readDdx(await fetchText(url("ddx", "")), datasetName));
    // A dataset in a folder ("months/m01.nc") has its page a folder further
    // down for each slash of its name: the catalogue is as many levels up.
    const depth = (dataset.name.match(/\//g) || []).length;
    if (depth) document.getElementById("all-datasets").setAttribute("href", "../".repeat(depth));
    // The server's coastlines sit beside its catalogue.
    loadCoastlines("../".repeat(depth) + "coastlines.json");
  } catch (e) {
    document.getElementById("tree").replaceChildren(el("div", { class: "error", id: "error", text: userMessage(e) }));
    setStatus("error", "The dataset could not be read.");
    return;
  }
  const global = dataset.attrs.find(a => a.children && /^(NC_GLOBAL|.*_GLOBAL|global)$/i.test(a.name));
  const title = global && attrValue(global.children, "title");
  if (title) document.getElementById("subtitle").textContent = title;
  const tree = document.getElementById("tree");
  tree.replaceChildren(...dataset.vars.map(buildNode));
  // Only when there is a value to show: a file without global attributes
  // still lists an empty NC_GLOBAL container.
  if (attrCount(dataset.attrs))
    document.getElementById("globals").append(
      el("details", { class: "attrs", open: "" }, el("summary", { text: "Global attributes" }), attrTable(dataset.attrs)));

  const box = document.getElementById("ce");
  box.addEventListener("input", () => { setFormSync(false); box.classList.remove("bad"); ceChanged(); });
  box.addEventListener("change", () => { setFormSync(applyCe(currentCe())); ceChanged(); });
  box.addEventListener("keydown", e => { if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) draw(); });
  document.getElementById("btn-draw").addEventListener("click", draw);
  document.getElementById("btn-dds").addEventListener("click", showDds);
  document.getElementById("btn-none").addEventListener("click", () => {
    for (const v of dataset.vars) setChecked(v, false);
    for (const v of byPath.values()) if (v.selInput) v.selInput.value = "";
    formChanged();
  });

  // The maps first, so that an expression in the address may give
  // coordinates and dates in its brackets.
  await loadCoordinates();
  if (params.ce !== undefined && params.ce.trim()) {
    // The form rebuilds an expression it can show wholly; one it cannot
    // (a function call) stays as given.
    if (applyCe(params.ce)) formChanged();
    else { setFormSync(false); setCe(params.ce.trim()); }
  } else {
    formChanged();
  }
  setStatus("ready", "Choose variables and index ranges (or coordinates and dates), then draw.");
  if (params.do === "draw") await draw();
  else if (params.do === "dds") await showDds();
}

start();
