// What the Trace Event Format asks of a trace in its JSON object form, as its definition (the
// "Trace Event Format" document that Chromium's catapult and Perfetto's JSON importer follow)
// puts it, for the phases a trace of ours may hold. Answers the problems found, none for a trace
// that the viewers open.
//   - The object's traceEvents is an array; displayTimeUnit, when present, is "ms" or "ns".
//   - Every event is an object with ph, and pid and tid (integers); every event but a metadata
//     one has name (a string) and ts (microseconds, a number); args, when present, is an object.
//   - A complete event (X) has dur, a number of at least 0.
//   - An instant event (i, or the older I) has s, when present, of g (global), p (process) or
//     t (thread).
//   - A metadata event (M) is named process_name, process_labels, process_sort_index, thread_name
//     or thread_sort_index, and its args hold name (a string) or sort_index (an integer).
//   - Complete events of one thread nest: each one ends before the next begins, or holds it.
const PHASES = new Set(['B', 'E', 'X', 'i', 'I', 'C', 'b', 'n', 'e', 's', 't', 'f', 'P', 'N', 'O', 'D', 'M', 'R', 'c']);
const METADATA = {
  process_name: 'name', process_labels: 'labels', process_sort_index: 'sort_index', thread_name: 'name',
  thread_sort_index: 'sort_index',
};

export function traceProblems(trace) {
  const problems = [];
  if (!trace || typeof trace !== 'object' || !Array.isArray(trace.traceEvents))
    return ['the trace is not an object with a traceEvents array'];
  if (trace.displayTimeUnit !== undefined && !['ms', 'ns'].includes(trace.displayTimeUnit))
    problems.push(`displayTimeUnit is ${JSON.stringify(trace.displayTimeUnit)}`);
  const slices = new Map(); // by pid/tid
  trace.traceEvents.forEach((e, i) => {
    const at = `event ${i} (${JSON.stringify(e).slice(0, 120)})`;
    if (!e || typeof e !== 'object') { problems.push(`${at}: not an object`); return; }
    if (!PHASES.has(e.ph)) problems.push(`${at}: ph is ${JSON.stringify(e.ph)}`);
    for (const key of ['pid', 'tid'])
      if (!Number.isInteger(e[key])) problems.push(`${at}: ${key} is not an integer`);
    if (e.args !== undefined && (typeof e.args !== 'object' || e.args === null || Array.isArray(e.args)))
      problems.push(`${at}: args is not an object`);
    if (e.ph === 'M') {
      const wanted = METADATA[e.name];
      if (!wanted) problems.push(`${at}: no metadata event is named ${JSON.stringify(e.name)}`);
      else if (!e.args || e.args[wanted] === undefined) problems.push(`${at}: its args lack ${wanted}`);
      else if (wanted === 'sort_index' && !Number.isInteger(e.args.sort_index)) problems.push(`${at}: sort_index is not an integer`);
      else if (wanted === 'name' && typeof e.args.name !== 'string') problems.push(`${at}: its name is not a string`);
      return;
    }
    if (typeof e.name !== 'string') problems.push(`${at}: name is not a string`);
    if (typeof e.ts !== 'number' || !Number.isFinite(e.ts)) problems.push(`${at}: ts is not a number`);
    if (e.ph === 'X') {
      if (typeof e.dur !== 'number' || !(e.dur >= 0)) problems.push(`${at}: a complete event without a dur of 0 or more`);
      else {
        const key = `${e.pid}/${e.tid}`;
        if (!slices.has(key)) slices.set(key, []);
        slices.get(key).push({ ts: e.ts, end: e.ts + e.dur, at });
      }
    }
    if ((e.ph === 'i' || e.ph === 'I') && e.s !== undefined && !['g', 'p', 't'].includes(e.s))
      problems.push(`${at}: s is ${JSON.stringify(e.s)}`);
  });
  for (const list of slices.values()) {
    list.sort((a, b) => a.ts - b.ts || b.end - a.end);
    const open = [];
    for (const s of list) {
      while (open.length && open[open.length - 1].end <= s.ts) open.pop();
      if (open.length && s.end > open[open.length - 1].end)
        problems.push(`${s.at}: overlaps ${open[open.length - 1].at} without being held by it`);
      open.push(s);
    }
  }
  return problems;
}
