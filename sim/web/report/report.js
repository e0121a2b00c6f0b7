// The pages bmsim writes for a person to open from disk: a run's tracks beside its scenario's
// lines, an index of several runs, a matrix of sections by generation. The data is in the page
// (#report-data); the tracks are tracks.js's, drawn by chart.js, as on bmsim serve's page.
import { tracksOfRun } from '#web/shared/tracks.js';
import { drawChart, formatSeconds, runTimesText } from '#web/shared/chart.js';

const OUTCOME_WORDS = {
  held: 'held', failed: 'FAILED', error: 'device error', done: 'played', 'not-played': 'not played', 'n/a': 'not for this generation',
};

function node(tag, className, ...children) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  for (const child of children.flat())
    if (child !== null && child !== undefined && child !== false)
      made.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return made;
}

function link(href, text) {
  const a = node('a', '', text);
  a.href = href;
  return a;
}

function eventText(event) {
  return `${event.name} ${Object.entries(event.fields).map(([k, v]) => `${k}=${v}`).join(' ')}`;
}

function sectionCounts(run) {
  const counts = {};
  for (const s of run.sections) counts[s.outcome] = (counts[s.outcome] || 0) + 1;
  return counts;
}

function expectationCounts(run) {
  const held = run.played.filter((p) => p.outcome === 'held').length;
  const failed = run.played.filter((p) => p.outcome === 'failed' || p.outcome === 'error').length;
  return { held, failed };
}

// What came of a line of the file: its played records folded into one outcome.
function lineOutcome(records, notForThisGeneration) {
  if (!records.length) return notForThisGeneration ? 'n/a' : 'not-played';
  for (const worst of ['error', 'failed', 'held'])
    if (records.some((r) => r.outcome === worst)) return worst;
  return 'done';
}

// A failed expectation: what was expected beside the events that came nearest.
function failure(run, record) {
  const box = node('div', 'failure');
  if (record.expected !== undefined) {
    const [from, to] = record.window;
    box.append(node('div', 'expected', node('span', 'tag', record.verb === 'expect-no' ? 'Must not happen' : 'Expected'),
      node('code', '', record.expected), ` between ${formatSeconds(from)} and ${formatSeconds(to)}`));
  }
  if (record.why) box.append(node('div', 'why', record.why));
  const nearest = record.nearest || [];
  if (record.expected !== undefined) {
    box.append(node('div', 'tag', nearest.length ? (record.verb === 'expect-no' ? 'What happened' : 'Nearest that happened')
      : 'Nothing like it happened'));
    const list = node('ul', 'nearest');
    for (const n of nearest) {
      const e = run.events[n.index];
      list.append(node('li', 'nearest-event', node('span', 'time', e.seconds.toFixed(3)), node('span', 'process', e.process),
        node('code', '', eventText(e)), node('span', 'when', n.when),
        n.differs.length ? node('div', 'differs', n.differs.join('; ')) : null));
    }
    box.append(list);
  }
  return box;
}

// One run: its header, sections, chart, and the scenario's lines beside it.
function runView(run, { heading = true } = {}) {
  const view = node('div', 'run');
  view.dataset.status = run.status;
  const device = run.device;
  const textOf = (line) => (run.lines[line - 1] || '').trim();
  const { tracks, enabledAt } = tracksOfRun(run);
  const played = run.played.filter((p) => p.verb !== 'section').map((p) => ({ ...p, text: textOf(p.line) }));

  const counts = expectationCounts(run);
  if (heading) {
    const failedAt = run.played.find((p) => p.outcome === 'failed' || p.outcome === 'error');
    view.append(node('h1', '', run.file, node('span', `status ${run.status}`, run.status === 'held' ? 'every expectation held'
      : `FAILED${failedAt ? ` at line ${failedAt.line}` : ''}`)));
  }
  view.append(node('p', 'summary', `iOS ${run.ios} (CoreFoundation ${device.cf}), background time ${device.backgroundTime} s; `
    + `${runTimesText(run)}; ${counts.held} expectations held, ${counts.failed} failed.`));
  if (run.sections.length) {
    const chips = node('div', 'sections');
    for (const s of run.sections)
      chips.append(node('span', `chip ${s.outcome}`, s.title, node('small', '', ` ${OUTCOME_WORDS[s.outcome]}`)));
    view.append(chips);
  }

  // What failed, first, as a test report puts it: each failed line with what it expected beside
  // what came nearest.
  const failedRecords = run.played.filter((p) => p.outcome === 'failed' || p.outcome === 'error');
  if (failedRecords.length) {
    const box = node('div', 'failures', node('h2', '', failedRecords.length > 1 ? `${failedRecords.length} lines failed` : 'A line failed'));
    for (const record of failedRecords) {
      const item = node('div', 'failed-line', node('code', 'source', `line ${record.line}: ${textOf(record.line)}`), failure(run, record));
      item.dataset.line = record.line;
      item.addEventListener('click', () => chart && chart.show(record.from, record.to));
      box.append(item);
    }
    view.append(box);
  }

  const body = node('div', 'run-body');
  const chartBox = node('div', 'chart-box');
  const linesBox = node('ol', 'lines');
  body.append(chartBox, node('div', 'lines-box', node('h2', '', 'Scenario'), linesBox));
  view.append(body);
  let chart = null;
  const pick = (line) => {
    const item = linesBox.querySelector(`.line[data-line="${line}"]`);
    if (item) { item.scrollIntoView({ block: 'nearest' }); item.classList.add('picked'); setTimeout(() => item.classList.remove('picked'), 1200); }
  };

  // The file's lines, each with what came of it.
  const notHere = new Set();
  run.sections.forEach((s, i) => {
    if (s.outcome !== 'n/a') return;
    const end = i + 1 < run.sections.length ? run.sections[i + 1].line : run.lines.length + 1;
    for (let l = s.line; l < end; ++l) notHere.add(l);
  });
  run.lines.forEach((text, i) => {
    const number = i + 1;
    if (!text.trim()) return;
    const records = run.played.filter((p) => p.line === number);
    const comment = text.trim().startsWith('#');
    const outcome = comment ? 'comment' : lineOutcome(records, notHere.has(number));
    const item = node('li', `line ${outcome}${text.trim().startsWith('section') ? ' section' : ''}`,
      node('span', 'number', number), node('code', 'source', text.trim()),
      records.length ? node('span', 'at', formatSeconds(records[0].from) + (records.length > 1 ? ` ×${records.length}` : '')) : null,
      comment ? null : node('span', `outcome ${outcome}`, OUTCOME_WORDS[outcome] || outcome));
    item.dataset.line = number;
    item.dataset.outcome = outcome;
    const bad = records.find((r) => r.outcome === 'failed' || r.outcome === 'error');
    if (bad) item.append(failure(run, bad));
    else if (records.length && records[0].why) item.append(node('div', 'why', records[0].why));
    if (records.length) {
      const shown = bad || records[0];
      item.addEventListener('click', () => chart && chart.show(shown.from, shown.to));
    }
    linesBox.append(item);
  });
  // Drawn once in the page, so that the chart knows its width; the first failed line in sight.
  requestAnimationFrame(() => {
    chart = drawChart(chartBox, { tracks, events: run.events, device, enabledAt, played, pick });
    const first = linesBox.querySelector('.line.failed, .line.error');
    if (first) linesBox.parentElement.scrollTop = first.offsetTop - 60;
  });
  return view;
}

function indexView(entries) {
  const view = node('div', 'index');
  const failed = entries.filter((e) => !e.run || e.run.status !== 'held').length;
  view.append(node('h1', '', 'Scenario runs', node('span', `status ${failed ? 'failed' : 'held'}`,
    failed ? `${failed} of ${entries.length} FAILED` : `all ${entries.length} held`)));
  const table = node('table', 'runs');
  table.append(node('tr', '', ['Scenario', 'iOS', 'Outcome', 'Sections', 'Expectations', 'Time'].map((h) => node('th', '', h))));
  for (const entry of entries) {
    const run = entry.run;
    const row = node('tr', `run-row ${run ? run.status : 'failed'}`);
    row.append(node('td', '', link(entry.page, run ? run.file : entry.file)));
    if (!run) {
      row.append(node('td', '', '–'), node('td', 'outcome failed', 'no record: the run did not finish'), node('td'), node('td'), node('td'));
    } else {
      const s = sectionCounts(run), x = expectationCounts(run);
      row.append(node('td', '', run.ios), node('td', `outcome ${run.status}`, run.status === 'held' ? 'held' : 'FAILED'),
        node('td', '', Object.entries(s).map(([k, v]) => `${v} ${OUTCOME_WORDS[k]}`).join(', ') || '–'),
        node('td', '', `${x.held} held, ${x.failed} failed`), node('td', '', runTimesText(run)));
    }
    table.append(row);
  }
  view.append(table);
  return view;
}

function matrixView(data) {
  const view = node('div', 'matrix');
  view.append(node('h1', '', data.file, node('span', 'status', 'at each generation')));
  const table = node('table', 'matrix-table');
  table.append(node('tr', '', node('th', '', 'Section'), data.generations.map((g) => node('th', '', `iOS ${g}`))));
  data.sections.forEach((section, i) => {
    const row = node('tr', '', node('td', 'section-title', section.title,
      section.generations ? node('small', '', ` (iOS ${section.generations})`) : null));
    for (const g of data.generations) {
      const run = data.runs[g];
      const outcome = run ? run.sections[i].outcome : 'not-played';
      const cell = node('td', `cell ${outcome}`, link(`#run-${g}`, outcome === 'n/a' ? 'n/a' : OUTCOME_WORDS[outcome]));
      cell.title = `iOS ${g}: ${OUTCOME_WORDS[outcome]}`;
      cell.dataset.generation = g;
      cell.dataset.outcome = outcome;
      row.append(cell);
    }
    table.append(row);
  });
  view.append(table);
  for (const g of data.generations) {
    const part = node('section', 'generation');
    part.id = `run-${g}`;
    const run = data.runs[g];
    part.append(node('h2', '', `iOS ${g}`, node('span', `status ${run ? run.status : 'failed'}`,
      run ? (run.status === 'held' ? 'every expectation held' : 'FAILED') : 'no record: the run did not finish')));
    if (run) part.append(runView(run, { heading: false }));
    view.append(part);
  }
  return view;
}

const data = JSON.parse(document.getElementById('report-data').textContent);
const main = document.getElementById('report');
if (data.kind === 'run') main.append(runView(data.run));
else if (data.kind === 'index') main.append(indexView(data.entries));
else main.append(matrixView(data));
document.body.dataset.ready = 'yes';
