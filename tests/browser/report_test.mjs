// bmsim's report pages in a real browser: Debian's Chromium, headless, driven by playwright-core.
//   node report_test.mjs CASE BMSIM SCENARIOS SCREENSHOTS OUTPUT
// runs bmsim on SCENARIOS/CASE.scn (run --report --trace, or matrix --report) into a folder under
// OUTPUT, opens the page it wrote from disk, checks the facts its picture must show, saves
// SCREENSHOTS/report-CASE.png, and stops the browser and bmsim, also when a check fails.
// Exit status 0 passed, 1 failed, 77 skipped (no Chromium here).
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { CHROMIUM, TIMEOUT, fail, haveChromium, openBrowser, stopChild } from './harness.mjs';
import { traceProblems } from './trace_format.mjs';

const [caseName, bmsim, scenarios, screenshots, output] = process.argv.slice(2);
const checkout = path.resolve(scenarios, '..', '..');

// bmsim with arguments, from the checkout; its exit status and what it wrote. Stopped when the
// test ends first.
let running = null;
function bmsimRun(args, seconds) {
  return new Promise((resolve, reject) => {
    const child = spawn(bmsim, args, { cwd: checkout, stdio: ['ignore', 'pipe', 'pipe'] });
    running = child;
    let said = '';
    child.stdout.on('data', (chunk) => { said += chunk; });
    child.stderr.on('data', (chunk) => { said += chunk; });
    const timer = setTimeout(() => { child.kill('SIGINT'); reject(new Error(`bmsim ${args[0]} took over ${seconds} s:\n${said}`)); }, seconds * 1000);
    child.on('exit', (code) => { clearTimeout(timer); running = null; resolve({ code, said }); });
  });
}


// The segments a track draws: {kind, from, to, deadline}.
function segments(page, track) {
  return page.$$eval(`g.track[data-track="${track}"] rect.segment`, (rects) => rects.map((r) => ({
    kind: r.dataset.kind, from: Number(r.dataset.from), to: Number(r.dataset.to),
    deadline: r.dataset.deadline === undefined ? null : Number(r.dataset.deadline),
  })));
}

// Moves the pointer over the chart, on the device's row, a few pixels after a time of the run.
async function pointAt(page, seconds, pixels = 3) {
  const chart = await page.$eval('svg.tracks', (svg) => {
    const box = svg.getBoundingClientRect();
    const at = (name) => Number(svg.dataset[name]);
    return {
      left: box.left, top: box.top, from: at('from'), to: at('to'),
      plotLeft: at('plotLeft'), plotWidth: at('plotWidth'), firstRow: at('firstRow'),
    };
  });
  const x = chart.plotLeft + ((seconds - chart.from) / (chart.to - chart.from)) * chart.plotWidth;
  await page.mouse.move(chart.left + x + pixels, chart.top + chart.firstRow);
}

const cases = {
  // A known run: the enabled radio kept alive past its background time while Safari is
  // suspended; the device asleep after PreventSleepTime; a failed expectation beside the events
  // nearest it; a hover and a zoom; the same run as a trace.
  async report(page, folder) {
    const trace = path.join(folder, 'trace.json');
    const { code, said } = await bmsimRun(['--clock=device', 'run', '--report', folder, '--trace', trace, 'tests/browser/report.scn'], 120);
    if (code !== 1 || !said.includes(`report: ${folder}/report.html`) || !said.includes(`trace: ${trace}`))
      fail(`bmsim run ended ${code}, saying:\n${said}`);
    await page.goto(pathToFileURL(path.join(folder, 'report.html')).href);
    await page.waitForSelector('svg.tracks', { timeout: TIMEOUT });
    // The page says what the run took on both clocks as bmsim run's closing line does.
    const times = /^tests\/browser\/report\.scn: FAILED \((.+ of device time in .+ s)\)$/m.exec(said);
    const summary = await page.textContent('.run .summary');
    if (!times || !summary.includes(`; ${times[1]}; `)) fail(`bmsim run said "${times?.[0]}"; the page says "${summary}"`);

    const background = 3; // the scenario's background-time
    const radio = await segments(page, 'com.example.radio');
    const kept = radio.find((s) => s.kind === 'kept-alive');
    if (!kept || kept.deadline === null || !(kept.to > kept.deadline + 2) || Math.abs(kept.deadline - kept.from - background) > 0.5)
      fail(`the radio is not drawn kept alive past its background time: ${JSON.stringify(radio)}`);
    const safari = await segments(page, 'com.apple.mobilesafari');
    if (!safari.some((s) => s.kind === 'suspended') || safari.some((s) => s.kind === 'kept-alive'))
      fail(`Safari is not drawn suspended: ${JSON.stringify(safari)}`);

    const device = await segments(page, 'device');
    const locked = device.find((s) => s.kind === 'locked');
    const asleep = device.find((s) => s.kind === 'asleep');
    if (!locked || !asleep || !(asleep.from - locked.from >= 9.5) || !(asleep.to - asleep.from >= 1))
      fail(`the device is not drawn asleep after PreventSleepTime (10 s): ${JSON.stringify(device)}`);

    const failed = await page.$$eval('.lines .line[data-outcome="failed"]', (lines) => lines.map((line) => ({
      source: line.querySelector('.source').textContent,
      expected: line.querySelector('.failure .expected code')?.textContent,
      nearest: [...line.querySelectorAll('.nearest-event')].map((n) => n.textContent),
    })));
    if (failed.length !== 1 || failed[0].expected !== 'app.launch id=com.example.radio mode=background' ||
        !failed[0].nearest.some((n) => n.includes('app.launch id=com.example.radio mode=foreground') &&
                                       n.includes('mode=foreground (expected background)')))
      fail(`the failed expectation is not shown beside the nearest events: ${JSON.stringify(failed)}`);
    const held = await page.$$eval('.lines .line[data-outcome="held"]', (lines) => lines.length);
    if (held < 8) fail(`${held} lines are shown held`);

    await pointAt(page, asleep.from);
    await page.waitForSelector('.chart-tip:not([hidden])', { timeout: TIMEOUT });
    const tip = await page.textContent('.chart-tip');
    if (!tip.includes('Device: Asleep') || !tip.includes('device.sleep'))
      fail(`the pointer at the sleep shows "${tip}"`);

    const span = () => page.$eval('svg.tracks', (svg) => Number(svg.dataset.to) - Number(svg.dataset.from));
    const whole = await span();
    await page.click('button[data-zoom="zoom-in"]');
    if (Math.abs((await span()) - whole / 2) > 0.01) fail(`zoomed in, the chart shows ${await span()} s of ${whole} s`);
    await page.click('button[data-zoom="zoom-fit"]');
    await pointAt(page, kept.deadline + 1);
    await page.waitForSelector('.chart-tip:not([hidden])', { timeout: TIMEOUT });

    const problems = traceProblems(JSON.parse(readFileSync(trace, 'utf8')));
    if (problems.length) fail(`the trace breaks the format's rules:\n${problems.slice(0, 10).join('\n')}`);
  },

  // A scenario at two generations: its sections by generation, held or not for that generation,
  // and each run's tracks on the one page.
  async matrix(page, folder) {
    const { code, said } = await bmsimRun(['matrix', '--ios', '5.0,7.0', '--report', folder, 'tests/browser/matrix.scn'], 120);
    if (code !== 0 || !said.includes('iOS 5.0  started') || !said.includes('(2 of 2 done)'))
      fail(`bmsim matrix ended ${code}, saying:\n${said}`);
    await page.goto(pathToFileURL(path.join(folder, 'index.html')).href);
    await page.waitForSelector('section#run-7\\.0 svg.tracks', { timeout: TIMEOUT });
    const table = await page.$$eval('table.matrix-table tr', (rows) => rows.slice(1).map((row) =>
      [...row.querySelectorAll('td.cell')].map((cell) => `${cell.dataset.generation} ${cell.dataset.outcome}`)));
    const expected = [['5.0 held', '7.0 held'], ['5.0 n/a', '7.0 held'], ['5.0 held', '7.0 n/a']];
    if (JSON.stringify(table) !== JSON.stringify(expected))
      fail(`the table reads ${JSON.stringify(table)}, not ${JSON.stringify(expected)}`);
    if ((await page.$$('section.generation svg.tracks')).length !== 2) fail('not every run is drawn');
    const matrix = JSON.parse(readFileSync(path.join(folder, 'matrix.json'), 'utf8'));
    if (matrix.sections.length !== 3) fail(`matrix.json holds ${JSON.stringify(matrix)}`);
  },
};

async function main() {
  if (!cases[caseName]) fail(`no case "${caseName}"`);
  if (!haveChromium()) {
    console.log(`skipped: ${CHROMIUM} is not installed`);
    return 77;
  }
  mkdirSync(screenshots, { recursive: true });
  const folder = path.join(output, caseName);
  rmSync(folder, { recursive: true, force: true });
  let browser = null;
  try {
    browser = await openBrowser({ width: 1500, height: 900 });
    const { page, errors } = browser;
    const fetched = [];
    page.on('request', (request) => fetched.push(request.url()));
    try {
      await cases[caseName](page, folder);
      if (errors.length) fail(`the page raised: ${errors.join('; ')}`);
      // The page opens from disk alone: it asks for nothing but itself.
      const elsewhere = fetched.filter((url) => !url.startsWith('file:') || !url.endsWith('.html'));
      if (elsewhere.length) fail(`the page asked for ${elsewhere.join(', ')}`);
    } finally {
      if (page.url().startsWith('file:'))
        await page.screenshot({ path: path.join(screenshots, `report-${caseName}.png`) });
    }
    console.log(`browser.${caseName}: passed (page ${folder}, screenshot ${path.join(screenshots, `report-${caseName}.png`)})`);
    return 0;
  } catch (error) {
    console.log(`browser.${caseName}: FAILED: ${error.message}`);
    return 1;
  } finally {
    await stopChild(running, 'SIGINT', 30000);
    if (browser) await browser.close();
  }
}

process.exitCode = await main();
