"""What harvesters read, checked against the schemas of tests/schemas/.

A folder of netCDF files (made with netCDF4-python: a grid crossing the
antimeridian with a time axis, one in a subfolder, one without coordinates)
and a CSV file is served by the build's `zezavu serve` on a free loopback
port; the test walks the STAC catalogue from /stac/catalog.json through
every child and item link and validates each document, then validates the
schema.org Dataset JSON-LD of every dataset page and the DataCatalog of the
catalogue page. Run by ctest as harvest_schemas with ZEZAVU_TOOL.
"""

import json
import os
import re
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request
from html.parser import HTMLParser
from pathlib import Path

import jsonschema
import netCDF4
import numpy as np
import pytest

SCHEMAS = Path(__file__).resolve().parent / "schemas"


def validator(name):
    store = {p.name: json.loads(p.read_text()) for p in SCHEMAS.glob("*.json")}
    resolver = jsonschema.RefResolver(base_uri="", referrer=store[name], store=store)
    return jsonschema.Draft7Validator(store[name], resolver=resolver)


def make_grid(path, title, lons, days, summary=None):
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as d:
        d.title = title
        if summary:
            d.summary = summary
        d.keywords = "ocean, sea surface temperature"
        d.createDimension("time", len(days))
        d.createDimension("lat", 2)
        d.createDimension("lon", len(lons))
        t = d.createVariable("time", "f8", ("time",))
        t.units = "days since 2023-01-01"
        t[:] = days
        la = d.createVariable("lat", "f4", ("lat",))
        la.units = "degrees_north"
        la[:] = [-10, 10]
        lo = d.createVariable("lon", "f4", ("lon",))
        lo.units = "degrees_east"
        lo[:] = lons
        s = d.createVariable("sst", "f4", ("time", "lat", "lon"))
        s.units = "degC"
        s.standard_name = "sea_surface_temperature"
        s.long_name = "Sea surface temperature"
        s[:] = np.full((len(days), 2, len(lons)), 20, dtype="f4")


class Scripts(HTMLParser):
    """The text of each <script type="application/ld+json"> of a page."""

    def __init__(self):
        super().__init__()
        self.found, self._in = [], False

    def handle_starttag(self, tag, attrs):
        self._in = tag == "script" and dict(attrs).get("type") == "application/ld+json"
        if self._in:
            self.found.append("")

    def handle_endtag(self, tag):
        self._in = False

    def handle_data(self, data):
        if self._in:
            self.found[-1] += data


@pytest.fixture(scope="module")
def server():
    tool = os.environ.get("ZEZAVU_TOOL")
    if not tool:
        pytest.skip("set ZEZAVU_TOOL to the zezavu program")
    with tempfile.TemporaryDirectory(prefix="zezavu-harvest-") as tmp:
        data = Path(tmp) / "data"
        (data / "ocean").mkdir(parents=True)
        make_grid(data / "pacific.nc", "Sea surface temperature of the Pacific", [160, 180, 200], [0, 6],
                  "Daily sea surface temperature across the date line, from buoys and satellites.")
        make_grid(data / "ocean" / "atlantic.nc", "Atlantic </script> temperature", [-60, -10], [31])
        with netCDF4.Dataset(data / "ocean" / "plain.nc", "w", format="NETCDF3_CLASSIC") as d:
            d.createDimension("n", 3)
            d.createVariable("v", "i4", ("n",))[:] = [1, 2, 3]
        (data / "buoys.csv").write_text("station,temp\nA,27.5\nB,29.1\n")
        log = open(Path(tmp) / "serve.log", "w+")
        proc = subprocess.Popen([tool, "serve", "--port", "0", "--bind", "127.0.0.1", "--no-demo", str(data)],
                                stdout=subprocess.DEVNULL, stderr=log)
        try:
            port = None
            deadline = time.monotonic() + 30
            while port is None and time.monotonic() < deadline and proc.poll() is None:
                m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", Path(log.name).read_text())
                port = m.group(1) if m else time.sleep(0.05)
            assert port, "zezavu serve did not start: " + Path(log.name).read_text()
            yield f"http://127.0.0.1:{port}"
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            log.close()


def fetch(base, href):
    with urllib.request.urlopen(urllib.parse.urljoin(base + "/", href), timeout=30) as r:
        return r.read(), r.headers.get_content_type()


def get(base, href):
    body, media = fetch(base, href)
    return body.decode("utf-8"), media


def errors(schema, doc):
    return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator(schema).iter_errors(doc)]


def test_stac_documents_validate(server):
    text, _ = get(server, "/stac/catalog.json")
    catalog = json.loads(text)
    assert errors("stac-catalog.json", catalog) == []
    children = [ln["href"] for ln in catalog["links"] if ln["rel"] == "child"]
    assert sorted(children) == ["/stac/collection.json", "/stac/ocean/collection.json"]
    items = {}
    for href in children:
        text, _ = get(server, href)
        collection = json.loads(text)
        assert errors("stac-collection.json", collection) == [], href
        for link in collection["links"]:
            if link["rel"] != "item":
                continue
            text, media = get(server, link["href"])
            assert media == "application/geo+json"
            item = json.loads(text)
            assert errors("stac-item.json", item) == [], link["href"]
            assert item["collection"] == collection["id"]
            items[item["id"]] = item
    assert sorted(items) == ["buoys.csv", "ocean/atlantic.nc", "ocean/plain.nc", "pacific.nc"]

    pacific = items["pacific.nc"]
    # Across the antimeridian: west above east, and the shape in two.
    assert pacific["bbox"] == [160, -10, -160, 10]
    assert pacific["geometry"]["type"] == "MultiPolygon"
    assert pacific["properties"]["datetime"] is None
    assert pacific["properties"]["start_datetime"] == "2023-01-01T00:00:00Z"
    assert pacific["properties"]["end_datetime"] == "2023-01-07T00:00:00Z"
    assets = pacific["assets"]
    for key, media, role in [("file", "application/x-netcdf", "data"), ("nc", "application/x-netcdf", "data"),
                             ("dat", "application/octet-stream", "data"), ("csv", "text/csv", "data"),
                             ("json", "application/json", "data"), ("das", "text/plain", "metadata"),
                             ("dds", "text/plain", "metadata")]:
        assert assets[key]["type"].split(";")[0] == media, key
        assert role in assets[key]["roles"], key
    assert assets["file"]["href"] == "/pacific.nc" and assets["nc"]["href"] == "/pacific.nc.nc"
    # Every asset is there to fetch.
    for key in ("file", "das", "dds", "csv"):
        assert fetch(server, assets[key]["href"])[1] == assets[key]["type"].split(";")[0], key
    # Without coordinates: no geometry, the file's time.
    plain = items["ocean/plain.nc"]
    assert plain["geometry"] is None and "bbox" not in plain
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", plain["properties"]["datetime"])

    ocean = json.loads(get(server, "/stac/ocean/collection.json")[0])
    assert ocean["extent"]["spatial"]["bbox"] == [[-60, -10, -10, 10]]
    assert ocean["extent"]["temporal"]["interval"] == [["2023-02-01T00:00:00Z", "2023-02-01T00:00:00Z"]]


@pytest.mark.parametrize("name", ["pacific.nc", "ocean/atlantic.nc", "ocean/plain.nc", "buoys.csv"])
def test_dataset_pages_carry_jsonld(server, name):
    page, _ = get(server, f"/{name}.html")
    scripts = Scripts()
    scripts.feed(page)
    assert len(scripts.found) == 1
    doc = json.loads(scripts.found[0])
    assert errors("schemaorg-dataset.json", doc) == []
    assert doc["url"] == f"/{name}.html"
    formats = {d["contentUrl"]: d["encodingFormat"] for d in doc["distribution"]}
    assert formats[f"/{name}.nc"] == "application/x-netcdf"
    assert formats[f"/{name}.csv"].startswith("text/csv")
    if name == "pacific.nc":
        assert doc["spatialCoverage"]["geo"]["box"] == "-10 160 10 -160"
        assert doc["temporalCoverage"] == "2023-01-01T00:00:00Z/2023-01-07T00:00:00Z"
        sst = [v for v in doc["variableMeasured"] if v["name"] == "sst"][0]
        assert sst["unitText"] == "degC" and sst["description"] == "Sea surface temperature"
        assert "sea_surface_temperature" in doc["keywords"] and "ocean" in doc["keywords"]
    if name == "ocean/atlantic.nc":
        assert doc["name"] == "Atlantic </script> temperature"


def test_catalogue_page_carries_data_catalog(server):
    page, _ = get(server, "/")
    scripts = Scripts()
    scripts.feed(page)
    assert len(scripts.found) == 1
    doc = json.loads(scripts.found[0])
    assert errors("schemaorg-datacatalog.json", doc) == []
    assert sorted(d["url"] for d in doc["dataset"]) == [
        "/buoys.csv.html", "/ocean/atlantic.nc.html", "/ocean/plain.nc.html", "/pacific.nc.html"]
    assert 'action="/search"' in page


def test_schemas_refuse_what_they_should(server):
    """The schemas are not empty promises: a broken document of each kind fails."""
    item = json.loads(get(server, "/stac/pacific.nc.item.json")[0])
    del item["properties"]["start_datetime"]
    assert errors("stac-item.json", item)
    item = json.loads(get(server, "/stac/pacific.nc.item.json")[0])
    del item["bbox"]
    assert errors("stac-item.json", item)
    collection = json.loads(get(server, "/stac/collection.json")[0])
    del collection["extent"]
    assert errors("stac-collection.json", collection)
    dataset = {"@context": "https://schema.org/", "@type": "Dataset", "name": "x", "description": "short"}
    assert errors("schemaorg-dataset.json", dataset)
