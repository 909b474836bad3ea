/*
 * Turns the results of a run into one HTML page and writes it to disk. ReportData gathers the
 * figures as a JSON tree, RenderReport dumps that tree into a placeholder of the fixed page text,
 * and WriteReport hands the finished string to the text file writer. No picture is drawn in C++:
 * the page's script parses the JSON when a browser opens it and builds the SVG and the table from
 * it. The key names set here and the names the script reads therefore have to change together, as
 * the compiler checks neither side against the other.
 */
#include "traffic/report.h"

#include <string>

#include "traffic/json.h"
#include "traffic/text_file.h"

namespace nwtraffic {
namespace {

// The page's script draws into the four figures from the JSON in #data.
// Every drawn element carries a class, so that a test can tell what the
// browser made of the page: rtt-line, rtt-range, switch, band, goodput-line,
// span, fault, error-mark.
const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'">
<title>@TITLE@</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 28px 0 6px; }
p.note { color: #555; margin: 2px 0; }
svg { display: block; background: #fafafa; border: 1px solid #ddd; }
svg text { font-size: 11px; fill: #444; }
.axis { stroke: #999; stroke-width: 1; }
.grid { stroke: #e4e4e4; stroke-width: 1; }
.switch { stroke: #d33; stroke-width: 1.5; stroke-dasharray: 4 3; }
.rtt-line { fill: none; stroke: #1f6fd1; stroke-width: 1.5; }
.rtt-range { fill: #1f6fd1; opacity: 0.15; }
.goodput-line { fill: none; stroke: #2a9d48; stroke-width: 1.5; }
.band { fill: #1f6fd1; opacity: 0.35; }
.band.failed { fill: #d33; }
.p50 { stroke: #0b3c80; stroke-width: 2; }
.whisker { stroke: #555; stroke-width: 1; }
.span { opacity: 0.85; }
.fault { fill: #d33; }
.error-mark { fill: #d33; }
.cap { stroke: #b35c00; stroke-width: 1.5; stroke-dasharray: 6 3; }
table { border-collapse: collapse; margin-top: 8px; }
td, th { border: 1px solid #ddd; padding: 2px 6px; text-align: right; font-size: 13px; }
th { background: #f0f0f0; }
tr.failed td { background: #fde8e8; }
</style>
</head>
<body>
<h1>Traffic run</h1>
<p class="note"><code>@TITLE@</code></p>
<p class="note" id="about"></p>
<section id="rtt-section">
<h2>Round trip over time</h2>
<p class="note">Mean per time bin (line) and its minimum to maximum (shaded), logarithmic scale; dashed lines are profile switches, red ticks traffic errors.</p>
<svg id="rtt" width="960" height="260"></svg>
<h2>Round trip per phase</h2>
<p class="note">Bar from p50 to p99, dark tick at p50, whisker to the maximum; red when the phase had failures.</p>
<svg id="bands" width="960" height="260"></svg>
</section>
<h2>Goodput over time</h2>
<p class="note">All threads, logarithmic scale; the orange dashed line is each phase's configured cap for all threads (none: no cap).</p>
<svg id="goodput" width="960" height="220"></svg>
<h2>Load threads</h2>
<p class="note">From the start of the load run: launch, ready, relaying, traffic, stop; faults in red. Threads with faults come first.</p>
<svg id="timeline" width="960" height="120"></svg>
<h2>Phases</h2>
<table id="phases"></table>
<script id="data" type="application/json">@DATA@</script>
<script>
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("data").textContent);
  var NS = "http://www.w3.org/2000/svg";
  var L = 80, R = 16, T = 12, B = 28;
  function el(parent, name, attrs, text) {
    var e = document.createElementNS(NS, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    parent.appendChild(e);
    return e;
  }
  function fmtUs(us) {
    if (us < 1000) return us.toFixed(0) + "us";
    if (us < 1e6) return (us / 1000).toPrecision(3) + "ms";
    return (us / 1e6).toPrecision(3) + "s";
  }
  // Bits per second with an SI prefix, as the terminal summary writes them.
  function fmtRate(bits) {
    if (!(bits > 0)) return "0 bit/s";
    var units = ["bit/s", "kbit/s", "Mbit/s", "Gbit/s", "Tbit/s"], u = 0, v = bits;
    while (u + 1 < units.length && Math.round(v * 100) / 100 >= 999.5) { v /= 1000; ++u; }
    if (u === 0) return v.toFixed(0) + " bit/s";
    return v.toFixed(v < 9.995 ? 2 : (v < 99.95 ? 1 : 0)) + " " + units[u];
  }
  // Labels that would overlap one placed before (as the browser lays them
  // out) are moved down a line, up to three times, and left out beyond that
  // (their text stays in a title of the picture).
  var placed = {};
  function label(svg, x, y, text, anchor, cls) {
    var boxes = placed[svg.id] || (placed[svg.id] = []);
    var attrs = { x: x, y: y };
    if (anchor) attrs["text-anchor"] = anchor;
    if (cls) attrs["class"] = cls;
    var e = el(svg, "text", attrs, text);
    for (var tries = 0; tries < 4; ++tries) {
      var r = e.getBBox(), box = { l: r.x, r: r.x + r.width, t: r.y, b: r.y + r.height };
      var clash = boxes.some(function (o) { return box.l < o.r && o.l < box.r && box.t < o.b && o.t < box.b; });
      if (!clash) {
        boxes.push(box);
        return e;
      }
      y += r.height;
      e.setAttribute("y", y);
    }
    svg.removeChild(e);
    el(svg, "title", {}, text);
    return null;
  }
  function frame(svg, x0, x1, ys, title) {
    var w = +svg.getAttribute("width"), h = +svg.getAttribute("height");
    var f = { x: function (t) { return L + (t - x0) / Math.max(x1 - x0, 1e-9) * (w - L - R); }, w: w, h: h };
    el(svg, "line", { "class": "axis", x1: L, y1: h - B, x2: w - R, y2: h - B });
    el(svg, "line", { "class": "axis", x1: L, y1: T, x2: L, y2: h - B });
    var step = Math.max(1, Math.ceil((x1 - x0) / 12));
    for (var t = Math.ceil(x0); t <= x1; t += step) label(svg, f.x(t), h - B + 14, t + "s", "middle");
    for (var i = 0; i < ys.length; ++i) {
      el(svg, "line", { "class": "grid", x1: L, y1: ys[i].y, x2: w - R, y2: ys[i].y });
      var tick = label(svg, L - 8, ys[i].y + 4, ys[i].label, "end", ys[i].cls);
      if (tick && ys[i].value !== undefined) tick.setAttribute("data-value", ys[i].value);
    }
    if (title) label(svg, L + 4, T + 10, title);
    return f;
  }
  function switches(svg, f, h) {
    data.phases.forEach(function (p, i) {
      if (i === 0 && p.start_s === 0) return;
      var x = f.x(p.start_s);
      el(svg, "line", { "class": "switch", x1: x, y1: T, x2: x, y2: h - B });
    });
    data.phases.forEach(function (p) { label(svg, f.x(p.start_s) + 3, T + 22, p.profile || "(start)"); });
  }
  function logScale(lo, hi, top, bottom) {
    lo = Math.max(lo, 1); hi = Math.max(hi, lo * 10);
    var a = Math.log10(lo), b = Math.log10(hi);
    var y = function (v) { return bottom - (Math.log10(Math.max(v, lo)) - a) / (b - a) * (bottom - top); };
    var ticks = [];
    for (var e = Math.floor(a); e <= Math.ceil(b); ++e) {
      var v = Math.pow(10, e);
      if (v >= lo && v <= hi) ticks.push({ y: y(v), label: fmtUs(v) });
    }
    return { y: y, ticks: ticks };
  }
  var duration = data.traffic.duration_s;
  var bins = data.series.bins, binS = data.series.bin_s;

  document.getElementById("about").textContent = data.traffic.kind + " traffic, " + data.traffic.threads +
    " load threads, " + duration + " s; " + data.traffic.errors + " traffic errors, " +
    data.traffic.messages_refused + " controller messages refused.";

  var anyRtt = data.phases.some(function (p) { return p.measured.rtt_us.count > 0; });
  if (!anyRtt) document.getElementById("rtt-section").remove();

  if (anyRtt) (function rtt() {
    var svg = document.getElementById("rtt"), h = +svg.getAttribute("height");
    var lo = Infinity, hi = 0;
    bins.forEach(function (b) { if (b.n) { lo = Math.min(lo, b.min); hi = Math.max(hi, b.max); } });
    if (!isFinite(lo)) { lo = 1; hi = 10; }
    var s = logScale(lo, hi, T, h - B);
    var f = frame(svg, 0, duration, s.ticks);
    var line = "", area = "", low = [];
    bins.forEach(function (b, i) {
      if (!b.n) return;
      var x = f.x((i + 0.5) * binS);
      line += (line ? "L" : "M") + x.toFixed(1) + "," + s.y(b.sum / b.n).toFixed(1);
      area += (area ? "L" : "M") + x.toFixed(1) + "," + s.y(b.max).toFixed(1);
      low.push(x.toFixed(1) + "," + s.y(b.min).toFixed(1));
    });
    if (area) el(svg, "path", { "class": "rtt-range", d: area + "L" + low.reverse().join("L") + "Z" });
    if (line) el(svg, "path", { "class": "rtt-line", d: line });
    // Traffic errors: a red tick under the time bin they fell in.
    bins.forEach(function (b, i) {
      if (!b.errors) return;
      el(svg, "rect", { "class": "error-mark", x: f.x(i * binS), y: h - B - 6,
        width: Math.max(f.x((i + 1) * binS) - f.x(i * binS), 2), height: 6 })
        .appendChild(document.createElementNS(NS, "title")).textContent = b.errors + " traffic errors";
    });
    switches(svg, f, h);
  })();

  if (anyRtt) (function bands() {
    var svg = document.getElementById("bands"), h = +svg.getAttribute("height"), w = +svg.getAttribute("width");
    var lo = Infinity, hi = 0;
    data.phases.forEach(function (p) {
      var r = p.measured.rtt_us;
      if (r.count) { lo = Math.min(lo, r.p50); hi = Math.max(hi, r.max); }
    });
    if (!isFinite(lo)) { lo = 1; hi = 10; }
    var s = logScale(lo / 2, hi * 1.2, T, h - B);
    for (var i = 0; i < s.ticks.length; ++i) {
      el(svg, "line", { "class": "grid", x1: L, y1: s.ticks[i].y, x2: w - R, y2: s.ticks[i].y });
      label(svg, L - 8, s.ticks[i].y + 4, s.ticks[i].label, "end");
    }
    el(svg, "line", { "class": "axis", x1: L, y1: h - B, x2: w - R, y2: h - B });
    var n = Math.max(data.phases.length, 1), slot = (w - L - R) / n;
    data.phases.forEach(function (p, i) {
      var r = p.measured.rtt_us, cx = L + slot * (i + 0.5), bw = Math.min(60, slot * 0.5);
      label(svg, cx, h - B + 14, (p.profile || "(start)") + " " + p.start_s + "-" + p.end_s + "s", "middle");
      if (!r.count) return;
      el(svg, "line", { "class": "whisker", x1: cx, y1: s.y(r.max), x2: cx, y2: s.y(r.p99) });
      el(svg, "rect", { "class": "band" + (p.failed ? " failed" : ""), x: cx - bw / 2, y: s.y(r.p99),
        width: bw, height: Math.max(s.y(r.p50) - s.y(r.p99), 1) });
      el(svg, "line", { "class": "p50", x1: cx - bw / 2, y1: s.y(r.p50), x2: cx + bw / 2, y2: s.y(r.p50) });
      label(svg, cx + bw / 2 + 4, s.y(r.p99) + 4, "p99 " + fmtUs(r.p99));
      label(svg, cx + bw / 2 + 4, s.y(r.p50) + 4, "p50 " + fmtUs(r.p50));
    });
  })();

  (function goodput() {
    var svg = document.getElementById("goodput"), h = +svg.getAttribute("height");
    var caps = data.phases.map(function (p) {
      var c = data.traffic.upload ? p.configured.up.rate_kbit : p.configured.down.rate_kbit;
      return c > 0 ? c * 1000 * data.traffic.threads : 0;
    });
    var rates = bins.map(function (b) { return b.bytes * 8 / binS; });
    var lo = Infinity, hi = 0;
    rates.concat(caps).forEach(function (v) { if (v > 0) { lo = Math.min(lo, v); hi = Math.max(hi, v); } });
    if (!isFinite(lo)) { lo = 1000; hi = 1e6; }
    // Whole decades, so that capped and uncapped phases both show.
    var a = Math.floor(Math.log10(lo)), b = Math.max(Math.ceil(Math.log10(hi * 1.05)), a + 1);
    var y = function (v) { return h - B - (Math.log10(Math.max(v, Math.pow(10, a))) - a) / (b - a) * (h - B - T); };
    var ticks = [];
    for (var e = a; e <= b; ++e) ticks.push({ y: y(Math.pow(10, e)), label: fmtRate(Math.pow(10, e)), value: Math.pow(10, e), cls: "rate-tick" });
    var f = frame(svg, 0, duration, ticks, "");
    var line = "";
    rates.forEach(function (v, i) {
      line += (line ? "L" : "M") + f.x((i + 0.5) * binS).toFixed(1) + "," + y(v).toFixed(1);
    });
    if (line) el(svg, "path", { "class": "goodput-line", d: line });
    data.phases.forEach(function (p, i) {
      if (!caps[i]) return;
      el(svg, "line", { "class": "cap", x1: f.x(p.start_s), y1: y(caps[i]), x2: f.x(p.end_s), y2: y(caps[i]) })
        .appendChild(document.createElementNS(NS, "title")).textContent = "cap " + fmtRate(caps[i]);
    });
    switches(svg, f, h);
  })();

  (function timeline() {
    var svg = document.getElementById("timeline"), spans = data.timeline;
    var threads = 0, end = 0, faulted = {};
    spans.forEach(function (s) {
      threads = Math.max(threads, s.thread + 1); end = Math.max(end, s.end_s);
      if (s.fault) faulted[s.thread] = true;
    });
    // The threads with faults take the first rows, so that none is cut off.
    var order = Object.keys(faulted).map(Number).sort(function (x, y) { return x - y; });
    for (var t = 0; t < threads && order.length < 64; ++t) if (!faulted[t]) order.push(t);
    order = order.slice(0, Math.max(64, Object.keys(faulted).length));
    var rowOf = {};
    order.forEach(function (t, i) { rowOf[t] = i; });
    var shown = order.length, row = shown > 16 ? 6 : 14;
    var h = T + B + Math.max(shown, 1) * row;
    svg.setAttribute("height", h);
    var f = frame(svg, 0, Math.max(end, 1e-3), []);
    var colours = { launch: "#999", ready: "#2a9d48", relaying: "#e0a000", traffic: "#1f6fd1", stop: "#7b4fb5" };
    function draw(s) {
      if (!(s.thread in rowOf)) return;
      var y = T + rowOf[s.thread] * row, x0 = f.x(s.begin_s), x1 = f.x(s.end_s);
      if (s.fault || x1 - x0 < 2) {
        el(svg, "rect", { "class": s.fault ? "fault" : "span", x: x0 - 2, y: y, width: 4, height: row - 1,
          fill: colours[s.name] || "#d33" }).appendChild(document.createElementNS(NS, "title")).textContent =
          "thread " + s.thread + ": " + s.name;
        return;
      }
      el(svg, "rect", { "class": "span", x: x0, y: y, width: x1 - x0, height: row - 1,
        fill: colours[s.name] || "#888" }).appendChild(document.createElementNS(NS, "title")).textContent =
        "thread " + s.thread + ": " + s.name + " " + s.begin_s.toFixed(3) + "-" + s.end_s.toFixed(3) + " s";
    }
    // Faults last in the drawing, so that no span covers them.
    spans.forEach(function (s) { if (!s.fault) draw(s); });
    spans.forEach(function (s) { if (s.fault) draw(s); });
    if (threads > shown) {
      label(svg, L + 4, h - 4, shown + " of " + threads + " threads: those with faults first, then from thread 0");
    }
  })();

  (function table() {
    var t = document.getElementById("phases");
    var head = ["profile", "from s", "to s", "delay ms", "loss % configured", "loss % measured", "rtt p50", "p90",
                "p99", "max", "steady goodput, all threads", "requests", "errors", "switches late/skipped", "late p99"];
    var tr = document.createElement("tr");
    head.forEach(function (hd) { var th = document.createElement("th"); th.textContent = hd; tr.appendChild(th); });
    t.appendChild(tr);
    data.phases.forEach(function (p) {
      var r = p.measured.rtt_us, row = document.createElement("tr");
      if (p.failed) row.className = "failed";
      var rt = function (v) { return r.count ? fmtUs(v) : "-"; };
      var lost = p.measured.loss_pct;
      [p.profile || "(start)", p.start_s, p.end_s, p.configured.delay_ms, p.configured.loss_pct,
       lost === null ? "-" : lost.toPrecision(3), rt(r.p50), rt(r.p90), rt(r.p99), rt(r.max),
       p.reached ? fmtRate(p.measured.goodput_kbit_steady * 1000) : "not reached", p.measured.requests, p.measured.errors,
       p.switches.late + "/" + p.switches.skipped, fmtUs(p.emulator.sched_late_us.p99)].forEach(function (v) {
        var td = document.createElement("td"); td.textContent = v; row.appendChild(td);
      });
      t.appendChild(row);
    });
  })();
  // What the browser made of the labels: how many pairs of texts overlap.
  var overlaps = 0, first = "";
  Array.prototype.forEach.call(document.querySelectorAll("svg"), function (svg) {
    var texts = svg.querySelectorAll("text");
    var boxes = Array.prototype.map.call(texts, function (t) { return t.getBBox(); });
    for (var i = 0; i < boxes.length; ++i) {
      for (var j = i + 1; j < boxes.length; ++j) {
        var p = boxes[i], q = boxes[j];
        if (p.x < q.x + q.width - 0.5 && q.x < p.x + p.width - 0.5 && p.y < q.y + q.height - 0.5 &&
            q.y < p.y + p.height - 0.5) {
          if (!overlaps++) first = svg.id + ": " + texts[i].textContent + " / " + texts[j].textContent;
        }
      }
    }
  });
  document.body.setAttribute("data-overlaps", overlaps);
  if (first) document.body.setAttribute("data-first-overlap", first);
  document.body.setAttribute("data-drawn", "yes");
})();
</script>
</body>
</html>
)PAGE";

// Replaces each occurrence of `key`, from left to right, in its own copy of the text, so the
// caller's string stays as it was. The key must not be empty: find would match an empty key again
// at every position and the loop would not end. A key that does not occur leaves the text
// unchanged. With key "</" and value "<\/", the text "x</y</z" is matched at 1, searched again
// from 4, matched at 5, and ends as "x<\/y<\/z".
std::string Replace(std::string text, const std::string& key, const std::string& value) {
  // The search resumes behind the inserted value, not at its start. Inserted text is thus not
  // scanned for the key, and a value that contains the key cannot make the loop run for ever. The
  // resume position is at most the text's length, where find just returns npos.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  // A by-value parameter is moved out on return, so the page, which can be large, is not copied
  // once more here.
  return text;
}

// Makes text fit to stand between HTML tags, where the browser turns the entities back into the
// characters they stand for. RenderReport uses it for the title, which the page shows both in its
// title element and in the line under the heading. For example, a<b & "c" becomes a&lt;b &amp;
// &quot;c&quot;. Empty text stays empty.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  // One pass over the input, appending to a separate string: the ampersands of the entities
  // written here are not met again, which repeated search and replace would have to avoid by its
  // order. Bytes of multi-byte UTF-8 characters are never equal to these ASCII characters, so they
  // go through the default case unchanged.
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Builds the object that the page's script reads as `data`. The time bins and the timeline are
// laid out here, while the traffic and phase parts come from the helpers in traffic/json.h. The
// strings go in as they are, since escaping depends on where the text ends up and is left to
// RenderReport. It only reads the results, so it can be called on its own to look at the figures
// without rendering a page.
nlohmann::json ReportData(const Results& results, const std::string& title) {
  // Starts as an explicit array because a default-constructed json value is null. A run without
  // samples must still give [], as the script calls forEach and map on the bins.
  nlohmann::json bins = nlohmann::json::array();
  // Bins go out by position, including empty ones between filled ones, because the script takes a
  // bin's time from its index alone: with bins of 0.05 s, index 3 is plotted at (3 + 0.5) x 0.05 =
  // 0.175 s. Skipping an empty bin would shift all later ones to the left. The unused tail past
  // Used() can be left out without moving anything.
  for (std::size_t i = 0; i < results.series.Used(); ++i) {
    const Bin& bin = results.series.At(i);
    // Sum and count are passed instead of a mean, and the script divides: n 4 and sum 8000 plot as
    // 2000 us. It skips bins with n 0 when it draws round trips, so their zero minimum does not
    // pull the scale down. Bytes and errors are used whether or not the bin has samples. The
    // emulator poll figures that a Bin also holds are not passed on.
    bins.push_back({{"n", bin.samples}, {"sum", bin.sumUs}, {"min", bin.minUs}, {"max", bin.maxUs},
                    {"bytes", bin.bytes}, {"errors", bin.errors}});
  }
  // An explicit array for the same reason as the bins: the script walks it with forEach even when
  // there are no spans.
  nlohmann::json timeline = nlohmann::json::array();
  for (const TimelineSpan& span : results.timeline) {
    // Times change from microseconds to seconds here, so 1250000 becomes 1.25, matching the
    // seconds used on the page's axes. The script counts threads as the highest number plus one,
    // so numbering is expected to start at 0. The name selects the bar's colour, with a fallback
    // for names the script does not know. A span marked as a fault is drawn as a narrow red mark
    // at its begin time, after the other spans, and moves its thread to the first rows.
    timeline.push_back({{"thread", span.thread}, {"name", span.name},
                        {"begin_s", static_cast<double>(span.beginUs) / 1e6},
                        {"end_s", static_cast<double>(span.endUs) / 1e6}, {"fault", span.fault}});
  }
  // The script depends on this shape: without the traffic or series object it throws near its
  // start and never sets the data-drawn attribute on the body, which marks a completed drawing.
  // The bin width is read from the series at this point because it doubles during long runs, and
  // the script needs the current one both to place the bins and to turn bytes into a rate. A bin
  // of 0.05 s with 12500 bytes gives 12500 x 8 / 0.05 = 2000000 bit/s, labelled 2.00 Mbit/s.
  return {{"title", title},
          {"traffic", TrafficJson(results)},
          {"phases", PhasesJson(results)},
          {"series", {{"bin_s", static_cast<double>(results.series.BinUs()) / 1e6}, {"bins", bins}}},
          {"timeline", timeline}};
}

// Produces the whole page as one string by filling the placeholders in kPage. The JSON needs an
// escape of its own, as HTML entities are not decoded inside a script element. Since JSON allows
// \/ as another way to write a slash, JSON.parse gives back the original text. Strings in the
// results and the title must be valid UTF-8, because dump() in its default mode throws on anything
// else.
std::string RenderReport(const Results& results, const std::string& title) {
  // Inside a script element only "</" could end it early.
  const std::string data = Replace(ReportData(results, title).dump(), "</", "<\\/");
  // The title goes in first and the data last, so the JSON is not searched for @TITLE@ and a run
  // whose own strings contain that word keeps them as they were. The title placeholder occurs
  // twice in the page and both are filled by the same call. The two values are escaped differently
  // and must not be swapped: entities for the title, the escaped slash for the data.
  return Replace(Replace(kPage, "@TITLE@", EscapeHtml(title)), "@DATA@", data);
}

// Renders the page completely in memory before the writer is called, so an exception during
// rendering leaves a file already at `path` untouched. Such an exception passes through to the
// caller and is not reported through `error`.
bool WriteReport(const Results& results, const std::string& title, const std::string& path, std::string* error) {
  // The writer's result and its use of `error` are passed on unchanged.
  return WriteTextFile(RenderReport(results, title), path, error);
}

}  // namespace nwtraffic
