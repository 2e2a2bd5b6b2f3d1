// lirra view in a real browser: headless Chromium (Debian's) driven by
// puppeteer-core, against the simulated camera bus.
//
//   node view.test.js            (LIRRA_TOOL: the lirra program,
//                                 LIRRA_VIEW_SCREENSHOT: where the page's
//                                 screenshot goes)
//
// Every wait is bounded; the script ends by itself and prints
// "N passed, N failed".
'use strict';

const {spawn} = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  console.log('puppeteer-core is not installed here (npm ci in Tests/Browser)');
  process.exit(process.env.CI ? 1 : 77);
}

const tool = process.env.LIRRA_TOOL;
const screenshot = process.env.LIRRA_VIEW_SCREENSHOT || path.join(os.tmpdir(), 'lirra-view.png');
const chromium = process.env.LIRRA_CHROMIUM || '/usr/bin/chromium';
const kTimeout = 60000;

let passed = 0, failed = 0;
function check(ok, what, detail) {
  if (ok) {
    passed++;
    console.log('ok     ' + what);
  } else {
    failed++;
    console.log('FAILED ' + what + (detail !== undefined ? ': ' + detail : ''));
  }
}

// Polls fn until it answers. A wait given a page's progress (watchPage)
// follows the page rather than the clock: it fails only after `timeout`
// in which the page did nothing at all, so a machine slowed down by other
// work makes it slower, not wrong. The test's own CTest timeout bounds the
// whole run.
async function until(what, fn, timeout = kTimeout, progress = null) {
  let end = Date.now() + timeout;
  let seen = progress ? progress.count : 0;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    await new Promise((r) => setTimeout(r, 100));
    if (progress && progress.count !== seen) {
      seen = progress.count;
      end = Date.now() + timeout;
    }
  }
  throw new Error('timed out waiting for ' + what +
                  (progress ? ' (' + timeout + ' ms without progress; the page\'s last step: ' + progress.last + ')' : '') +
                  (last ? ' (last: ' + last + ')' : ''));
}

// A page's progress as the browser reports it: every network event of the
// page (its document and scripts arriving, each frame on its socket) and
// each step of its loading moves the count.
async function watchPage(page) {
  const progress = {count: 0, last: 'nothing yet'};
  const moved = (what) => {
    progress.count++;
    progress.last = what;
  };
  const session = await page.createCDPSession();
  await session.send('Network.enable');
  for (const event of ['Network.requestWillBeSent', 'Network.responseReceived', 'Network.dataReceived',
                       'Network.loadingFinished', 'Network.loadingFailed', 'Network.webSocketCreated',
                       'Network.webSocketFrameReceived']) {
    session.on(event, (e) => moved(event + (e && e.request ? ' ' + e.request.url : '')));
  }
  for (const event of ['domcontentloaded', 'load', 'framenavigated']) {
    page.on(event, () => moved(event));
  }
  return progress;
}

// Opens url in page once its document has loaded, waiting as long as the
// page makes progress; resolves with the navigation's answer.
async function openPage(page, url, progress) {
  let settled = false;
  const navigation = page.goto(url, {waitUntil: 'domcontentloaded', timeout: 0});
  navigation.then(() => { settled = true; }, () => { settled = true; });
  await until('the page at ' + url, async () => settled, kTimeout, progress);
  return navigation;
}

// Starts 'lirra view' on a scenario; resolves with the process and the
// printed address once it is printed. descriptors: the process's descriptor
// limit (soft and hard), when given.
function startViewer(scenario, extra = [], descriptors = 0) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lirra-view-'));
  const file = path.join(dir, 'scenario.json');
  fs.writeFileSync(file, JSON.stringify(scenario));
  const args = ['view', '--port', '0', '--scenario', file, ...extra];
  const options = {stdio: ['ignore', 'pipe', 'pipe'], env: Object.assign({}, process.env, {LIRRA_SIM_SCENARIO: ''})};
  const child = descriptors > 0
    ? spawn('sh', ['-c', 'ulimit -n ' + descriptors + ' && exec "$0" "$@"', tool, ...args], options)
    : spawn(tool, args, options);
  const viewer = {child, out: '', err: '', exit: null};
  child.stdout.on('data', (d) => { viewer.out += d; });
  child.stderr.on('data', (d) => { viewer.err += d; });
  viewer.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    viewer.exit = {code, signal};
    resolve(viewer.exit);
  }));
  viewer.ready = until('the printed address', () => {
    const m = /View the camera at (http:\/\/[^\s]+)/.exec(viewer.out);
    if (!m) return null;
    viewer.url = m[1];
    viewer.base = new URL(m[1]).origin;
    viewer.token = new URL(m[1]).searchParams.get('token');
    return viewer;
  }, 30000);
  return viewer;
}

// A raw request, so that Host and Origin can be set freely.
function request(viewer, method, pathname, headers = {}, body = '') {
  const u = new URL(viewer.base);
  return new Promise((resolve, reject) => {
    const req = http.request({host: u.hostname, port: u.port, method, path: pathname,
                              headers: Object.assign({'Content-Length': Buffer.byteLength(body)}, headers)},
                             (res) => {
      let data = '';
      res.on('data', (d) => { data += d; if (data.length > 100000) res.destroy(); });
      res.on('end', () => resolve({status: res.statusCode, body: data}));
      res.on('close', () => resolve({status: res.statusCode, body: data}));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('request timed out')));
    req.end(body);
  });
}

// Another local process holding `count` connections without the token,
// each opened again `pause` ms after the viewer closes it.
function holdConnections(viewer, count, pause) {
  const u = new URL(viewer.base);
  const open = new Set();
  let stopped = false;
  const connect = () => {
    if (stopped) return;
    const s = net.connect(Number(u.port), u.hostname);
    s.on('error', () => {});
    s.on('close', () => {
      open.delete(s);
      if (!stopped) setTimeout(connect, pause);
    });
    open.add(s);
  };
  for (let i = 0; i < count; i++) connect();
  return {stop() { stopped = true; for (const s of open) s.destroy(); }};
}

// Connections that show the token, opened until the viewer answers one
// with 503, and topped up whenever it has room again (an owner's
// connection closing): the owner's room stays full until release(). Each
// asks again every 0.3 s, so the viewer keeps it.
async function fillOwnersRoom(viewer) {
  const u = new URL(viewer.base);
  const ask = 'GET /api/stats?token=' + viewer.token + ' HTTP/1.1\r\nHost: ' + u.host + '\r\n\r\n';
  const held = [];
  let released = false;
  let lastRefusal = 0;
  const one = () => new Promise((resolve) => {
    const s = net.connect(Number(u.port), u.hostname);
    s.on('error', () => {});
    let text = '';
    const onData = (d) => {
      text += d;
      const m = /^HTTP\/1\.1 (\d+)/.exec(text);
      if (!m) return;
      s.off('data', onData);
      s.on('data', () => {});
      if (m[1] === '200') {
        held.push(s);
      } else {
        lastRefusal = Number(m[1]);
        s.destroy();
      }
      resolve(m[1] === '200');
    };
    s.on('data', onData);
    s.on('close', () => resolve(false));
    s.write(ask);
  });
  const top = async () => {
    for (let i = 0; i < 5000 && !released && await one();) i++;
  };
  await top();
  const timer = setInterval(() => {
    for (const s of held) s.write(ask);
    top();
  }, 300);
  return {
    count: () => held.length,
    refusal: () => lastRefusal,
    release() { released = true; clearInterval(timer); for (const s of held) s.destroy(); },
  };
}

async function journal(viewer) {
  const r = await request(viewer, 'GET', '/api/sim/journal?token=' + viewer.token);
  return JSON.parse(r.body);
}

// Mean luma and a fingerprint of the picture as the page shows it.
async function pictureSample(page) {
  return page.evaluate(() => {
    const img = document.getElementById('picture');
    if (!img.dataset.shown) return null;
    const c = document.createElement('canvas');
    c.width = 160;
    c.height = 90;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0, c.width, c.height);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let sum = 0, hash = 0;
    for (let i = 0; i < d.length; i += 4) {
      sum += 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];
      hash = (hash * 31 + d[i] + 7 * d[i + 1]) | 0;
    }
    return {mean: sum / (d.length / 4), hash};
  });
}

async function textOf(page, selector) {
  return page.$eval(selector, (el) => el.textContent);
}

async function main() {
  if (!tool) throw new Error('LIRRA_TOOL is not set');
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--window-size=1400,1000'],
    defaultViewport: {width: 1400, height: 1000},
  });
  try {
    await streamingViewer(browser);
    await crowdedViewer(browser);
    await failingViewer(browser);
  } finally {
    await browser.close();
  }
}

async function streamingViewer(browser) {
  // Boot slowed down enough that the page is open before it ends; the
  // picture is mirrored so that the region mapping has work to do.
  const viewer = startViewer({timeScale: 0.5, cameras: [{mxid: 'VIEWCAM', state: 'camera-mode', latencyMs: 20}]},
                             ['--isp-scale', '1/4', '--orientation', 'mirror']);
  try {
    await viewer.ready;
    const page = await browser.newPage();
    const regionBodies = [];
    page.on('request', (r) => { if (r.url().includes('/api/region')) regionBodies.push(JSON.parse(r.postData())); });
    const progress = await watchPage(page);
    await openPage(page, viewer.url, progress);

    // Boot log lines arrive as the boot runs.
    const bootText = await until('boot log lines', async () => {
      const t = await textOf(page, '#bootlog');
      return t.includes('first frame') ? t : null;
    }, kTimeout, progress);
    check(bootText.includes('firmware image') && bootText.includes('XLink handshake ok'), 'the boot log lines appear', bootText);
    check((await page.$$('#panel .control')).length === 22, 'the control panel shows all 22 controls');
    check(await page.$eval('#control-exposure_us', (el) => el.disabled) &&
          !(await page.$eval('#control-exposure_compensation', (el) => el.disabled)),
          'manual exposure fields are disabled while automatic exposure is on');

    // The picture plays.
    const first = await until('a picture', () => pictureSample(page), kTimeout, progress);
    const second = await until('another picture', async () => {
      const s = await pictureSample(page);
      return s && s.hash !== first.hash ? s : null;
    }, 20000, progress).catch((e) => null);
    check(second !== null, 'the picture changes from frame to frame');
    const overlay = await until('the overlay', async () => {
      const t = await textOf(page, '#overlay');
      // A sample taken before the first frame has no size yet: the page must
      // keep its waiting text for it rather than show 0×0 here.
      return /\d+×\d+ · [\d.]+ fps · [\d.]+ ms/.test(t) ? t : null;
    }, kTimeout, progress);
    check(overlay.startsWith('960×540'), 'frame size, rate and latency over the picture', overlay);

    // Brightness moves the telemetry and the picture.
    const lumaBefore = Number(await until('telemetry', async () => {
      const t = await textOf(page, '[data-value=mean_luma]');
      return t !== '–' ? t : null;
    }, kTimeout, progress));
    const pictureBefore = await pictureSample(page);
    await page.focus('#control-brightness');
    await page.keyboard.press('End');  // to +10
    const lumaAfter = Number(await until('brighter telemetry', async () => {
      const t = Number(await textOf(page, '[data-value=mean_luma]'));
      return t > lumaBefore + 15 ? String(t) : null;
    }, kTimeout, progress).catch(() => 'NaN'));
    check(lumaAfter > lumaBefore + 15, 'moving the brightness control changes the telemetry', lumaBefore + ' -> ' + lumaAfter);
    // The telemetry is measured on the frames the viewer receives; the
    // page's picture follows once a brighter frame has been encoded and sent.
    const pictureAfter = await until('a brighter picture', async () => {
      const p = await pictureSample(page);
      return p && p.mean > pictureBefore.mean + 10 ? p : null;
    }, 20000, progress).catch(() => pictureSample(page));
    check(pictureAfter.mean > pictureBefore.mean + 10, 'moving the brightness control changes the picture',
          pictureBefore.mean.toFixed(1) + ' -> ' + pictureAfter.mean.toFixed(1));
    check((await journal(viewer)).some((m) => m.some((c) => c.command === 'setBrightness' && c.args[0] === 10)),
          'the brightness reaches the camera');

    // A click on the picture: a focus region there, on the sensor with the
    // mirroring undone.
    const box = await (await page.$('#picture')).boundingBox();
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
    await until('the region request', () => regionBodies.length > 0, 10000);
    const posted = regionBodies[0];
    check(posted.kind === 'focus' && Math.abs(posted.x - 0.2) < 0.01 && Math.abs(posted.y - 0.45) < 0.01 &&
          posted.w === 0.1 && posted.h === 0.1, 'a click asks for a focus region around the click', JSON.stringify(posted));
    // The library's rectangle on the 3840 x 2160 sensor (single precision,
    // truncated), of the region mirrored back.
    const f = Math.fround;
    const px = (v, size) => Math.trunc(f(f(v) * size));
    const sx = px(1 - posted.x - posted.w, 3840), sy = px(posted.y, 2160);
    const expected = [sx, sy, Math.min(px(posted.w, 3840), 3840 - sx), Math.min(px(posted.h, 2160), 2160 - sy)];
    const message = await until('the focus region in the journal', async () =>
      (await journal(viewer)).find((m) => m.some((c) => c.command === 'setAutoFocusRegion')), 10000).catch(() => null);
    const region = message && message.find((c) => c.command === 'setAutoFocusRegion');
    check(region && JSON.stringify(region.args) === JSON.stringify(expected),
          'the click arrives in the camera journal as a focus region at the sensor rectangle',
          JSON.stringify(region && region.args) + ' vs ' + JSON.stringify(expected));
    check(message && message[0].command === 'setAutoFocusMode' && message.some((c) => c.command === 'setAutoFocusTrigger'),
          'the focus region comes with autofocus mode and a sweep', JSON.stringify(message));

    // Shift+click: an exposure region only; the button: one sweep.
    const before = (await journal(viewer)).length;
    await page.keyboard.down('Shift');
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height * 0.25);
    await page.keyboard.up('Shift');
    await page.click('#autofocus');
    const later = await until('the exposure region and the sweep', async () => {
      const j = (await journal(viewer)).slice(before);
      return j.length >= 2 ? j : null;
    }, 10000).catch(() => []);
    check(later.some((m) => m.length === 1 && m[0].command === 'setAutoExposureRegion'),
          'a Shift+click sends an exposure region', JSON.stringify(later));
    check(later.some((m) => m.length === 1 && m[0].command === 'setAutoFocusTrigger'),
          'the Autofocus button starts one sweep', JSON.stringify(later));

    // The snapshot link downloads a PNG of the picture.
    const href = await page.$eval('#snapshot', (a) => a.getAttribute('href'));
    const png = await page.evaluate(async (h) => {
      const r = await fetch(h);
      const b = new Uint8Array(await r.arrayBuffer());
      return {status: r.status, type: r.headers.get('content-type'), head: Array.from(b.slice(0, 4)), size: b.length};
    }, href);
    check(png.status === 200 && png.type === 'image/png' && png.head.join() === '137,80,78,71' && png.size > 10000,
          'the snapshot is a PNG download', JSON.stringify(png));

    // Refusals.
    const body = JSON.stringify({brightness: 0});
    const foreign = await request(viewer, 'POST', '/api/controls',
                                  {'Content-Type': 'application/json', 'X-Lirra-Token': viewer.token,
                                   'Origin': 'http://evil.example'}, body);
    check(foreign.status === 403, 'a request from another site is refused', foreign.status);
    const noToken = await request(viewer, 'POST', '/api/controls', {'Content-Type': 'application/json'}, body);
    check(noToken.status === 403, 'a change without the token is refused', noToken.status);
    const badToken = await request(viewer, 'POST', '/api/stop', {'X-Lirra-Token': 'x' + viewer.token.slice(1)});
    check(badToken.status === 403, 'a wrong token is refused', badToken.status);
    const otherHost = await request(viewer, 'GET', '/api/state?token=' + viewer.token,
                                    {Host: 'evil.example:' + new URL(viewer.base).port});
    check(otherHost.status === 403, 'a request for another host name is refused', otherHost.status);
    const socket = await request(viewer, 'GET', '/socket', {Upgrade: 'websocket', Connection: 'Upgrade'});
    check(socket.status === 403, 'the picture needs the token too', socket.status);
    const clamped = await request(viewer, 'POST', '/api/region',
                                  {'Content-Type': 'application/json', 'X-Lirra-Token': viewer.token},
                                  JSON.stringify({kind: 'exposure', x: 0.95, y: 0.5, w: 0.1, h: 0.1}));
    const sensor = clamped.status === 200 ? JSON.parse(clamped.body).sensor : null;
    check(sensor && Math.abs(sensor.w - 0.05) < 1e-9, 'a region past the edge is cut there and echoed so', clamped.body);
    const outside = await request(viewer, 'POST', '/api/region',
                                  {'Content-Type': 'application/json', 'X-Lirra-Token': viewer.token},
                                  JSON.stringify({kind: 'exposure', x: -5, y: 0, w: 1e308, h: 0.1}));
    check(outside.status === 400, 'a region outside the picture is refused', outside.status);

    // The size label sits below the picture, not on it; no control label
    // or choice is cut off.
    const layout = await page.evaluate(() => {
      const p = document.getElementById('picture').getBoundingClientRect();
      const o = document.getElementById('overlay').getBoundingClientRect();
      const cut = [];
      for (const el of document.querySelectorAll('#panel label, #panel select')) {
        if (el.scrollWidth > el.clientWidth + 1) cut.push(el.textContent || el.name);
      }
      return {labelBelow: o.top >= p.bottom - 1, cut};
    });
    check(layout.labelBelow, 'the size and rate label does not cover the picture');
    check(layout.cut.length === 0, 'no control text is cut off', JSON.stringify(layout.cut));
    const favicon = await request(viewer, 'GET', '/favicon.ico');
    check(favicon.status === 200 && favicon.body.includes('<svg'), 'the page has an icon', favicon.status);

    // Ten tabs of one browser all show the live picture (one connection
    // each, so the browser's per-host limit leaves none blank).
    const tabs = [];
    for (let i = 0; i < 10; i++) {
      const tab = await browser.newPage();
      const progress = await watchPage(tab);
      await openPage(tab, viewer.url, progress);
      tabs.push({tab, progress});
    }
    const live = await Promise.all(tabs.map(async ({tab, progress}) => {
      const a = await until('a picture in a tab', () => pictureSample(tab), 30000, progress).catch(() => null);
      if (!a) return false;
      return until('a changing picture in a tab', async () => {
        const b = await pictureSample(tab);
        return b && b.hash !== a.hash;
      }, 30000, progress).catch(() => false);
    }));
    check(live.every((x) => x), 'ten tabs all show a live picture', JSON.stringify(live));
    // The pictures are encoded once per frame and no larger than the tabs
    // show them.
    const stats = JSON.parse((await request(viewer, 'GET', '/api/stats?token=' + viewer.token)).body);
    check(stats.framesEncoded <= stats.framesSeen && stats.viewers >= 11, 'one encode per frame for eleven pages',
          JSON.stringify(stats));
    for (const {tab} of tabs) await tab.close();

    // A reconnect gets only what it missed: each boot line once.
    const linesShown = async () => (await textOf(page, '#bootlog')).split('\n').filter((l) => l);
    const bootLines = await linesShown();
    await page.evaluate(() => socket.close());
    await until('the reconnect', async () => (await textOf(page, '#status')).startsWith('Streaming'), 20000, progress)
      .catch(() => null);
    // The missed lines come after the state; once as many lines show as
    // before, a little more time lets any repeated line show too.
    await until('the boot lines after the reconnect', async () => (await linesShown()).length >= bootLines.length, 20000, progress)
      .catch(() => null);
    await new Promise((r) => setTimeout(r, 1500));
    const again = await linesShown();
    check(again.length === bootLines.length && new Set(again).size === again.length,
          'after a reconnect each boot line is shown once', bootLines.length + ' -> ' + again.length);
    const brightness = (await journal(viewer)).flat().filter((c) => c.command === 'setBrightness').map((c) => c.args[0]);
    check(brightness[brightness.length - 1] === 10, 'refused requests change nothing', JSON.stringify(brightness));

    // The page as a person sees it.
    await new Promise((r) => setTimeout(r, 1500));  // a little telemetry history in the plot
    fs.mkdirSync(path.dirname(screenshot), {recursive: true});
    await page.screenshot({path: screenshot, fullPage: true});
    check(fs.statSync(screenshot).size > 10000, 'screenshot written to ' + screenshot);

    // The stop button closes the session and ends the viewer.
    await page.click('#stop');
    const exit = await Promise.race([viewer.exited, new Promise((r) => setTimeout(() => r(null), 30000))]);
    check(exit && exit.code === 0, 'the stop button ends the viewer cleanly', JSON.stringify(exit) + ' ' + viewer.err);
    check(viewer.out.includes('Closed camera VIEWCAM'), 'the session was closed');
    await page.close();
  } finally {
    if (viewer.exit === null) viewer.child.kill('SIGKILL');
  }
}

// A viewer with few descriptors (256: room for 120 of the owner's
// connections) and a local process holding 600 connections without the
// token: the owner's new tab still loads and plays. With the owner's own
// room full, a tab says it is busy and tries again, and both recover once
// there is room.
async function crowdedViewer(browser) {
  const viewer = startViewer({timeScale: 0.05, cameras: [{mxid: 'BUSYCAM', state: 'camera-mode'}]},
                             ['--isp-scale', '1/8'], 256);
  let crowd = null, room = null;
  try {
    await viewer.ready;
    crowd = holdConnections(viewer, 600, 100);
    await new Promise((r) => setTimeout(r, 1000));
    const page = await browser.newPage();
    const progress = await watchPage(page);
    await openPage(page, viewer.url, progress);
    const first = await until('a picture amid 600 held connections', () => pictureSample(page), 30000, progress)
      .catch(() => null);
    const streaming = await until('the streaming state', async () =>
      (await textOf(page, '#status')).startsWith('Streaming'), 30000).catch(() => false);
    const controls = await until('the panel', async () => (await page.$$('#panel .control')).length === 22, 30000)
      .catch(() => false);
    check(first !== null && streaming && controls,
          'a new tab shows the picture, the state and the panel while 600 connections without the token are held',
          JSON.stringify({picture: first !== null, streaming, controls}));

    crowd.stop();
    crowd = null;

    // The owner's room full: the open tab's socket is refused and says so;
    // a new tab gets a page that tries again.
    room = await fillOwnersRoom(viewer);
    await page.evaluate(() => socket.close());
    const busy = await until('the busy status', async () => {
      const t = await textOf(page, '#status');
      return t.includes('cannot connect to the viewer') && t.includes('trying again') ? t : null;
    }, 20000).catch((e) => e.message);
    check(busy.includes('trying again'), 'a refused socket tries again and says so',
          busy + ' (' + room.count() + ' connections held, then ' + room.refusal() + ')');
    // Another browser context: none of the first tab's connections (which
    // showed the token) is shared with it.
    const context = await browser.createBrowserContext();
    const second = await context.newPage();
    const secondProgress = await watchPage(second);
    const answer = await openPage(second, viewer.url, secondProgress).catch((e) => null);
    const waiting = await second.content();
    check(waiting.includes('tries again'), 'a tab opened while the viewer is full says it will try again',
          (answer ? answer.status() : 'no answer') + ' ' + waiting.slice(0, 300));
    room.release();
    room = null;
    const back = await until('the socket back', async () =>
      (await textOf(page, '#status')).startsWith('Streaming'), 30000).catch(() => false);
    const loaded = await until('the second tab loaded', async () =>
      (await second.$$('#panel .control')).length === 22, 30000, secondProgress).catch(() => false);
    check(back && loaded, 'both tabs recover once there is room', JSON.stringify({back, loaded}));
    await context.close();
    await page.close();
    viewer.child.kill('SIGINT');
    const exit = await Promise.race([viewer.exited, new Promise((r) => setTimeout(() => r(null), 30000))]);
    check(exit && exit.code === 0, 'the crowded viewer ends cleanly', JSON.stringify(exit) + ' ' + viewer.err);
  } finally {
    if (crowd) crowd.stop();
    if (room) room.release();
    if (viewer.exit === null) viewer.child.kill('SIGKILL');
  }
}

async function failingViewer(browser) {
  const viewer = startViewer({timeScale: 0.05, cameras: [{mxid: 'BADCAM', state: 'camera-mode',
                                                          faults: {uploadFails: 'firmware upload refused by the test'}}]},
                             ['--isp-scale', '1/8']);
  try {
    await viewer.ready;
    const page = await browser.newPage();
    await openPage(page, viewer.url, await watchPage(page));
    const text = await until('the error on the page', async () => {
      const hidden = await page.$eval('#error', (el) => el.hidden);
      return hidden ? null : textOf(page, '#error');
    }).catch((e) => e.message);
    check(text.includes('cannot open camera BADCAM') && text.includes('firmware upload refused by the test'),
          'a failed open shows the library\'s text on the page', text);
    viewer.child.kill('SIGINT');
    const exit = await Promise.race([viewer.exited, new Promise((r) => setTimeout(() => r(null), 30000))]);
    check(exit && exit.code === 1, 'Ctrl-C ends a viewer whose camera failed, with status 1', JSON.stringify(exit));
    await page.close();
  } finally {
    if (viewer.exit === null) viewer.child.kill('SIGKILL');
  }
}

main()
  .catch((e) => { failed++; console.log('FAILED ' + (e.stack || e.message)); })
  .finally(() => {
    console.log(passed + ' passed, ' + failed + ' failed');
    process.exit(failed === 0 ? 0 : 1);
  });
