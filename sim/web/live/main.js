// The page of bmsim serve. What it shows comes from bmsim: the device's description, then its
// timeline (server-sent events), its preferences file and the run's status; every action is a
// line of the scenario language, POSTed as JSON and played by bmsim.
import { wireActions } from '#web/live/actions.js';
import { drawChart, durationText } from '#web/shared/chart.js';
import { el } from '#web/live/dom.js';
import { follow } from '#web/live/feed.js';
import { drawApps, drawBrowsers } from '#web/live/panels.js';
import { drawBanners, drawPhone } from '#web/live/phone.js';
import { showRecording, wireRecorder } from '#web/live/recorder.js';
import { enabledFor } from '#web/live/settings.js';
import { addEvent, drawWith, now, store, wallNow } from '#web/live/store.js';
import { addToTimeline, wireFilters } from '#web/live/timeline.js';
import { computeTracks } from '#web/shared/tracks.js';

// The tracks, as bmsim's report draws them, up to the device's time now.
let chart = null;
function drawTracks() {
  const enabledAt = (id) => enabledFor(id);
  const tracks = computeTracks(store.events, store.device, { end: now(), enabledAt, marks: store.marks });
  if (chart) chart.update(tracks);
  else chart = drawChart(document.getElementById('tracks'), { tracks, events: store.events, device: store.device, enabledAt });
}

// The device's time beside the wall clock's, in the header; skipping ahead is for a paced
// clock only.
function drawClock() {
  const { mode } = store.clock;
  const box = document.getElementById('clock-times');
  box.dataset.mode = mode ?? '';
  for (const [id, seconds] of [['device-time', now()], ['wall-time', wallNow()]]) {
    const time = document.getElementById(id);
    time.textContent = durationText(seconds);
    time.dataset.seconds = seconds.toFixed(3);
  }
  const paced = mode === 'paced';
  for (const button of document.querySelectorAll('#skip-controls button')) {
    button.disabled = !paced;
    button.title = paced || !mode ? '' : `the device's clock is ${mode}, not paced: it cannot skip ahead`;
  }
}

function draw() {
  if (!store.device) return;
  drawClock();
  drawPhone();
  drawBanners();
  drawApps();
  drawBrowsers();
  drawTracks();
}

let drawPending = false;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => { drawPending = false; draw(); });
}

function showRun(run) {
  const box = document.getElementById('run-status');
  if (!run.file) return;
  box.dataset.state = run.playing ? 'playing' : run.held ? 'held' : 'failed';
  box.textContent = run.playing ? `playing ${run.file}…`
    : run.held ? `${run.file}: every expectation held` : `${run.file}: FAILED`;
}

// The feed: the timeline's events, the preferences file, the clock and the run's status; the
// badge says whether it is live, and why not.
function connect() {
  const status = document.getElementById('connection');
  follow({
    message: (data) => {
      const event = JSON.parse(data);
      addEvent(event);
      addToTimeline(event);
      scheduleDraw();
    },
    preferences: (data) => {
      store.preferences = JSON.parse(data);
      ++store.told;
      scheduleDraw();
    },
    clock: (data) => {
      const { seconds, wall, mode } = JSON.parse(data);
      store.clock = { seconds, wall, mode, at: performance.now() };
    },
    status: (data) => showRun(JSON.parse(data)),
    recording: (data) => showRecording(JSON.parse(data)),
  }, (state, why) => {
    status.textContent = state === 'live' ? 'live' : `${state}: ${why}`;
    status.className = state === 'live' ? 'online' : 'offline';
  });
}

async function start() {
  store.device = await (await fetch('/api/device')).json();
  const choice = document.getElementById('app-choice');
  for (const a of store.device.apps) choice.append(el('option', { value: a.id }, a.name));
  document.getElementById('restart-backboardd').disabled = !store.device.backboardd;
  drawWith(scheduleDraw);
  wireActions();
  wireRecorder();
  wireFilters();
  connect();
  // Times left and banners move on between events.
  setInterval(draw, 500);
  draw();
}

start();
