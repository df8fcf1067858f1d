// The page's own address: the dataset it shows, its other responses, and
// the parameters it was opened with.

import { encodeQuery, safeDecode } from "./text.js";

// The dataset is the last segment of the page's own address without
// ".html"; its other responses are fetched relative to the page, so the
// server may serve it under any prefix.
export const pageSegment = location.pathname.split("/").pop() || "";
export const rawName = pageSegment.replace(/\.html$/i, "");
export const datasetName = safeDecode(rawName);

export function url(ext, ce) {
  let u = rawName + "." + ext;
  if (ce) u += "?" + encodeQuery(ce);
  return u;
}

export function hashParams() {
  const p = {};
  for (const kv of location.hash.replace(/^#/, "").split("&")) {
    if (!kv) continue;
    const i = kv.indexOf("=");
    p[safeDecode(i < 0 ? kv : kv.slice(0, i))] = i < 0 ? "" : safeDecode(kv.slice(i + 1).replace(/\+/g, "%20"));
  }
  return p;
}

// The address's parameters as the page was opened (the page rewrites its
// fragment as the expression changes).
export const startParams = hashParams();
