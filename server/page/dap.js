// The dataset's structure (its DDX or DDS) and the values of a data
// response, read into plain records; only readDdx needs a browser (DOMParser).

import { errorMessage, unWebName, webName } from "./text.js";

// A variable of the tree: {kind, type, name, path, attrs, dims, members,
// array, maps, template, parent}. kind is "scalar", "array", "grid",
// "structure" or "sequence"; path is the dotted name used in expressions.
export function childElements(node) { return Array.from(node.children); }

export const SCALARS = ["Byte", "Int16", "UInt16", "Int32", "UInt32", "Float32", "Float64", "String", "Url"];
export const NUMERIC = ["Byte", "Int16", "UInt16", "Int32", "UInt32", "Float32", "Float64"];

export function readAttributes(node) {
  const list = [];
  for (const c of childElements(node)) {
    if (c.localName === "Attribute") {
      const a = { name: c.getAttribute("name") || "", type: c.getAttribute("type") || "" };
      if (a.type === "Container") a.children = readAttributes(c);
      else a.values = childElements(c).filter(v => v.localName === "value").map(v => v.textContent);
      list.push(a);
    } else if (c.localName === "Alias") {
      list.push({ name: c.getAttribute("name") || "", type: "Alias", values: [c.getAttribute("Attribute") || c.getAttribute("attribute") || ""] });
    }
  }
  return list;
}

export function readVariable(node, parent) {
  const tag = node.localName;
  const v = { name: node.getAttribute("name") || "", attrs: readAttributes(node), parent };
  v.path = (parent && parent.kind !== "grid" && parent.kind !== "array" ? parent.path + "." : "") + webName(v.name);
  if (SCALARS.includes(tag)) {
    v.kind = "scalar"; v.type = tag;
  } else if (tag === "Structure" || tag === "Sequence") {
    v.kind = tag.toLowerCase(); v.type = tag;
    v.members = childElements(node).map(c => readVariable(c, v)).filter(Boolean);
  } else if (tag === "Array" || tag === "Map") {
    v.kind = "array"; v.type = "Array";
    v.dims = childElements(node).filter(c => c.localName === "dimension")
      .map(d => ({ name: d.getAttribute("name") || "", size: parseInt(d.getAttribute("size"), 10) }));
    const t = childElements(node).find(c => c.localName !== "Attribute" && c.localName !== "Alias" && c.localName !== "dimension");
    v.template = t ? readVariable(t, v) : { kind: "scalar", type: "Byte", name: "" };
  } else if (tag === "Grid") {
    v.kind = "grid"; v.type = "Grid";
    const kids = childElements(node);
    const a = kids.find(c => c.localName === "Array");
    v.array = a ? readVariable(a, v) : null;
    v.maps = kids.filter(c => c.localName === "Map").map(c => readVariable(c, v));
    v.dims = v.array ? v.array.dims : [];
  } else {
    return null;
  }
  return v;
}

export function readDdx(text, fallbackName) {
  const doc = new DOMParser().parseFromString(text, "application/xml");
  const root = doc.documentElement;
  if (!root || root.localName !== "Dataset" || doc.getElementsByTagName("parsererror").length)
    throw new Error("The dataset's DDX is not a document this page can read.");
  const vars = childElements(root).map(c => readVariable(c, null)).filter(Boolean);
  return { name: root.getAttribute("name") || fallbackName, attrs: readAttributes(root), vars };
}

export const DDS_TYPES = {};
for (const t of ["Dataset", "List", "Sequence", "Structure", "Grid", "Byte", "Int16", "UInt16", "Int32",
                 "UInt32", "Float32", "Float64", "String", "Url"])
  for (const s of [t, t.toUpperCase(), t.toLowerCase()]) DDS_TYPES[s] = t;

export function ddsTokens(text) {
  const toks = [];
  const re = /\s+|#[^\n]*|([{}\[\]:;=])|([A-Za-z0-9\-+_\/%.\\*][A-Za-z0-9\-+_\/%.\\*#]*)|./gs;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m[1]) toks.push(m[1]);
    else if (m[2]) toks.push(m[2]);
  }
  return toks;
}

// Parses "Dataset { declarations } name;" into the same variable records
// as the DDX reader (names decoded). Throws on text it cannot read.
export function parseDds(text) {
  const toks = ddsTokens(text);
  let i = 0;
  const peek = () => toks[i];
  const next = () => { if (i >= toks.length) throw new Error("The DDS ends early."); return toks[i++]; };
  const expect = t => { const g = next(); if (g !== t) throw new Error("The DDS has '" + g + "' where '" + t + "' belongs."); };

  function declarations(parent) {
    const list = [];
    while (peek() !== undefined && peek() !== "}") list.push(declaration(parent));
    return list;
  }
  function nameAndDims(v) {
    v.name = unWebName(next());
    const dims = [];
    while (peek() === "[") {
      next();
      let a = next(), dname = "";
      if (peek() === "=") { next(); dname = unWebName(a); a = next(); }
      expect("]");
      dims.push({ name: dname, size: parseInt(a, 10) });
    }
    expect(";");
    return dims;
  }
  function declaration(parent) {
    const word = next();
    const type = DDS_TYPES[word];
    let v = { parent, attrs: [] };
    if (type === "Structure" || type === "Sequence") {
      v.kind = type.toLowerCase(); v.type = type;
      expect("{"); v.members = declarations(v); expect("}");
    } else if (type === "Grid") {
      v.kind = "grid"; v.type = "Grid";
      expect("{"); next(); expect(":");
      v.array = declaration(v);
      next(); expect(":");
      v.maps = declarations(v);
      expect("}");
    } else if (SCALARS.includes(type)) {
      v.kind = "scalar"; v.type = type;
    } else {
      throw new Error("The DDS has '" + word + "' where a declaration belongs.");
    }
    const dims = nameAndDims(v);
    if (dims.length) {
      const t = v;
      v = { kind: "array", type: "Array", name: t.name, dims, template: t, parent, attrs: [] };
      t.parent = v;
    }
    if (v.kind === "grid") v.dims = v.array.kind === "array" ? v.array.dims : [];
    return v;
  }
  const first = next();
  if (DDS_TYPES[first] !== "Dataset") throw new Error("The response does not start with a DDS.");
  expect("{");
  const vars = declarations(null);
  expect("}");
  const name = unWebName(next());
  expect(";");
  return { name, vars };
}

// Reads the values of the declared variables from the bytes after "Data:".
// Numbers of arrays come back as Float64Arrays; a sequence as a list of rows,
// each a list of member values.
export class XdrReader {
  constructor(buffer, offset) {
    this.view = new DataView(buffer);
    this.pos = offset;
  }
  need(n) {
    if (this.pos + n > this.view.byteLength)
      throw new Error("The response is cut short: its values end at byte " + this.view.byteLength + ".");
  }
  u32() { this.need(4); const v = this.view.getUint32(this.pos); this.pos += 4; return v; }
  i32() { this.need(4); const v = this.view.getInt32(this.pos); this.pos += 4; return v; }
  scalar(type) {
    switch (type) {
      case "Byte": this.need(4); { const v = this.view.getUint8(this.pos + 3); this.pos += 4; return v; }
      case "Int16": case "Int32": return this.i32();
      case "UInt16": case "UInt32": return this.u32();
      case "Float32": this.need(4); { const v = this.view.getFloat32(this.pos); this.pos += 4; return v; }
      case "Float64": this.need(8); { const v = this.view.getFloat64(this.pos); this.pos += 8; return v; }
      case "String": case "Url": return this.string();
    }
    throw new Error("Cannot read values of type " + type + ".");
  }
  string() {
    const n = this.u32();
    this.need(n);
    let bytes = new Uint8Array(this.view.buffer, this.pos, n);
    const nul = bytes.indexOf(0);
    if (nul >= 0) bytes = bytes.subarray(0, nul);
    this.pos += (n + 3) & ~3;
    if (this.pos > this.view.byteLength) throw new Error("The response is cut short inside a string.");
    return new TextDecoder().decode(bytes);
  }
  count(declared, what) {
    const n = this.i32();
    if (n !== declared)
      throw new Error("The response sends " + n + " values of " + what + " where its DDS declares " + declared + ".");
    return n;
  }
  variable(v) {
    switch (v.kind) {
      case "scalar": return this.scalar(v.type);
      case "structure": return v.members.map(m => this.variable(m));
      case "grid": return { array: this.variable(v.array), maps: v.maps.map(m => this.variable(m)) };
      case "sequence": return this.sequence(v);
      case "array": return this.array(v);
    }
    throw new Error("Cannot read the variable " + v.name + ".");
  }
  array(v) {
    const declared = v.dims.reduce((p, d) => p * d.size, 1);
    const t = v.template;
    const n = this.count(declared, v.name);
    if (t.kind === "scalar" && NUMERIC.includes(t.type)) {
      if (this.i32() !== n) throw new Error("The two counts of " + v.name + " differ.");
      const out = new Float64Array(n);
      if (t.type === "Byte") {
        this.need(n);
        out.set(new Uint8Array(this.view.buffer, this.pos, n));
        this.pos += (n + 3) & ~3;
        if (this.pos > this.view.byteLength) throw new Error("The response is cut short inside " + v.name + ".");
      } else {
        const w = t.type === "Float64" ? 8 : 4;
        this.need(n * w);
        const dv = this.view;
        let p = this.pos;
        switch (t.type) {
          case "Int16": case "Int32": for (let k = 0; k < n; k++, p += 4) out[k] = dv.getInt32(p); break;
          case "UInt16": case "UInt32": for (let k = 0; k < n; k++, p += 4) out[k] = dv.getUint32(p); break;
          case "Float32": for (let k = 0; k < n; k++, p += 4) out[k] = dv.getFloat32(p); break;
          case "Float64": for (let k = 0; k < n; k++, p += 8) out[k] = dv.getFloat64(p); break;
        }
        this.pos = p;
      }
      return out;
    }
    const out = [];
    for (let k = 0; k < n; k++) out.push(t.kind === "scalar" ? this.scalar(t.type) : this.variable(t));
    return out;
  }
  sequence(v) {
    const rows = [];
    for (;;) {
      this.need(4);
      const marker = this.view.getUint8(this.pos);
      this.pos += 4;
      if (marker === 0xA5) return rows;
      if (marker !== 0x5A) throw new Error("The response has no row marker where the rows of " + v.name + " continue.");
      rows.push(v.members.map(m => this.variable(m)));
    }
  }
}

// Splits a data response into its DDS and its values.
export function decodeData(buffer) {
  const bytes = new Uint8Array(buffer);
  const text = new TextDecoder("latin1").decode(bytes.subarray(0, Math.min(bytes.length, 1 << 20)));
  const msg = errorMessage(text);
  if (msg !== null) throw new Error(msg);
  const m = /(^|\n)Data:\r?\n/.exec(text);
  if (!m) throw new Error("The response has no \"Data:\" line: it is not a data response.");
  const dds = parseDds(text.slice(0, m.index + m[1].length));
  const r = new XdrReader(buffer, m.index + m[0].length);
  const values = dds.vars.map(v => r.variable(v));
  if (r.pos !== bytes.length)
    throw new Error("The response has " + (bytes.length - r.pos) + " bytes after the values its DDS declares.");
  return { dds, values };
}
