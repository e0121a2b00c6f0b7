// The timeline: every event as a line, filtered by process and event name, log lines on demand.
import { el } from '#web/live/dom.js';
import { store } from '#web/live/store.js';

const seen = { processes: new Set(), names: new Set() };

function addOption(select, set, value) {
  if (set.has(value)) return;
  set.add(value);
  select.append(el('option', { value }, value));
}

function shown(event) {
  const process = document.getElementById('filter-process').value;
  const name = document.getElementById('filter-event').value;
  if (event.name === 'log' && !document.getElementById('filter-logs').checked && name !== 'log') return false;
  return (!process || event.process === process) && (!name || event.name === name);
}

function line(event) {
  // A long value (a pane's keys) is cut short; the whole of it is its tooltip.
  const fields = Object.entries(event.fields).map(([k, v]) => el('span', { class: 'field', title: v.length > 90 ? v : null },
    el('span', { class: 'key' }, k + '='), v.length > 90 ? v.slice(0, 90) + '…' : v));
  const item = el('li', { 'data-name': event.name, 'data-process': event.process },
    el('span', { class: 'time' }, event.seconds.toFixed(3)),
    el('span', { class: 'process' }, event.process),
    el('span', { class: 'name' }, event.name), fields);
  item.hidden = !shown(event);
  return item;
}

export function addToTimeline(event) {
  addOption(document.getElementById('filter-process'), seen.processes, event.process);
  addOption(document.getElementById('filter-event'), seen.names, event.name);
  const list = document.getElementById('timeline');
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.append(line(event));
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function refilter() {
  const lines = document.getElementById('timeline').children;
  for (let i = 0; i < lines.length; ++i) lines[i].hidden = !shown(store.events[i]);
}

export function wireFilters() {
  for (const id of ['filter-process', 'filter-event', 'filter-logs'])
    document.getElementById(id).addEventListener('change', refilter);
}
