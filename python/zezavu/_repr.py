"""The printed forms of datasets and variables: text for the console, and
HTML for notebooks laid out as xarray's (dimensions, variables with their
types, attributes in collapsible lists). Neither ever holds credentials:
a dataset's url has none (open_url takes them off)."""

import html

import numpy as np

_STYLE = ("<style>.zezavu-repr summary{cursor:pointer} .zezavu-repr table{border-collapse:collapse}"
          ".zezavu-repr td{padding:0 1em 0 0;text-align:left;vertical-align:top}"
          ".zezavu-repr .zezavu-dim{font-weight:bold}</style>")


def _value_text(value, width=70):
    if isinstance(value, np.ndarray):
        text = np.array2string(value, separator=", ", threshold=8)
    else:
        text = str(value)
    text = text.replace("\n", " ")
    return text if len(text) <= width else text[: width - 3] + "..."


def _dims_text(v):
    return ", ".join(f"{d}: {n}" for d, n in zip(v.dims, v.shape))


def _attr_lines(attrs, indent="    "):
    flat = {k: v for k, v in attrs.items() if not isinstance(v, dict)}
    if not flat:
        return []
    width = max(len(k) for k in flat) + 1
    return [f"{indent}{(k + ':').ljust(width)} {_value_text(v)}" for k, v in flat.items()]


def variable_text(v):
    head = f"<zezavu.Variable {'.'.join(v.path)} {v.kind} {v.type} ({_dims_text(v)})>"
    lines = [head]
    if v.maps:
        lines.append("Maps: " + ", ".join(v.maps))
    if v.members:
        lines.append("Members: " + ", ".join(v.members))
    attr = _attr_lines(v.attrs)
    if attr:
        lines += ["Attributes:"] + attr
    return "\n".join(lines)


def _selection_lines(ds):
    lines = []
    if ds.opened_from:
        what = []
        if ds.dropped_suffix:
            what.append(f"suffix {ds.dropped_suffix} dropped")
        if ds.expression:
            what.append(f"expression kept: {ds.expression}")
        lines.append(f"Opened from: {ds.opened_from} ({'; '.join(what)})")
    return lines


def dataset_text(ds):
    lines = [f"<zezavu.Dataset {ds.name} at {ds.url}>"] + _selection_lines(ds)
    dims = ds.dims
    if dims:
        lines.append("Dimensions: (" + ", ".join(f"{d}: {n}" for d, n in dims.items()) + ")")
    if ds.variables:
        lines.append("Variables:")
        vs = list(ds.variables.values())
        w = max(len(v.name) for v in vs) + 2
        k = max(len(v.kind) for v in vs) + 2
        t = max(len(v.type) for v in vs) + 2
        for v in vs:
            lines.append(f"    {v.name.ljust(w)}{v.kind.ljust(k)}{v.type.ljust(t)}({', '.join(v.dims)})".rstrip())
    attr = _attr_lines(ds.attrs)
    if attr:
        lines += ["Attributes:"] + attr
    return "\n".join(lines)


def _e(text):
    return html.escape(str(text))


def _attrs_html(attrs):
    rows = "".join(f"<tr><td>{_e(k)}</td><td>{_e(_value_text(v, 200))}</td></tr>"
                   for k, v in attrs.items() if not isinstance(v, dict))
    return f"<table>{rows}</table>" if rows else "<p>(none)</p>"


def _variable_row(v):
    dims = ", ".join(f"<span class='zezavu-dim'>{_e(d)}</span>: {n}" for d, n in zip(v.dims, v.shape))
    parts = [f"<details><summary><b>{_e(v.name)}</b> &nbsp; {_e(v.kind)} {_e(v.type)} "
             f"{_e(v.dtype)} ({dims})</summary>"]
    for label, group in (("maps", v.maps), ("members", v.members)):
        if group:
            parts.append(f"<div>{label}:</div><ul>" + "".join(
                f"<li>{_e(m.name)} {_e(m.type)} ({_e(', '.join(m.dims))})</li>" for m in group.values()) + "</ul>")
    parts.append(_attrs_html(v.attrs) + "</details>")
    return "".join(parts)


def variable_html(v):
    return (f"{_STYLE}<div class='zezavu-repr'><div>zezavu.Variable <b>{_e('.'.join(v.path))}</b></div>"
            + _variable_row(v) + "</div>")


def dataset_html(ds):
    dims = ", ".join(f"<span class='zezavu-dim'>{_e(d)}</span>: {n}" for d, n in ds.dims.items())
    out = [_STYLE, "<div class='zezavu-repr'>", f"<div>zezavu.Dataset <b>{_e(ds.name)}</b></div>",
           f"<div>URL: {_e(ds.url)}</div>"]
    out += [f"<div>{_e(line)}</div>" for line in _selection_lines(ds)]
    out.append(f"<div>Dimensions: ({dims})</div>")
    out.append(f"<details open><summary>Variables ({len(ds.variables)})</summary>"
               + "".join(_variable_row(v) for v in ds.variables.values()) + "</details>")
    out.append(f"<details><summary>Attributes ({len(ds.attrs)})</summary>{_attrs_html(ds.attrs)}</details>")
    out.append("</div>")
    return "".join(out)
