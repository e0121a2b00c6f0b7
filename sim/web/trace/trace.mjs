// bmsim run --trace: node trace.mjs RUN.json TRACE.json writes the run that bmsim recorded
// (sim/record/run_record.h) in the Trace Event Format, with the same tracks as the report's chart.
import { readFileSync, writeFileSync } from 'node:fs';

import { toTrace } from '#web/trace/trace.js';

const [recordPath, tracePath] = process.argv.slice(2);
if (!recordPath || !tracePath) {
  console.error('usage: node trace.mjs RUN.json TRACE.json');
  process.exit(2);
}
writeFileSync(tracePath, JSON.stringify(toTrace(JSON.parse(readFileSync(recordPath, 'utf8')))));
