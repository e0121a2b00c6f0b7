// The page's reading of the timeline (sim/web/shared/state.js), under Node: sequences of events and the
// state they must give, and what the page then says of an application.
//   node --test state_test.mjs
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CHROME, SAFARI, describeApp, freshState, reduce } from '../../sim/web/shared/state.js';

const RADIO = 'com.example.radio';

// "SECONDS NAME KEY=VALUE..." as the timeline tells it.
function event(line) {
  const [seconds, name, ...fields] = line.split(' ');
  return { seconds: Number(seconds), process: 'test', name,
           fields: Object.fromEntries(fields.map((f) => [f.slice(0, f.indexOf('=')), f.slice(f.indexOf('=') + 1)])) };
}

function deepFreeze(value) {
  if (value && typeof value === 'object' && !Object.isFrozen(value)) {
    Object.freeze(value);
    Object.values(value).forEach(deepFreeze);
  }
  return value;
}

// The events folded in order; every state handed to reduce is frozen, so that a reduction that
// changes the state it was given throws.
function fold(lines) {
  return lines.map(event).reduce((state, e) => reduce(deepFreeze(state), e), freshState());
}

// Every value that expected names is in actual; what it leaves out may be anything, but an empty
// object stands for an empty object.
function assertHas(actual, expected, where = 'state') {
  for (const [key, value] of Object.entries(expected)) {
    if (value && typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length)
      assertHas(actual?.[key], value, `${where}.${key}`);
    else
      assert.deepEqual(actual?.[key], value, `${where}.${key}`);
  }
}

const boot = '0 device.boot ios=7.0 cf=847.20';
const inBackground = [boot, `1 app.launch id=${RADIO} mode=foreground`, `2 app.background id=${RADIO}`,
                      `2 app.task.begin id=${RADIO}`];

const sequences = [
  ['an expired task: the handler runs, the task ends, the application is suspended',
   [...inBackground, `5 app.task.expire id=${RADIO}`, `5.1 app.task.end id=${RADIO}`, `5.2 app.suspend id=${RADIO}`],
   { foreground: null, apps: { [RADIO]: { state: 'suspended', task: { begin: 2, expired: 5 } } } }],
  ['a task ended before its time leaves no task',
   [...inBackground, `3 app.task.end id=${RADIO}`],
   { apps: { [RADIO]: { state: 'background', task: null } } }],
  ['the assertion says whether the task is time-limited',
   [...inBackground, `2.1 app.assertion id=${RADIO} limited=no prevents-sleep=yes`],
   { apps: { [RADIO]: { task: { limited: false, preventsSleep: true } } } }],
  ['an assertion without a task changes nothing',
   [boot, `1 app.assertion id=${RADIO} limited=no prevents-sleep=no`],
   { apps: {} }],
  ['a lock takes the application out of the front; sleep and wake',
   [boot, `1 app.launch id=${RADIO} mode=foreground`, '2 device.lock', '12 device.sleep'],
   { locked: true, sleeping: true, foreground: null, apps: { [RADIO]: { state: 'front' } } }],
  ['woken and unlocked', [boot, '2 device.lock', '12 device.sleep', '13 device.wake', '14 device.unlock'],
   { locked: false, sleeping: false }],
  ['a killed application is relaunched in the background',
   [...inBackground, `5 app.kill id=${RADIO}`, `5.1 app.exit id=${RADIO}`, `6 app.launch id=${RADIO} mode=background`],
   { foreground: null, apps: { [RADIO]: { state: 'background', ended: '', task: null } } }],
  ['the exit that follows a kill keeps why it ended',
   [...inBackground, `5 app.kill id=${RADIO}`, `5.1 app.exit id=${RADIO}`],
   { apps: { [RADIO]: { state: 'ended', ended: 'killed: it did not end its expired task in time' } } }],
  ['a browser that exits from the front loses its tabs',
   [boot, `1 app.launch id=${SAFARI} mode=foreground`, `2 tab browser=${SAFARI} url=http://a.example/`,
    `3 app.exit id=${SAFARI}`],
   { foreground: null, tabs: { [SAFARI]: [], [CHROME]: [] }, apps: { [SAFARI]: { state: 'ended', ended: 'exited' } } }],
  ['tabs in order, banners and notifications as they came',
   [boot, `1 tab browser=${CHROME} url=http://a.example/`, `2 tab browser=${CHROME} url=http://b.example/`,
    '3 banner title=Chrome message=Opened section=x', '4 notification body=Opened'],
   { tabs: { [CHROME]: ['http://a.example/', 'http://b.example/'] },
     banners: [{ title: 'Chrome', message: 'Opened', seconds: 3, kind: 'banner' },
               { title: 'Notification', message: 'Opened', seconds: 4, kind: 'notification' }] }],
  ['the reading list outlives a reboot; tabs, applications and banners do not',
   [boot, `1 app.launch id=${SAFARI} mode=background`, `2 tab browser=${SAFARI} url=http://a.example/`,
    '2 readinglist.add url=http://a.example/ preview=Added via=WebReadingList', '2 banner title=S message=m', boot],
   { booted: true, apps: {}, banners: [], tabs: { [SAFARI]: [] },
     readingList: [{ url: 'http://a.example/', preview: 'Added', via: 'WebReadingList' }] }],
  ['the Settings app\'s pane and the keys of its rows',
   [boot, '1 settings.rows pane=Root count=3 keys=Enabled,BMEnable-a', '2 settings.rows pane=Detail count=1 keys='],
   { pane: 'Detail', rows: { Root: ['Enabled', 'BMEnable-a'], Detail: [] } }],
];

for (const [name, lines, expected] of sequences)
  test(name, () => assertHas(fold(lines), expected));

test('an event the page does not know leaves the state as it was', () => {
  const state = deepFreeze(fold([boot]));
  assert.equal(reduce(state, event('1 pasteboard.change count=2')), state);
});

// What the page says of the radio after the events, at the device's time now.
const device = { backgroundTime: 30, assertionOwner: 'SpringBoard' };
const descriptions = [
  ['kept alive, past its time', [...inBackground, `2.1 app.assertion id=${RADIO} limited=no prevents-sleep=yes`], 40, true,
   { kind: 'kept-alive', why: `its switch is on (BMEnable-${RADIO}) and SpringBoard keeps its task's assertion without a time limit, 8 s past its background time` }],
  ['a time-limited task counts down', [...inBackground, `2.1 app.assertion id=${RADIO} limited=yes prevents-sleep=yes`], 12.5, false,
   { kind: 'background', why: 'background task: 20 s left (not enabled in Brightmantle)' }],
  ['paused while the device sleeps', [...inBackground, '3 device.lock', '4 device.sleep'], 5, true,
   { kind: 'paused' }],
  ['suspended when its time ran out', [...inBackground, `32 app.task.expire id=${RADIO}`, `32.1 app.suspend id=${RADIO}`], 40, true,
   { kind: 'suspended', why: 'its background time ran out' }],
  ['never launched', [boot], 1, true, { kind: 'not-running', why: '' }],
];

for (const [name, lines, now, enabled, expected] of descriptions)
  test(`described: ${name}`, () => assertHas(describeApp(fold(lines), RADIO, { now, device, enabled }), expected));
