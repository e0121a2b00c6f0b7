// What the page holds of the device: its description (GET /api/device), the timeline's events and
// the state folded from them, the preferences file's values and the device's clock, all told by
// the feed; and the one way to ask for a redraw.
import { freshState, reduce } from '#web/shared/state.js';

export const store = {
  device: null,
  events: [],
  state: freshState(),
  preferences: {},
  told: 0, // how many times the preferences were told, or an action answered: what the phone shows may differ
  // The device's time and the wall clock's since it booted, and the clock's mode (paced, device
  // or wall), as last told.
  clock: { seconds: 0, wall: 0, mode: null, at: performance.now() },
  marks: [], // the restarts the page asked for, for the tracks: {seconds, kind, label}
};

export function addEvent(event) {
  store.events.push(event);
  store.state = reduce(store.state, event);
}

// The device's time now, from its last word on the clock.
export function now() {
  return store.clock.seconds + (performance.now() - store.clock.at) / 1000;
}

// The wall clock's time since the device booted, likewise.
export function wallNow() {
  return store.clock.wall + (performance.now() - store.clock.at) / 1000;
}

let drawer = () => {};
export function drawWith(draw) { drawer = draw; }
export function redraw() { drawer(); }
