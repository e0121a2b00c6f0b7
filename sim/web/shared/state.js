// The device as the timeline tells it: each event folded into a new state, the old one left as it
// was. Nothing here draws or reads a clock: the same events give the same state.

export const SAFARI = 'com.apple.mobilesafari';
export const CHROME = 'com.google.chrome.ios';

// An application the timeline has not spoken of yet.
const NOT_RUNNING = Object.freeze({ state: 'not-running', task: null, ended: '', lastTick: null });

export function freshState() {
  return {
    booted: false, locked: false, sleeping: false,
    foreground: null, // the application in front
    apps: {}, // by bundle identifier: state, task (its background task), ended (how), lastTick
    tabs: { [SAFARI]: [], [CHROME]: [] }, // the URLs each browser opened, in order
    readingList: [], banners: [],
    pane: null, // the Settings app's pane on the screen
    rows: {}, // by pane: the keys of the rows the Settings app last said it shows
  };
}

export function appOf(state, id) {
  return state.apps[id] || NOT_RUNNING;
}

function withApp(state, id, change) {
  return { ...state, apps: { ...state.apps, [id]: { ...appOf(state, id), ...change } } };
}

function withTask(state, id, change) {
  const task = appOf(state, id).task;
  return task ? withApp(state, id, { task: { ...task, ...change } }) : state;
}

function ended(state, id, how) {
  const next = withApp(state, id, { state: 'ended', ended: how, task: null });
  if (next.foreground === id) next.foreground = null;
  if (next.tabs[id]) next.tabs = { ...next.tabs, [id]: [] };
  return next;
}

function notInFront(state, id) {
  return state.foreground === id ? { ...state, foreground: null } : state;
}

// The state after one event of the timeline.
export function reduce(state, event) {
  const f = event.fields;
  const id = f.id;
  switch (event.name) {
    case 'device.boot':
      // Safari's stored reading list outlives a boot.
      return { ...freshState(), booted: true, readingList: state.readingList };
    case 'device.lock': return { ...state, locked: true, foreground: null };
    case 'device.unlock': return { ...state, locked: false };
    case 'device.sleep': return { ...state, sleeping: true };
    case 'device.wake': return { ...state, sleeping: false };
    case 'app.launch': {
      const front = f.mode === 'foreground';
      const next = withApp(state, id, { state: front ? 'front' : 'background', ended: '', task: null });
      return front ? { ...next, foreground: id } : next;
    }
    case 'app.active': return { ...withApp(state, id, { state: 'front' }), foreground: id };
    case 'app.background': return notInFront(withApp(state, id, { state: 'background' }), id);
    case 'app.task.begin':
      return withApp(state, id, { task: { begin: event.seconds, limited: null, expired: null } });
    case 'app.assertion':
      // An assertion under the application's own identifier is not its background task's.
      if (f.identifier && f.identifier !== 'UIKitBackgroundCompletionTask') return state;
      return withTask(state, id, { limited: f.limited === 'yes', preventsSleep: f['prevents-sleep'] === 'yes' });
    case 'app.task.expire': return withTask(state, id, { expired: event.seconds });
    case 'app.task.end': {
      // An expired task's end is followed by the suspension; keep why until then.
      const task = appOf(state, id).task;
      return task && !task.expired ? withApp(state, id, { task: null }) : state;
    }
    case 'app.suspend': return withApp(state, id, { state: 'suspended' });
    case 'app.kill': return ended(state, id, 'killed: it did not end its expired task in time');
    case 'app.exit': return appOf(state, id).state === 'ended' ? state : ended(state, id, 'exited');
    case 'app.tick': return withApp(state, id, { lastTick: event.seconds });
    case 'tab':
      return { ...state, tabs: { ...state.tabs, [f.browser]: (state.tabs[f.browser] || []).concat([f.url]) } };
    case 'readinglist.add':
      return { ...state, readingList: state.readingList.concat([{ url: f.url, preview: f.preview, via: f.via }]) };
    case 'banner':
      return { ...state, banners: state.banners.concat([{ title: f.title, message: f.message, seconds: event.seconds, kind: 'banner' }]) };
    case 'notification':
      return { ...state, banners: state.banners.concat([{ title: 'Notification', message: f.body, seconds: event.seconds, kind: 'notification' }]) };
    case 'settings.rows':
      return { ...state, pane: f.pane, rows: { ...state.rows, [f.pane]: f.keys ? f.keys.split(',') : [] } };
    default: return state;
  }
}

// An application's state at a glance: kind (what the page colours), label, and why in words.
//   now: the device's time; device: what /api/device told; enabled: whether Brightmantle is on
//   and the application's switch too.
export function describeApp(state, id, { now, device, enabled }) {
  const entry = appOf(state, id);
  const running = entry.state === 'front' || entry.state === 'background';
  if (running && state.sleeping)
    return { kind: 'paused', label: 'Paused', why: 'the device sleeps; it goes on when it wakes' };
  if (entry.state === 'front') return { kind: 'front', label: 'In front', why: '' };
  if (entry.state === 'background') {
    const task = entry.task;
    if (!task) return { kind: 'background', label: 'In the background', why: 'no background task' };
    const elapsed = now - task.begin;
    const limit = device.backgroundTime;
    if (task.limited === false) {
      const past = elapsed >= limit + 1 ? `, ${Math.floor(elapsed - limit)} s past its background time` : '';
      return {
        kind: 'kept-alive', label: 'Kept alive by Brightmantle',
        why: (enabled ? `its switch is on (BMEnable-${id}) and ` : '') +
             `${device.assertionOwner} keeps its task's assertion without a time limit${past}`,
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
