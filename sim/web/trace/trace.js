// A run in the Trace Event Format (its JSON object form), as Perfetto and Chromium's trace viewer
// open it: the tracks of tracks.js as slices, one thread each, the marks as instants, the
// scenario's lines and its sections as slices, and every event of the timeline as an instant on
// the thread of the process that reported it. Times are in microseconds from the device's boot.
import { tracksOfRun } from '#web/shared/tracks.js';

const DEVICE_PID = 1;
const TIMELINE_PID = 2;
const THREADS = { device: 1, marks: 2, lines: 3, sections: 4, firstApp: 10 };

const micro = (seconds) => Math.round(seconds * 1e6);

function slice(name, cat, tid, from, to, args) {
  const ts = micro(from);
  return { name, cat, ph: 'X', ts, dur: Math.max(0, micro(to) - ts), pid: DEVICE_PID, tid, args };
}

function metadata(name, pid, tid, args) {
  return { name, ph: 'M', pid, tid, ts: 0, args };
}

export function toTrace(run) {
  const { tracks } = tracksOfRun(run);
  const out = [
    metadata('process_name', DEVICE_PID, 0, { name: `Device: iOS ${run.ios} (${run.file})` }),
    metadata('process_sort_index', DEVICE_PID, 0, { sort_index: 0 }),
    metadata('process_name', TIMELINE_PID, 0, { name: 'Timeline: the events each process reported' }),
    metadata('process_sort_index', TIMELINE_PID, 0, { sort_index: 1 }),
  ];
  const thread = (tid, name, pid = DEVICE_PID) => out.push(metadata('thread_name', pid, tid, { name }),
    metadata('thread_sort_index', pid, tid, { sort_index: tid }));
  thread(THREADS.device, 'Device');
  thread(THREADS.marks, 'Marks');
  thread(THREADS.lines, 'Scenario lines');
  thread(THREADS.sections, 'Sections');
  for (const s of tracks.device) out.push(slice(s.label, 'device', THREADS.device, s.from, s.to, { kind: s.kind }));
  tracks.apps.forEach((app, i) => {
    const tid = THREADS.firstApp + i;
    thread(tid, app.name);
    for (const s of app.segments)
      out.push(slice(s.label, 'app', tid, s.from, s.to,
        s.deadline === null ? { kind: s.kind, app: app.id } : { kind: s.kind, app: app.id, deadline: s.deadline }));
  });
  for (const m of tracks.marks)
    out.push({ name: m.label, cat: 'mark', ph: 'i', s: m.kind === 'reboot' ? 'g' : 't', ts: micro(m.seconds),
      pid: DEVICE_PID, tid: THREADS.marks, args: { kind: m.kind } });

  const textOf = (line) => (run.lines[line - 1] || '').trim();
  const sections = run.played.filter((p) => p.verb === 'section');
  for (const p of run.played) {
    if (p.verb === 'section') continue;
    const args = { line: p.line, outcome: p.outcome };
    if (p.why) args.why = p.why;
    if (p.expected !== undefined) args.expected = p.expected;
    out.push(slice(textOf(p.line), 'scenario', THREADS.lines, p.from, p.to, args));
  }
  sections.forEach((p, i) => {
    const to = i + 1 < sections.length ? sections[i + 1].from : run.end;
    const found = run.sections.find((s) => s.line === p.line);
    out.push(slice(found ? found.title : textOf(p.line), 'section', THREADS.sections, p.from, Math.max(p.from, to),
      { line: p.line, outcome: found ? found.outcome : 'held' }));
  });

  const processes = new Map();
  for (const e of run.events) {
    if (!processes.has(e.process)) {
      processes.set(e.process, processes.size + 1);
      thread(processes.size, e.process, TIMELINE_PID);
    }
    out.push({ name: e.name, cat: 'timeline', ph: 'i', s: 't', ts: micro(e.seconds), pid: TIMELINE_PID,
      tid: processes.get(e.process), args: { ...e.fields } });
  }
  // Metadata first, then by time; a longer slice before those it holds.
  const order = (e) => (e.ph === 'M' ? -1 : e.ts);
  out.sort((a, b) => order(a) - order(b) || (b.dur || 0) - (a.dur || 0));
  return { traceEvents: out, displayTimeUnit: 'ms', otherData: { file: run.file, ios: run.ios, status: run.status } };
}
