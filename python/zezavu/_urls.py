"""The URLs open_url takes: a dataset's own address, or any address a
server's page shows for it, with a response's suffix (.dds, .html, .dat,
.csv, .nc ...) and a constraint expression (?sst[0:1][0:10][0:10]). The
suffix is dropped; the expression is kept as the dataset's selection."""

import re
import urllib.parse

# Suffixes that name a response and never a data file.
RESPONSE_SUFFIXES = (".dds", ".das", ".ddx", ".dat", ".html", ".info", ".ver", ".asc", ".ascii",
                     ".json", ".png")
# Suffixes of a response that are also those of a data file (sst.nc is a
# dataset, sst.nc.nc its netCDF subset): tried as the dataset's name first.
FILE_SUFFIXES = (".nc", ".csv")

_ITEM = re.compile(r"([^\[\]()&,\"=<>!~]+)((?:\[[^\[\]]*\])*)")
_RANGE = re.compile(r"\[\s*(\d+)\s*(?::\s*(\d+)\s*)?(?::\s*(\d+)\s*)?\]")


class Address:
    """url: the dataset's address; fallback: another to try when the server
    knows no dataset at url; dropped: the suffix taken off (or None);
    expression: the constraint expression of the query ("" without one)."""

    def __init__(self, given):
        parts = urllib.parse.urlsplit(given)
        path = parts.path
        self.dropped = None
        self.fallback = None
        for s in RESPONSE_SUFFIXES:
            if path.endswith(s):
                path, self.dropped = path[: -len(s)], s
                break
        else:
            for s in FILE_SUFFIXES:
                if path.endswith(s) and len(path) > len(s) and not path.endswith("/" + s[1:]):
                    self.fallback = _unsplit(parts, path[: -len(s)])
                    self.fallback_suffix = s
                    break
        self.url = _unsplit(parts, path)
        self.expression = urllib.parse.unquote(parts.query)

    def use_fallback(self):
        self.url, self.dropped, self.fallback = self.fallback, self.fallback_suffix, None


def _unsplit(parts, path):
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, path, "", ""))


def _split_top(text, sep):
    """text split at sep outside brackets, parentheses and quotes."""
    out, depth, quoted, start = [], 0, False, 0
    i = 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[(":
            depth += 1
        elif c in "])":
            depth -= 1
        elif c == sep and depth == 0:
            out.append(text[start:i])
            start = i + 1
        i += 1
    out.append(text[start:])
    return out


def parse_expression(expression):
    """The projection of an expression as [(path, [(start, step, stop)])] and
    its selection clauses. A function call in the projection (grid(...),
    geogrid(...)) cannot be a dataset's selection: ValueError."""
    clauses = _split_top(expression, "&")
    projection = [p.strip() for p in _split_top(clauses[0], ",") if p.strip()]
    items = []
    for item in projection:
        m = _ITEM.fullmatch(item)
        if not m:
            raise ValueError(f"open_url keeps a URL's selection of variables and hyperslabs; {item!r} is "
                             "not one (run a function with Dataset.fetch(ce))")
        ranges = []
        for r in _RANGE.finditer(m.group(2)):
            start, a, b = int(r.group(1)), r.group(2), r.group(3)
            if b is not None:
                ranges.append((start, int(a), int(b)))
            elif a is not None:
                ranges.append((start, 1, int(a)))
            else:
                ranges.append((start, 1, start))
        if len(ranges) != m.group(2).count("["):
            raise ValueError(f"{item!r}: a hyperslab is [start], [start:stop] or [start:step:stop]")
        items.append((m.group(1).strip(), ranges))
    return items, [c.strip() for c in clauses[1:] if c.strip()]
