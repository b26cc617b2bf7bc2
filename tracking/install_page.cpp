#include "tracking/install_page.h"

#include <string>

#include "base/sha256.h"

namespace {
constexpr std::string_view kStyle = R"(
:root { color-scheme: light; --ink: #1d2430; --muted: #6b7585; --line: #e3e7ee;
  --answered: #8a94a6; --installer: #2f6fde; --installing: #1f9d55; --quiet: #c98a00;
  --again: #d0312d; --installed: #0f7b6c; --failed: #a3361b; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, "DejaVu Sans", sans-serif; color: var(--ink);
  background: #f6f7f9; }
header { display: flex; align-items: baseline; gap: 16px; padding: 14px 24px;
  background: #fff; border-bottom: 1px solid var(--line); }
h1 { margin: 0; font-size: 20px; }
#updated { color: var(--muted); }
#updated.stale { color: var(--again); font-weight: 600; }
main { padding: 16px 24px; }
#counts { display: flex; flex-wrap: wrap; gap: 10px; margin-bottom: 16px; }
.count { min-width: 120px; padding: 8px 14px; background: #fff; border: 1px solid var(--line);
  border-left: 5px solid var(--answered); border-radius: 6px; }
.count b { display: block; font-size: 24px; font-variant-numeric: tabular-nums; }
.count span { color: var(--muted); }
.count.installer { border-left-color: var(--installer); }
.count.installing { border-left-color: var(--installing); }
.count.quiet { border-left-color: var(--quiet); }
.count.again { border-left-color: var(--again); }
.count.again.some { background: #fdecec; }
.count.again.some b { color: var(--again); }
.count.aside { border-left-color: var(--line); }
table { width: 100%; border-collapse: collapse; background: #fff; border: 1px solid var(--line);
  border-radius: 6px; }
th, td { padding: 6px 10px; text-align: left; border-bottom: 1px solid var(--line);
  white-space: nowrap; }
th { position: sticky; top: 0; background: #eef1f5; font-weight: 600; color: #3a4456; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.id { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 13px;
  max-width: 26ch; overflow: hidden; text-overflow: ellipsis; }
td.os { max-width: 34ch; overflow: hidden; text-overflow: ellipsis; }
.none { color: var(--muted); font-style: italic; font-family: system-ui, sans-serif; }
.bar { display: inline-flex; gap: 3px; vertical-align: middle; margin-right: 8px; }
.step { width: 26px; height: 8px; border-radius: 2px; background: var(--line); }
tr.answered .step.on { background: var(--answered); }
tr.installer .step.on { background: var(--installer); }
tr.installing .step.on { background: var(--installing); }
tr.quiet .step.on { background: var(--quiet); }
tr.again .step.on { background: var(--again); }
tr.again td { background: #fdecec; }
tr.again .label { color: var(--again); font-weight: 700; }
tr.quiet .label { color: #8a5d00; font-weight: 600; }
#note, #empty { color: var(--muted); margin: 10px 2px; }
.legend { color: var(--muted); margin: 0 2px 12px; }
.legend b { color: var(--ink); font-weight: 600; }
.count.installed, tr.installed .step.on { border-left-color: var(--installed);
  background-color: var(--installed); }
.count.installed, .count.failed { background-color: #fff; }
.count.failed, tr.failed .step.on { border-left-color: var(--failed); background-color: var(--failed); }
tr.installed .label { color: var(--installed); font-weight: 600; }
tr.failed .label { color: var(--failed); font-weight: 700; }
tr.detail td { white-space: normal; background: #fafbfc; }
tr.detail pre { margin: 0 0 6px; max-height: 16em; overflow: auto; white-space: pre-wrap;
  font: 12px/1.35 ui-monospace, "DejaVu Sans Mono", monospace; }
tr.detail code { font: 12px ui-monospace, "DejaVu Sans Mono", monospace; user-select: all; }
)";

constexpr std::string_view kScript = R"(
"use strict";
const STEPS = ["answered", "installer", "installing"];
const SHOWN = [["answered", "Answered", "answered"], ["installer", "Installer", "installer"],
  ["installing", "Installing", "installing"], ["quiet", "Quiet", "quiet"],
  ["booted-again", "Booted again", "again"], ["installed", "Installed", "installed"],
  ["failed", "Install failed", "failed"]];
const ROW_CLASS = {"answered": "answered", "installer": "installer", "installing": "installing",
  "quiet": "quiet", "booted-again": "again", "installed": "installed", "failed": "failed"};
let lastUpdate = 0;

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
function ago(s) {
  if (s < 120) return Math.round(s) + " s ago";
  if (s < 7200) return Math.floor(s / 60) + " min ago";
  return Math.floor(s / 3600) + " h ago";
}
function textCell(value, cls, missing) {
  return value === null || value === undefined || value === ""
    ? el("td", cls, "").appendChild(el("span", "none", missing)).parentNode
    : el("td", cls, value);
}
function stageCell(m, now) {
  const td = el("td", "stage");
  let reached = STEPS.indexOf(m.stage);
  if (m.stage === "quiet" || m.stage === "booted-again") reached = m.packages > 0 ? 2 : 1;
  if (m.stage === "installed" || m.stage === "failed") reached = 2;
  const bar = el("span", "bar");
  STEPS.forEach((s, i) => bar.appendChild(el("span", i <= reached ? "step on" : "step")));
  bar.title = STEPS.join(" \u2192 ");
  td.appendChild(bar);
  let label = m.stage;
  if (m.stage === "quiet") label = "quiet for " + Math.floor(since(now, m.last_seen) / 60) + " min";
  if (m.stage === "booted-again") label = "booted again \u00d7" + m.boots_after_installer;
  if (m.stage === "failed") label = "install failed";
  if (m.outcome_time) label += " " + ago(since(now, m.outcome_time));
  td.appendChild(el("span", "label", label));
  return td;
}
function row(m, now) {
  const tr = el("tr", ROW_CLASS[m.stage] || "");
  tr.appendChild(textCell(m.mac, "id", "unknown"));
  tr.appendChild(textCell(m.address, "id", "not linked yet"));
  tr.appendChild(textCell(m.os, "os", "\u2014"));
  tr.appendChild(stageCell(m, now));
  tr.appendChild(el("td", "num", m.packages));
  tr.appendChild(el("td", "num", bytes(m.body_bytes)));
  tr.appendChild(el("td", "num", ago(since(now, m.last_seen))));
  if (!m.rearm && !m.outcome_lines) return tr;
  // Install-once: what a failed install sent last, and the command that re-arms the machine.
  const rows = document.createDocumentFragment();
  rows.appendChild(tr);
  const detail = el("tr", "detail " + (ROW_CLASS[m.stage] || ""));
  const td = el("td");
  td.colSpan = 7;
  if (m.outcome_lines) td.appendChild(el("pre", "", m.outcome_lines));
  if (m.rearm) {
    td.appendChild(el("span", "", "Re-arm for a reinstall, on the boot host: "));
    td.appendChild(el("code", "", m.rearm));
  }
  detail.appendChild(td);
  rows.appendChild(detail);
  return rows;
}
function counts(d) {
  const box = document.getElementById("counts");
  box.replaceChildren();
  for (const [key, name, cls] of SHOWN) {
    if (!(key in d.stages)) continue;  // installed and failed: only with install-once
    const n = d.stages[key];
    const c = el("div", "count " + cls + (cls === "again" && n > 0 ? " some" : ""));
    c.appendChild(el("b", "", n));
    c.appendChild(el("span", "", name));
    box.appendChild(c);
  }
  for (const [n, name] of [[d.machine_count, "Machines"], [d.boot_file_sources, "Boot-file sources"],
      [d.forgotten, "Forgotten"]]) {
    const c = el("div", "count aside");
    c.appendChild(el("b", "", n));
    c.appendChild(el("span", "", name));
    box.appendChild(c);
  }
}
function render(d) {
  counts(d);
  const rows = document.createDocumentFragment();
  for (const m of d.machines) rows.appendChild(row(m, d.now));
  document.getElementById("rows").replaceChildren(rows);
  document.getElementById("empty").hidden = d.machines.length > 0;
  document.getElementById("note").textContent = d.machine_count > d.machines.length
    ? "Showing the " + d.machines.length + " most recently active of " + d.machine_count + " machines."
    : "";
  lastUpdate = Date.now();
  const updated = document.getElementById("updated");
  updated.className = "";
  updated.textContent = "updated " + d.now.slice(11, 19) + " UTC \u00b7 every 2 s";
}
async function update() {
  try {
    const answer = await fetch("/machines?limit=500", {cache: "no-store"});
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
update();
)";

constexpr std::string_view kBodyStart = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Installs</title>
<style>)";

constexpr std::string_view kBodyMiddle = R"(</style>
</head>
<body>
<header><h1>Installs</h1><span id="updated">loading&hellip;</span></header>
<main>
<div id="counts"></div>
<p class="legend">Stage bar: answered &rarr; installer &rarr; installing. <b>Quiet</b>: no request for 10 min after the installer started (finished, or stuck). <b>Booted again</b>: a boot answer came after the installer had started (finished and PXE-booting first, or a reinstall loop). <b>Installed</b>, <b>Install failed</b> (install-once): the machine reported it, and boots from its disk until its record is deleted.</p>
<table>
<thead><tr><th>MAC</th><th>Address</th><th>OS</th><th>Stage</th><th class="num">Packages</th><th class="num">Bytes</th><th class="num">Last seen</th></tr></thead>
<tbody id="rows"></tbody>
</table>
<p id="empty">No machine seen yet.</p>
<p id="note"></p>
</main>
<script>)";

constexpr std::string_view kBodyEnd = R"(</script>
</body>
</html>
)";

std::string hashSource(std::string_view code) {
  const auto digest = sha256(code);
  return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}
}  // namespace

std::string_view installPageHtml() {
  static const std::string page = std::string(kBodyStart) + std::string(kStyle) +
                                  std::string(kBodyMiddle) + std::string(kScript) +
                                  std::string(kBodyEnd);
  return page;
}

std::string_view installPagePolicy() {
  static const std::string policy = "default-src 'none'; script-src " + hashSource(kScript) +
                                    "; style-src " + hashSource(kStyle) +
                                    "; connect-src 'self'; img-src 'none'; base-uri 'none'; "
                                    "form-action 'none'; frame-ancestors 'none'";
  return policy;
}
