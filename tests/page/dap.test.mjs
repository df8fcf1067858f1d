// A data response read as the page reads it: its DDS into variable records,
// its XDR values after "Data:", and the ways a response can be cut or wrong.
import { test } from "node:test";
import assert from "node:assert/strict";
import { decodeData, parseDds } from "../../server/page/dap.js";

// Bytes of a response: text parts as Latin-1, numbers as big-endian words.
function response(...parts) {
  const out = [];
  for (const p of parts) {
    if (typeof p === "string") for (const c of p) out.push(c.charCodeAt(0));
    else if (p.bytes) out.push(...p.bytes);
    else {
      const b = new DataView(new ArrayBuffer(p.f64 !== undefined ? 8 : 4));
      if (p.f64 !== undefined) b.setFloat64(0, p.f64);
      else if (p.f32 !== undefined) b.setFloat32(0, p.f32);
      else b.setInt32(0, p);
      out.push(...new Uint8Array(b.buffer));
    }
  }
  return new Uint8Array(out).buffer;
}

test("a DDS reads into variables with decoded names and dimensions", () => {
  const dds = parseDds(`Dataset {
    Int32 n;
    Float32 sea%20t[time = 2][lat = 3];
    Grid {
      ARRAY:
        Int16 sst[time = 2][lat = 3];
      MAPS:
        Float64 time[time = 2];
        Float64 lat[lat = 3];
    } sst;
    Sequence {
      String name;
      Structure { Float64 x; } pos;
    } stations;
} demo%2Enc;`);
  assert.equal(dds.name, "demo.nc");
  const [n, t, g, s] = dds.vars;
  assert.deepEqual([n.kind, n.type, n.name], ["scalar", "Int32", "n"]);
  assert.deepEqual([t.kind, t.name, t.template.type], ["array", "sea t", "Float32"]);
  assert.deepEqual(t.dims, [{ name: "time", size: 2 }, { name: "lat", size: 3 }]);
  assert.deepEqual([g.kind, g.array.name, g.maps.map(m => m.name)], ["grid", "sst", ["time", "lat"]]);
  assert.deepEqual(g.dims, g.array.dims);
  assert.deepEqual([s.kind, s.members.map(m => m.kind)], ["sequence", ["scalar", "structure"]]);
});

test("a DDS that cannot be read says where", () => {
  const cases = [
    ["Dataset { Int32 n; }", /ends early/],
    ["Dataset { Int64 n; } d;", /'Int64' where a declaration belongs/],
    ["Dataset { Int32 n[3; } d;", /has ';' where '\]' belongs/],
    ["Structure { } d;", /does not start with a DDS/],
  ];
  for (const [text, error] of cases) assert.throws(() => parseDds(text), error, text);
});

const DDS = "Dataset {\n    Byte b[3];\n    Float64 x[2];\n    String s;\n" +
            "    Sequence {\n        Int16 k;\n    } q;\n} d;\nData:\n";

test("values of every kind are read after Data:", () => {
  const buf = response(DDS, 3, 3, { bytes: [7, 8, 255, 0] }, 2, 2, { f64: 1.5 }, { f64: -2 },
                       5, "hello", { bytes: [0, 0, 0] },
                       { bytes: [0x5A, 0, 0, 0] }, -3, { bytes: [0x5A, 0, 0, 0] }, 4, { bytes: [0xA5, 0, 0, 0] });
  const { dds, values } = decodeData(buf);
  assert.deepEqual(dds.vars.map(v => v.name), ["b", "x", "s", "q"]);
  assert.deepEqual(Array.from(values[0]), [7, 8, 255]);
  assert.deepEqual(Array.from(values[1]), [1.5, -2]);
  assert.equal(values[2], "hello");
  assert.deepEqual(values[3], [[-3], [4]]);
});

test("responses cut short, miscounted or with bytes left over are refused", () => {
  const f32 = "Dataset {\n    Float32 v[2];\n} d;\nData:\n";
  const cases = [
    ["cut inside the values", response(f32, 2, 2, { f32: 1 }), /cut short/],
    ["a count unlike the DDS's", response(f32, 3, 3, { f32: 1 }, { f32: 2 }, { f32: 3 }),
     /sends 3 values of v where its DDS declares 2/],
    ["two counts that differ", response(f32, 2, 1, { f32: 1 }, { f32: 2 }), /two counts of v differ/],
    ["bytes after the values", response(f32, 2, 2, { f32: 1 }, { f32: 2 }, 0), /4 bytes after the values/],
    ["no Data: line", response("Dataset {\n    Int32 n;\n} d;\n"), /no "Data:" line/],
    ["an error object", response('Error {\n    code = 404;\n    message = "No such \\"thing\\".";\n};\n'),
     /^Error: No such "thing"\.$/],
    ["a row marker missing", response("Dataset {\n    Sequence {\n        Int32 k;\n    } q;\n} d;\nData:\n",
                                      { bytes: [0x11, 0, 0, 0] }), /no row marker/],
  ];
  for (const [what, buf, error] of cases) assert.throws(() => decodeData(buf), e => error.test(String(e)), what);
});
