// The operator's console: a single page over the admin API's JSON routes.
// Every value from the daemon is inserted as text (textContent), never as
// markup. The token lives in sessionStorage and travels as a bearer header.
"use strict";

const TOKEN_KEY = "velmora-admin-token";
const REFRESH_MS = 3000;

const state = {
  view: "attacks",
  attackId: null, // the attack shown in detail, or null for the list
  notes: new Map(), // mitigation id -> note typed so far
  timer: null,
  busy: false,
};

class Unauthorized extends Error {}

function token() {
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

async function api(method, path, body) {
  const opts = { method, headers: { Authorization: "Bearer " + token() }, cache: "no-store" };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  if (res.status === 401) throw new Unauthorized("the token was refused");
  const text = await res.text();
  if (!res.ok) throw new Error(text.trim() || res.status + " " + res.statusText);
  return JSON.parse(text);
}

// el("td", {className: "x"}, "text", child, ...): an element with text children.
function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === "dataset") Object.assign(e.dataset, v);
    else if (k === "on") for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
    else e[k] = v;
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function table(headings, rows) {
  const t = el("table");
  t.append(el("thead", null, el("tr", null, ...headings.map((h) => el("th", null, h)))));
  const tb = el("tbody");
  for (const r of rows) tb.append(r);
  t.append(tb);
  return t;
}

function cells(values) {
  return values.map((v) => (v instanceof Node ? el("td", null, v) : el("td", null, v)));
}

function rate(v, unit) {
  const n = Number(v) || 0;
  const steps = [[1e12, "T"], [1e9, "G"], [1e6, "M"], [1e3, "k"]];
  for (const [d, p] of steps) if (n >= d) return (n / d).toFixed(2) + " " + p + unit;
  return n.toFixed(n < 10 ? 2 : 0) + " " + unit;
}

function when(t) {
  if (!t) return "";
  const d = new Date(t);
  return isNaN(d) ? String(t) : d.toLocaleString();
}

function duration(s) {
  s = Math.max(0, Math.floor(Number(s) || 0));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  return (h ? h + "h" : "") + (h || m ? m + "m" : "") + r + "s";
}

function stateText(s) {
  return el("span", { className: "state-" + s }, s);
}

function setMessage(text) {
  document.getElementById("message").textContent = text || "";
}

// ---- sign-in ----

function showSignin(text) {
  stopRefresh();
  sessionStorage.removeItem(TOKEN_KEY);
  document.getElementById("signin").hidden = false;
  document.getElementById("nav").hidden = true;
  document.getElementById("view").hidden = true;
  document.getElementById("updated").textContent = "";
  document.getElementById("signin-message").textContent = text || "";
  setMessage("");
  document.getElementById("token").focus();
}

function showConsole() {
  document.getElementById("signin").hidden = true;
  document.getElementById("nav").hidden = false;
  document.getElementById("view").hidden = false;
  select(state.view);
}

async function signin(ev) {
  ev.preventDefault();
  const input = document.getElementById("token");
  const msg = document.getElementById("signin-message");
  msg.textContent = "";
  sessionStorage.setItem(TOKEN_KEY, input.value);
  try {
    await api("GET", "/v0/status");
  } catch (e) {
    sessionStorage.removeItem(TOKEN_KEY);
    msg.textContent =
      e instanceof Unauthorized
        ? "Wrong token: the daemon refused it. Check respond.admin_token and try again."
        : "The daemon did not answer: " + e.message;
    return;
  }
  input.value = "";
  showConsole();
}

// ---- refresh ----

function stopRefresh() {
  if (state.timer !== null) clearInterval(state.timer);
  state.timer = null;
}

function select(view, attackId) {
  state.view = view;
  state.attackId = attackId === undefined ? null : attackId;
  for (const b of document.querySelectorAll("#nav button[data-view]")) {
    b.classList.toggle("current", b.dataset.view === view);
  }
  stopRefresh();
  refresh(true);
  state.timer = setInterval(() => refresh(false), REFRESH_MS);
}

async function refresh(force) {
  if (state.busy) return;
  const view = document.getElementById("view");
  // Leave the page alone while the operator types a note.
  if (!force && view.contains(document.activeElement) && document.activeElement.tagName === "INPUT") {
    return;
  }
  state.busy = true;
  try {
    const renderers = { attacks: renderAttacks, mitigations: renderMitigations,
                        exporters: renderExporters, health: renderHealth };
    const content = await renderers[state.view]();
    view.replaceChildren(...content);
    setMessage("");
    document.getElementById("updated").textContent =
      "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    if (e instanceof Unauthorized) {
      showSignin("The daemon no longer accepts the token; sign in again.");
    } else {
      setMessage("Refresh failed: " + e.message);
    }
  } finally {
    state.busy = false;
  }
}

// ---- attacks ----

async function renderAttacks() {
  if (state.attackId !== null) return renderAttack(state.attackId);
  const data = await api("GET", "/v0/attacks");
  const rows = data.attacks.map((a) => {
    const tr = el("tr", { className: "link", dataset: { attack: a.id, state: a.state },
                          on: { click: () => select("attacks", a.id) } },
      ...cells([a.id, a.class, a.target_key, stateText(a.state), rate(a.peak_bps, "bit/s"),
                rate(a.peak_pps, "pkt/s"), when(a.started_at), duration(a.duration_s)]));
    return tr;
  });
  const out = [el("h2", null, "Attacks")];
  if (rows.length === 0) out.push(el("p", { className: "muted" }, "No attacks."));
  else out.push(table(["Id", "Class", "Target", "State", "Peak bps", "Peak pps", "Started",
                       "Duration"], rows));
  return out;
}

async function renderAttack(id) {
  const d = await api("GET", "/v0/attacks/" + encodeURIComponent(id));
  const a = d.attack;
  const traffic = await api("GET", "/v0/traffic?target=" + encodeURIComponent(a.target_key));
  const back = el("button", { type: "button", on: { click: () => select("attacks") } },
                  "All attacks");
  const facts = el("dl");
  const fact = (k, v) => facts.append(el("dt", null, k), el("dd", null, v));
  fact("Target", a.target_key);
  fact("Class", a.class);
  fact("State", stateText(a.state));
  fact("Started", when(a.started_at));
  fact("Last active", when(a.last_active));
  if (a.ended_at) fact("Ended", when(a.ended_at));
  fact("Duration", duration(a.duration_s));
  const ev = el("dl");
  for (const [k, v] of Object.entries(d.evidence)) {
    ev.append(el("dt", null, k), el("dd", null, typeof v === "object" ? JSON.stringify(v) : v));
  }
  const steps = d.transitions.map((t) =>
    el("tr", null, ...cells([when(t.at), stateText(t.state), t.what])));
  return [
    back,
    el("h2", null, "Attack " + a.id + ": " + a.class + " on " + a.target_key),
    facts,
    el("h2", null, "Traffic of " + a.target_key + ", last hour"),
    chart(traffic),
    el("h2", null, "Evidence"),
    ev,
    el("h2", null, "Transitions"),
    table(["At", "State", "What"], steps),
    el("h2", null, "Mitigations"),
    mitigationTable(d.mitigations, true),
  ];
}

// A line chart of bits per second, as plain SVG.
function chart(t) {
  const NS = "http://www.w3.org/2000/svg";
  const W = 720, H = 200, L = 70, B = 20;
  const svg = document.createElementNS(NS, "svg");
  svg.setAttribute("class", "chart");
  svg.setAttribute("width", W);
  svg.setAttribute("height", H);
  svg.setAttribute("viewBox", "0 0 " + W + " " + H);
  const text = (x, y, s, anchor) => {
    const e = document.createElementNS(NS, "text");
    e.setAttribute("x", x);
    e.setAttribute("y", y);
    if (anchor) e.setAttribute("text-anchor", anchor);
    e.textContent = s;
    svg.append(e);
  };
  const line = (x1, y1, x2, y2) => {
    const e = document.createElementNS(NS, "line");
    for (const [k, v] of Object.entries({ x1, y1, x2, y2 })) e.setAttribute(k, v);
    svg.append(e);
  };
  if (!t.bytes || t.bytes.length === 0) {
    text(W / 2, H / 2, "no traffic recorded for this target", "middle");
    return svg;
  }
  const step = Number(t.step_s) || 10;
  const bps = t.bytes.map((b) => (Number(b) * 8) / step);
  const max = Math.max(1, ...bps);
  const n = bps.length;
  const x = (i) => L + ((W - L - 10) * i) / Math.max(1, n - 1);
  const y = (v) => H - B - ((H - B - 10) * v) / max;
  line(L, H - B, W - 10, H - B);
  line(L, 10, L, H - B);
  text(L - 5, 14, rate(max, "bit/s"), "end");
  text(L - 5, H - B, "0", "end");
  text(L, H - 4, "-60 min");
  text(W - 10, H - 4, "now", "end");
  const pl = document.createElementNS(NS, "polyline");
  pl.setAttribute("points", bps.map((v, i) => x(i).toFixed(1) + "," + y(v).toFixed(1)).join(" "));
  svg.append(pl);
  return svg;
}

// ---- mitigations ----

function mitigationTable(ms, withButtons) {
  const rows = ms.map((m) => {
    const what = el("td", null, el("code", null, JSON.stringify(m.match)));
    if (typeof m.does === "string" && m.does !== "") {
      what.append(el("div", { className: "does" }, m.does));
    }
    const act = el("td");
    if (withButtons && m.state === "proposed") {
      const note = el("input", { type: "text", className: "note", placeholder: "note (optional)",
                                 value: state.notes.get(m.id) || "",
                                 on: { input: (e) => state.notes.set(m.id, e.target.value) } });
      note.dataset.id = m.id;
      const go = (verb) => decide(m.id, verb);
      act.append(note,
        el("button", { type: "button", className: "approve", dataset: { id: m.id },
                       on: { click: () => go("approve") } }, "Approve"),
        " ",
        el("button", { type: "button", className: "reject", dataset: { id: m.id },
                       on: { click: () => go("reject") } }, "Reject"));
    } else if (m.note) {
      act.append(el("span", { className: "muted" }, m.note));
    }
    return el("tr", { dataset: { mitigation: m.id, rung: m.rung, state: m.state } },
      ...cells([m.id, m.rung, stateText(m.state), m.gate, m.target_key, m.class,
                when(m.engaged_at || m.created_at)]), what, act);
  });
  if (rows.length === 0) return el("p", { className: "muted" }, "None.");
  return table(["Id", "Rung", "State", "Gate", "Target", "Class", "Since", "Match", ""], rows);
}

async function decide(id, verb) {
  const note = state.notes.get(id) || "";
  try {
    await api("POST", "/v0/mitigations/" + encodeURIComponent(id) + "/" + verb,
              note ? { note } : undefined);
    state.notes.delete(id);
    setMessage("");
  } catch (e) {
    if (e instanceof Unauthorized) return showSignin("The daemon refused the token; sign in again.");
    setMessage("Could not " + verb + " mitigation " + id + ": " + e.message);
    return;
  }
  refresh(true);
}

async function renderMitigations() {
  const [live, attacks] = await Promise.all([api("GET", "/v0/mitigations"),
                                             api("GET", "/v0/attacks")]);
  const proposed = live.mitigations.filter((m) => m.state === "proposed");
  const active = live.mitigations.filter((m) => m.state === "active");
  const closed = [];
  for (const a of attacks.attacks) {
    for (const m of a.mitigations) {
      if (m.state === "withdrawn" || m.state === "rejected") closed.push(m);
    }
  }
  closed.sort((p, q) => q.id - p.id);
  return [
    el("h2", null, "Waiting for approval"),
    mitigationTable(proposed, true),
    el("h2", null, "Active"),
    mitigationTable(active, false),
    el("h2", null, "Recently withdrawn or rejected"),
    mitigationTable(closed.slice(0, 50), false),
  ];
}

// ---- exporters and health ----

async function renderExporters() {
  const data = await api("GET", "/v0/exporters");
  const rows = data.exporters.map((e) => {
    const errs = Object.entries(e.errors).map(([k, v]) => k + ": " + v).join(", ");
    // Records for IPFIX, datagrams for NetFlow v9 and sFlow.
    const lost = Object.entries(e.lost || {}).filter(([, v]) => v > 0)
      .map(([k, v]) => v + " " + k).join(", ");
    const status = e.silent ? el("span", { className: "exporter-silent" }, "silent")
      : e.last_seen ? "sending" : el("span", { className: "muted" }, "not heard from");
    return el("tr", { dataset: { exporter: e.name, silent: e.silent ? "yes" : "no" } },
      ...cells([e.name, status, e.last_seen ? when(e.last_seen) : "never",
                rate(e.records_per_s, "rec/s"), e.records, e.sampling_rate, lost || "none",
                e.restarts || 0, errs || "none"]));
  });
  const out = [el("h2", null, "Exporters")];
  if (rows.length === 0) out.push(el("p", { className: "muted" }, "No senders configured."));
  else out.push(table(["Sender", "State", "Last seen", "Records/s", "Records", "Sampling", "Lost",
                       "Restarts", "Errors"], rows));
  return out;
}

async function renderHealth() {
  const h = await api("GET", "/v0/status");
  const dl = el("dl");
  const fact = (k, v) => dl.append(el("dt", null, k), el("dd", null, v));
  fact("Intake", rate(h.intake_per_s, "rec/s"));
  fact("Records taken", h.records);
  fact("Socket drops", h.losses.socket_drops);
  fact("Unlisted senders' datagrams", h.losses.unlisted);
  fact("Decode errors", h.losses.decode_errors);
  fact("Ticks skipped", h.ticks_skipped);
  fact("Open attacks", h.open_attacks);
  fact("Configuration reload", h.reload);
  return [el("h2", null, "Health"), dl];
}

// ---- start ----

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("signin-form").addEventListener("submit", signin);
  document.getElementById("signout").addEventListener("click", () => showSignin("Signed out."));
  for (const b of document.querySelectorAll("#nav button[data-view]")) {
    b.addEventListener("click", () => select(b.dataset.view));
  }
  if (token()) showConsole();
  else showSignin("");
});
