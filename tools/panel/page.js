// The control panel's page. Everything it shows from the board or the server is set as
// text (textContent), never as markup, so a device string such as <script> stays a string.
"use strict";

const TOKEN = document.querySelector('meta[name="kestrova-token"]').content;
const RATE = Number(document.querySelector('meta[name="kestrova-rate"]').content) || 5;
const PORTS = ["A", "B", "C", "D"];
const CHANNELS = 8;
const CHART_WINDOW_MS = 60000;
const LOG_ROWS_MAX = 200;
const EEPROM_READ_MAX = 256;
const COLORS = ["#1f6feb", "#d1242f", "#1a7f37", "#bf8700", "#8250df", "#0a8a8a", "#cf4f9c", "#57606a"];
const SVG = "http://www.w3.org/2000/svg";
// The chart's plot area inside its viewBox (720 x 280); readings 0..255 run bottom to top.
const PLOT = { left: 48, right: 708, top: 12, bottom: 252 };

const panel = {
  present: null,        // true, false, or null before the first answer
  ports: [null, null, null, null],
  enabled: new Array(CHANNELS).fill(true),
  // [time, value] of the last minute; the time is the page's monotonic clock
  // (performance.now, in ms), so that a step of the system clock neither reorders the
  // readings nor drops them from the chart.
  samples: Array.from({ length: CHANNELS }, () => []),
  eeprom: { from: 0, values: [] },
};

function byId(id) { return document.getElementById(id); }

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A table cell holding one node.
function cellWith(node) {
  const cell = element("td");
  cell.append(node);
  return cell;
}

function hex(value, digits) { return "0x" + value.toString(16).padStart(digits, "0"); }

// A byte or address typed by the user: decimal, or hex after 0x.
function parseNumber(text, max) {
  const trimmed = text.trim();
  const value = /^0x[0-9a-f]+$/i.test(trimmed) ? parseInt(trimmed.slice(2), 16)
    : /^[0-9]+$/.test(trimmed) ? parseInt(trimmed, 10) : NaN;
  return value >= 0 && value <= max ? value : null;
}

// ---- talking to the server

async function request(method, path, body) {
  const options = { method, cache: "no-store", headers: { "X-Kestrova-Token": TOKEN } };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  try {
    const response = await fetch(path, options);
    let data = {};
    try { data = await response.json(); } catch (e) { data = { error: "unreadable answer" }; }
    return { status: response.status, data };
  } catch (e) {
    return { status: 0, data: { error: "the panel does not answer (" + e.message + ")" } };
  }
}

// One call of the fourteen; its result, or null when it did not get through.
async function call(op, args) {
  const { status, data } = await request("POST", "/api/call", { op, args });
  logCall(op + "(" + args.join(", ") + ")", status, data);
  return answered(status, data) ? data.result : null;
}

// Shows what an answer says about the board; true for a good answer.
function answered(status, data) {
  if (status === 0) {
    showUnreachable();
  } else if (status === 503) {
    showMissing(data);
  } else if (status === 200 && panel.present !== true) {
    refreshStatus();
  }
  return status === 200;
}

// ---- presence

function showPresent(status) {
  const list = byId("listing");
  list.replaceChildren();
  for (const line of status.listing) list.append(element("li", "", line));
  byId("board-present").hidden = false;
  byId("board-missing").hidden = true;
  setPill("present", "connected");
  byId("main").classList.remove("offline");
  if (panel.present !== true) {
    panel.present = true;
    readAllPorts();
  }
}

// The advice for a missing board, from the outcome of each device the search examined.
function explain(devices) {
  const texts = [];
  if (devices.some((d) => d.outcome === "cannot_open")) {
    texts.push("A board was seen but could not be opened. On Linux this is nearly always " +
      "permission to the device node: install the udev rule or use an account that may open " +
      "/dev/bus/usb. On Windows the board needs the libusb-win32 driver.");
  }
  if (devices.some((d) => d.failed_string !== "")) {
    texts.push("A board was opened but did not answer the query for its strings " +
      "(manufacturer, product or serial). Plug it in again; if that persists, check the " +
      "cable and the firmware.");
  }
  if (texts.length === 0) {
    texts.push("No device with vendor ID 0x16c0 and product ID 0x05dc whose strings read " +
      "\"Kestrova USB\" and \"Kestrova32 DAQ\" is attached. Plug the board in; a board whose " +
      "strings differ is not taken for it.");
  }
  return texts;
}

function showMissing(data) {
  const warnings = data.warnings || [];
  byId("missing-reason").textContent = data.reason ? "Reason: " + data.reason + "." : "";
  const devices = data.devices || [];
  byId("explanations").replaceChildren(...explain(devices).map((t) => element("li", "", t)));
  byId("warnings").replaceChildren(...warnings.map((w) => element("li", "", w)));
  byId("board-present").hidden = true;
  byId("board-missing").hidden = false;
  setPill("missing", "board not found");
  byId("main").classList.add("offline");
  panel.present = false;
}

// The panel itself has stopped: polls pause until it answers again.
function showUnreachable() {
  setPill("missing", "panel not answering");
  byId("main").classList.add("offline");
  panel.present = null;
}

function setPill(kind, text) {
  const pill = byId("presence");
  pill.className = "pill " + kind;
  pill.textContent = text;
}

async function refreshStatus() {
  const { status, data } = await request("GET", "/api/status");
  if (status === 0) showUnreachable();
  if (status !== 200) return;
  if (data.present) showPresent(data);
  else showMissing(data);
}

// Asks for the status every second while the board is missing, every few while it is
// there (the answer costs no transfer: polls and calls notice an unplugged board at once).
async function watchStatus() {
  await refreshStatus();
  setTimeout(watchStatus, panel.present === true ? 3000 : 1000);
}

// ---- ports

function buildPorts() {
  const body = byId("ports");
  PORTS.forEach((name, port) => {
    const row = element("tr");
    row.append(element("td", "port-name", name));
    const bits = element("div", "bits");
    for (let bit = 7; bit >= 0; bit--) {
      const button = element("button", "bit", String(bit));
      button.type = "button";
      button.id = "port-" + name + "-bit-" + bit;
      button.title = "Port " + name + ", bit " + bit;
      button.setAttribute("aria-pressed", "false");
      button.addEventListener("click", () => toggleBit(port, bit));
      bits.append(button);
    }
    row.append(cellWith(bits));
    const value = element("td", "port-value mono");
    const hexText = element("span", "hex", "--");
    hexText.id = "port-" + name + "-value";
    const binary = element("span", "binary", "");
    binary.id = "port-" + name + "-binary";
    value.append(hexText, binary);
    row.append(value);
    const form = element("form", "set-port");
    const input = element("input", "number");
    input.id = "port-" + name + "-set";
    input.value = "0x00";
    input.spellcheck = false;
    input.setAttribute("aria-label", "Value for port " + name);
    const set = element("button", "quiet", "Set");
    set.type = "submit";
    form.append(input, set);
    form.addEventListener("submit", (event) => { event.preventDefault(); setPort(port, input); });
    row.append(cellWith(form));
    body.append(row);
  });
}

function showPort(port, value) {
  panel.ports[port] = value;
  const name = PORTS[port];
  byId("port-" + name + "-value").textContent = value === null ? "--" : hex(value, 2);
  byId("port-" + name + "-binary").textContent = value === null ? "" :
    value.toString(2).padStart(8, "0").replace(/^(....)/, "$1 ");
  for (let bit = 0; bit < 8; bit++) {
    const on = value !== null && ((value >> bit) & 1) === 1;
    const button = byId("port-" + name + "-bit-" + bit);
    button.classList.toggle("on", on);
    button.setAttribute("aria-pressed", String(on));
  }
}

async function readPort(port) {
  showPort(port, await call("read_all_port", [port]));
}

async function readAllPorts() {
  for (let port = 0; port < PORTS.length; port++) await readPort(port);
}

async function toggleBit(port, bit) {
  const on = panel.ports[port] !== null && ((panel.ports[port] >> bit) & 1) === 1;
  const op = "on_off_bit_port" + PORTS[port].toLowerCase();
  if (await call(op, [bit, on ? 0 : 1]) !== null) await readPort(port);
}

async function setPort(port, input) {
  const value = parseNumber(input.value, 255);
  if (value === null) {
    logNote("port " + PORTS[port] + ": a value is 0 to 255 (or 0x00 to 0xff)");
    return;
  }
  if (await call("on_off_all_port", [port, value]) !== null) await readPort(port);
}

// ---- analog inputs and the chart

function svgElement(tag, attributes, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

function yOf(value) { return PLOT.bottom - (value / 255) * (PLOT.bottom - PLOT.top); }

function buildChart() {
  const chart = byId("chart");
  for (const name of ["left", "right", "top", "bottom"]) chart.dataset["plot" + name[0].toUpperCase() + name.slice(1)] = PLOT[name];
  for (const value of [0, 64, 128, 192, 255]) {
    const y = yOf(value);
    chart.append(svgElement("line", { class: "grid", x1: PLOT.left, x2: PLOT.right, y1: y, y2: y }));
    chart.append(svgElement("text", { class: "axis", x: PLOT.left - 8, y: y + 4, "text-anchor": "end" }, hex(value, 2)));
  }
  for (let seconds = 60; seconds >= 0; seconds -= 10) {
    const x = PLOT.right - (seconds / 60) * (PLOT.right - PLOT.left);
    chart.append(svgElement("line", { class: "grid", x1: x, x2: x, y1: PLOT.top, y2: PLOT.bottom }));
    chart.append(svgElement("text", { class: "axis", x, y: PLOT.bottom + 18, "text-anchor": "middle" },
      seconds === 0 ? "now" : "-" + seconds + " s"));
  }
  chart.append(svgElement("rect", { class: "frame", x: PLOT.left, y: PLOT.top,
    width: PLOT.right - PLOT.left, height: PLOT.bottom - PLOT.top }));
  for (let channel = 0; channel < CHANNELS; channel++) {
    chart.append(svgElement("polyline", { id: "trace-" + channel, stroke: COLORS[channel], points: "" }));
  }

  const body = byId("channels");
  for (let channel = 0; channel < CHANNELS; channel++) {
    const row = element("tr");
    row.id = "channel-" + channel;
    const label = element("label");
    const box = element("input");
    box.type = "checkbox";
    box.checked = true;
    box.id = "channel-" + channel + "-enabled";
    box.addEventListener("change", () => {
      panel.enabled[channel] = box.checked;
      row.classList.toggle("off", !box.checked);
      byId("trace-" + channel).style.display = box.checked ? "" : "none";
    });
    const swatch = element("span", "swatch");
    swatch.style.background = COLORS[channel];
    label.append(box, swatch, document.createTextNode("Channel " + channel));
    row.append(cellWith(label));
    const value = element("td", "value mono", "--");
    value.id = "channel-" + channel + "-value";
    row.append(value);
    body.append(row);
  }
  byId("rate-label").textContent = RATE + " polls per second, last minute";
}

function drawChart(now) {
  const start = now - CHART_WINDOW_MS;
  for (let channel = 0; channel < CHANNELS; channel++) {
    const samples = panel.samples[channel];
    while (samples.length > 0 && samples[0][0] < start) samples.shift();
    const points = samples.map(([time, value]) => {
      const x = PLOT.left + ((time - start) / CHART_WINDOW_MS) * (PLOT.right - PLOT.left);
      return x.toFixed(1) + "," + yOf(value).toFixed(1);
    });
    byId("trace-" + channel).setAttribute("points", points.join(" "));
  }
}

async function poll() {
  const started = performance.now();
  const channels = [];
  panel.enabled.forEach((on, channel) => { if (on) channels.push(channel); });
  if (panel.present === true && channels.length > 0) {
    const path = "/api/analog?channels=" + channels.join(",");
    const { status, data } = await request("GET", path);
    if (status === 200) {
      const now = performance.now();
      for (const { channel, value } of data.readings) {
        panel.samples[channel].push([now, value]);
        const cell = byId("channel-" + channel + "-value");
        cell.replaceChildren(hex(value, 2) + " ", element("span", "decimal", String(value)));
      }
      if (byId("log-polls").checked) logCall("poll " + channels.join(","), status, data);
    } else {
      logCall("poll " + channels.join(","), status, data);
      answered(status, data);
    }
  }
  drawChart(performance.now());
  setTimeout(poll, Math.max(0, 1000 / RATE - (performance.now() - started)));
}

// ---- the chart's readings as CSV

// What the chart shows, one row per poll: time_s (seconds since the first row shown), then a
// column aK for each channel with readings in the window, raw 0..255; a channel not read at a
// poll gets an empty cell.
function chartCsv() {
  const shown = [];
  const rows = new Map(); // poll time (ms) -> values by channel
  for (let channel = 0; channel < CHANNELS; channel++) {
    if (panel.samples[channel].length === 0) continue;
    shown.push(channel);
    for (const [time, value] of panel.samples[channel]) {
      if (!rows.has(time)) rows.set(time, []);
      rows.get(time)[channel] = String(value);
    }
  }
  const times = [...rows.keys()].sort((a, b) => a - b);
  const lines = [["time_s", ...shown.map((channel) => "a" + channel)].join(",")];
  for (const time of times) {
    const values = rows.get(time);
    lines.push([((time - times[0]) / 1000).toFixed(3), ...shown.map((channel) => values[channel] ?? "")].join(","));
  }
  return lines.join("\n") + "\n";
}

function downloadCsv() {
  drawChart(performance.now()); // the file holds what the chart shows now
  const link = element("a");
  link.href = URL.createObjectURL(new Blob([chartCsv()], { type: "text/csv" }));
  const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, "").replace("T", "-");
  link.download = "kestrova-analog-" + stamp + ".csv";
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

// ---- EEPROM

async function readEeprom() {
  const from = parseNumber(byId("eeprom-from").value, 65535);
  const count = parseNumber(byId("eeprom-count").value, EEPROM_READ_MAX);
  if (from === null || count === null || count === 0 || from + count > 65536) {
    logNote("EEPROM: From is an address 0 to 65535, Bytes a count 1 to " + EEPROM_READ_MAX);
    return;
  }
  panel.eeprom = { from, values: [] };
  for (let i = 0; i < count; i++) {
    const value = await call("read_eeprom", [from + i]);
    if (value === null) break;
    panel.eeprom.values.push(value);
  }
  drawEeprom(null);
}

function drawEeprom(written) {
  const grid = byId("eeprom-grid");
  const { from, values } = panel.eeprom;
  grid.replaceChildren();
  if (values.length === 0) return;
  grid.append(element("span", "head", ""));
  for (let column = 0; column < 16; column++) grid.append(element("span", "head", column.toString(16)));
  const first = from - (from % 16);
  for (let address = first; address < from + values.length; address++) {
    if (address % 16 === 0 || address === first) grid.append(element("span", "head", hex(address, 3)));
    const inRange = address >= from;
    const cell = element("span", inRange ? "" : "blank",
      inRange ? values[address - from].toString(16).padStart(2, "0") : "..");
    if (inRange) cell.id = "eeprom-cell-" + address;
    if (address === written) cell.classList.add("written");
    grid.append(cell);
  }
}

async function writeEeprom() {
  const address = parseNumber(byId("eeprom-address").value, 65535);
  const value = parseNumber(byId("eeprom-value").value, 255);
  if (address === null || value === null) {
    logNote("EEPROM: Address is 0 to 65535, Byte 0 to 255 (or 0xff)");
    return;
  }
  if (await call("write_eeprom", [address, value]) === null) return;
  const { from, values } = panel.eeprom;
  if (address >= from && address < from + values.length) {
    const back = await call("read_eeprom", [address]);
    if (back !== null) values[address - from] = back;
    drawEeprom(address);
  }
}

// ---- the call log

function clock() {
  const now = new Date();
  return now.toTimeString().slice(0, 8) + "." + String(now.getMilliseconds()).padStart(3, "0");
}

function addLogRow(what, result, failed) {
  const row = element("tr", failed ? "error" : "");
  row.append(element("td", "", clock()), element("td", "", what), element("td", "", result));
  const body = byId("log");
  body.prepend(row);
  while (body.children.length > LOG_ROWS_MAX) body.lastChild.remove();
}

function logCall(what, status, data) {
  if (status === 200) {
    const result = data.readings
      ? data.readings.map((r) => r.channel + ": " + hex(r.value, 2)).join("  ")
      : data.result + " (" + hex(data.result, 2) + ")";
    addLogRow(what, result, false);
  } else {
    addLogRow(what, (status ? status + " " : "") + (data.error || "error") +
      (data.reason ? ": " + data.reason : ""), true);
  }
}

function logNote(text) { addLogRow("(not sent)", text, true); }

// ---- start

function start() {
  buildPorts();
  buildChart();
  byId("eeprom-read-form").addEventListener("submit", (event) => { event.preventDefault(); readEeprom(); });
  byId("eeprom-write-form").addEventListener("submit", (event) => { event.preventDefault(); writeEeprom(); });
  byId("log-clear").addEventListener("click", () => byId("log").replaceChildren());
  byId("chart-csv").addEventListener("click", downloadCsv);
  watchStatus();
  poll();
}

start();
