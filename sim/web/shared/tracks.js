// A run as tracks over time: what each application and the device were through it, folded from
// the timeline's events by state.js and told as describeApp tells them, and marks for what a
// person saw come (banners, notifications, tabs, reading-list items) and for restarts and
// reboots. Nothing here draws or reads a clock: the same events give the same tracks.
import { describeApp, freshState, reduce } from '#web/shared/state.js';

// What each mark is called, by the event that makes it.
const MARK_EVENTS = {
  banner: 'banner', notification: 'notification', tab: 'tab', 'readinglist.add': 'reading-list',
};

function deviceLook(state) {
  if (!state.booted) return { kind: 'off', label: 'Not booted' };
  if (state.sleeping) return { kind: 'asleep', label: 'Asleep' };
  if (state.locked) return { kind: 'locked', label: 'Locked' };
  return { kind: 'unlocked', label: 'Unlocked' };
}

function markOf(event) {
  const f = event.fields;
  switch (event.name) {
    case 'banner': return `Banner: ${f.title} – ${f.message}`;
    case 'notification': return `Notification: ${f.body}`;
    case 'tab': return `Tab in ${f.browser}: ${f.url}`;
    case 'readinglist.add': return `Reading list: ${f.url}`;
    default: return '';
  }
}

// The applications that the timeline speaks of, in the device's order; SpringBoard's own
// background watch is not an application's.
export function trackedApps(events, device) {
  const spoken = new Set();
  for (const e of events) if (e.name.startsWith('app.') && e.fields.id) spoken.add(e.fields.id);
  return device.apps.filter((a) => spoken.has(a.id));
}

// The tracks of events up to end:
//   device: as /api/device tells it (apps, backgroundTime, assertionOwner);
//   enabledAt(id, seconds): whether Brightmantle and id's own switch were on then;
//   marks: what the timeline cannot tell, as the run played it ([{seconds, kind, label}]:
//          restarts).
// Answers {end, device: [segment], apps: [{id, name, segments}], marks: [{seconds, kind, label,
// index}], states: [{seconds, state}]}; a segment is {from, to, kind, label}, and an
// application's also has deadline, when its background task's time ran out or runs out, or
// null.
export function computeTracks(events, device, { end, enabledAt = () => false, marks = [] } = {}) {
  const apps = trackedApps(events, device);
  const deviceTrack = [];
  const appTracks = apps.map(() => []);
  const states = [];
  let boots = 0;
  const found = [];

  // A new segment where what the track says changes; the one before ends there.
  function put(list, seconds, look) {
    const last = list[list.length - 1];
    if (last && last.kind === look.kind && last.label === look.label && last.deadline === look.deadline) return;
    if (last) last.to = seconds;
    list.push({ from: seconds, to: seconds, ...look });
  }
  function look(state, seconds) {
    put(deviceTrack, seconds, deviceLook(state));
    apps.forEach(({ id }, i) => {
      const d = describeApp(state, id, { now: seconds, device, enabled: enabledAt(id, seconds) });
      const task = state.apps[id] && state.apps[id].task;
      const deadline = task && (d.kind === 'background' || d.kind === 'kept-alive') ? task.begin + device.backgroundTime : null;
      put(appTracks[i], seconds, { kind: d.kind, label: d.label, deadline });
    });
  }

  let state = freshState();
  states.push({ seconds: 0, state });
  look(state, 0);
  events.forEach((event, index) => {
    state = reduce(state, event);
    states.push({ seconds: event.seconds, state });
    look(state, event.seconds);
    if (event.name === 'device.boot' && boots++ > 0)
      found.push({ seconds: event.seconds, kind: 'reboot', label: 'The device reboots', index });
    else if (MARK_EVENTS[event.name])
      found.push({ seconds: event.seconds, kind: MARK_EVENTS[event.name], label: markOf(event), index });
  });
  const last = Math.max(end || 0, events.length ? events[events.length - 1].seconds : 0);
  const close = (list) => {
    if (list.length) list[list.length - 1].to = last;
    return list.filter((s) => s.to > s.from);
  };
  return {
    end: last,
    device: close(deviceTrack),
    apps: apps.map((a, i) => ({ id: a.id, name: a.name, segments: close(appTracks[i]) })),
    marks: found.concat(marks.map((m) => ({ index: null, ...m }))).sort((a, b) => a.seconds - b.seconds),
    states,
  };
}

// The state at a time: after every event at or before it.
export function stateAt(tracks, seconds) {
  const { states } = tracks;
  let low = 0, high = states.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (states[middle].seconds <= seconds) low = middle; else high = middle - 1;
  }
  return states[low].state;
}

// What the tracks say at a time, with why: the device's look and each application's.
export function describeAt(tracks, device, seconds, enabledAt = () => false) {
  const state = stateAt(tracks, seconds);
  return {
    device: deviceLook(state),
    apps: tracks.apps.map((a) => ({
      id: a.id, name: a.name,
      ...describeApp(state, a.id, { now: seconds, device, enabled: enabledAt(a.id, seconds) }),
    })),
  };
}

// Whether Brightmantle and an application's switch were on at a time, from the values stored as
// the run went (changes: [{seconds, key, value}], a value of null removed) and the defaults of
// the rows that show each key.
export function enabledOverTime(changes, panes) {
  const defaults = {};
  for (const pane of Object.values(panes || {}))
    for (const row of pane.rows.concat(pane.hidden || []))
      if (row.key && !(row.key in defaults)) defaults[row.key] = row.default;
  const on = (value) => value === true || value === 'true' || value === '1' || value === 1;
  const valueAt = (key, seconds) => {
    let value = defaults[key];
    for (const c of changes) if (c.key === key && c.seconds <= seconds) value = c.value === null ? defaults[key] : c.value;
    return on(value);
  };
  return (id, seconds) => valueAt('Enabled', seconds) && valueAt(`BMEnable-${id}`, seconds);
}

// The tracks of a run as bmsim records it (sim/record/run_record.h): the values stored as it went
// (its set, write and unset lines, and the Settings app's settings.set events) and its restarts.
// Answers {tracks, enabledAt}.
export function tracksOfRun(run) {
  const stored = run.events.filter((e) => e.name === 'settings.set')
    .map((e) => ({ seconds: e.seconds, key: e.fields.key, value: e.fields.value }));
  const enabledAt = enabledOverTime(run.preferences.concat(stored).sort((a, b) => a.seconds - b.seconds), run.device.panes);
  const marks = run.played.filter((p) => p.verb === 'restart')
    .map((p) => ({ seconds: p.from, kind: 'restart', label: (run.lines[p.line - 1] || '').trim() }));
  return { tracks: computeTracks(run.events, run.device, { end: run.end, enabledAt, marks }), enabledAt };
}
