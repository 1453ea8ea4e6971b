"""A small PDF 1.4 writer for the guide PDFs: A4 pages of text and rules in the standard Helvetica
faces, compressed content streams, no dates and no random identifiers, so the output is stable."""
import zlib

import guide_text as G

PAGE_W, PAGE_H = 595.28, 841.89
MARGIN = 56
CYAN = (0.0, 0.898, 1.0)
DARK = (0.004, 0.024, 0.047)
INK = (0.1, 0.12, 0.16)


def _pdf_text(text):
    data = text.replace("‘", "'").replace("’", "'").encode("cp1252")
    return data.replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)")


def _wrap(text, size, width):
    # Helvetica averages about half an em per character; wrap a little early to stay inside.
    per_line = max(10, int(width / (size * 0.5)))
    words, lines, line = text.split(), [], ""
    for w in words:
        if line and len(line) + 1 + len(w) > per_line:
            lines.append(line)
            line = w
        else:
            line = (line + " " + w).strip()
    if line:
        lines.append(line)
    return lines


class Page:
    def __init__(self):
        self.ops = []
        self.y = PAGE_H - MARGIN

    def rect(self, x, y, w, h, rgb, fill=True):
        self.ops.append(b"%.3f %.3f %.3f %s %.2f %.2f %.2f %.2f re %s" % (
            rgb[0], rgb[1], rgb[2], b"rg" if fill else b"RG", x, y, w, h, b"f" if fill else b"S"))

    def text(self, x, y, size, text, bold=False, rgb=INK):
        self.ops.append(b"BT /%s %.1f Tf %.3f %.3f %.3f rg %.2f %.2f Td (%s) Tj ET" % (
            b"F2" if bold else b"F1", size, rgb[0], rgb[1], rgb[2], x, y, _pdf_text(text)))

    def para(self, text, size=11, bold=False, indent=0, gap=6, rgb=INK, mono=False):
        width = PAGE_W - 2 * MARGIN - indent
        for line in _wrap(text, size * (1.2 if mono else 1.0), width):
            self.y -= size * 1.35
            if mono:
                self.ops.append(b"BT /F3 %.1f Tf %.3f %.3f %.3f rg %.2f %.2f Td (%s) Tj ET" % (
                    size, rgb[0], rgb[1], rgb[2], MARGIN + indent, self.y, _pdf_text(line)))
            else:
                self.text(MARGIN + indent, self.y, size, line, bold, rgb)
        self.y -= gap

    def heading(self, text, size=16):
        self.y -= 10
        self.para(text, size, bold=True, gap=8)
        self.rect(MARGIN, self.y, 60, 2.5, CYAN)
        self.y -= 10

    def content(self):
        return b"\n".join(self.ops) + b"\n"


def _banner(page, provider, subtitle):
    page.rect(0, PAGE_H - 92, PAGE_W, 92, DARK)
    page.rect(0, PAGE_H - 96, PAGE_W, 4, CYAN)
    page.text(MARGIN, PAGE_H - 50, 22, "%s memory guide" % G.PROVIDERS[provider]["name"], True, (0.8, 1.0, 0.93))
    page.text(MARGIN, PAGE_H - 74, 11, "Vostrel  ·  " + subtitle, False, CYAN)
    page.y = PAGE_H - 120


def _footer(page, number):
    page.text(MARGIN, 30, 9, "Illustrations and planned controls only: opening this guide changes nothing.", False, (0.4, 0.45, 0.5))
    page.text(PAGE_W - MARGIN - 40, 30, 9, "Page %d of 5" % number, False, (0.4, 0.45, 0.5))


def _walk_page(page, provider, walk_index):
    wid, title, steps = G.WALKTHROUGHS[walk_index]
    page.heading(G.fill(title, provider))
    for number, caption, detail, _kind, _own in steps:
        top = page.y
        page.rect(MARGIN, top - 30, 30, 30, DARK)
        page.text(MARGIN + (11 if number < 10 else 7), top - 21, 13, str(number), True, CYAN)
        page.y = top + 2
        page.para(G.fill(caption, provider), 13, bold=True, indent=44, gap=2)
        page.para(G.fill(detail, provider), 11, indent=44, gap=16)
        page.y = min(page.y, top - 46)


def guide_pages(provider, prompt):
    pages = []
    p = Page()
    _banner(p, provider, "Bring your memory, reviewed first")
    p.para(G.fill(G.INTRO, provider), 12)
    p.para(G.fill(G.NOTE, provider), 10, rgb=(0.3, 0.35, 0.4))
    p.heading("The copy prompt")
    p.para("Send this text to %s as it is. It is also kept beside the guide as copy-prompt.txt." % G.PROVIDERS[provider]["name"], 11)
    for block in prompt.strip().split("\n\n"):
        p.para(block, 9.5, mono=True, indent=12, gap=5)
    pages.append(p)
    for wi in range(3):
        p = Page()
        _banner(p, provider, "Walkthrough %d of 4" % (wi + 1))
        _walk_page(p, provider, wi)
        if wi == 0:
            p.heading("Review before saving", 14)
            for line in G.REVIEW:
                p.para("-  " + line, 11, indent=8, gap=2)
        pages.append(p)
    p = Page()
    _banner(p, provider, "Walkthrough 4 of 4")
    _walk_page(p, provider, 3)
    p.heading("How an archive will be processed (planned)", 14)
    for line in G.PROCESSING:
        p.para("-  " + line, 10.5, indent=8, gap=1)
    p.heading("Official help", 14)
    for label, url in G.PROVIDERS[provider]["help"]:
        p.para("%s: %s" % (label, url), 10.5, indent=8, gap=1)
    pages.append(p)
    for i, page in enumerate(pages):
        _footer(page, i + 1)
    return pages


def build_pdf(pages, title):
    objects = []  # body of object n at index n-1

    def add(body):
        objects.append(body)
        return len(objects)

    font1 = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    font2 = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>")
    font3 = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>")
    pages_id = len(objects) + 2 * len(pages) + 1
    kids = []
    for page in pages:
        data = zlib.compress(page.content(), 9)
        content = add(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream")
        kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %.2f %.2f] /Contents %d 0 R "
                        b"/Resources << /Font << /F1 %d 0 R /F2 %d 0 R /F3 %d 0 R >> >> >>"
                        % (pages_id, PAGE_W, PAGE_H, content, font1, font2, font3)))
    assert add(b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))) == pages_id
    info = add(b"<< /Title (%s) /Producer (Vostrel guide build) >>" % _pdf_text(title))
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for n, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog, info, xref)
    return bytes(out)


def guide_pdf(provider, prompt):
    return build_pdf(guide_pages(provider, prompt), "%s memory guide" % G.PROVIDERS[provider]["name"])
