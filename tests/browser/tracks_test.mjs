// The tracks of a run (sim/web/shared/tracks.js, folded by state.js) and the run as a trace
// (sim/web/trace/trace.js), under Node: event sequences and the segments each track must show, and
// a trace that the Trace Event Format's rules accept.
//   node --test tracks_test.mjs
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { computeTracks, enabledOverTime } from '../../sim/web/shared/tracks.js';
import { toTrace } from '../../sim/web/trace/trace.js';
import { traceProblems } from './trace_format.mjs';

const RADIO = 'com.example.radio';
const SAFARI = 'com.apple.mobilesafari';
const device = {
  backgroundTime: 30, assertionOwner: 'backboardd',
  apps: [{ id: 'com.google.chrome.ios', name: 'Chrome' }, { id: RADIO, name: 'Radio' }, { id: SAFARI, name: 'Safari' }],
};

// "SECONDS NAME KEY=VALUE..." as the timeline tells it.
function event(line) {
  const [seconds, name, ...fields] = line.split(' ');
  return { seconds: Number(seconds), process: 'test', name,
           fields: Object.fromEntries(fields.map((f) => [f.slice(0, f.indexOf('=')), f.slice(f.indexOf('=') + 1)])) };
}

// A track as "KIND FROM-TO" words, for comparing at a glance.
const spans = (segments) => segments.map((s) => `${s.kind} ${s.from}-${s.to}`);
const appTrack = (tracks, id) => tracks.apps.find((a) => a.id === id);

const boot = '0 device.boot ios=6.0 cf=793.00';
const radioAway = [boot, `1 app.launch id=${RADIO} mode=foreground`, `2 app.background id=${RADIO}`, `2 app.task.begin id=${RADIO}`];

const cases = [
  ['kept alive past its background time: one kept-alive segment to the end, its deadline inside it',
   [...radioAway, `2.1 app.assertion id=${RADIO} limited=no prevents-sleep=yes`, `40 app.tick id=${RADIO}`], 50,
   (t) => {
     assert.deepEqual(spans(appTrack(t, RADIO).segments),
       ['not-running 0-1', 'front 1-2', 'background 2-2.1', 'kept-alive 2.1-50']);
     assert.equal(appTrack(t, RADIO).segments[3].deadline, 32);
   }],
  ['a time-limited task runs out: background with its deadline, time up, suspended',
   [...radioAway, `2.1 app.assertion id=${RADIO} limited=yes prevents-sleep=yes`, `32 app.task.expire id=${RADIO}`,
    `32.1 app.task.end id=${RADIO}`, `32.2 app.suspend id=${RADIO}`], 40,
   (t) => {
     assert.deepEqual(spans(appTrack(t, RADIO).segments),
       ['not-running 0-1', 'front 1-2', 'background 2-32', 'background 32-32.2', 'suspended 32.2-40']);
     assert.deepEqual(appTrack(t, RADIO).segments.map((s) => s.label).slice(2, 4), ['In the background', 'Time is up']);
     assert.equal(appTrack(t, RADIO).segments[2].deadline, 32);
   }],
  ['the device: unlocked, locked, asleep, woken, unlocked; the applications paused while it sleeps',
   [...radioAway, `2.1 app.assertion id=${RADIO} limited=no prevents-sleep=yes`, '5 device.lock', '15 device.sleep',
    '16 device.wake', '17 device.unlock'], 20,
   (t) => {
     assert.deepEqual(spans(t.device), ['off 0-0', 'unlocked 0-5', 'locked 5-15', 'asleep 15-16', 'locked 16-17', 'unlocked 17-20']
       .filter((s) => !s.endsWith(' 0-0')));
     assert.deepEqual(spans(appTrack(t, RADIO).segments).slice(-3), ['kept-alive 2.1-15', 'paused 15-16', 'kept-alive 16-20']);
   }],
  ['killed and relaunched; only the applications the timeline speaks of have a track',
   [...radioAway, `5 app.kill id=${RADIO}`, `5.1 app.exit id=${RADIO}`, `6 app.launch id=${RADIO} mode=background`,
    '6 app.task.begin id=com.apple.springboard'], 8,
   (t) => {
     assert.deepEqual(t.apps.map((a) => a.id), [RADIO]);
     assert.deepEqual(spans(appTrack(t, RADIO).segments).slice(-3), ['background 2-5', 'ended 5-6', 'background 6-8']);
   }],
  ['marks: banners, notifications, tabs, reading-list items, reboots, and the restarts the run played',
   [boot, `1 tab browser=${SAFARI} url=http://a.example/`, '1.1 banner title=Safari message=Opened',
    '2 notification body=Opened', '3 readinglist.add url=http://b.example/ preview=x', boot.replace('0 ', '4 ')], 6,
   (t) => assert.deepEqual(t.marks.map((m) => `${m.kind} ${m.seconds}`),
     ['tab 1', 'banner 1.1', 'notification 2', 'reading-list 3', 'reboot 4', 'restart 5'])],
];

for (const [name, lines, end, check] of cases)
  test(name, () => check(computeTracks(lines.map(event), device, {
    end, enabledAt: () => true, marks: [{ seconds: 5, kind: 'restart', label: 'restart backboardd' }],
  })));

test('whether an application is enabled follows what was stored, from the rows\' defaults', () => {
  const panes = { Root: { rows: [{ key: 'Enabled', default: true }, { key: `BMEnable-${RADIO}`, default: false }], hidden: [] } };
  const enabledAt = enabledOverTime([{ seconds: 2, key: `BMEnable-${RADIO}`, value: 'true' },
    { seconds: 5, key: 'Enabled', value: '0' }, { seconds: 7, key: 'Enabled', value: null }], panes);
  assert.deepEqual([1, 3, 6, 8].map((t) => enabledAt(RADIO, t)), [false, true, false, true]);
});

// A run as bmsim records it (sim/record/run_record.h), small.
const run = {
  file: 'known.scn', ios: '6.0', status: 'failed', end: 12,
  device: { ...device, panes: {} },
  events: [...radioAway, `2.1 app.assertion id=${RADIO} limited=no prevents-sleep=yes`, '5 device.lock', '10 device.sleep',
    `10.5 banner title=Safari message=Opened`].map(event),
  lines: ['device ios=6.0', 'section "All"', 'launch com.example.radio', 'home', 'lock', 'expect device.sleep within 6',
    'restart backboardd', 'expect app.launch within 1'],
  played: [
    { line: 1, verb: 'device', from: 0, to: 0.2, outcome: 'done', why: '' },
    { line: 2, verb: 'section', from: 0.2, to: 0.2, outcome: 'done', why: '' },
    { line: 3, verb: 'launch', from: 0.9, to: 1, outcome: 'done', why: '' },
    { line: 4, verb: 'home', from: 1.9, to: 2, outcome: 'done', why: '' },
    { line: 5, verb: 'lock', from: 4.9, to: 5, outcome: 'done', why: '' },
    { line: 6, verb: 'expect', from: 5, to: 10, outcome: 'held', why: '', expected: 'device.sleep', window: [4.9, 10] },
    { line: 7, verb: 'restart', from: 10.6, to: 10.9, outcome: 'done', why: '' },
    { line: 8, verb: 'expect', from: 10.9, to: 11.9, outcome: 'failed', why: 'it did not happen', expected: 'app.launch',
      window: [10.6, 11.9], nearest: [{ index: 1, differs: [], when: 'before the wait' }] },
  ],
  sections: [{ title: 'All', line: 2, generations: '', outcome: 'failed' }],
  preferences: [],
};

test('the run as a trace: the format\'s rules hold, and every track is a named thread of slices', () => {
  const trace = toTrace(run);
  assert.deepEqual(traceProblems(trace), []);
  const threads = new Map(trace.traceEvents.filter((e) => e.name === 'thread_name' && e.pid === 1).map((e) => [e.tid, e.args.name]));
  const slicesOf = (name) => trace.traceEvents.filter((e) => e.ph === 'X' && threads.get(e.tid) === name && e.pid === 1);
  assert.deepEqual(slicesOf('Radio').map((e) => e.name), ['Not running', 'In front', 'In the background', 'Kept alive by Brightmantle', 'Paused']);
  assert.deepEqual(slicesOf('Device').map((e) => e.name), ['Unlocked', 'Locked', 'Asleep']);
  assert.equal(slicesOf('Scenario lines').find((e) => e.args.line === 8).args.outcome, 'failed');
  assert.deepEqual(trace.traceEvents.filter((e) => e.cat === 'mark').map((e) => e.args.kind), ['banner', 'restart']);
  assert.equal(trace.traceEvents.filter((e) => e.cat === 'timeline').length, run.events.length);
});

// The rules themselves, seen refusing what breaks them.
test('a trace that breaks the format\'s rules is refused', () => {
  const good = toTrace(run);
  const slice = good.traceEvents.findIndex((e) => e.ph === 'X');
  const broken = [
    ['no traceEvents', (t) => { delete t.traceEvents; }],
    ['a complete event without dur', (t) => { delete t.traceEvents[slice].dur; }],
    ['an event without ts', (t) => { delete t.traceEvents[slice].ts; }],
    ['an event without tid', (t) => { delete t.traceEvents[slice].tid; }],
    ['an unknown phase', (t) => { t.traceEvents[slice].ph = 'Q'; }],
    ['a thread name without its name', (t) => { t.traceEvents.find((e) => e.name === 'thread_name').args = {}; }],
    ['slices of one thread that overlap', (t) => { t.traceEvents.push({ ...t.traceEvents[slice], ts: t.traceEvents[slice].ts + 1, dur: 1e9 }); }],
  ];
  for (const [name, breakIt] of broken) {
    const trace = structuredClone(good);
    breakIt(trace);
    assert.notDeepEqual(traceProblems(trace), [], name);
  }
});
