#!/usr/bin/env python3
"""The status page in headless chromium: pages rendered from fixture states (empty; all
operational; a mixed fleet with an outage, a degraded dependent, maintenance, open and resolved
incidents and hostile names) are loaded from files, and their DOM as the browser built it is
checked: the banner, the order of the components, the incident timeline, that hostile names are
text and that no script element exists. Screenshots of the mixed fleet at 1280 and 390 px wide
are kept in the artifacts folder. The browser loads local files only and makes no request.

    page_test.py VELKINCTL VELKIN_PAGE ARTIFACTS
"""
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile

VELKINCTL, VELKIN_PAGE, ARTIFACTS = sys.argv[1:4]
CHROMIUM = shutil.which("chromium")
BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--hide-scrollbars"]
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


class Dom(html.parser.HTMLParser):
    """The elements of a dumped DOM with their text, in document order."""

    def __init__(self, text):
        super().__init__()
        self.elements = []  # (tag, attributes, [text])
        self.stack = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        element = (tag, dict(attrs), [])
        self.elements.append(element)
        if tag not in ("meta", "br", "img", "rect", "path", "circle", "use", "input"):
            self.stack.append(element)

    def handle_endtag(self, tag):
        if not any(e[0] == tag for e in self.stack):
            return
        while self.stack:
            if self.stack.pop()[0] == tag:
                break

    def handle_data(self, data):
        for element in self.stack:
            element[2].append(data)

    def text(self, element):
        return "".join(element[2])

    def find(self, tag, **attrs):
        return [e for e in self.elements if e[0] == tag and all(e[1].get(k) == v for k, v in attrs.items())]


def ctl(state, *args):
    out = subprocess.run([VELKINCTL, "--state", state, "--json", *args], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def render(state, work, name):
    page = os.path.join(work, name + ".html")
    subprocess.run([VELKIN_PAGE, "--state", state, "--out", page], check=True)
    return page


def dom_of(page, work):
    out = subprocess.run([CHROMIUM, *BROWSER_FLAGS, f"--user-data-dir={work}/profile", "--dump-dom",
                          "file://" + page], capture_output=True, text=True, timeout=120)
    return out.stdout


def screenshot(page, work, width, target):
    subprocess.run([CHROMIUM, *BROWSER_FLAGS, f"--user-data-dir={work}/profile", f"--window-size={width},2200",
                    f"--screenshot={target}", "file://" + page], capture_output=True, timeout=120)
    check(os.path.getsize(target) > 10000 if os.path.exists(target) else False, f"screenshot {os.path.basename(target)}")


def banner_text(dom):
    banner = [e for e in dom.elements if e[1].get("id") == "banner"]
    return dom.text(banner[0]) if banner else ""


def component_rows(dom):
    """The name element (<b>) of each row of the components list, in order."""
    rows = []
    in_list = False
    for e in dom.elements:
        if e[0] == "ul" and "list" in e[1].get("class", ""):
            in_list = True
        elif e[0] == "li" and in_list:
            rows.append(None)
        elif e[0] == "b" and in_list and rows and rows[-1] is None:
            rows[-1] = e
        elif e[0] in ("details", "section") and in_list and e[1].get("id") != "components":
            in_list = e[0] != "section"
    return [r for r in rows if r is not None]


def main():
    if CHROMIUM is None:
        print("chromium is not installed")
        return 77
    os.makedirs(ARTIFACTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="velkin-page-")
    try:
        # The empty state.
        empty = os.path.join(work, "empty.json")
        dom = Dom(dom_of(render(empty, work, "empty"), work))
        check("All systems operational" in banner_text(dom), "empty: the banner says all is operational")
        check(not component_rows(dom), "empty: no component listed one by one")

        # All operational.
        calm = os.path.join(work, "calm.json")
        for i in range(3):
            c = ctl(calm, "component-add", f"node-{i}", "--kind", "worker")["component"]
            ctl(calm, "beat", c, "--sequence", "1")
        dom = Dom(dom_of(render(calm, work, "calm"), work))
        check("All systems operational" in banner_text(dom), "calm: the banner says all is operational")
        summary = [dom.text(e) for e in dom.find("summary")]
        check(summary == ["All 3 operational components"], f"calm: the full list is folded ({summary})")
        check([dom.text(e) for e in dom.find("li")][:3] == ["node-0 worker", "node-1 worker", "node-2 worker"],
              "calm: the folded list names them")

        # A mixed fleet.
        mixed = os.path.join(work, "mixed.json")
        comp = lambda *a: ctl(mixed, "component-add", *a)["component"]
        db = comp("orders-db", "--kind", "database")
        api = comp("orders-api", "--depends-on", db)
        worker = comp("batch-worker", "--kind", "worker")
        cache = comp("cache", "--kind", "cache")
        script = comp("<script>alert(1)</script>", "--kind", "queue")
        img = comp('"><img src=x onerror=alert(1)>', "--kind", "storage")
        edges = [comp(f"edge-{i}", "--kind", "gateway_worker") for i in range(4)]
        # The longest kind and a long name, which must not run into the next column.
        payments = comp("payments-provider-eu-west-1-primary-settlement-gateway", "--kind", "external_dependency")
        for c, status in [(db, "major_outage"), (api, "operational"), (worker, "operational"), (cache, "degraded"),
                          (script, "partial_outage"), (img, "operational"), (payments, "degraded")] + \
                [(e, "operational") for e in edges]:
            ctl(mixed, "beat", c, "--status", status, "--sequence", "1")
        ctl(mixed, "maintenance", worker, "--minutes", "90", "--title", "kernel <upgrade>")
        incident = ctl(mixed, "incident-open", db)["incident"]
        ctl(mixed, "incident-move", incident, "acknowledged")
        ctl(mixed, "incident-move", incident, "investigating")
        resolved = ctl(mixed, "incident-open", cache)["incident"]
        ctl(mixed, "incident-move", resolved, "resolved")
        ctl(mixed, "alert-add", db)
        ctl(mixed, "alert-eval")
        page = render(mixed, work, "mixed")
        text = dom_of(page, work)
        dom = Dom(text)
        check("Major outage" in banner_text(dom), f"mixed: the banner shows the worst status ({banner_text(dom)!r})")
        names = [dom.text(e) for e in component_rows(dom)]
        check(names == ["orders-db", "<script>alert(1)</script>", "cache", "orders-api",
                        "payments-provider-eu-west-1-primary-settlement-gateway", "batch-worker"],
              f"mixed: components worst first ({names})")
        rows = [dom.text(e) for e in dom.find("li") if e[1].get("class", "") in [f"s{i}" for i in range(7)]]
        failing = next((t for t in rows if t.startswith("<script>")), "")
        check(failing.rstrip().endswith("no data") and "%" not in failing,
              f"mixed: failing with no open incident, no uptime figure ({failing!r})")
        incident = next((t for t in rows if t.startswith("orders-db")), "")
        check("%" in incident, f"mixed: with an open incident, a figure ({incident!r})")
        check("via orders-db" in text, "mixed: the dependency that degraded orders-api is named")
        timeline = [dom.text(e) for e in dom.find("ol", **{"class": "timeline"})]
        check(len(timeline) == 2 and timeline[0].count("→") == 2 and "opened" in timeline[0] and
              timeline[0].index("opened") < timeline[0].index("Open → Acknowledged") <
              timeline[0].index("Acknowledged → Investigating"),
              f"mixed: the open incident's timeline in time order, from its opening ({timeline[:1]})")
        check("orders-db: major outage" in text and "Resolved" in text and "cache: degraded" in text,
              "mixed: the incidents' titles in words, the resolved one listed")
        cells = [dom.text(e) for e in dom.find("td")]
        check("degraded-or-worse" in cells, f"mixed: the alert under its rule's name ({cells[:8]})")
        check("kernel <upgrade>" in "".join(dom.text(e) for e in dom.find("td")), "mixed: the maintenance title as text")
        check(not dom.find("script"), "mixed: no script element")
        check(not dom.find("img"), "mixed: no img element")
        check('"><img src=x onerror=alert(1)>' in [dom.text(e) for e in dom.find("li")][-1] or
              '"><img src=x onerror=alert(1)>' in text.replace("&gt;", ">").replace("&lt;", "<").replace("&quot;", '"'),
              "mixed: the hostile names show as text")
        shutil.copy(page, os.path.join(ARTIFACTS, "status-page-mixed.html"))
        screenshot(page, work, 1280, os.path.join(ARTIFACTS, "status-page-1280.png"))
        screenshot(page, work, 390, os.path.join(ARTIFACTS, "status-page-390.png"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
