// The page of bmsim serve. Everything shown is derived from the device's timeline (server-sent
// events), its preferences file and the settings bundle's specifier files; every action is a
// line of the scenario language, POSTed as JSON and played by bmsim.
'use strict';

const SAFARI = 'com.apple.mobilesafari';
const CHROME = 'com.google.chrome.ios';
const SETTINGS = 'com.apple.Preferences';
const ROOT_PANE = 'BrightmantlePreferenceController';
// The settings bundle's panes: the controller that shows each, and its specifier file.
const PANE_FILES = {
  BrightmantlePreferenceController: 'Brightmantle',
  URLCopyFeatureDetailPreferenceViewController: 'URLCopyFeature',
  OthersDetailPreferenceViewController: 'Others',
};
const BANNER_SECONDS = 6;

let device = null; // GET /api/device: options, applications, specifier files
const events = [];
let preferences = {};
let preferencesCount = 0; // how many times the preferences were told
let phoneSignature = '';
let clock = { seconds: 0, at: performance.now() };
let state = freshState();

function freshState() {
  return {
    booted: false, locked: false, sleeping: false, foreground: null,
    apps: {}, tabs: { [SAFARI]: [], [CHROME]: [] }, readingList: [], banners: [],
    pane: null, rows: {}, // the pane on the Settings app's screen; each pane's last rows
  };
}

function now() { return clock.seconds + (performance.now() - clock.at) / 1000; }

function app(id) {
  if (!state.apps[id])
    state.apps[id] = { state: 'not-running', task: null, ended: '', lastTick: null };
  return state.apps[id];
}

function endApp(id, how) {
  const entry = app(id);
  entry.state = 'ended';
  entry.ended = how;
  entry.task = null;
  if (state.foreground === id) state.foreground = null;
  if (state.tabs[id]) state.tabs[id] = [];
}

// One event of the timeline, into the state.
function apply(event) {
  const f = event.fields;
  const id = f.id;
  switch (event.name) {
    case 'device.boot': {
      const readingList = state.readingList;
      state = freshState();
      state.readingList = readingList; // Safari's stored list outlives a boot
      state.booted = true;
      break;
    }
    case 'device.lock': state.locked = true; state.foreground = null; break;
    case 'device.unlock': state.locked = false; break;
    case 'device.sleep': state.sleeping = true; break;
    case 'device.wake': state.sleeping = false; break;
    case 'app.launch':
      app(id).state = f.mode === 'foreground' ? 'front' : 'background';
      app(id).ended = '';
      app(id).task = null;
      if (f.mode === 'foreground') state.foreground = id;
      break;
    case 'app.active': app(id).state = 'front'; state.foreground = id; break;
    case 'app.background':
      app(id).state = 'background';
      if (state.foreground === id) state.foreground = null;
      break;
    case 'app.task.begin': app(id).task = { begin: event.seconds, limited: null, expired: null }; break;
    case 'app.assertion':
      if (app(id).task) {
        app(id).task.limited = f.limited === 'yes';
        app(id).task.preventsSleep = f['prevents-sleep'] === 'yes';
      }
      break;
    case 'app.task.expire': if (app(id).task) app(id).task.expired = event.seconds; break;
    case 'app.task.end':
      // An expired task's end is followed by the suspension; keep why until then.
      if (app(id).task && !app(id).task.expired) app(id).task = null;
      break;
    case 'app.suspend': app(id).state = 'suspended'; break;
    case 'app.kill': endApp(id, 'killed: it did not end its expired task in time'); break;
    case 'app.exit':
      if (app(id).state !== 'ended') endApp(id, 'exited');
      break;
    case 'app.tick': app(id).lastTick = event.seconds; break;
    case 'tab': state.tabs[f.browser] = (state.tabs[f.browser] || []).concat([f.url]); break;
    case 'readinglist.add': state.readingList.push({ url: f.url, preview: f.preview, via: f.via }); break;
    case 'banner':
      state.banners.push({ title: f.title, message: f.message, seconds: event.seconds, kind: 'banner' });
      break;
    case 'notification':
      state.banners.push({ title: 'Notification', message: f.body, seconds: event.seconds, kind: 'notification' });
      break;
    case 'settings.rows':
      state.rows[f.pane] = f.keys ? f.keys.split(',') : [];
      state.pane = f.pane;
      break;
  }
}

// ---- drawing ----

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (key === 'class') node.className = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value);
  }
  for (const child of children.flat())
    if (child !== null && child !== undefined && child !== false)
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

function appName(id) {
  const found = device && device.apps.find((a) => a.id === id);
  return found ? found.name : id;
}

function preference(key, fallback) {
  return Object.prototype.hasOwnProperty.call(preferences, key) ? preferences[key] : fallback;
}

// An application's state at a glance: a short name for it and why, in words.
function describe(id) {
  const entry = app(id);
  const running = entry.state === 'front' || entry.state === 'background';
  if (running && state.sleeping)
    return { kind: 'paused', label: 'Paused', why: 'the device sleeps; it goes on when it wakes' };
  if (entry.state === 'front') return { kind: 'front', label: 'In front', why: '' };
  if (entry.state === 'background') {
    const task = entry.task;
    if (!task) return { kind: 'background', label: 'In the background', why: 'no background task' };
    const elapsed = now() - task.begin;
    const limit = device.backgroundTime;
    const enabled = preference('Enabled', true) && preference('BMEnable-' + id, false);
    if (task.limited === false) {
      const past = elapsed >= limit + 1 ? `, ${Math.floor(elapsed - limit)} s past its background time` : '';
      return {
        kind: 'kept-alive', label: 'Kept alive by Brightmantle',
        why: (enabled ? `its switch is on (BMEnable-${id}) and ` : '') +
             `${device.cf >= 793 ? 'backboardd' : 'SpringBoard'} keeps its task's assertion ` +
             `without a time limit${past}`,
      };
    }
    if (task.expired)
      return { kind: 'background', label: 'Time is up', why: 'its expiration handler runs; it is suspended next' };
    const left = Math.max(0, Math.ceil(limit - elapsed));
    return {
      kind: 'background', label: 'In the background',
      why: `background task: ${left} s left` + (enabled ? '' : ' (not enabled in Brightmantle)'),
    };
  }
  if (entry.state === 'suspended')
    return {
      kind: 'suspended', label: 'Suspended',
      why: entry.task && entry.task.expired ? 'its background time ran out' : 'it had nothing left to do in the background',
    };
  if (entry.state === 'ended') return { kind: 'ended', label: 'Ended', why: entry.ended };
  return { kind: 'not-running', label: 'Not running', why: '' };
}

function icon(id) {
  const name = appName(id);
  const d = describe(id);
  return el('button', {
    class: 'icon', 'data-app': id, 'data-state': d.kind, title: `${name}: ${d.label}. ${d.why}`,
    onclick: () => (id === SETTINGS ? openSettings() : act('launch', id)),
  }, el('span', { class: 'glyph', 'data-app': id }, name.slice(0, 1)),
     el('span', { class: 'name' }, name),
     el('span', { class: 'badge' }, d.label));
}

function lockScreen() {
  const date = new Date();
  const generation = device.cf >= 847.2 ? 'slide to unlock' : 'slide to unlock ›';
  return el('div', { class: 'lock-screen', id: 'lock-screen' },
    el('div', { class: 'lock-time' }, date.toTimeString().slice(0, 5)),
    el('div', { class: 'lock-date' }, date.toDateString()),
    el('button', { class: 'slide', onclick: () => act('unlock') }, generation));
}

function homeScreen() {
  return el('div', { class: 'home-screen', id: 'home-screen' },
    el('div', { class: 'grid' }, device.apps.map((a) => icon(a.id))));
}

function browserScreen(browser) {
  const tabs = state.tabs[browser] || [];
  return el('div', { class: 'tabs' },
    tabs.length === 0 ? el('p', { class: 'empty' }, 'No tabs opened for copied URLs yet') : null,
    tabs.map((url, i) => el('div', { class: 'tab', 'data-url': url },
      el('span', { class: 'tab-number' }, `${i + 1}`), el('span', { class: 'tab-url' }, url))));
}

// The pl_filter of a row, as PreferenceLoader reads it: the platform version within [min, max).
function passes(item) {
  const filter = item.pl_filter;
  if (!filter || !Array.isArray(filter.CoreFoundationVersion)) return true;
  const [low, high] = filter.CoreFoundationVersion;
  return device.cf >= low && (high === undefined || device.cf < high);
}

// A pane's rows from its specifier file; those with a key only when the Settings app shows them.
function paneRows(items, shown) {
  const rows = [];
  for (const item of items) {
    if (!passes(item)) continue;
    if (item.applications) {
      for (const key of shown.filter((k) => k.startsWith(item.key)))
        rows.push({ ...item, key, label: appName(key.slice(item.key.length)) });
    } else if (!item.key || shown.includes(item.key)) {
      rows.push(item);
    }
  }
  return rows;
}

function settingsRow(item) {
  switch (item.cell) {
    case 'PSGroupCell':
      return el('div', { class: 'group' }, el('div', { class: 'group-label' }, item.label || ''),
        item.footerText ? el('div', { class: 'footer' }, item.footerText) : null);
    case 'PSSwitchCell': {
      const on = !!preference(item.key, item.default);
      return el('label', { class: 'cell switch-cell', 'data-key': item.key },
        el('span', {}, item.label || item.key),
        el('input', {
          type: 'checkbox', class: 'switch', checked: on, 'data-key': item.key,
          onchange: (e) => act('settings', 'set', item.key, e.target.checked ? 'true' : 'false'),
        }));
    }
    case 'PSSliderCell': {
      const value = Number(preference(item.key, item.default));
      const output = el('output', {}, String(value));
      return el('div', { class: 'cell slider-cell', 'data-key': item.key },
        el('span', {}, item.label), output,
        el('input', {
          type: 'range', min: item.min, max: item.max, value, 'data-key': item.key,
          oninput: (e) => { output.textContent = e.target.value; },
          onchange: (e) => act('settings', 'set', item.key, e.target.value),
        }));
    }
    case 'PSLinkCell':
      return el('button', { class: 'cell link-cell', onclick: () => act('settings', 'open', item.detail) },
        el('span', {}, item.label), el('span', { class: 'chevron' }, '›'));
    default:
      return el('div', { class: 'cell' }, item.label || '');
  }
}

function settingsScreen() {
  const pane = state.pane || ROOT_PANE;
  const file = device.panes[PANE_FILES[pane]];
  const shown = state.rows[pane] || [];
  let rows = file ? paneRows(file.items || [], shown) : [];
  // The root pane's hidden group: its rows come last once the pane shows them.
  const egg = device.panes.Egg;
  const revealed = pane === ROOT_PANE && egg &&
    (egg.items || []).some((item) => item.key && shown.includes(item.key));
  if (revealed) rows = rows.concat((egg.items || []).filter(passes));
  const list = el('div', { class: 'pane-list', id: 'pane-list', 'data-pane': pane,
                            'data-revealed': revealed ? 'yes' : 'no' },
    rows.map(settingsRow));
  if (pulled > 0) list.style.transform = `translateY(${-Math.min(80, pulled)}px)`;
  watchOverscroll(list);
  return el('div', { class: 'settings-screen' },
    el('div', { class: 'nav' },
      pane === ROOT_PANE ? el('span', { class: 'back' }, '‹ Settings')
                         : el('button', { class: 'back', onclick: () => act('settings', 'open') }, '‹ Brightmantle'),
      el('span', { class: 'title' }, file ? file.title : pane)),
    list);
}

// A drag past the end of the list is a wheel turned down while it is at its end; one drag ends
// when the wheel rests for a moment. Each drag is one "settings overscroll" of the Settings app,
// whose pane counts it.
// The gesture outlives a redraw of the list.
let overscrollScroll = 0, pulled = 0, resting = null;
function watchOverscroll(list) {
  list.addEventListener('scroll', () => { overscrollScroll = list.scrollTop; });
  list.addEventListener('wheel', (e) => {
    const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
    if (!atEnd || e.deltaY <= 0) return;
    e.preventDefault();
    pulled = Math.min(200, pulled + e.deltaY / 3);
    list.style.transform = `translateY(${-Math.min(80, pulled)}px)`;
    clearTimeout(resting);
    resting = setTimeout(() => {
      const points = Math.round(pulled);
      pulled = 0;
      const current = document.getElementById('pane-list');
      if (current) current.style.transform = '';
      if (points > 0) act('settings', 'overscroll', String(points));
    }, 250);
  }, { passive: false });
}

function appScreen(id) {
  if (id === SETTINGS) return settingsScreen();
  const title = el('div', { class: 'nav' }, el('span', { class: 'title' }, appName(id)));
  if (id === SAFARI || id === CHROME)
    return el('div', { class: 'app-screen browser', 'data-browser': id }, title, browserScreen(id));
  const entry = app(id);
  const ticking = entry.lastTick !== null && now() - entry.lastTick < 2.5;
  return el('div', { class: 'app-screen' }, title,
    el('p', { class: 'playing' }, id === 'com.example.radio' ? (ticking ? '♪ playing' : 'silent') : ''));
}

function drawPhone() {
  const view = document.getElementById('view');
  const screen = document.getElementById('screen');
  document.getElementById('status-generation').textContent =
    device ? `iOS ${device.ios} · CF ${device.cf.toFixed(2)}` : '';
  document.getElementById('status-clock').textContent = new Date().toTimeString().slice(0, 5);
  screen.classList.toggle('classic', !!device && device.cf < 847.2);
  screen.classList.toggle('asleep', state.sleeping);
  screen.dataset.screen = !state.booted ? 'off' : state.locked ? 'locked'
    : state.foreground ? 'app' : 'home';
  // The screen is drawn again only when the device told something new (or the minute turned),
  // so that a pane keeps its nodes under the pointer; a slider being dragged is left alone.
  const signature = `${events.length}|${preferencesCount}|${new Date().getMinutes()}`;
  if (signature === phoneSignature) return;
  const active = document.activeElement;
  if (view.contains(active) && active.type === 'range') return;
  phoneSignature = signature;
  let content;
  if (!device || !state.booted) content = el('div', { class: 'booting' }, 'Waiting for the device to boot…');
  else if (state.locked) content = lockScreen();
  else if (state.foreground) content = appScreen(state.foreground);
  else content = homeScreen();
  view.replaceChildren(content);
  const list = document.getElementById('pane-list');
  if (list) list.scrollTop = overscrollScroll;
}

// Each banner keeps its node while it shows, so that it slides in once.
const bannerNodes = new Map();
function drawBanners() {
  const box = document.getElementById('banners');
  for (const banner of state.banners) {
    const current = now() - banner.seconds < BANNER_SECONDS;
    if (current && !bannerNodes.has(banner)) {
      const node = el('div', { class: `banner ${banner.kind}` },
        el('div', { class: 'banner-title' }, banner.title),
        el('div', { class: 'banner-message' }, banner.message));
      bannerNodes.set(banner, node);
      box.append(node);
    } else if (!current && bannerNodes.has(banner)) {
      bannerNodes.get(banner).remove();
      bannerNodes.delete(banner);
    }
  }
  for (const [banner, node] of bannerNodes)
    if (!state.banners.includes(banner)) { node.remove(); bannerNodes.delete(banner); }
}

function drawApps() {
  const body = document.querySelector('#apps tbody');
  body.replaceChildren(...device.apps.map((a) => {
    const d = describe(a.id);
    return el('tr', { 'data-app': a.id, 'data-state': d.kind },
      el('td', { class: 'app-name' }, a.name), el('td', {}, el('span', { class: `state ${d.kind}` }, d.label)),
      el('td', { class: 'why' }, d.why));
  }));
}

function drawBrowsers() {
  for (const box of document.querySelectorAll('#beside .browser-screen'))
    box.replaceChildren(browserScreen(box.dataset.browser));
  document.getElementById('reading-list').replaceChildren(...state.readingList.map((item) =>
    el('li', { 'data-url': item.url }, el('span', { class: 'tab-url' }, item.url),
      ` — ${item.preview}` + (item.via ? ` (through ${item.via})` : ''))));
}

function draw() {
  if (!device) return;
  drawPhone();
  drawBanners();
  drawApps();
  drawBrowsers();
}

// ---- the timeline ----

const seen = { processes: new Set(), names: new Set() };

function addOption(select, set, value) {
  if (set.has(value)) return;
  set.add(value);
  select.append(el('option', { value }, value));
}

function eventShown(event) {
  const process = document.getElementById('filter-process').value;
  const name = document.getElementById('filter-event').value;
  if (event.name === 'log' && !document.getElementById('filter-logs').checked && name !== 'log') return false;
  return (!process || event.process === process) && (!name || event.name === name);
}

function timelineLine(event) {
  // A long value (a pane's keys) is cut short; the whole of it is its tooltip.
  const fields = Object.entries(event.fields).map(([k, v]) => el('span', { class: 'field', title: v.length > 90 ? v : null },
    el('span', { class: 'key' }, k + '='), v.length > 90 ? v.slice(0, 90) + '…' : v));
  const line = el('li', { 'data-name': event.name, 'data-process': event.process },
    el('span', { class: 'time' }, event.seconds.toFixed(3)),
    el('span', { class: 'process' }, event.process),
    el('span', { class: 'name' }, event.name), fields);
  line.hidden = !eventShown(event);
  return line;
}

function addToTimeline(event) {
  addOption(document.getElementById('filter-process'), seen.processes, event.process);
  addOption(document.getElementById('filter-event'), seen.names, event.name);
  const list = document.getElementById('timeline');
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.append(timelineLine(event));
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function refilter() {
  const lines = document.getElementById('timeline').children;
  for (let i = 0; i < lines.length; ++i) lines[i].hidden = !eventShown(events[i]);
}

// ---- actions ----

async function act(action, ...args) {
  const result = document.getElementById('action-result');
  result.className = 'pending';
  result.textContent = [action, ...args].join(' ') + '…';
  try {
    const response = await fetch('/api/action', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ action, arguments: args }),
    });
    const answer = await response.json().catch(() => ({}));
    // Played, but the device could not do it all (a copy it did not take): say what, not "played".
    result.className = response.ok && !answer.shortfall ? 'ok' : 'error';
    result.textContent = !response.ok ? `${response.status}: ${answer.error}`
      : answer.shortfall ? `${answer.played}: ${answer.shortfall}` : `played: ${answer.played}`;
    // A switch the device did not take goes back to what the device holds.
    phoneSignature = '';
    scheduleDraw();
    return response.ok;
  } catch (error) {
    result.className = 'error';
    result.textContent = `not sent: ${error}`;
    return false;
  }
}

async function openSettings() {
  if (app(SETTINGS).state !== 'not-running' && app(SETTINGS).state !== 'ended')
    await act('launch', SETTINGS);
  await act('settings', 'open');
}

function wireControls() {
  for (const button of document.querySelectorAll('#actions [data-action]'))
    button.addEventListener('click', () => act(button.dataset.action,
      ...(button.dataset.argument ? [button.dataset.argument] : [])));
  const choice = () => document.getElementById('app-choice').value;
  document.getElementById('launch').addEventListener('click', () => act('launch', choice()));
  document.getElementById('kill').addEventListener('click', () => act('kill', choice()));
  const text = () => document.getElementById('copy-text').value;
  document.getElementById('copy').addEventListener('click', () => act('copy', text()));
  document.getElementById('copy-url').addEventListener('click', () => act('copy-url', text()));
  document.getElementById('home-button').addEventListener('click', () => act('home'));
  document.getElementById('power').addEventListener('click', () => act(state.locked ? 'unlock' : 'lock'));
  for (const id of ['filter-process', 'filter-event', 'filter-logs'])
    document.getElementById(id).addEventListener('change', refilter);
}

// ---- the feed ----

function connect() {
  const status = document.getElementById('connection');
  const source = new EventSource('/api/events');
  source.onopen = () => { status.textContent = 'live'; status.className = 'online'; };
  source.onerror = () => { status.textContent = 'disconnected: the device has ended?'; status.className = 'offline'; };
  source.onmessage = (message) => {
    const event = JSON.parse(message.data);
    events.push(event);
    apply(event);
    addToTimeline(event);
    scheduleDraw();
  };
  source.addEventListener('preferences', (message) => {
    preferences = JSON.parse(message.data);
    ++preferencesCount;
    scheduleDraw();
  });
  source.addEventListener('clock', (message) => {
    clock = { seconds: JSON.parse(message.data).seconds, at: performance.now() };
  });
  source.addEventListener('status', (message) => {
    const run = JSON.parse(message.data);
    const box = document.getElementById('run-status');
    if (!run.file) return;
    box.dataset.state = run.playing ? 'playing' : run.held ? 'held' : 'failed';
    box.textContent = run.playing ? `playing ${run.file}…`
      : run.held ? `${run.file}: every expectation held` : `${run.file}: FAILED`;
  });
}

let drawPending = false;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => { drawPending = false; draw(); });
}

async function start() {
  device = await (await fetch('/api/device')).json();
  const choice = document.getElementById('app-choice');
  for (const a of device.apps) choice.append(el('option', { value: a.id }, a.name));
  if (device.cf < 793) document.getElementById('restart-backboardd').disabled = true;
  wireControls();
  connect();
  // Times left and banners move on between events.
  setInterval(draw, 500);
  draw();
}

start();
