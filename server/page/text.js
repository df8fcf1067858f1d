// Names and numbers as text: the escapes of names in expressions and
// addresses, numbers as a person reads them, attribute values, error objects.

export function safeDecode(s) {
  try { return decodeURIComponent(s); } catch (e) { return s; }
}

// Keeps a constraint readable in an address: only what a URL cannot carry
// is percent-encoded (the server decodes the query once).
export function encodeQuery(ce) {
  return Array.from(new TextEncoder().encode(ce), b => {
    const c = String.fromCharCode(b);
    return (b < 128 && /[A-Za-z0-9\-_.~!$'()*+,;=:@\/?\[\]&]/.test(c)) ? c : "%" + hex2(b);
  }).join("");
}

export function hex2(b) { return (b < 16 ? "0" : "") + b.toString(16); }

// A name as written in a constraint expression or a DDS: every byte outside
// letters, digits and - + _ / . \ * becomes %xx.
export function webName(n) {
  return Array.from(new TextEncoder().encode(n), b => {
    const c = String.fromCharCode(b);
    return (b < 128 && /[A-Za-z0-9\-+_\/.\\*]/.test(c)) ? c : "%" + hex2(b);
  }).join("");
}

// The inverse: %xx escapes decoded as bytes, the bytes read as UTF-8.
export function unWebName(s) {
  if (s.indexOf("%") < 0) return s;
  const bytes = [];
  for (let i = 0; i < s.length; ) {
    if (s[i] === "%" && /^[0-9A-Fa-f]{2}$/.test(s.substr(i + 1, 2))) {
      bytes.push(parseInt(s.substr(i + 1, 2), 16)); i += 3;
    } else {
      for (const b of new TextEncoder().encode(s[i])) bytes.push(b);
      i += 1;
    }
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

export function fmt(v) {
  if (typeof v !== "number") return String(v);
  if (!isFinite(v)) return String(v);
  if (Number.isInteger(v) && Math.abs(v) < 1e15) return String(v);
  const a = Math.abs(v);
  if (a !== 0 && (a < 1e-4 || a >= 1e9)) return v.toExponential(5).replace(/\.?0+e/, "e");
  return String(Number(v.toPrecision(6)));
}

export function plural(n, word) { return n.toLocaleString("en") + " " + word + (n === 1 ? "" : "s"); }

// The message of an error object ("Error { code = N; message = "..."; };"),
// or null when the text is not one.
export function errorMessage(text) {
  if (!/^\s*Error\s*\{/.test(text)) return null;
  const m = /message\s*=\s*"((?:[^"\\]|\\.)*)"/.exec(text);
  if (!m) return text.trim();
  return m[1].replace(/\\(.)/g, "$1");
}

export function attrValue(attrs, name) {
  const a = attrs.find(x => x.name === name && x.values);
  return a ? a.values[0].replace(/^"(.*)"$/s, "$1") : null;
}

// The numbers of one attribute, or null.
export function numbersOf(attrs, name) {
  const a = attrs.find(x => x.name === name && x.values);
  if (!a) return null;
  const v = a.values.map(s => Number(s.replace(/^"(.*)"$/s, "$1").trim())).filter(x => !Number.isNaN(x));
  return v.length ? v : null;
}

// The name of names closest to name, for a "did you mean": within two edits
// (or half its length, if longer), a prefix one way or the other counting as
// one; null when none is that near.
export function closestName(name, names) {
  const distance = (a, b) => {
    let row = Array.from({ length: b.length + 1 }, (x, j) => j);
    for (let i = 1; i <= a.length; i++) {
      const next = [i];
      for (let j = 1; j <= b.length; j++)
        next.push(Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1)));
      row = next;
    }
    return row[b.length];
  };
  let best = null, bestD = Infinity;
  for (const n of names) {
    let d = distance(name, n);
    if (n.startsWith(name) || name.startsWith(n)) d = Math.min(d, 1);
    if (d < bestD) { best = n; bestD = d; }
  }
  return best !== null && bestD <= Math.max(2, Math.floor(name.length / 2)) ? best : null;
}
