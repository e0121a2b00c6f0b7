// The tracks of tracks.js drawn as SVG over time, as Perfetto draws a trace: a row for the device,
// one for the marks, one per application and one for the scenario's lines; zoom with the buttons
// or Ctrl and the wheel, pan with a drag or Shift and the wheel; the pointer shows what every
// track says at its time and the events near it.
import { describeAt } from '#web/shared/tracks.js';

const LABEL_WIDTH = 170;
const AXIS = 24;
const ROW = 24;
const GAP = 4;
const SVG_NS = 'http://www.w3.org/2000/svg';

function svgEl(tag, attributes, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attributes || {}))
    if (value !== null && value !== undefined) node.setAttribute(key, value);
  for (const child of children.flat())
    if (child !== null && child !== undefined)
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  return node;
}

function htmlEl(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A round step for the axis: about one tick every 90 pixels.
function tickStep(span, width) {
  const rough = span / Math.max(1, width / 90);
  const power = 10 ** Math.floor(Math.log10(rough));
  return [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough);
}

export function formatSeconds(value) {
  return `${value.toFixed(value < 10 ? 2 : 1)} s`;
}

// Seconds as a person reads them: "4.2 s", "2 min 05 s", "1 h 00 min 12 s" (as bmsim writes
// them).
export function durationText(seconds) {
  if (seconds < 60) return `${Math.max(0, seconds).toFixed(1)} s`;
  const whole = Math.floor(seconds);
  const [h, m, s] = [Math.floor(whole / 3600), Math.floor(whole / 60) % 60, whole % 60];
  const two = (n) => String(n).padStart(2, '0');
  return h ? `${h} h ${two(m)} min ${two(s)} s` : `${m} min ${two(s)} s`;
}

// What a run took (a run record's clock and seconds), as bmsim run's closing line says it; a
// record from before the clock said nothing of the wall clock's time, and gets the device's.
export function runTimesText(run) {
  if (run.wallSeconds === undefined) return `${formatSeconds(run.end)} on the device`;
  if (run.clock === 'wall') return `${durationText(run.wallSeconds)} on the wall clock`;
  return `${durationText(run.deviceSeconds)} of device time in ${durationText(run.wallSeconds)}`;
}

function fieldsText(event) {
  return Object.entries(event.fields).map(([k, v]) => `${k}=${v}`).join(' ');
}

// Draws into box; answers {update(tracks, played), show(from, to), view()}.
//   events: the timeline's events; device: as /api/device tells it; enabledAt as for tracks.js;
//   played: the scenario's lines as played ([{line, verb, from, to, outcome, text}]);
//   pick(line): called when a line's tick is clicked.
export function drawChart(box, { tracks, events, device, enabledAt = () => false, played = [], pick = () => {} }) {
  let model = tracks;
  let lines = played;
  let view = null; // [from, to] once zoomed or panned; the whole run otherwise
  let highlight = null;
  box.classList.add('chart');
  const toolbar = htmlEl('div', 'chart-toolbar');
  const buttons = [['zoom-in', '+', 'Zoom in'], ['zoom-out', '−', 'Zoom out'], ['zoom-fit', 'Fit', 'The whole run']]
    .map(([name, label, title]) => {
      const button = htmlEl('button', name, label);
      button.title = title;
      button.dataset.zoom = name;
      toolbar.append(button);
      return button;
    });
  const caption = htmlEl('span', 'chart-view');
  toolbar.append(caption);
  const frame = htmlEl('div', 'chart-frame');
  const tip = htmlEl('div', 'chart-tip');
  tip.hidden = true;
  box.replaceChildren(toolbar, frame, tip, legend());

  const whole = () => [0, Math.max(model.end, 1)];
  const current = () => view || whole();
  const plotWidth = () => Math.max(200, frame.clientWidth - LABEL_WIDTH - 8);

  function zoom(factor, at) {
    const [from, to] = current();
    const [first, last] = whole();
    const centre = at === undefined ? (from + to) / 2 : at;
    const span = Math.min(last - first, Math.max(0.05, (to - from) * factor));
    let start = centre - (centre - from) * (span / (to - from));
    start = Math.max(first, Math.min(start, last - span));
    view = span >= last - first ? null : [start, start + span];
    draw();
  }
  buttons[0].onclick = () => zoom(0.5);
  buttons[1].onclick = () => zoom(2);
  buttons[2].onclick = () => { view = null; draw(); };

  function rows() {
    const list = [{ key: 'device', name: 'Device', segments: model.device, kind: 'device' },
                  { key: 'marks', name: 'Marks', kind: 'marks' }];
    for (const app of model.apps) list.push({ key: app.id, name: app.name, segments: app.segments, kind: 'app' });
    if (lines.length) list.push({ key: 'lines', name: 'Scenario', kind: 'lines' });
    return list;
  }

  function draw() {
    const [from, to] = current();
    const width = plotWidth();
    const x = (t) => LABEL_WIDTH + ((t - from) / (to - from)) * width;
    const list = rows();
    const height = AXIS + list.length * (ROW + GAP) + 4;
    // Where a time falls, for whoever points at the chart: x = plot-left + (t - from) / (to - from)
    // * plot-width; the first row (the device's) is centred at first-row.
    const chart = svgEl('svg', {
      class: 'tracks', width: LABEL_WIDTH + width + 8, height, 'data-from': from, 'data-to': to,
      'data-plot-left': LABEL_WIDTH, 'data-plot-width': width, 'data-first-row': AXIS + ROW / 2,
    });
    chart.append(svgEl('defs', {},
      svgEl('pattern', { id: 'past-deadline', width: 6, height: 6, patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)' },
        svgEl('rect', { width: 3, height: 6, fill: 'rgba(255,255,255,0.45)' })),
      svgEl('clipPath', { id: 'plot-clip' }, svgEl('rect', { x: LABEL_WIDTH, y: 0, width, height }))));
    const step = tickStep(to - from, width);
    const axis = svgEl('g', { class: 'axis' });
    for (let t = Math.ceil(from / step) * step; t <= to + 1e-9; t += step) {
      axis.append(svgEl('line', { x1: x(t), x2: x(t), y1: AXIS - 6, y2: height, class: 'grid' }));
      if (x(t) + 40 < LABEL_WIDTH + width + 8) axis.append(svgEl('text', { x: x(t) + 3, y: AXIS - 10 }, `${+t.toFixed(3)} s`));
    }
    chart.append(axis);
    const plot = svgEl('g', { 'clip-path': 'url(#plot-clip)' });
    list.forEach((row, i) => {
      const y = AXIS + i * (ROW + GAP);
      chart.append(svgEl('text', { class: 'track-name', x: 6, y: y + ROW / 2 + 4 }, row.name));
      const group = svgEl('g', { class: 'track', 'data-track': row.key, 'data-kind': row.kind });
      if (row.segments) drawSegments(group, row, y, x, from, to);
      if (row.kind === 'marks') drawMarks(group, y, x, from, to);
      if (row.kind === 'lines') drawLines(group, y, x, from, to);
      plot.append(group);
    });
    if (highlight)
      plot.prepend(svgEl('rect', { class: 'highlight', x: x(highlight[0]) - 2, y: AXIS, width: Math.max(4, x(highlight[1]) - x(highlight[0]) + 4), height: height - AXIS }));
    chart.append(plot);
    const cursor = svgEl('line', { class: 'cursor', y1: AXIS - 4, y2: height, x1: -10, x2: -10 });
    chart.append(cursor);
    wirePointer(chart, cursor, x, from, to, width);
    frame.replaceChildren(chart);
    caption.textContent = `${formatSeconds(from)} – ${formatSeconds(to)} of ${formatSeconds(whole()[1])}`;
  }

  function drawSegments(group, row, y, x, from, to) {
    for (const s of row.segments) {
      if (s.to < from || s.from > to) continue;
      const left = x(Math.max(s.from, from)), right = x(Math.min(s.to, to));
      const attributes = { class: `segment ${s.kind}`, x: left, y, width: Math.max(1, right - left), height: ROW,
        'data-kind': s.kind, 'data-label': s.label, 'data-from': s.from, 'data-to': s.to };
      if (s.deadline !== null && s.deadline !== undefined) attributes['data-deadline'] = s.deadline;
      group.append(svgEl('rect', attributes));
      // Past its background time, a kept-alive application's bar is striped; a time-limited one
      // shows where its time runs out.
      if (s.deadline !== null && s.deadline !== undefined && s.deadline < s.to) {
        if (s.kind === 'kept-alive') {
          const start = x(Math.max(s.deadline, from, s.from));
          group.append(svgEl('rect', { class: 'past-deadline', x: start, y, width: Math.max(0, right - start), height: ROW, fill: 'url(#past-deadline)' }));
        }
      }
      if (s.deadline !== null && s.deadline !== undefined && s.deadline >= from && s.deadline <= to && s.deadline >= s.from)
        group.append(svgEl('line', { class: 'deadline', x1: x(s.deadline), x2: x(s.deadline), y1: y - 2, y2: y + ROW + 2 }));
      if (right - left > s.label.length * 6.5 + 8)
        group.append(svgEl('text', { class: 'segment-label', x: left + 4, y: y + ROW / 2 + 4 }, s.label));
    }
  }

  function drawMarks(group, y, x, from, to) {
    for (const m of model.marks) {
      if (m.seconds < from || m.seconds > to) continue;
      const cx = x(m.seconds), cy = y + ROW / 2;
      const shape = m.kind === 'restart' || m.kind === 'reboot'
        ? svgEl('path', { d: `M${cx - 6},${cy + 6} L${cx},${cy - 7} L${cx + 6},${cy + 6} Z` })
        : svgEl('circle', { cx, cy, r: 5 });
      group.append(svgEl('g', { class: `mark ${m.kind}`, 'data-kind': m.kind, 'data-seconds': m.seconds },
        shape, svgEl('title', {}, `${formatSeconds(m.seconds)}  ${m.label}`)));
    }
  }

  function drawLines(group, y, x, from, to) {
    for (const p of lines) {
      if (p.to < from || p.from > to) continue;
      const expectation = p.verb === 'expect' || p.verb === 'expect-no';
      const left = x(p.from), right = Math.max(left + 2, x(p.to));
      const node = svgEl('g', { class: `line-mark ${p.outcome}`, 'data-line': p.line, 'data-outcome': p.outcome },
        svgEl('rect', { x: left, y: y + (expectation ? 3 : 8), width: right - left, height: expectation ? ROW - 6 : ROW - 16 }),
        svgEl('title', {}, `line ${p.line}: ${p.text}  (${p.outcome})`));
      node.addEventListener('click', () => pick(p.line));
      group.append(node);
    }
  }

  function wirePointer(chart, cursor, x, from, to, width) {
    const timeAt = (clientX) => {
      const left = chart.getBoundingClientRect().left + LABEL_WIDTH;
      return from + ((clientX - left) / width) * (to - from);
    };
    chart.addEventListener('mousemove', (e) => {
      const t = timeAt(e.clientX);
      if (t < from || t > to) { tip.hidden = true; return; }
      cursor.setAttribute('x1', x(t));
      cursor.setAttribute('x2', x(t));
      showTip(t, (8 / width) * (to - from), e);
    });
    chart.addEventListener('mouseleave', () => { tip.hidden = true; cursor.setAttribute('x1', -10); cursor.setAttribute('x2', -10); });
    // Ctrl and the wheel zoom, Shift and the wheel pan; the wheel alone scrolls the page.
    chart.addEventListener('wheel', (e) => {
      if (!e.ctrlKey && !e.metaKey && !e.shiftKey) return;
      e.preventDefault();
      if (e.shiftKey) {
        const shift = ((e.deltaY || e.deltaX) / width) * (to - from);
        const [first, last] = whole();
        const start = Math.max(first, Math.min(from + shift, last - (to - from)));
        view = [start, start + (to - from)];
        draw();
      } else {
        zoom(e.deltaY < 0 ? 0.8 : 1.25, timeAt(e.clientX));
      }
    }, { passive: false });
    chart.addEventListener('mousedown', (e) => {
      const startX = e.clientX, [a, b] = current();
      const move = (m) => {
        const shift = ((startX - m.clientX) / width) * (b - a);
        const [first, last] = whole();
        const start = Math.max(first, Math.min(a + shift, last - (b - a)));
        if (Math.abs(m.clientX - startX) > 2) { view = [start, start + (b - a)]; draw(); }
      };
      const up = () => { window.removeEventListener('mousemove', move); window.removeEventListener('mouseup', up); };
      window.addEventListener('mousemove', move);
      window.addEventListener('mouseup', up);
    });
  }

  // What every track says at t, and the events within reach of the pointer.
  function showTip(t, reach, pointer) {
    const said = describeAt(model, device, t, enabledAt);
    const near = events.filter((e) => Math.abs(e.seconds - t) <= reach && e.name !== 'log');
    tip.replaceChildren(htmlEl('div', 'tip-time', formatSeconds(t)),
      htmlEl('div', `tip-row device ${said.device.kind}`, `Device: ${said.device.label}`),
      ...said.apps.map((a) => {
        const row = htmlEl('div', `tip-row ${a.kind}`);
        row.append(htmlEl('b', '', `${a.name}: ${a.label}`), a.why ? ` — ${a.why}` : '');
        return row;
      }),
      htmlEl('div', 'tip-heading', near.length ? 'Events here' : 'No event here'),
      ...near.slice(0, 12).map((e) => htmlEl('div', 'tip-event', `${e.seconds.toFixed(3)}  ${e.process}  ${e.name} ${fieldsText(e)}`)),
      near.length > 12 ? htmlEl('div', 'tip-event', `… and ${near.length - 12} more`) : '');
    tip.hidden = false;
    const bounds = box.getBoundingClientRect();
    const left = Math.min(pointer.clientX - bounds.left + 14, bounds.width - 380);
    tip.style.left = `${Math.max(0, left)}px`;
    tip.style.top = `${pointer.clientY - bounds.top + 14}px`;
  }

  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(() => draw()).observe(frame);
  draw();
  return {
    update(tracks, played) { model = tracks; if (played) lines = played; draw(); },
    // Shows from … to, a little around it, and marks it.
    show(from, to) {
      const pad = Math.max(1, (to - from) * 0.5);
      highlight = [from, to];
      view = null;
      const [first, last] = whole();
      const start = Math.max(first, from - pad), end = Math.min(last, to + pad);
      if (end - start < last - first) view = [start, end];
      draw();
    },
    view: current,
  };
}

function legend() {
  const box = htmlEl('div', 'chart-legend');
  for (const [kind, label] of [['not-running', 'Not running'], ['front', 'In front'], ['background', 'In the background (dashed: its time runs out)'],
    ['kept-alive', 'Kept alive by Brightmantle (striped: past its background time)'], ['suspended', 'Suspended'], ['paused', 'Paused by sleep'],
    ['ended', 'Ended'], ['unlocked', 'Unlocked'], ['locked', 'Locked'], ['asleep', 'Asleep']]) {
    const item = htmlEl('span', 'legend-item');
    item.append(htmlEl('span', `swatch ${kind}`), label);
    box.append(item);
  }
  return box;
}
