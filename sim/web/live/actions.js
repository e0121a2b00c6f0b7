// The page's actions: each a line of the scenario language, POSTed as JSON and played by bmsim;
// what came of it is shown under the actions.
import { appOf } from '#web/shared/state.js';
import { now, redraw, store } from '#web/live/store.js';

export const SETTINGS = 'com.apple.Preferences';

export async function act(action, ...args) {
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
    // A restart has no event of its own: the tracks mark it when it was played.
    if (response.ok && action === 'restart')
      store.marks.push({ seconds: now(), kind: 'restart', label: `restart ${args[0]}` });
    // A switch the device did not take goes back to what the device holds.
    ++store.told;
    redraw();
    return response.ok;
  } catch (error) {
    result.className = 'error';
    result.textContent = `not sent: ${error}`;
    return false;
  }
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
}
