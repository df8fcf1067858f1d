// Small helpers over the document: elements, the status line, fetching a
// text response, attribute tables, a plot's canvas and statistics line.

import { errorMessage, fmt } from "./text.js";

export function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  if (attrs) for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const k of kids) if (k != null) e.append(k);
  return e;
}

// What a person reads of a failure: the page's own errors and the server's
// say it in words; a fault of the page's script (a TypeError and the like)
// is owned up to plainly, its details left to the console.
export function userMessage(e) {
  if (e && e.constructor === Error) return e.message;
  console.error(e);
  if (e && e.name === "TypeError" && /fetch|network/i.test(e.message)) return "The server could not be reached.";
  return "The page could not show this: a fault in the page's own script, not in the data. " +
         "Other ranges may draw; the download buttons give the values themselves.";
}

export function setStatus(state, text) {
  const s = document.getElementById("status");
  s.dataset.state = state;
  s.textContent = text;
}

export async function fetchText(u) {
  const r = await fetch(u);
  const t = await r.text();
  const msg = errorMessage(t);
  if (msg !== null) throw new Error(msg);
  if (!r.ok) throw new Error("The server answered " + r.status + " " + r.statusText + ".");
  return t;
}

export function attrTable(attrs) {
  const t = el("table", { class: "kv" });
  const add = (list, depth) => {
    for (const a of list) {
      const name = el("td", { text: a.name });
      if (depth) name.style.paddingLeft = (depth * 14) + "px";
      if (a.children) {
        t.append(el("tr", null, name, el("td", { class: "muted", text: "" })));
        add(a.children, depth + 1);
      } else {
        const vals = a.values.map(s => a.type === "String" || a.type === "Url" ? s.replace(/^"(.*)"$/s, "$1") : s);
        t.append(el("tr", null, name, el("td", { text: vals.join(", "), title: a.type })));
      }
    }
  };
  add(attrs, 0);
  return t;
}

export function attrCount(attrs) { return attrs.reduce((n, a) => n + (a.children ? attrCount(a.children) : 1), 0); }

export function shapeText(v) {
  return v.dims.map(d => "[" + (d.name ? d.name + " = " : "") + d.size + "]").join("");
}

export function typeLabel(v) {
  if (v.kind === "array") return v.template.kind === "scalar" ? v.template.type : v.template.type + " array";
  return v.type;
}

// An axis title that fits in width pixels: with its units, without them,
// or cut short.
export function fitText(g, label, units, width) {
  const full = label + (units ? " (" + units + ")" : "");
  if (g.measureText(full).width <= width) return full;
  let t = label;
  while (t.length > 1 && g.measureText(t + "…").width > width) t = t.slice(0, -1);
  return t === label ? t : t + "…";
}

export function statLine(st, units, extra) {
  const u = units ? " " + units : "";
  const cell = (id, label, v) => el("span", null, label + " ", el("span", { class: "v", id, "data-value": String(v), text: fmt(v) + u }));
  const missing = el("span", { id: "stat-missing", "data-value": String(st.absent), text: "missing " + st.absent.toLocaleString("en") });
  if (!st.count)
    return el("div", { class: "stats" }, el("span", { id: "stat-none", text: "All values are missing here." }),
              el("span", null, "count ", el("span", { class: "v", id: "stat-count", "data-value": "0", text: "0" })), missing, extra);
  return el("div", { class: "stats" }, cell("stat-min", "min", st.min), cell("stat-max", "max", st.max),
            el("span", null, "count ", el("span", { class: "v", id: "stat-count", "data-value": String(st.count), text: st.count.toLocaleString("en") })),
            st.absent ? missing : null, extra);
}

// A white canvas of W × H CSS pixels, sharp on high-density screens, and
// its drawing context.
export function plotCanvas(W, H) {
  const dpr = window.devicePixelRatio || 1;
  const canvas = el("canvas", { id: "plot", width: String(Math.round(W * dpr)), height: String(Math.round(H * dpr)) });
  canvas.style.width = W + "px"; canvas.style.height = H + "px";
  const g = canvas.getContext("2d");
  g.scale(dpr, dpr);
  g.fillStyle = "#fff"; g.fillRect(0, 0, W, H);
  return [canvas, g];
}
