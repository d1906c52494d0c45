// The owlery page: polls the server for the owls and the messages, and
// shows every text it receives as text (textContent), never as markup.
"use strict";

const token = document.querySelector('meta[name="owl-token"]').content;
const pollMs = 500;
// The owls' states cost a look at every perch and process: asked for less
// often than the messages, which must appear within a second.
const owlsEvery = 4;
let polls = 0;
let owls = { owls: [] };
let lastOwls = "";
let lastMessages = "";

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text === null || text === undefined ? "" : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function timeText(seconds) {
  return new Date(seconds * 1000).toISOString().replace(".000Z", "Z");
}

async function getJson(path) {
  const response = await fetch(path, { credentials: "same-origin", cache: "no-store" });
  if (!response.ok) throw new Error(path + ": " + response.status);
  return response.json();
}

function fillSelect(select, ids, keepFirst) {
  const chosen = select.value;
  while (select.options.length > (keepFirst ? 1 : 0)) select.remove(select.options.length - 1);
  for (const id of ids) {
    const option = document.createElement("option");
    option.value = id;
    option.textContent = id;
    select.appendChild(option);
  }
  if (ids.includes(chosen)) select.value = chosen;
}

function showOwls(owls) {
  const body = document.querySelector("#owls tbody");
  body.replaceChildren();
  for (const owl of owls) {
    const row = document.createElement("tr");
    row.dataset.owl = owl.id;
    cell(row, owl.id);
    cell(row, owl.state, "state state-" + owl.state.replace(" ", "-"));
    cell(row, owl.pending);
    cell(row, owl.directory, "directory");
    cell(row, owl.since);
    body.appendChild(row);
  }
  const ids = owls.map((owl) => owl.id);
  fillSelect(document.getElementById("filter-owl"), ids, true);
  fillSelect(document.getElementById("filter-with"), ids, true);
  fillSelect(document.getElementById("send-to"), ids, false);
}

function receiptText(message) {
  if (message.state === "shown") {
    return "shown at " + timeText(message.shown_at) + (message.way ? " by " + message.way : "");
  }
  return message.state;
}

function showMessages(messages) {
  const list = document.getElementById("messages");
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.replaceChildren();
  for (const message of messages) {
    const item = document.createElement("li");
    item.dataset.owl = message.owl;
    item.dataset.id = String(message.id);
    const meta = document.createElement("div");
    meta.className = "meta";
    const when = document.createElement("span");
    when.textContent = timeText(message.created_at) + "  ";
    const pair = document.createElement("span");
    pair.className = "pair";
    pair.textContent = (message.from === null ? "(anonymous)" : message.from) + " \u2192 " + message.owl;
    const receipt = document.createElement("span");
    receipt.className = "receipt receipt-" + message.state;
    receipt.textContent = "  [" + receiptText(message) + "]";
    meta.append(when, pair, receipt);
    const body = document.createElement("div");
    body.className = "body";
    body.textContent = message.body;
    item.append(meta, body);
    list.appendChild(item);
  }
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function messagesPath() {
  const owl = document.getElementById("filter-owl").value;
  const other = document.getElementById("filter-with").value;
  const query = new URLSearchParams();
  if (owl) query.set("owl", owl);
  if (owl && other) query.set("with", other);
  const text = query.toString();
  return "/api/messages" + (text ? "?" + text : "");
}

async function poll() {
  const status = document.getElementById("status");
  try {
    const askOwls = polls++ % owlsEvery === 0;
    const [listed, messages] = await Promise.all([
      askOwls ? getJson("/api/owls") : Promise.resolve(owls), getJson(messagesPath())]);
    owls = listed;
    const owlsText = JSON.stringify(owls.owls);
    if (owlsText !== lastOwls) {
      lastOwls = owlsText;
      showOwls(owls.owls);
    }
    const messagesText = JSON.stringify(messages.messages);
    if (messagesText !== lastMessages) {
      lastMessages = messagesText;
      showMessages(messages.messages);
    }
    status.textContent = owls.owls.length + " owls, " + messages.messages.length +
      " messages, updated " + timeText(messages.now);
  } catch (error) {
    status.textContent = "Cannot reach owl ui: " + error.message;
  }
  setTimeout(poll, pollMs);
}

async function showDoctor() {
  const body = document.querySelector("#doctor tbody");
  try {
    const doctor = await getJson("/api/doctor");
    body.replaceChildren();
    for (const check of doctor.checks) {
      const row = document.createElement("tr");
      cell(row, check.name);
      cell(row, check.status, "check-" + check.status);
      cell(row, check.detail);
      body.appendChild(row);
    }
  } catch (error) {
    body.replaceChildren();
  }
}

async function send(event) {
  event.preventDefault();
  const from = document.getElementById("send-from");
  const result = document.getElementById("send-result");
  const text = document.getElementById("send-body");
  localStorage.setItem("owl-sender", from.value);
  try {
    const response = await fetch("/api/send", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-Owl-Token": token },
      body: JSON.stringify({ to: document.getElementById("send-to").value, from: from.value, body: text.value }),
    });
    const answer = await response.text();
    if (!response.ok) throw new Error(answer.trim());
    const outcome = JSON.parse(answer);
    result.textContent = "Sent to " + outcome.target + " (" + outcome.status + ")";
    text.value = "";
  } catch (error) {
    result.textContent = "Not sent: " + error.message;
  }
}

function start() {
  const from = document.getElementById("send-from");
  from.value = localStorage.getItem("owl-sender") ||
    document.querySelector('meta[name="owl-sender"]').content;
  document.getElementById("send").addEventListener("submit", send);
  for (const id of ["filter-owl", "filter-with"]) {
    document.getElementById(id).addEventListener("change", () => { lastMessages = ""; });
  }
  showDoctor();
  poll();
}

start();
