/*
 * Holds the operations page as three texts compiled into the program, plus the policy string for
 * the document; nothing is built per request. The document carries empty containers, and the
 * script fills them from the JSON at "/machines". update() fetches, render() redraws the counts
 * and both tables, and the next fetch is armed once the last one has succeeded or failed, so
 * fetches never overlap. The last answer is kept in the browser, so typing in the filter redraws
 * without a request. Element ids, class names and column order tie the three texts together, and
 * the compiler checks none of them.
 */
#include "tracking/install_page.h"

namespace {
// Row colours hang on the class that row() puts on the tr: the stage name itself, except that
// ROW_CLASS turns "booted-again" into "again". A new stage therefore needs its own .count and tr
// rules here. A stuck machine with no packages and no install time shows one lit step, in the
// --stuck colour. The class "some" is added just for the four ranked problem stages, and when
// their count is above zero, so a zero keeps the plain white box. The .wide class must sit on a
// heading and its cells alike, or the columns shift once it hides them.
constexpr std::string_view kStyle = R"(
:root { color-scheme: light; --ink: #1d2430; --muted: #6b7585; --line: #e3e7ee;
  --answered: #8a94a6; --installer: #2f6fde; --installing: #1f9d55; --quiet: #c98a00;
  --again: #d0312d; --stuck: #a3369b; --installed: #0f7b6c; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, "DejaVu Sans", sans-serif; color: var(--ink);
  background: #f6f7f9; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 8px 16px; padding: 12px 16px;
  background: #fff; border-bottom: 1px solid var(--line); }
h1 { margin: 0; font-size: 20px; }
#updated { color: var(--muted); }
#updated.stale { color: var(--again); font-weight: 600; }
#filter { margin-left: auto; width: 18em; max-width: 100%; padding: 4px 8px; font: inherit;
  border: 1px solid #c5ccd8; border-radius: 4px; }
main { padding: 12px 16px; }
h2 { font-size: 16px; margin: 20px 2px 6px; }
#counts { display: flex; flex-wrap: wrap; gap: 8px; margin-bottom: 12px; }
.count { min-width: 104px; padding: 6px 12px; background: #fff; border: 1px solid var(--line);
  border-left: 5px solid var(--answered); border-radius: 6px; }
.count b { display: block; font-size: 22px; font-variant-numeric: tabular-nums; }
.count span { color: var(--muted); }
.count.installer { border-left-color: var(--installer); }
.count.installing { border-left-color: var(--installing); }
.count.quiet { border-left-color: var(--quiet); }
.count.again, .count.failed { border-left-color: var(--again); }
.count.stuck { border-left-color: var(--stuck); }
.count.installed { border-left-color: var(--installed); }
.count.some.again, .count.some.failed { background: #fdecec; }
.count.some.stuck { background: #f8ecf7; }
.count.some.quiet { background: #fdf5e0; }
.count.some b { color: var(--ink); }
.count.some.again b, .count.some.failed b { color: var(--again); }
.count.some.stuck b { color: var(--stuck); }
.count.aside { border-left-color: var(--line); }
.scroll { overflow-x: auto; }
table { width: 100%; border-collapse: collapse; background: #fff; border: 1px solid var(--line); }
th, td { padding: 5px 8px; text-align: left; border-bottom: 1px solid var(--line);
  white-space: nowrap; }
th { position: sticky; top: 0; background: #eef1f5; font-weight: 600; color: #3a4456; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.id { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 13px;
  max-width: 24ch; overflow: hidden; text-overflow: ellipsis; }
td.os { max-width: 28ch; overflow: hidden; text-overflow: ellipsis; }
.none { color: var(--muted); font-style: italic; font-family: system-ui, sans-serif; }
.bar { display: inline-flex; gap: 3px; vertical-align: middle; margin-right: 6px; }
.step { width: 18px; height: 8px; border-radius: 2px; background: var(--line); }
tr.answered .step.on { background: var(--answered); }
tr.installer .step.on { background: var(--installer); }
tr.installing .step.on { background: var(--installing); }
tr.quiet .step.on { background: var(--quiet); }
tr.again .step.on, tr.failed .step.on { background: var(--again); }
tr.stuck .step.on { background: var(--stuck); }
tr.again td, tr.failed td { background: #fdecec; }
tr.stuck td { background: #f8ecf7; }
tr.again .label, tr.failed .label { color: var(--again); font-weight: 700; }
tr.stuck .label { color: var(--stuck); font-weight: 700; }
tr.quiet .label { color: #8a5d00; font-weight: 600; }
tr.installed .step.on { background: var(--installed); }
tr.installed .label { color: var(--installed); font-weight: 600; }
tr.detail td { white-space: normal; }
tr.detail pre { margin: 0 0 6px; max-height: 16em; overflow: auto; white-space: pre-wrap;
  font: 12px/1.35 ui-monospace, "DejaVu Sans Mono", monospace; }
tr.detail code { font: 12px ui-monospace, "DejaVu Sans Mono", monospace; user-select: all; }
#note, #empty, #unlinked-note { color: var(--muted); margin: 8px 2px; }
.legend { color: var(--muted); margin: 0 2px 10px; }
.legend b { color: var(--ink); font-weight: 600; }
@media (max-width: 900px) {
  .wide { display: none; }
  th, td { padding: 4px 5px; }
  th { white-space: normal; }
  td.id { max-width: 18em; font-size: 12px; }
  .step { width: 12px; }
}
)";

constexpr std::string_view kScript = R"(
"use strict";
const STEPS = ["answered", "installer", "installing"];
// Problems first, then the rest; the counts in the same order. "failed" shows once it is counted.
const SHOWN = [["failed", "Failed", "failed"], ["booted-again", "Booted again", "again"],
  ["stuck", "Stuck", "stuck"], ["quiet", "Quiet", "quiet"], ["answered", "Answered", "answered"],
  ["installer", "Installer", "installer"], ["installing", "Installing", "installing"],
  ["installed", "Installed", "installed"]];
const RANK = {"failed": 0, "booted-again": 1, "stuck": 2, "quiet": 3};
const ROW_CLASS = {"booted-again": "again"};
// Rows drawn at most; the filter reaches the rest. Each costs layout on every update.
const ROWS = 500, UNLINKED_ROWS = 100;
let lastUpdate = 0, lastData = null;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = String(text);
  return e;
}
function bytes(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? n : n.toFixed(n < 10 ? 1 : 0)) + " " + units[i];
}
function since(later, earlier) { return Math.max(0, (Date.parse(later) - Date.parse(earlier)) / 1000); }
function span(s) {
  if (s < 120) return Math.round(s) + " s";
  if (s < 7200) return Math.floor(s / 60) + " min";
  return Math.floor(s / 3600) + " h " + Math.floor(s % 3600 / 60) + " min";
}
// In the browser's time zone; the date only when it is not today's. One formatter each: making
// one per call costs more than the rest of a row.
const TIME = new Intl.DateTimeFormat([], {hour: "2-digit", minute: "2-digit", second: "2-digit",
  hourCycle: "h23"});
const DATE = new Intl.DateTimeFormat([], {year: "numeric", month: "2-digit", day: "2-digit"});
function localTime(iso, now) {
  const t = new Date(iso);
  const day = DATE.format(t);
  return day === DATE.format(new Date(now)) ? TIME.format(t) : day + " " + TIME.format(t);
}
function cell(value, cls, missing) {
  if (value !== null && value !== undefined && value !== "") return el("td", cls, value);
  const td = el("td", cls);
  td.appendChild(el("span", "none", missing));
  return td;
}
function timeCell(iso, now, cls) {
  const td = el("td", cls, localTime(iso, now));
  td.title = iso;
  return td;
}
function stageLabel(m, now) {
  if (m.stage === "quiet") return "quiet for " + span(since(now, m.last_seen));
  if (m.stage === "stuck") return "stuck for " + span(since(now, m.stage_since));
  if (m.stage === "booted-again") return "booted again \u00d7" + m.boots_after_installer;
  // Install-once: reported, and held at its disk since.
  const outcome = m.stage === "failed" ? "install failed" : m.stage;
  if (m.outcome_time) return outcome + " " + span(since(now, m.outcome_time)) + " ago";
  return outcome;
}
function stageCell(m, label) {
  const td = el("td", "stage");
  let reached = STEPS.indexOf(m.stage);
  if (RANK[m.stage] !== undefined) reached = m.packages > 0 ? 2 : m.install_seconds !== null ? 1 : 0;
  if (m.stage === "installed") reached = 2;
  const bar = el("span", "bar");
  STEPS.forEach((s, i) => bar.appendChild(el("span", i <= reached ? "step on" : "step")));
  bar.title = STEPS.join(" \u2192 ");
  td.appendChild(bar);
  td.appendChild(el("span", "label", label));
  return td;
}
function row(m, now) {
  const tr = el("tr", ROW_CLASS[m.stage] || m.stage);
  tr.appendChild(cell(m.mac, "id", "unknown"));
  tr.appendChild(cell(m.address, "id", m.mac ? "not linked yet" : "unknown"));
  tr.appendChild(el("td", "", m.kickstart ? "yes" : "no"));
  tr.appendChild(cell(m.os, "os wide", "\u2014"));
  tr.appendChild(stageCell(m, m.label));
  tr.appendChild(el("td", "num", m.packages));
  tr.appendChild(el("td", "num wide", bytes(m.body_bytes)));
  tr.appendChild(timeCell(m.first_seen, now, "num"));
  tr.appendChild(cell(m.install_seconds === null ? "" : span(m.install_seconds), "num", "\u2014"));
  tr.appendChild(el("td", "num", span(since(now, m.last_seen)) + " ago"));
  if (!m.rearm && !m.outcome_lines) return tr;
  // Install-once: what a failed install sent last, and the command that re-arms the machine.
  const rows = document.createDocumentFragment();
  rows.appendChild(tr);
  const detail = el("tr", "detail " + (ROW_CLASS[m.stage] || m.stage));
  const td = el("td");
  td.colSpan = 10;
  if (m.outcome_lines) td.appendChild(el("pre", "", m.outcome_lines));
  if (m.rearm) {
    td.appendChild(el("span", "", "Re-arm for a reinstall, on the boot host: "));
    td.appendChild(el("code", "", m.rearm));
  }
  detail.appendChild(td);
  rows.appendChild(detail);
  return rows;
}
function unlinkedRow(u, now) {
  const tr = el("tr", "answered");
  tr.appendChild(el("td", "id", u.mac));
  tr.appendChild(cell(u.os, "os", "\u2014"));
  tr.appendChild(el("td", "num", u.boot_answers));
  tr.appendChild(timeCell(u.first_seen, now, "num"));
  tr.appendChild(el("td", "num", span(since(now, u.last_seen)) + " ago"));
  return tr;
}
function countBox(cls, n, name) {
  const c = el("div", "count " + cls);
  c.appendChild(el("b", "", n));
  c.appendChild(el("span", "", name));
  return c;
}
function counts(d) {
  const box = document.getElementById("counts");
  box.replaceChildren();
  for (const [key, name, cls] of SHOWN) {
    const n = d.stages[key];
    if (n === undefined) continue;
    box.appendChild(countBox(cls + (RANK[key] !== undefined && n > 0 ? " some" : ""), n, name));
  }
  for (const [n, name] of [[d.machine_count, "Machines"],
      [d.unlinked_answer_count, "Answered without kickstart"],
      [d.boot_file_sources, "Boot-file sources"], [d.shared_addresses, "Shared addresses"],
      [d.forgotten, "Forgotten"]])
    box.appendChild(countBox("aside", n, name));
}
function order(a, b) {
  const ra = RANK[a.stage] ?? 9, rb = RANK[b.stage] ?? 9;
  if (ra !== rb) return ra - rb;
  if (a.first_seen !== b.first_seen) return a.first_seen < b.first_seen ? -1 : 1;
  const ka = (a.mac || "") + " " + (a.address || ""), kb = (b.mac || "") + " " + (b.address || "");
  return ka < kb ? -1 : ka > kb ? 1 : 0;
}
function matches(words, texts) {
  const hay = texts.join(" ").toLowerCase();
  return words.every(w => hay.includes(w));
}
// At most `most` of `list` that match the filter, into the table body `id`; the note says how
// many.
function fill(id, list, make, words, most, what) {
  const shown = [];
  let matching = 0;
  for (const x of list) {
    if (!matches(words, x.texts)) continue;
    if (++matching <= most) shown.push(x.item);
  }
  const rows = document.createDocumentFragment();
  for (const x of shown) rows.appendChild(make(x));
  document.getElementById(id).replaceChildren(rows);
  if (matching > most)
    return "Showing " + most + " of " + matching + (words.length ? " matching " : " ") + what +
      "; the filter narrows them.";
  return words.length && list.length && !matching ? "No " + what + " match the filter." : "";
}
function render(d) {
  lastData = d;
  counts(d);
  const words = document.getElementById("filter").value.toLowerCase().split(/\s+/).filter(Boolean);
  const machines = d.machines.slice().sort(order).map(m => {
    m.label = stageLabel(m, d.now);
    return {item: m, texts: [m.mac || "", m.address || "", m.os || "", m.label]};
  });
  document.getElementById("note").textContent =
    fill("rows", machines, m => row(m, d.now), words, ROWS, "machines");
  document.getElementById("empty").hidden = d.machines.length > 0;
  const unlinked = d.unlinked_answers.slice().sort((a, b) => a.first_seen < b.first_seen ? -1 :
    a.first_seen > b.first_seen ? 1 : a.mac < b.mac ? -1 : 1)
    .map(u => ({item: u, texts: [u.mac, u.os || "", "answered"]}));
  document.getElementById("unlinked").hidden = unlinked.length === 0;
  document.getElementById("unlinked-count").textContent = d.unlinked_answer_count;
  document.getElementById("unlinked-note").textContent =
    fill("unlinked-rows", unlinked, u => unlinkedRow(u, d.now), words, UNLINKED_ROWS,
    "answers");
  lastUpdate = Date.now();
  const updated = document.getElementById("updated");
  updated.className = "";
  updated.textContent = "updated " + localTime(d.now, d.now) + " \u00b7 every 2 s";
}
async function update() {
  try {
    const answer = await fetch("/machines", {cache: "no-store"});
    if (!answer.ok) throw new Error(answer.status);
    render(await answer.json());
  } catch (e) {
    const updated = document.getElementById("updated");
    updated.className = "stale";
    updated.textContent = lastUpdate
      ? "no update for " + Math.round((Date.now() - lastUpdate) / 1000) + " s"
      : "cannot reach the service";
  } finally {
    setTimeout(update, 2000);
  }
}
document.getElementById("filter").addEventListener("input", () => { if (lastData) render(lastData); });
update();
)";

// The script tag stands last in the body because the script looks up its elements as soon as it
// runs; in the head, the lookup of "filter" would give null and the script would stop there. The
// ten headings follow the order in which row() appends cells, and its detail row spans the same
// ten; the five of the second table follow unlinkedRow(). A column added here needs a cell there.
// The second section stays hidden until render() has answers to list. The legend's "10 min" is
// fixed text, while InstallTracker::view() takes its quiet threshold as an argument, so changing
// that leaves the legend as it was.
constexpr std::string_view kDocument = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Installs</title>
<link rel="stylesheet" href="/page.css">
</head>
<body>
<header><h1>Installs</h1><span id="updated">loading&hellip;</span><input id="filter" type="search" placeholder="Filter: MAC, address, OS, stage" aria-label="Filter"></header>
<main>
<div id="counts"></div>
<p class="legend">Problems first, then by first seen. Stage bar: answered &rarr; installer &rarr; installing. <b>Booted again</b>: a boot came after the installer had started (finished and PXE-booting first, or a reinstall loop); the queries of one boot count once. <b>Stuck</b>: answered 10 min ago and the installer never started. <b>Quiet</b>: no request for 10 min after the installer started (finished, or hanging). <b>Installed</b>, <b>Failed</b> (install-once): the machine reported it and boots from its disk until its record is deleted.</p>
<div class="scroll"><table>
<thead><tr><th>MAC</th><th>Address</th><th>Kick&shy;start</th><th class="wide">OS</th><th>Stage</th><th class="num">Pack&shy;ages</th><th class="num wide">Bytes</th><th class="num">First seen</th><th class="num">Install</th><th class="num">Last seen</th></tr></thead>
<tbody id="rows"></tbody>
</table></div>
<p id="empty">No machine seen yet.</p>
<p id="note"></p>
<section id="unlinked" hidden>
<h2>Answered without a kickstart: <span id="unlinked-count"></span></h2>
<p class="legend">These MACs were answered without a kickstart, so no kickstart fetch names them and none can be linked to the address it installs from. Each one's install shows above as a machine known by its address alone; they are not counted as machines again.</p>
<div class="scroll"><table>
<thead><tr><th>MAC</th><th>OS</th><th class="num">Boot answers</th><th class="num">First seen</th><th class="num">Last seen</th></tr></thead>
<tbody id="unlinked-rows"></tbody>
</table></div>
<p id="unlinked-note"></p>
</section>
</main>
<script src="/page.js"></script>
</body>
</html>
)";
}  // namespace

// The view points at a string literal, which lives as long as the program, so a caller may keep it
// or send from it without a copy, and threads can share it without a lock. The same holds for the
// three functions below. The document names its style sheet and script by absolute path, so the
// server has to answer "/page.css" with installPageStyle() and "/page.js" with installPageScript()
// at the root of the same origin; behind a path prefix the browser would ask for them in the wrong
// place.
std::string_view installPageHtml() {
  return kDocument;
}

// The narrow-screen block has to stay at the end of the sheet. Its rules for th, td, td.id and
// .step weigh the same as the ones above, so the later one wins; moved to the top, the 12px step
// would lose to the 18px one. The wrapping in tr.detail td doesn't depend on order, since its
// selector outweighs the nowrap set on plain th and td. The document has a doctype and so renders
// in standards mode, where browsers ignore a style sheet sent with a Content-Type other than
// text/css.
std::string_view installPageStyle() {
  return kStyle;
}

// fill() counts every match but draws at most 500 machines or 100 unlinked answers: with 620
// machines and no filter it draws 500 and notes "Showing 500 of 620 machines". Sorting comes
// before the cut, so the problem stages are the last to be left out. An empty filter gives no
// words, and every() is true for an empty list, so all rows match; several words must all occur,
// in any order. render() makes the label before matching, so "stuck" or "failed" can be typed as
// well as a MAC. counts() skips a stage whose key the answer lacks.
std::string_view installPageScript() {
  return kScript;
}

// Kinds of load that aren't listed fall back to default-src and are blocked; base-uri, form-action
// and frame-ancestors have no such fallback and must be spelled out. Dropping script-src,
// style-src or connect-src would cost the page its script, its looks or its data from "/machines".
// As inline code is refused, the document carries no style attributes or event handlers: the
// script marks stages by class name and attaches its listener with addEventListener. A font or an
// image added to the page needs its source admitted here first. Send this as a response header,
// since browsers ignore frame-ancestors in a meta tag.
std::string_view installPagePolicy() {
  return "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}
