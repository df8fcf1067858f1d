// The form: the tree of variables with their checkboxes, ranges and
// selection boxes, the expression built from it and read back into it.

import { attrValue, fmt, plural, unWebName, webName } from "./text.js";
import { coordText, timeAxisOf } from "./dates.js";
import { decodeData, NUMERIC } from "./dap.js";
import { isArrayLike, parseRange, rangeCe, rangeText, selectionClause, splitTop, subsetCall, valueClause, valueRange } from "./expression.js";
import { geoKind } from "./scales.js";
import { datasetName, url } from "./address.js";
import { attrCount, attrTable, el, shapeText, typeLabel } from "./dom.js";

export let dataset = null;          // from the DDX
export const byPath = new Map();    // path -> variable record
export let formSync = true;         // false while the expression box holds text the form cannot show

// The tree node of one variable, with its checkbox (v.box), its range
// inputs (v.rangeInputs) and, for a sequence, its selection box (v.selInput).
export function buildNode(v) {
  byPath.set(v.path, v);
  const node = el("div", { class: "var" });
  v.box = el("input", { type: "checkbox", "data-path": v.path });
  v.box.addEventListener("change", () => { setChecked(v, v.box.checked); refreshParents(v); formChanged(); });
  const head = el("div", { class: "head" },
    el("label", null, v.box, " ", el("span", { class: "type", text: typeLabel(v) }), " ",
       el("span", { class: "name", text: v.name })),
    isArrayLike(v) ? el("span", { class: "shape", text: shapeText(v) }) : null);
  node.append(head);
  const n = attrCount(v.attrs);
  if (n) node.append(el("details", { class: "attrs" }, el("summary", { text: plural(n, "attribute") }), attrTable(v.attrs)));

  if (isArrayLike(v)) {
    const grid = el("div", { class: "ranges" });
    v.rangeInputs = v.dims.map((d, k) => {
      // A dimension of size 0 (a file with no records yet) has no index to
      // choose: the variable is asked for whole, an empty array.
      const input = el("input", { type: "text", value: d.size > 0 ? "0:1:" + (d.size - 1) : "", spellcheck: "false",
                                  "data-path": v.path, "data-dim": String(k) });
      if (d.size === 0) { input.disabled = true; input.placeholder = "none"; }
      input.addEventListener("input", () => {
        const r = parseRange(input.value, d.size);
        input.classList.toggle("bad", !r);
        if (!v.box.checked) { v.box.checked = true; refreshParents(v); }
        formChanged();
      });
      input.hint = el("span", { class: "hint" });
      // Coordinates or dates, once the maps are known: translated to the
      // indices in the box before it.
      input.byValue = el("input", { type: "text", spellcheck: "false", class: "byvalue", "data-path": v.path,
                                    "data-dim": String(k), placeholder: "values", disabled: "" });
      input.byValue.addEventListener("change", () => {
        const text = input.byValue.value.trim();
        input.clause = null;
        if (!text) { input.byValue.classList.remove("bad"); formChanged(); return; }
        // A relation (">=2023-01-05", "<20") is left to the server: the
        // variable is asked for through subset().
        if (/^[<>=]/.test(text)) {
          input.clause = valueClause(d.name || String(k), text);
          input.byValue.classList.remove("bad");
          input.hint.textContent = "";
          if (!v.box.checked) { v.box.checked = true; refreshParents(v); }
          formChanged();
          return;
        }
        const r = valueRange(text, v.coords && v.coords[k]);
        input.byValue.classList.toggle("bad", !!r.error);
        if (r.error) { input.hint.textContent = r.error; input.hint.classList.add("bad"); return; }
        input.value = rangeText(r);
        input.classList.remove("bad");
        if (!v.box.checked) { v.box.checked = true; refreshParents(v); }
        formChanged();
      });
      grid.append(el("span", { text: d.name || "dim " + k }), input, input.byValue, input.hint);
      return input;
    });
    node.append(grid);
    if (v.kind === "grid") {
      const maps = el("div", { class: "var" });
      for (const m of v.maps) {
        const mn = el("div", { class: "head" }, el("span", { class: "type", text: "Map" }),
                      el("span", { text: m.name }), el("span", { class: "shape", text: shapeText(m) }));
        maps.append(mn);
        const k = attrCount(m.attrs);
        if (k) maps.append(el("details", { class: "attrs" }, el("summary", { text: plural(k, "attribute") }), attrTable(m.attrs)));
      }
      node.append(maps);
    }
  }
  if (v.kind === "structure" || v.kind === "sequence") {
    for (const m of v.members) node.append(buildNode(m));
  }
  // One selection box per outermost sequence: its clauses may name the
  // columns of the sequences inside it too.
  if (v.kind === "sequence" && !(v.parent && v.parent.kind === "sequence")) node.append(selectionBox(v));
  return node;
}

export function scalarColumns(v, out) {
  for (const m of v.members) {
    if (m.kind === "scalar") out.push(m);
    else if (m.kind === "structure" || m.kind === "sequence") scalarColumns(m, out);
  }
  return out;
}

export function selectionBox(v) {
  v.selInput = el("input", { type: "text", class: "clauses", spellcheck: "false", "data-path": v.path,
                             placeholder: "e.g. " + exampleClause(v) });
  v.selInput.addEventListener("input", formChanged);
  const cols = scalarColumns(v, []);
  const col = el("select", null, ...cols.map(c => el("option", { value: c.path, text: c.path })));
  const op = el("select", null, ...["<", "<=", ">", ">=", "=", "!=", "=~"].map(o => el("option", { value: o, text: o })));
  const val = el("input", { type: "text", placeholder: "value" });
  const add = el("button", { type: "button", text: "add" });
  add.addEventListener("click", () => {
    const c = byPath.get(col.value);
    if (!c || val.value.trim() === "") return;
    const clause = selectionClause(c.path, c.type, op.value, val.value);
    v.selInput.value = v.selInput.value.trim() ? v.selInput.value.trim() + "&" + clause : clause;
    if (!v.box.checked && !v.box.indeterminate) { setChecked(v, true); refreshParents(v); }
    formChanged();
  });
  return el("div", { class: "selbox" },
    el("div", { class: "muted", text: "Rows where (clauses joined by &):" }), v.selInput,
    el("div", { class: "helper" }, col, op, val, add));
}

export function exampleClause(v) {
  const c = scalarColumns(v, []).find(m => NUMERIC.includes(m.type));
  return c ? c.path + ">0" : v.path + "." + (v.members[0] ? webName(v.members[0].name) : "x") + "=\"\"";
}

export function setChecked(v, on) {
  v.box.checked = on;
  v.box.indeterminate = false;
  if (v.kind === "structure" || v.kind === "sequence") for (const m of v.members) setChecked(m, on);
}

export function refreshParents(v) {
  for (let p = v.parent; p && p.box; p = p.parent) {
    const all = p.members.every(m => m.box.checked && !m.box.indeterminate);
    const some = p.members.some(m => m.box.checked || m.box.indeterminate);
    p.box.checked = all;
    p.box.indeterminate = some && !all;
  }
}

// The projection of one variable: its own path when it is wholly selected,
// otherwise those of its selected members.
export function projection(v, out) {
  if (!v.box.checked && !v.box.indeterminate) return out;
  if (isArrayLike(v)) {
    const clauses = v.rangeInputs.filter(i => i.clause).map(i => i.clause);
    if (clauses.length) return out.push(subsetCall(v.path, clauses)), out;
    let full = true, text = "";
    v.dims.forEach((d, k) => {
      if (d.size === 0) return;
      const r = parseRange(v.rangeInputs[k].value, d.size);
      if (!r) { full = false; text += "[" + v.rangeInputs[k].value.trim() + "]"; return; }
      if (r.start !== 0 || r.stride !== 1 || r.stop !== d.size - 1) full = false;
      text += rangeCe(r);
    });
    out.push(full ? v.path : v.path + text);
  } else if ((v.kind === "structure" || v.kind === "sequence") && v.box.indeterminate) {
    for (const m of v.members) projection(m, out);
  } else {
    out.push(v.path);
  }
  return out;
}

export function buildCe() {
  const proj = [], sel = [];
  for (const v of dataset.vars) projection(v, proj);
  for (const v of byPath.values()) {
    if (v.selInput) {
      const s = v.selInput.value.trim().replace(/^&+/, "");
      if (s) sel.push(s);
    }
  }
  return proj.join(",") + sel.map(s => "&" + s).join("");
}

export function formChanged() {
  formSync = true;
  setCe(buildCe());
}

export function setCe(ce) {
  document.getElementById("ce").value = ce;
  ceChanged();
}

export function currentCe() { return document.getElementById("ce").value.trim(); }

// What each range input selects: how many indices and, once the grid's
// maps are known, the coordinates they span.
export function refreshHints() {
  for (const v of byPath.values()) {
    if (!v.rangeInputs) continue;
    v.rangeInputs.forEach((input, k) => {
      const d = v.dims[k], r = parseRange(input.value, d.size);
      if (d.size === 0) { input.hint.classList.remove("bad"); input.hint.textContent = "0 of 0: no values yet"; return; }
      input.hint.classList.toggle("bad", !r);
      if (!r) { input.hint.textContent = "start:stride:stop within 0…" + (d.size - 1); return; }
      const n = Math.floor((r.stop - r.start) / r.stride) + 1;
      let text = n + " of " + d.size;
      const coords = v.coords && v.coords[k];
      if (coords) {
        const last = r.start + (n - 1) * r.stride;
        text += " · " + (n > 1 ? (coords.time ? coords.time.text(coords.values[r.start]) : fmt(coords.values[r.start])) + " … " : "") +
                coordText(coords, coords.values[last]);
      }
      input.hint.textContent = text;
    });
  }
}

// The coordinates of every grid, fetched once in one small request (maps
// of up to 100,000 values); the page works without them.
export async function loadCoordinates() {
  const grids = Array.from(byPath.values()).filter(v => v.kind === "grid");
  const wanted = [];
  for (const g of grids)
    for (const m of g.maps) if (m.dims.length === 1 && m.dims[0].size <= 100000) wanted.push(g.path + "." + webName(m.name));
  // Coordinate variables (a numeric array of one dimension named as itself)
  // are their own coordinates.
  const own = Array.from(byPath.values()).filter(v => v.kind === "array" && !v.parent && v.dims.length === 1 &&
    v.dims[0].name === v.name && v.dims[0].size <= 100000 && v.template.kind === "scalar" && NUMERIC.includes(v.template.type));
  for (const v of own) wanted.push(v.path);
  if (!wanted.length) return;
  // The cells of time axes: the variable their "bounds" attribute names
  // ([time][2]), so that a typed date selects the cells it covers.
  const boundsOf = new Map();
  for (const g of grids.concat(own))
    for (const m of g.kind === "grid" ? g.maps : [g]) {
      const b = attrValue(m.attrs, "bounds"), bv = b && byPath.get(webName(b));
      if (bv && timeAxisOf(m.attrs) && bv.dims && bv.dims.length === 2 && bv.dims[1].size === 2 && bv.dims[0].size <= 100000) {
        boundsOf.set(bv.path, null);
        if (!wanted.includes(bv.path)) wanted.push(bv.path);
      }
    }
  const cells = [];
  const enable = (v, k, map, x) => {
    const t = timeAxisOf(map.attrs);
    const c = { values: x, units: attrValue(map.attrs, "units"), time: t ? t.fit(x) : null };
    c.geo = geoKind(map.name, c.units);
    const b = t && attrValue(map.attrs, "bounds");
    if (b) cells.push([c, webName(b)]);
    v.coords[k] = c;
    const input = v.rangeInputs[k].byValue;
    input.disabled = false;
    const first = x[0], last = x[x.length - 1];
    input.placeholder = c.time ? "e.g. " + c.time.text(first) + (x.length > 1 ? " to " + c.time.text(x[Math.min(x.length - 1, 6)]) : "")
                               : "e.g. " + fmt(Math.min(first, last)) + ":" + fmt(Math.max(first, last));
    input.title = c.time ? "a date, or two dates joined by ' to '" : "a value, or two values joined by ':'" +
                  (c.units ? " (" + c.units + ")" : "");
  };
  try {
    const r = await fetch(url("dat", wanted.join(",")));
    if (!r.ok) return;
    const { dds, values } = decodeData(await r.arrayBuffer());
    dds.vars.forEach((v, i) => {
      const g = byPath.get(webName(v.name));
      if (g && boundsOf.has(g.path)) boundsOf.set(g.path, v.kind === "grid" ? values[i].array : values[i]);
      if (g && g.kind === "array" && own.includes(g)) {
        if (values[i] && values[i].length === g.dims[0].size) { g.coords = [null]; enable(g, 0, g, values[i]); }
        return;
      }
      if (!g || g.kind !== "grid") return;
      // All maps of a grid come back as a structure of arrays; a grid
      // whose array has no dimensions left comes back as a grid.
      const parts = v.kind === "grid" ? v.maps.map((m, k) => [m, values[i].maps[k]])
                                      : v.members.map((m, k) => [m, values[i][k]]);
      g.coords = g.dims.map(() => null);
      for (const [m, x] of parts) {
        const k = g.maps.findIndex(gm => gm.name === m.name);
        if (k >= 0 && x && x.length === g.dims[k].size) enable(g, k, g.maps[k], x);
      }
    });
    for (const [c, name] of cells) {
      const flat = boundsOf.get(name);
      if (!flat || flat.length !== 2 * c.values.length) continue;
      c.bounds = Array.from(c.values, (x, k) => [flat[2 * k], flat[2 * k + 1]]);
    }
    refreshHints();
  } catch (e) {
    // Hints without coordinates.
  }
}

// The download links and the address follow the expression box.
export function ceChanged() {
  refreshHints();
  const ce = currentCe();
  const dat = document.getElementById("dl-dat"), csv = document.getElementById("dl-csv");
  dat.href = url("dat", ce); dat.setAttribute("download", datasetName + ".dat");
  csv.href = url("csv", ce); csv.setAttribute("download", datasetName + ".csv");
  for (const kind of ["nc", "json", "png"]) {
    const a = document.getElementById("dl-" + kind);
    a.href = url(kind, ce); a.setAttribute("download", datasetName + "." + kind);
  }
  document.getElementById("link-dds").href = url("dds", ce);
  document.getElementById("link-das").href = url("das", "");
  document.getElementById("link-ddx").href = url("ddx", ce);
  const note = document.getElementById("ce-note");
  note.textContent = formSync ? "Built from the form as you change it; you may also edit it here."
                              : "Edited by hand: the form shows what it can of it.";
  history.replaceState(null, "", "#ce=" + encodeURIComponent(ce));
}

export function findVar(name) {
  const key = webName(unWebName(name));
  if (byPath.has(key)) return byPath.get(key);
  const hits = Array.from(byPath.values()).filter(v => v.path.split(".").pop() === key);
  return hits.length === 1 ? hits[0] : null;
}

// Fills the form from an expression; true when the form shows all of it.
export function applyCe(ce) {
  for (const v of dataset.vars) setChecked(v, false);
  for (const v of byPath.values()) {
    if (v.rangeInputs) v.rangeInputs.forEach((inp, k) => { inp.value = "0:1:" + (v.dims[k].size - 1); inp.classList.remove("bad"); });
    if (v.selInput) v.selInput.value = "";
  }
  const parts = splitTop(ce.trim(), "&");
  const proj = parts.shift().trim();
  let whole = true;
  if (proj) {
    for (const item of splitTop(proj, ",")) {
      const m = /^\s*([^\[\](),\s]+)\s*((?:\[[^\]]*\]\s*)*)$/.exec(item);
      const v = m && findVar(m[1]);
      if (!v) { whole = false; continue; }
      setChecked(v, true);
      if (m[2]) {
        const idx = m[2].match(/\[[^\]]*\]/g).map(s => s.slice(1, -1));
        if (!v.rangeInputs || idx.length > v.rangeInputs.length) { whole = false; continue; }
        // Fewer brackets than dimensions fix the first ones (sst[0], one
        // map of a series): the others are taken whole, as the server
        // wants one bracket a dimension.
        while (idx.length < v.rangeInputs.length) idx.push("0:" + Math.max(0, v.dims[idx.length].size - 1));
        idx.forEach((s, k) => {
          let r = parseRange(s, v.dims[k].size);
          // Coordinates or dates in brackets are translated to indices.
          if (!r && v.coords && v.coords[k]) {
            const byValue = valueRange(s, v.coords[k]);
            if (!byValue.error) { r = byValue; v.rangeInputs[k].byValue.value = s; }
          }
          v.rangeInputs[k].value = r ? rangeText(r) : s;
          v.rangeInputs[k].classList.toggle("bad", !r);
          if (!r) whole = false;
        });
      }
    }
    for (const v of byPath.values()) if (v.box.checked) refreshParents(v);
  } else if (parts.length === 0) {
    // The empty expression is the whole dataset.
  } else {
    for (const v of dataset.vars) setChecked(v, true);
  }
  for (const clause of parts) {
    const c = clause.trim();
    if (!c) continue;
    const lead = /^[^\s<>=!~(,"]+/.exec(c);
    let seq = null;
    if (lead) for (let p = findVar(lead[0]); p; p = p.parent) if (p.kind === "sequence") seq = p;
    if (!seq) { whole = false; continue; }
    seq.selInput.value = seq.selInput.value ? seq.selInput.value + "&" + c : c;
  }
  return whole;
}

// The form's record of a variable of a response; a grid's array or map sent
// without the rest of its grid arrives as a structure's member.
export function metaFor(path) {
  if (byPath.has(path)) return byPath.get(path);
  const cut = path.lastIndexOf(".");
  const grid = cut > 0 ? byPath.get(path.slice(0, cut)) : null;
  if (!grid || grid.kind !== "grid") return null;
  const name = unWebName(path.slice(cut + 1));
  return grid.array && grid.array.name === name ? grid : grid.maps.find(m => m.name === name) || null;
}
// The dataset whose form this is, read from its DDX.
export function useDataset(d) { dataset = d; }
// Whether the expression box holds what the form shows (the page sets it as
// the box is edited by hand).
export function setFormSync(on) { formSync = on; }
