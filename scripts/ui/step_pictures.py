"""Step pictures of the memory guides: an SVG drawing per step, rendered with rsvg-convert at
496 by 488. A step whose wording names no provider is drawn without one, so both guides get the
same bytes for it."""
import os
import subprocess
from xml.sax.saxutils import escape

import guide_text as G

W, H = 496, 488
CYAN = "#00e5ff"
INK = "#cfe"
BG = "#01060c"
PANEL = "#0a1722"


def _wrap(text, width):
    words, lines, line = text.split(), [], ""
    for w in words:
        if line and len(line) + 1 + len(w) > width:
            lines.append(line)
            line = w
        else:
            line = (line + " " + w).strip()
    if line:
        lines.append(line)
    return lines


def _motif(kind):
    """A small schematic for the step, drawn in the window area (x 48..448, y 110..330)."""
    s = 'fill="none" stroke="%s" stroke-width="4" stroke-linecap="round" stroke-linejoin="round"' % CYAN
    dim = 'fill="none" stroke="%s" stroke-width="3" stroke-linecap="round" opacity="0.5"' % INK
    lines = lambda ys, x0=120, x1=376: "".join('<path d="M%d %d H%d" %s/>' % (x0, y, x1, dim) for y in ys)  # noqa: E731
    m = {
        "chat": '<rect x="100" y="140" width="220" height="56" rx="14" %s/><rect x="176" y="220" width="220" height="56" rx="14" %s/>' % (s, dim),
        "prompt": '<rect x="96" y="136" width="304" height="150" rx="10" %s/>%s<path d="M360 300 l24 -12 l-24 -12 z" %s/>' % (s, lines([170, 200, 230, 260]), s),
        "review": '<rect x="110" y="130" width="276" height="180" rx="10" %s/>%s<path d="M330 250 l14 14 l28 -30" %s/>' % (dim, lines([165, 195, 225], 140, 300), s),
        "copy": '<rect x="140" y="130" width="160" height="170" rx="10" %s/><rect x="196" y="166" width="160" height="170" rx="10" %s/>' % (dim, s),
        "terminal": '<rect x="96" y="130" width="304" height="180" rx="10" %s/><path d="M130 190 l30 24 l-30 24 M180 250 H250" %s/>' % (dim, s),
        "draft": '<path d="M170 126 H296 L336 166 V320 H170 Z M296 126 V166 H336" %s/>%s' % (s, lines([200, 230, 260, 290], 196, 310)),
        "lock": '<rect x="178" y="210" width="140" height="110" rx="12" %s/><path d="M206 210 V176 a42 42 0 0 1 84 0 V210" %s/>' % (s, s),
        "settings": '<circle cx="248" cy="220" r="62" %s/><circle cx="248" cy="220" r="22" %s/>' % (s, dim),
        "find": '<circle cx="228" cy="204" r="54" %s/><path d="M268 244 L320 296" %s/>' % (s, s),
        "request": '<rect x="150" y="186" width="196" height="64" rx="32" %s/><path d="M222 218 l16 16 l36 -34" %s/>' % (s, s),
        "mail": '<rect x="116" y="150" width="264" height="160" rx="10" %s/><path d="M116 160 L248 246 L380 160" %s/>' % (s, s),
        "download": '<path d="M248 130 V270 M196 222 L248 274 L300 222 M150 310 H346" %s/>' % s,
        "inspect": '<rect x="116" y="130" width="264" height="184" rx="10" %s/>%s<circle cx="330" cy="270" r="30" %s/>' % (dim, lines([166, 196, 226], 146, 300), s),
        "approve": '<circle cx="248" cy="220" r="80" %s/><path d="M210 222 l28 28 l52 -58" %s/>' % (s, s),
    }
    return m[kind]


def step_svg(provider, walk_index, number, caption, kind, own):
    title = G.PROVIDERS[provider]["name"] if own else "Vostrel"
    walk_title = G.fill(G.WALKTHROUGHS[walk_index][1], provider) if own else G.WALKTHROUGHS[walk_index][1].replace(" {name}", "")
    text = G.fill(caption, provider)
    cap = "".join('<text x="48" y="%d" class="cap">%s</text>' % (400 + 30 * i, escape(line)) for i, line in enumerate(_wrap(text, 30)))
    return """<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">
<style>text{font-family:'Chakra Petch';fill:%s}.cap{font-size:24px;font-weight:600}.small{font-size:15px;opacity:.75}.num{font-size:26px;font-weight:600;fill:%s}</style>
<rect width="%d" height="%d" fill="%s"/>
<rect x="24" y="24" width="448" height="330" rx="14" fill="%s" stroke="%s" stroke-opacity=".35"/>
<path d="M24 72 H472" stroke="%s" stroke-opacity=".35"/>
<circle cx="50" cy="48" r="6" fill="%s"/><circle cx="70" cy="48" r="6" fill="%s" opacity=".5"/>
<text x="92" y="54" class="small">%s · %s</text>
<circle cx="436" cy="48" r="18" fill="none" stroke="%s" stroke-width="2"/><text x="436" y="57" text-anchor="middle" class="num">%d</text>
%s
%s
</svg>
""" % (W, H, W, H, INK, CYAN, W, H, BG, PANEL, CYAN, CYAN, CYAN, CYAN, escape(title), escape(walk_title), CYAN, number, _motif(kind), cap)


def render_all(provider, out_dir, font_dir, work):
    os.makedirs(out_dir, exist_ok=True)
    conf = os.path.join(work, "fonts.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig><dir>%s</dir>'
                '<cachedir>%s</cachedir><include ignore_missing="yes">/etc/fonts/fonts.conf</include></fontconfig>\n'
                % (escape(os.path.abspath(font_dir)), escape(os.path.join(work, "fc-cache"))))
    env = dict(os.environ, FONTCONFIG_FILE=conf)
    for wi, (_wid, _title, steps) in enumerate(G.WALKTHROUGHS):
        for number, caption, _detail, kind, own in steps:
            svg = os.path.join(work, "%s-%d-%d.svg" % (provider, wi, number))
            with open(svg, "w", encoding="utf-8") as f:
                f.write(step_svg(provider, wi, number, caption, kind, own))
            out = os.path.join(out_dir, G.step_picture_name(wi, number))
            subprocess.run(["rsvg-convert", "-w", str(W), "-h", str(H), "-f", "png", "-o", out, svg], check=True, env=env)
