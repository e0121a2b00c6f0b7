// Beside the phone: every application with why it is alive, Safari's and Chrome's tabs, and
// Safari's reading list.
import { el } from '#web/live/dom.js';
import { browserScreen, describe } from '#web/live/phone.js';
import { store } from '#web/live/store.js';

export function drawApps() {
  const body = document.querySelector('#apps tbody');
  body.replaceChildren(...store.device.apps.map((a) => {
    const d = describe(a.id);
    return el('tr', { 'data-app': a.id, 'data-state': d.kind },
      el('td', { class: 'app-name' }, a.name), el('td', {}, el('span', { class: `state ${d.kind}` }, d.label)),
      el('td', { class: 'why' }, d.why));
  }));
}

export function drawBrowsers() {
  for (const box of document.querySelectorAll('#beside .browser-screen'))
    box.replaceChildren(browserScreen(box.dataset.browser));
  document.getElementById('reading-list').replaceChildren(...store.state.readingList.map((item) =>
    el('li', { 'data-url': item.url }, el('span', { class: 'tab-url' }, item.url),
      ` — ${item.preview}` + (item.via ? ` (through ${item.via})` : ''))));
}
