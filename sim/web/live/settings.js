// The Settings app's screen: the rows bmsim says it shows on each of Brightmantle's panes of this
// device, each control storing its value through the Settings app as a person's tap does, and the
// hidden group once the app has added it after the fourth drag past the root pane's end.
import { act } from '#web/live/actions.js';
import { el } from '#web/live/dom.js';
import { store } from '#web/live/store.js';

// A key's value: the preferences file's, else the default of the row that shows it.
export function settingValue(key) {
  if (Object.prototype.hasOwnProperty.call(store.preferences, key)) return store.preferences[key];
  for (const pane of Object.values(store.device.panes)) {
    const row = pane.rows.concat(pane.hidden).find((r) => r.key === key);
    if (row) return row.default;
  }
  return undefined;
}

// Whether Brightmantle is on and the application's own switch too.
export function enabledFor(id) {
  return !!settingValue('Enabled') && !!settingValue(`BMEnable-${id}`);
}

function settingsRow(row) {
  switch (row.cell) {
    case 'PSGroupCell':
      return el('div', { class: 'group' }, el('div', { class: 'group-label' }, row.label || ''),
        row.footerText ? el('div', { class: 'footer' }, row.footerText) : null);
    case 'PSSwitchCell': {
      const on = !!settingValue(row.key);
      return el('label', { class: 'cell switch-cell', 'data-key': row.key },
        el('span', {}, row.label || row.key),
        el('input', {
          type: 'checkbox', class: 'switch', checked: on, 'data-key': row.key,
          onchange: (e) => act('settings', 'set', row.key, e.target.checked ? 'true' : 'false'),
        }));
    }
    case 'PSSliderCell': {
      const value = Number(settingValue(row.key));
      const output = el('output', {}, String(value));
      return el('div', { class: 'cell slider-cell', 'data-key': row.key },
        el('span', {}, row.label), output,
        el('input', {
          type: 'range', min: row.min, max: row.max, value, 'data-key': row.key,
          oninput: (e) => { output.textContent = e.target.value; },
          onchange: (e) => act('settings', 'set', row.key, e.target.value),
        }));
    }
    case 'PSLinkCell':
      return el('button', { class: 'cell link-cell', onclick: () => act('settings', 'open', row.detail) },
        el('span', {}, row.label), el('span', { class: 'chevron' }, '›'));
    default:
      return el('div', { class: 'cell' }, row.label || '');
  }
}

export function settingsScreen() {
  const { device, state } = store;
  const name = state.pane || device.rootPane;
  const pane = device.panes[name];
  // The hidden group shows once the Settings app says the pane shows its rows.
  const shown = state.rows[name] || [];
  const hidden = pane ? pane.hidden : [];
  const revealed = hidden.some((row) => row.key && shown.includes(row.key));
  const rows = pane ? pane.rows.concat(revealed ? hidden : []) : [];
  const list = el('div', { class: 'pane-list', id: 'pane-list', 'data-pane': name,
                            'data-revealed': revealed ? 'yes' : 'no' },
    rows.map(settingsRow));
  if (pulled > 0) list.style.transform = `translateY(${-Math.min(80, pulled)}px)`;
  watchOverscroll(list);
  return el('div', { class: 'settings-screen' },
    el('div', { class: 'nav' },
      name === device.rootPane ? el('span', { class: 'back' }, '‹ Settings')
        : el('button', { class: 'back', onclick: () => act('settings', 'open') },
          `‹ ${device.panes[device.rootPane].title}`),
      el('span', { class: 'title' }, pane ? pane.title : name)),
    list);
}

// A drag past the end of the list is a wheel turned down while it is at its end; one drag ends
// when the wheel rests for a moment. Each drag is one "settings overscroll" of the Settings app,
// whose pane counts it. The gesture outlives a redraw of the list.
let scrolled = 0, pulled = 0, resting = null;
function watchOverscroll(list) {
  list.addEventListener('scroll', () => { scrolled = list.scrollTop; });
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

// A list drawn again keeps where it was scrolled to.
export function keepScroll() {
  const list = document.getElementById('pane-list');
  if (list) list.scrollTop = scrolled;
}
