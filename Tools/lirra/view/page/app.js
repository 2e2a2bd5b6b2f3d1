// lirra view page: live picture, boot log, telemetry and the control panel,
// all from the local viewer that served this page.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);
const withToken = (path) => path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);

let panel = null;      // {groups, controls}
let values = {};       // name -> value, as the viewer last applied them
const inputs = {};     // name -> {row, input, output}
const history = [];    // {t, latency, fps}, the last minute

// Pauses between tries while the viewer is busy (503: too many
// connections) or out of reach: 1, 2, 4, 8 s, then every 10 s.
const retryPause = (attempt) => Math.min(10000, 1000 * 2 ** attempt);

function showError(text) {
  const box = $('error');
  box.textContent = text;
  box.hidden = !text;
}

async function post(path, body) {
  const res = await fetch(path, {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Lirra-Token': token},
    body: JSON.stringify(body || {}),
  });
  let data = {};
  try { data = await res.json(); } catch (e) { /* no body */ }
  if (!res.ok) throw new Error(data.error || ('request failed: ' + res.status));
  return data;
}

// ---------------------------------------------------------------- controls

function buildPanel() {
  const root = $('panel');
  root.textContent = '';
  for (const group of panel.groups) {
    const set = document.createElement('fieldset');
    set.dataset.group = group;
    const legend = document.createElement('legend');
    legend.textContent = group;
    set.appendChild(legend);
    for (const c of panel.controls.filter((c) => c.group === group)) set.appendChild(controlRow(c));
    root.appendChild(set);
  }
  refreshPanel();
}

function controlRow(c) {
  const row = document.createElement('div');
  row.className = 'control';
  row.dataset.control = c.name;
  const label = document.createElement('label');
  label.textContent = c.label;
  label.title = c.name;
  const output = document.createElement('output');
  let input;
  if (c.kind === 'switch') {
    input = document.createElement('input');
    input.type = 'checkbox';
    input.addEventListener('change', () => switched(c.name, input.checked));
  } else if (c.kind === 'choice') {
    input = document.createElement('select');
    c.choices.forEach((text, i) => {
      const o = document.createElement('option');
      o.value = String(c.min + i);
      o.textContent = text;
      input.appendChild(o);
    });
    input.addEventListener('change', () => send(c.name, Number(input.value)));
  } else {
    input = document.createElement('input');
    input.type = 'range';
    input.min = c.min;
    input.max = c.max;
    input.step = 1;
    let timer = null;
    input.addEventListener('input', () => {
      output.textContent = input.value;
      // While dragging: at most one change every 100 ms.
      if (!timer) timer = setTimeout(() => { timer = null; send(c.name, Number(input.value)); }, 100);
    });
    input.addEventListener('change', () => send(c.name, Number(input.value)));
  }
  input.id = 'control-' + c.name;
  input.name = c.name;
  label.htmlFor = input.id;
  row.append(label, input, output);
  inputs[c.name] = {row, input, output, control: c};
  return row;
}

function refreshPanel() {
  for (const [name, {row, input, output, control}] of Object.entries(inputs)) {
    const v = values[name];
    if (control.kind === 'switch') {
      input.checked = !!v;
      output.textContent = v ? 'on' : 'off';
    } else if (document.activeElement !== input || control.kind === 'choice') {
      input.value = String(v);
      output.textContent = control.kind === 'range' ? String(v) : '';
    }
    // Manual fields only while their automatic switch says so.
    const enabled = !control.enabledBy || (!!values[control.enabledBy]) === control.enabledWhen;
    input.disabled = !enabled;
    row.classList.toggle('disabled', !enabled);
  }
}

// Switching to manual starts from what the camera does now, so the picture
// does not jump.
const seeds = {
  auto_exposure: {when: false, from: {exposure_us: 'exposure_us', iso: 'iso'}},
  manual_focus: {when: true, from: {lens_position: 'lens_position'}},
  manual_white_balance: {when: true, from: {white_balance_k: 'color_temperature_k'}},
};
let lastTelemetry = null;

function switched(name, on) {
  const change = {[name]: on};
  const seed = seeds[name];
  if (seed && seed.when === on && lastTelemetry && lastTelemetry.frames > 0) {
    for (const [field, key] of Object.entries(seed.from)) {
      const c = panel && panel.controls.find((x) => x.name === field);
      const v = lastTelemetry[key];
      change[field] = c ? Math.min(c.max, Math.max(c.min, v)) : v;
    }
  }
  sendAll(change);
}

function send(name, value) {
  return sendAll({[name]: value});
}

async function sendAll(change) {
  try {
    const data = await post('/api/controls', change);
    values = data.values;
    refreshPanel();
  } catch (e) {
    showError(e.message);
  }
}

// ----------------------------------------------------------------- regions

function pictureFraction(event) {
  const r = $('picture').getBoundingClientRect();
  return {
    x: Math.min(1, Math.max(0, (event.clientX - r.left) / r.width)),
    y: Math.min(1, Math.max(0, (event.clientY - r.top) / r.height)),
  };
}

function showSelection(rect, kind) {
  const box = $('selection');
  box.className = kind;
  box.style.left = (rect.x * 100) + '%';
  box.style.top = (rect.y * 100) + '%';
  box.style.width = (rect.w * 100) + '%';
  box.style.height = (rect.h * 100) + '%';
  box.hidden = false;
}

let dragStart = null;
$('stage').addEventListener('mousedown', (e) => {
  if (e.button !== 0) return;
  e.preventDefault();
  dragStart = pictureFraction(e);
});
window.addEventListener('mousemove', (e) => {
  if (!dragStart) return;
  const p = pictureFraction(e);
  showSelection({x: Math.min(p.x, dragStart.x), y: Math.min(p.y, dragStart.y),
                 w: Math.abs(p.x - dragStart.x), h: Math.abs(p.y - dragStart.y)}, regionKind(e));
});
window.addEventListener('mouseup', async (e) => {
  if (!dragStart) return;
  const start = dragStart;
  dragStart = null;
  const p = pictureFraction(e);
  let rect;
  if (Math.abs(p.x - start.x) < 0.01 && Math.abs(p.y - start.y) < 0.01) {
    // A click: a region a tenth of the picture wide and high, centred there.
    const s = 0.1;
    rect = {x: Math.min(1 - s, Math.max(0, p.x - s / 2)), y: Math.min(1 - s, Math.max(0, p.y - s / 2)), w: s, h: s};
  } else {
    rect = {x: Math.min(p.x, start.x), y: Math.min(p.y, start.y), w: Math.abs(p.x - start.x), h: Math.abs(p.y - start.y)};
  }
  const kind = regionKind(e);
  showSelection(rect, kind);
  try {
    const data = await post('/api/region', Object.assign({kind}, rect));
    values = data.values;
    refreshPanel();
  } catch (err) {
    showError(err.message);
  }
  setTimeout(() => { $('selection').hidden = true; }, 1500);
});

function regionKind(e) {
  if (e.shiftKey) return 'exposure';
  return document.querySelector('input[name=regionKind]:checked').value;
}

$('autofocus').addEventListener('click', () => post('/api/autofocus').catch((e) => showError(e.message)));
$('stop').addEventListener('click', async () => {
  $('status').textContent = 'stopping…';
  try { await post('/api/stop'); } catch (e) { showError(e.message); }
});
$('snapshot').href = withToken('/snapshot.png');

// --------------------------------------------------------------- telemetry

function drawPlot() {
  const canvas = $('plot');
  const g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height;
  g.clearRect(0, 0, w, h);
  g.font = '11px monospace';
  if (history.length < 2) return;
  const tEnd = history[history.length - 1].t, tStart = tEnd - 60;
  const x = (t) => ((t - tStart) / 60) * (w - 40) + 30;
  // Frame rate on a fixed scale up to the camera's 42; latency scaled to
  // what the minute held.
  const series = [
    {key: 'latency', colour: '#ffb74a', label: 'latency ms', top: () => Math.max(50, ...history.map((p) => p.latency)) * 1.2},
    {key: 'fps', colour: '#6fdc8c', label: 'fps', top: () => 45},
  ];
  series.forEach((s, i) => {
    const top = s.top();
    g.strokeStyle = s.colour;
    g.beginPath();
    history.forEach((p, j) => {
      const y = h - 14 - (p[s.key] / top) * (h - 28);
      if (j === 0) g.moveTo(x(p.t), y); else g.lineTo(x(p.t), y);
    });
    g.stroke();
    g.fillStyle = s.colour;
    g.fillText(s.label + ' ' + history[history.length - 1][s.key].toFixed(1), 34 + i * 140, 12);
  });
  g.fillStyle = '#667';
  g.fillText('last minute', w - 90, h - 2);
}

function onTelemetry(t) {
  lastTelemetry = t;
  // Until the first frame the library knows no size: the overlay keeps
  // saying that frames are awaited.
  if (t.width > 0 && t.height > 0)
    $('overlay').textContent = t.width + '×' + t.height + ' · ' + t.frame_rate.toFixed(1) + ' fps · ' +
      t.latency_ms.toFixed(1) + ' ms';
  const shown = {
    exposure_us: t.exposure_us + ' µs', iso: String(t.iso), lens_position: String(t.lens_position),
    color_temperature_k: t.color_temperature_k + ' K', mean_luma: t.mean_luma.toFixed(1), frames: String(t.frames),
  };
  for (const [key, text] of Object.entries(shown)) {
    const el = document.querySelector('[data-value=' + key + ']');
    if (el) el.textContent = text;
  }
  history.push({t: t.t, latency: t.latency_ms, fps: t.frame_rate});
  while (history.length && history[0].t < t.t - 60) history.shift();
  drawPlot();
}

// ------------------------------------------------------------------ events

let stateText = '';
function onState(s) {
  stateText = s.text;
  $('status').textContent = s.text;
  if (s.camera) $('camera').textContent = s.camera + (s.sensor ? ' · ' + s.sensor : '');
  if (s.state === 'failed' || s.state === 'lost') showError(s.text);
  if (s.state === 'closed') {
    closedForGood = true;
    const canvas = $('picture');
    canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
    $('overlay').textContent = 'closed';
    if (socket) socket.close();
  }
}

function onEvent(e) {
  if (e.type === 'boot') {
    const log = $('bootlog');
    log.textContent += e.data.line + '\n';
    log.scrollTop = log.scrollHeight;
  } else if (e.type === 'state') {
    onState(e.data);
  } else if (e.type === 'telemetry') {
    onTelemetry(e.data);
  }
}

// ------------------------------------------------------ the one connection

// Picture (binary JPEG messages) and events (text: a JSON array of
// {id, type, data}) arrive over one WebSocket, so a browser's limit on
// connections per host does not leave later tabs blank. A reconnect names
// the last event it got and receives only what came after.
let socket = null;
let lastEventId = 0;
let closedForGood = false;
let reported = '';

// The picture's size on the page in device pixels: the viewer encodes no
// larger than the largest page shows it.
function reportDisplay(force) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  const img = $('picture');
  const ratio = window.devicePixelRatio || 1;
  const width = Math.ceil(img.clientWidth * ratio);
  const height = Math.ceil(img.clientHeight * ratio);
  const text = JSON.stringify({display: {width, height}});
  if (!force && text === reported) return;
  reported = text;
  socket.send(text);
}
new ResizeObserver(() => reportDisplay(false)).observe($('picture'));
window.addEventListener('resize', () => reportDisplay(false));

// Frames are decoded off the page's thread and drawn on the canvas; only
// the newest frame waits while one decodes.
let decoding = false;
let waitingFrame = null;
async function showFrame(blob) {
  if (decoding) {
    waitingFrame = blob;
    return;
  }
  decoding = true;
  try {
    const bitmap = await createImageBitmap(blob);
    if (!closedForGood) {
      const canvas = $('picture');
      if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
      }
      canvas.getContext('2d').drawImage(bitmap, 0, 0);
      canvas.dataset.shown = 'yes';
    }
    bitmap.close();
  } catch (e) {
    // A frame that does not decode is skipped.
  }
  decoding = false;
  if (waitingFrame && !closedForGood) {
    const next = waitingFrame;
    waitingFrame = null;
    showFrame(next);
  }
}

function connect() {
  const address = 'ws://' + location.host + '/socket?token=' + encodeURIComponent(token) + '&since=' + lastEventId;
  socket = new WebSocket(address);
  socket.binaryType = 'blob';
  let opened = false;
  socket.onopen = () => {
    opened = true;
    socketAttempt = 0;
    if (stateText) $('status').textContent = stateText;
    reportDisplay(true);
  };
  socket.onmessage = (m) => {
    if (typeof m.data !== 'string') {
      // The viewer times each picture's delivery up to this word.
      socket.send('{"received":1}');
      if (!closedForGood) showFrame(m.data);
      return;
    }
    for (const e of JSON.parse(m.data)) {
      if (e.id <= lastEventId) continue;
      lastEventId = e.id;
      onEvent(e);
    }
  };
  socket.onclose = () => {
    if (closedForGood) return;
    // A socket that never opened was refused (the viewer is busy) or the
    // viewer is gone: the pauses grow until it answers again.
    const pause = retryPause(socketAttempt++);
    $('status').textContent = (opened ? 'disconnected' : 'cannot connect to the viewer (busy?)') +
      ', trying again in ' + Math.round(pause / 1000) + ' s…';
    setTimeout(connect, pause);
  };
}
let socketAttempt = 0;
connect();

// The panel's description; tried again while the viewer is busy or out of
// reach, not after a refusal (a wrong token stays wrong).
let stateAttempt = 0;
function loadState() {
  fetch(withToken('/api/state'))
    .then(async (res) => {
      let data = {};
      try { data = await res.json(); } catch (e) { /* no body */ }
      if (res.status === 503) throw Object.assign(new Error('the viewer is busy'), {retry: true});
      if (!res.ok) throw new Error(data.error || 'cannot reach the viewer');
      panel = data.panel;
      values = data.values;
      buildPanel();
    })
    .catch((e) => {
      if (e.retry || e instanceof TypeError) {  // busy, or the fetch itself failed
        const pause = retryPause(stateAttempt++);
        $('panel').textContent = 'loading controls… (' + e.message + '; trying again in ' +
          Math.round(pause / 1000) + ' s)';
        setTimeout(loadState, pause);
      } else {
        showError(e.message);
      }
    });
}
loadState();
