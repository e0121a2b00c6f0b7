// The page's actions: each a line of the scenario language, or a skip of the device's clock,
// POSTed as JSON and played by bmsim; what came of it is shown under the actions.
import { durationText } from '#web/shared/chart.js';
import { appOf } from '#web/shared/state.js';
import { now, redraw, store } from '#web/live/store.js';

export const SETTINGS = 'com.apple.Preferences';

// POSTs body to path, saying what is being done and then what came of it under the actions:
// told(answer) words a success; an answer with a shortfall (the device could not do it all) is
// shown as one. Answers the response's answer, or null when it was refused or not sent.
async function send(path, body, doing, told) {
  const result = document.getElementById('action-result');
  result.className = 'pending';
  result.textContent = doing + '…';
  try {
    const response = await fetch(path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const answer = await response.json().catch(() => ({}));
    result.className = response.ok && !answer.shortfall ? 'ok' : 'error';
    result.textContent = !response.ok ? `${response.status}: ${answer.error}`
      : answer.shortfall ? `${told(answer)}: ${answer.shortfall}` : told(answer);
    return response.ok ? answer : null;
  } catch (error) {
    result.className = 'error';
    result.textContent = `not sent: ${error}`;
    return null;
  }
}

export async function act(action, ...args) {
  const answer = await send('/api/action', { action, arguments: args }, [action, ...args].join(' '),
    (a) => (a.shortfall ? a.played : `played: ${a.played}`));
  // A restart has no event of its own: the tracks mark it when it was played.
  if (answer && action === 'restart')
    store.marks.push({ seconds: now(), kind: 'restart', label: `restart ${args[0]}` });
  // A switch the device did not take goes back to what the device holds.
  ++store.told;
  redraw();
  return answer !== null;
}

// The device's clock skipped ahead while nothing of the device runs: to the next event the device
// tells, or by seconds.
async function skip(what) {
  const answer = await send('/api/clock', { skip: what },
    what === 'next' ? 'skipping to the next event'
      : `skipping ${typeof what === 'number' ? durationText(what) : JSON.stringify(what)}`,
    (a) => (a.event ? `skipped to ${a.event.name} at ${a.event.seconds.toFixed(3)} s`
      : a.skipped === 'next' ? 'skipped' : `skipped ${durationText(a.skipped)}`)
      + `; the device's time is ${durationText(a.seconds)}`);
  if (answer) redraw();
}

// The Settings app in front, on Brightmantle's pane.
export async function openSettings() {
  const running = appOf(store.state, SETTINGS).state;
  if (running !== 'not-running' && running !== 'ended') await act('launch', SETTINGS);
  await act('settings', 'open');
}

export function wireActions() {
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
  document.getElementById('power').addEventListener('click', () => act(store.state.locked ? 'unlock' : 'lock'));
  document.getElementById('skip-next').addEventListener('click', () => skip('next'));
  for (const button of document.querySelectorAll('#skip-controls [data-seconds]'))
    button.addEventListener('click', () => skip(Number(button.dataset.seconds)));
  // What is typed goes as it reads: bmsim says why a number it cannot skip by is refused.
  document.getElementById('skip-by').addEventListener('click', () => {
    const text = document.getElementById('skip-seconds').value.trim();
    skip(text !== '' && Number.isFinite(Number(text)) ? Number(text) : text);
  });
}
