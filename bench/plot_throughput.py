#!/usr/bin/env python3
"""Draws whole-file read throughput against round-trip time as an SVG.

Input: lines "RTT_MS SERIES MBPS" (several lines per point are allowed;
their median is drawn), e.g. from bench/wan_read.sh with TW_WAN_DATA set,
or from the loopback benchmark (RTT 0). Output: a self-contained SVG with
one line per series, the points labelled with their figures.

    plot_throughput.py DATA OUT.svg [TITLE]
"""
import statistics
import sys

COLOURS = {"twsftp": "#1f77b4", "sftp": "#d62728", "raw TCP": "#7f7f7f"}
W, H = 640, 400
L, R, T, B = 70, 150, 50, 60


def read(path):
    series = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3 or line.startswith("#"):
                continue
            try:
                rtt, mbps = float(parts[0]), float(parts[-1])
            except ValueError:
                continue
            name = " ".join(parts[1:-1])
            series.setdefault(name, {}).setdefault(rtt, []).append(mbps)
    return {n: sorted((r, statistics.median(v)) for r, v in pts.items()) for n, pts in series.items()}


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: plot_throughput.py DATA OUT.svg [TITLE]")
    data = read(sys.argv[1])
    title = sys.argv[3] if len(sys.argv) > 3 else "Whole-file read throughput against round-trip time"
    if not data:
        sys.exit("plot_throughput: no figures in " + sys.argv[1])
    rtts = sorted({r for pts in data.values() for r, _ in pts})
    top = max(m for pts in data.values() for _, m in pts) * 1.15 or 1
    xmax = max(rtts) or 1

    def x(r):
        return L + (W - L - R) * (r / xmax if len(rtts) > 1 else 0.5)

    def y(m):
        return H - B - (H - T - B) * m / top

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}" '
           'font-family="sans-serif" font-size="12">',
           f'<rect width="{W}" height="{H}" fill="white"/>',
           f'<text x="{W / 2}" y="24" text-anchor="middle" font-size="15">{esc(title)}</text>',
           f'<line x1="{L}" y1="{H - B}" x2="{W - R}" y2="{H - B}" stroke="black"/>',
           f'<line x1="{L}" y1="{T}" x2="{L}" y2="{H - B}" stroke="black"/>',
           f'<text x="{(L + W - R) / 2}" y="{H - 20}" text-anchor="middle">added round-trip time (ms)</text>',
           f'<text x="18" y="{(T + H - B) / 2}" text-anchor="middle" transform="rotate(-90 18 {(T + H - B) / 2})">MB/s</text>']
    for r in rtts:
        out.append(f'<text x="{x(r):.1f}" y="{H - B + 16}" text-anchor="middle">{r:g}</text>')
    for i in range(6):
        m = top * i / 5
        out.append(f'<line x1="{L - 4}" y1="{y(m):.1f}" x2="{W - R}" y2="{y(m):.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{L - 8}" y="{y(m) + 4:.1f}" text-anchor="end">{m:.0f}</text>')
    for k, (name, pts) in enumerate(sorted(data.items())):
        colour = COLOURS.get(name, ["#2ca02c", "#9467bd", "#8c564b"][k % 3])
        path = " ".join(f"{x(r):.1f},{y(m):.1f}" for r, m in pts)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for r, m in pts:
            out.append(f'<circle cx="{x(r):.1f}" cy="{y(m):.1f}" r="3.5" fill="{colour}"/>')
            out.append(f'<text x="{x(r):.1f}" y="{y(m) - 8:.1f}" text-anchor="middle" fill="{colour}">{m:.1f}</text>')
        ly = T + 10 + 20 * k
        out.append(f'<line x1="{W - R + 15}" y1="{ly}" x2="{W - R + 40}" y2="{ly}" stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{W - R + 46}" y="{ly + 4}">{esc(name)}</text>')
    out.append("</svg>")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
