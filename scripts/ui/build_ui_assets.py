#!/usr/bin/python3
"""Makes the built part of the page store: fonts and their licences, the brand README with its
pins, and the two memory guides (pages, prompt, step pictures, PDFs and their previews).

Everything is a function of the inputs only, so two builds give the same bytes.
usage: build_ui_assets.py OUT_DIR UI_DIR NODE_MODULES STAMP
"""
import hashlib
import html
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guide_text as G  # noqa: E402
import pdf_writer  # noqa: E402
import step_pictures  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

FONTS = [
    # (stored name, package file)
    ("chakra-regular.ttf", "@fontsource/chakra-petch/files/chakra-petch-latin-400-normal.woff2"),
    ("chakra-semibold.ttf", "@fontsource/chakra-petch/files/chakra-petch-latin-600-normal.woff2"),
    ("jetbrains-mono.ttf", "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2"),
]
LICENCES = [
    ("Chakra-OFL.txt", "@fontsource/chakra-petch/LICENSE"),
    ("JetBrains-OFL.txt", "@fontsource-variable/jetbrains-mono/LICENSE"),
    ("Lucide-LICENSE.txt", "lucide-static/LICENSE"),
]
PACKAGES = ["@fontsource/chakra-petch", "@fontsource-variable/jetbrains-mono", "lucide-static"]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def package_version(node_modules, name):
    import json
    with open(os.path.join(node_modules, name, "package.json"), encoding="utf-8") as f:
        return json.load(f)["version"]


def make_fonts(out, node_modules):
    from fontTools.ttLib import TTFont
    fonts = {}
    for name, source in FONTS:
        font = TTFont(os.path.join(node_modules, source), recalcTimestamp=False, recalcBBoxes=False)
        font.flavor = None
        path = os.path.join(out, "assets", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        font.save(path, reorderTables=True)
        fonts[name] = read(path)
    for name, source in LICENCES:
        fonts[name] = read(os.path.join(node_modules, source))
        write(os.path.join(out, "assets", name), fonts[name])
    # The guides' folder carries the fonts and their own licences; the icon set's notice stays in assets/.
    for name, data in fonts.items():
        if name != "Lucide-LICENSE.txt":
            write(os.path.join(out, "guides", "assets", name), data)
    return fonts


def make_readme(out, ui, node_modules, fonts):
    lines = [
        "# Fonts and brand mark",
        "",
        "The fonts are built from the npm packages pinned in the repository's package-lock.json;",
        "the build converts their WOFF2 files (Latin subset) to TrueType. Each licence text sits",
        "beside the fonts.",
        "",
    ]
    for pkg in PACKAGES:
        lines.append("- %s %s" % (pkg, package_version(node_modules, pkg)))
    from fontTools.ttLib import TTFont
    lines += ["", "Faces:", ""]
    for name, _ in FONTS:
        names = TTFont(os.path.join(out, "assets", name))["name"]
        lines.append("- %s: %s, %s" % (name, names.getDebugName(4), names.getDebugName(5)))
    lines += ["", "SHA-256 of the files as stored:", ""]
    pins = [(name, fonts[name]) for name, _ in FONTS] + [("vostrel.svg", read(os.path.join(ui, "assets", "vostrel.svg")))]
    for name, data in pins:
        lines.append("    %s  %s" % (sha256(data), name))
    lines.append("")
    write(os.path.join(out, "assets", "README.md"), "\n".join(lines))


def esc(text):
    return html.escape(text, quote=True)


PAGE_HEAD = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>%s</title>
<link rel="stylesheet" href="%s">
</head>
<body>
"""


def outside_link(label, url):
    # Outside sites leave the guide window: the shell hands new-window links to the system browser.
    return '<a href="%s" target="_blank" rel="noopener noreferrer">%s</a>' % (esc(url), esc(label))


def guide_page(provider, prompt):
    p = G.PROVIDERS[provider]
    name = p["name"]
    f = lambda t: esc(G.fill(t, provider))  # noqa: E731
    out = [PAGE_HEAD % ("%s memory guide · Vostrel" % esc(name), "../assets/guide.css")]
    out.append('<header class="top"><a class="back" href="../index.html">← All guides</a>'
               '<span class="brand">Vostrel</span></header>\n<main>\n')
    out.append('<section class="intro">\n<h1>Bring your %s memory to Vostrel</h1>\n<p>%s</p>\n' % (esc(name), f(G.INTRO)))
    out.append('<ul class="links"><li><a href="%s-memory-guide.pdf">This guide as a PDF</a></li>'
               '<li><a href="#prompt">The copy prompt</a></li><li><a href="../index.html">All guides</a></li></ul>\n'
               % provider)
    out.append('<p class="note">%s</p>\n</section>\n' % f(G.NOTE))
    art = {"profile": "copy.svg", "quiet": "quiet.svg", "export": None, "archive": "review.svg"}
    for wi, (wid, title, steps) in enumerate(G.WALKTHROUGHS):
        out.append('<section class="walk" id="%s">\n<h2>%s</h2>\n' % (wid, f(title)))
        if art[wid]:
            out.append('<img class="art" src="../assets/%s" width="120" height="120" alt="">\n' % art[wid])
        out.append('<ol class="steps">\n')
        for number, caption, detail, _kind, _own in steps:
            pic = G.step_picture_name(wi, number)
            out.append('<li><figure><img src="steps/%s" width="496" height="488" alt="Illustration of step %d: %s">'
                       '<figcaption><span class="num">%d</span> %s</figcaption></figure><p>%s</p></li>\n'
                       % (pic, number, f(caption), number, f(caption), f(detail)))
        out.append('</ol>\n')
        if wid == "profile":
            out.append('<div id="prompt" class="prompt">\n<h3>The copy prompt</h3>\n'
                       '<pre id="copy-prompt">%s</pre>\n'
                       '<p><a href="copy-prompt.txt" download="copy-prompt.txt">Download copy-prompt.txt</a></p>\n</div>\n'
                       % esc(prompt))
        out.append('</section>\n')
    out.append('<section id="review">\n<h2>Review before saving</h2>\n<ul>\n')
    out += ['<li>%s</li>\n' % f(t) for t in G.REVIEW]
    out.append('</ul>\n</section>\n<section id="processing">\n<h2>How an archive will be processed (planned)</h2>\n<ul>\n')
    out += ['<li>%s</li>\n' % f(t) for t in G.PROCESSING]
    out.append('</ul>\n</section>\n<section id="help">\n<h2>%s help</h2>\n<ul class="links">\n' % esc(name))
    out += ['<li>%s</li>\n' % outside_link(label, url) for label, url in p["help"]]
    out.append('</ul>\n<p class="note">These links open in your web browser.</p>\n</section>\n</main>\n</body>\n</html>\n')
    return "".join(out)


def index_page():
    out = [PAGE_HEAD % ("Memory guides · Vostrel", "assets/guide.css")]
    out.append('<header class="top"><span class="brand">Vostrel</span></header>\n<main>\n'
               '<section class="intro">\n<h1>Memory guides</h1>\n'
               '<p>Bring what an assistant knows about you into Vostrel, reviewed by you first.</p>\n</section>\n'
               '<div class="cards">\n')
    for provider, p in G.PROVIDERS.items():
        out.append('<section class="card">\n<h2>%s</h2>\n<ul class="links"><li><a href="%s/index.html">Open the %s guide</a></li>'
                   '<li><a href="%s/%s-memory-guide.pdf">PDF</a></li></ul>\n</section>\n'
                   % (esc(p["name"]), provider, esc(p["name"]), provider, provider))
    out.append('</div>\n<p class="note">The illustrated import controls are planned. The pictures show the process, '
               'not the providers\' current screens.</p>\n</main>\n</body>\n</html>\n')
    return "".join(out)


def main():
    out, ui, node_modules, stamp = sys.argv[1:5]
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    fonts = make_fonts(out, node_modules)
    make_readme(out, ui, node_modules, fonts)
    prompt = read(os.path.join(HERE, "copy-prompt.txt")).decode("utf-8")
    write(os.path.join(out, "guides", "index.html"), index_page())
    with tempfile.TemporaryDirectory() as work:
        for provider in G.PROVIDERS:
            gdir = os.path.join(out, "guides", provider)
            write(os.path.join(gdir, "copy-prompt.txt"), prompt)
            write(os.path.join(gdir, "index.html"), guide_page(provider, prompt))
            step_pictures.render_all(provider, os.path.join(gdir, "steps"), os.path.join(out, "assets"), work)
            pdf = os.path.join(gdir, "%s-memory-guide.pdf" % provider)
            write(pdf, pdf_writer.guide_pdf(provider, prompt))
            prefix = os.path.join(work, provider + "-preview")
            subprocess.run(["pdftoppm", "-png", "-scale-to-x", "893", "-scale-to-y", "1263", pdf, prefix], check=True)
            for n in range(1, 6):
                shutil.move("%s-%d.png" % (prefix, n), os.path.join(gdir, "preview-page-%d.png" % n))
    write(stamp, "")


if __name__ == "__main__":
    main()
