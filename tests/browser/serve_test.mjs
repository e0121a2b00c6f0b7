// bmsim serve's page in a real browser: Debian's Chromium, headless, driven by playwright-core.
//   node serve_test.mjs CASE BMSIM SCENARIOS SCREENSHOTS
// starts `bmsim serve --port 0 [SCENARIOS/CASE.scn]`, opens its page, checks what the case
// shows, saves SCREENSHOTS/CASE.png, and stops the browser and bmsim, also when a check fails.
// Exit status 0 passed, 1 failed, 77 skipped (no Chromium here).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { CHROMIUM, TIMEOUT, fail, haveChromium, openBrowser, stopChild } from './harness.mjs';

const [caseName, bmsim, scenarios, screenshots] = process.argv.slice(2);

// The checkout: bmsim runs there and is given the scenario's path from there, which its page shows
// (and the screenshots with it) the same on every machine.
const checkout = path.resolve(scenarios, '..', '..');

// bmsim serve, its address once it has printed it; what its page records is saved in recordings.
function startServe(scenario, recordings) {
  // Skipping ahead is the paced clock's: that case keeps it whatever clock bmsim is told to use.
  const args = [...(caseName === 'skip' ? ['--clock=paced'] : []), 'serve', '--port', '0',
    '--recordings', recordings];
  if (scenario) args.push(path.relative(checkout, scenario));
  const child = spawn(bmsim, args, { cwd: checkout, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const address = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('bmsim serve printed no address')), TIMEOUT);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const found = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(output);
      if (found) { clearTimeout(timer); resolve(found[0]); }
    });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('exit', (code) => reject(new Error(`bmsim serve ended (${code}): ${output}`)));
  });
  return { child, address, output: () => output };
}


// A raw request, with headers that a browser would not let a page choose.
function request(address, method, headers, body) {
  const url = new URL('/api/action', address);
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The events the page has been told, from its timeline.
async function timeline(page, name) {
  return page.$$eval(`#timeline li[data-name="${name}"]`, (lines) =>
    lines.map((line) => Number(line.querySelector('.time').textContent)));
}

// The keys of the rows that the Settings app last said its pane shows (its settings.rows event,
// whose whole value is the tooltip of a long one), and those of the rows the page draws.
async function settingsKeys(page, pane) {
  const told = await page.$$eval('#timeline li[data-name="settings.rows"]', (lines, name) => {
    const field = (line, key) => {
      const found = [...line.querySelectorAll('.field')].find((f) => f.firstChild.textContent === key + '=');
      return found ? found.title || found.textContent.slice(key.length + 1) : '';
    };
    const last = lines.filter((line) => field(line, 'pane') === name).pop();
    return last ? field(last, 'keys') : null;
  }, pane);
  const drawn = await page.$$eval('#pane-list .cell[data-key]', (cells) => cells.map((c) => c.dataset.key));
  return { told: told === null ? null : told.split(',').filter(Boolean), drawn };
}

async function expectPaneAsTold(page, pane) {
  const { told, drawn } = await settingsKeys(page, pane);
  if (JSON.stringify(told) !== JSON.stringify(drawn))
    fail(`the Settings app shows ${JSON.stringify(told)}, the page draws ${JSON.stringify(drawn)}`);
}

// The phone's look and whether backboardd can be restarted, as the device's generation has them.
async function expectGeneration(page, { look, backboardd }) {
  const glossy = await page.$eval('#screen', (screen) => screen.classList.contains('glossy'));
  const restartable = await page.$eval('#restart-backboardd', (button) => !button.disabled);
  if (glossy !== (look === 'glossy')) fail(`the phone is ${glossy ? '' : 'not '}glossy`);
  if (restartable !== backboardd) fail(`backboardd can${restartable ? '' : 'not'} be restarted`);
}

async function waitForActionPlayed(page, text) {
  await page.waitForFunction((t) => document.getElementById('action-result').textContent === `played: ${t}`,
    text, { timeout: TIMEOUT });
}

const cases = {
  // The page shows the device boot: the platform in the status bar, then the home screen.
  async boot(page) {
    await page.waitForSelector('#timeline li[data-name="device.boot"]', { timeout: TIMEOUT });
    await page.waitForSelector('#screen[data-screen="home"] .icon[data-app="com.example.radio"]');
    const generation = await page.textContent('#status-generation');
    if (!generation.includes('iOS 7.0') || !generation.includes('847.20'))
      fail(`status bar shows "${generation}"`);
    if ((await page.textContent('#connection')) !== 'live') fail('the feed is not live');
    await expectGeneration(page, { look: 'flat', backboardd: true });
  },

  // The enabled radio plays on past its background time while Safari, a stock app on iOS 6 with
  // its survivor switch off, is suspended.
  async 'kept-alive'(page) {
    const radio = '#apps tr[data-app="com.example.radio"]';
    await page.waitForSelector(`${radio}[data-state="kept-alive"]`, { timeout: TIMEOUT });
    await page.waitForSelector('#apps tr[data-app="com.apple.mobilesafari"][data-state="suspended"]',
      { timeout: TIMEOUT });
    await page.waitForFunction((row) => document.querySelector(row + ' .why').textContent
      .includes('past its background time'), radio, { timeout: TIMEOUT });
    const why = await page.textContent(`${radio} .why`);
    if (!why.includes('BMEnable-com.example.radio') ||
        !why.includes("backboardd keeps its task's assertion without a time limit"))
      fail(`the radio's reason reads "${why}"`);
    await expectGeneration(page, { look: 'glossy', backboardd: true });
    await page.waitForSelector('#home-screen .icon[data-app="com.example.radio"][data-state="kept-alive"]');
    await page.waitForSelector('#home-screen .icon[data-app="com.apple.mobilesafari"][data-state="suspended"]');
    // The tracks, drawn live: the radio kept alive past its background time, Safari suspended.
    await page.waitForFunction(() => [...document.querySelectorAll(
      '#tracks g.track[data-track="com.example.radio"] rect.segment[data-kind="kept-alive"]')]
      .some((r) => Number(r.dataset.to) > Number(r.dataset.deadline) + 1), null, { timeout: TIMEOUT });
    await page.waitForSelector('#tracks g.track[data-track="com.apple.mobilesafari"] rect.segment[data-kind="suspended"]',
      { timeout: TIMEOUT });
    if (await page.$('#tracks g.track[data-track="com.apple.mobilesafari"] rect.segment[data-kind="kept-alive"]'))
      fail('Safari is drawn kept alive');
  },

  // Before iOS 6 SpringBoard keeps the assertions, and there is no backboardd to restart.
  async older(page) {
    const radio = '#apps tr[data-app="com.example.radio"]';
    await page.waitForSelector(`${radio}[data-state="kept-alive"]`, { timeout: TIMEOUT });
    const why = await page.textContent(`${radio} .why`);
    if (!why.includes("SpringBoard keeps its task's assertion without a time limit"))
      fail(`the radio's reason reads "${why}"`);
    await expectGeneration(page, { look: 'glossy', backboardd: false });
  },

  // Locked, the phone shows its lock screen, stays lit for PreventSleepTime (10 s at least), then
  // dims into sleep.
  async sleep(page) {
    await page.waitForSelector('#apps tr[data-app="com.example.radio"][data-state="kept-alive"]',
      { timeout: TIMEOUT });
    await page.click('#power');
    await page.waitForSelector('#screen[data-screen="locked"] #lock-screen', { timeout: TIMEOUT });
    if (await page.$('#screen.asleep')) fail('asleep at once');
    await page.waitForSelector('#screen.asleep', { timeout: 30000 });
    const [locked] = await timeline(page, 'device.lock');
    const [slept] = await timeline(page, 'device.sleep');
    if (!(slept - locked >= 9.5)) fail(`slept ${slept - locked} s after the lock`);
    // The device's track, drawn live, asleep from then on.
    await page.waitForSelector('#tracks g.track[data-track="device"] rect.segment[data-kind="asleep"]', { timeout: TIMEOUT });
    const asleep = await page.$eval('#tracks g.track[data-track="device"] rect.segment[data-kind="asleep"]',
      (r) => Number(r.dataset.from));
    if (Math.abs(asleep - slept) > 0.01) fail(`the device's track sleeps at ${asleep} s, the timeline at ${slept} s`);
    await page.waitForTimeout(1500); // the dimming's transition
  },

  // Skipping the clock ahead: to the next event, the sleep after the lock, at once in device time;
  // by seconds, the device's time ahead of the wall clock's by as many; a skip bmsim cannot take
  // is refused with why and moves nothing.
  async skip(page) {
    await page.waitForSelector('#apps tr[data-app="com.example.radio"][data-state="kept-alive"]',
      { timeout: TIMEOUT });
    // The device's time less the wall clock's, as the header tells them.
    const ahead = () => page.$eval('#clock-times', (box) =>
      Number(box.querySelector('#device-time').dataset.seconds) - Number(box.querySelector('#wall-time').dataset.seconds));
    const aheadBy = (from, seconds) => page.waitForFunction(([from, seconds]) => {
      const told = (id) => Number(document.getElementById(id).dataset.seconds);
      return told('device-time') - told('wall-time') - from >= seconds - 0.3;
    }, [from, seconds], { timeout: TIMEOUT });
    // What the page says of the skip a click asks for.
    const result = async (selector) => {
      await page.$eval('#action-result', (node) => { node.textContent = ''; });
      await page.click(selector);
      await page.waitForFunction(() => {
        const node = document.getElementById('action-result');
        return node.textContent !== '' && !node.classList.contains('pending');
      }, null, { timeout: TIMEOUT }).catch((e) => { throw new Error(`${selector}: ${e.message}`); });
      return page.textContent('#action-result');
    };
    // Nothing skipped yet: a few seconds on, the paced device keeps to the wall clock.
    await page.waitForFunction(() => Number(document.getElementById('device-time').dataset.seconds) >= 3,
      null, { timeout: TIMEOUT });
    const before = await ahead();
    // Never ahead; behind only as far as a busy machine keeps the device from resting.
    if (before > 1.5 || before < -5) fail(`unskipped, the device is ${before} s ahead of the wall clock`);
    await page.click('#power');
    await page.waitForSelector('#screen[data-screen="locked"] #lock-screen', { timeout: TIMEOUT });
    const [locked] = await timeline(page, 'device.lock');
    const clicked = Number(await page.getAttribute('#device-time', 'data-seconds'));
    if (await page.$('#screen.asleep')) fail('asleep at once');
    const said = await result('#skip-next');
    if (!said.startsWith('skipped to device.sleep at ')) fail(`the page says "${said}"`);
    await page.waitForSelector('#screen.asleep', { timeout: TIMEOUT });
    const [slept] = await timeline(page, 'device.sleep');
    if (!(slept - locked >= 9.5)) fail(`slept ${slept - locked} s after the lock`);
    // All of the wait left when the skip was asked was skipped.
    await aheadBy(before, slept - clicked - 0.5);

    // Refused, each with why; then a skip taken: the device is ahead by that skip alone.
    const start = await ahead();
    for (const [typed, words] of [['-5', 'is -5'], ['0', 'is 0'], ['ten', 'is "ten"'], ['', 'is ""'],
      ['86400', 'at most 3600']]) {
      await page.fill('#skip-seconds', typed);
      const refused = await result('#skip-by');
      if (!refused.startsWith('400: ') || !refused.includes(words)) fail(`"${typed}": the page says "${refused}"`);
    }
    for (const [how, seconds, words] of [['button[data-seconds="60"]', 60, 'skipped 1 min 00 s'],
      ['#skip-by', 2.5, 'skipped 2.5 s']]) {
      const from = await ahead();
      if (how === '#skip-by') await page.fill('#skip-seconds', String(seconds));
      const skipped = await result(`#skip-controls ${how}`);
      if (!skipped.startsWith(words)) fail(`skipping ${seconds} s: the page says "${skipped}"`);
      await aheadBy(from, seconds);
    }
    const moved = (await ahead()) - start;
    // Within what a slow machine's lag moves by meanwhile (a sanitized build's is about half a
    // second); the refused skips would have moved it by more, or not at all.
    if (Math.abs(moved - 62.5) > 1.5) fail(`the device went ${moved} s ahead of the wall clock, not 62.5 s`);
  },

  // A URL copied in the page: a banner on the phone, and a new tab in Safari's screen.
  async 'copy-url'(page) {
    const url = 'http://example.com/from-the-page';
    await page.waitForSelector('#apps tr[data-app="com.apple.mobilesafari"][data-state="background"]',
      { timeout: TIMEOUT });
    await page.fill('#copy-text', `Have a look: ${url}`);
    await page.click('#copy');
    await page.waitForSelector(`#safari-card .tab[data-url="${url}"]`, { timeout: TIMEOUT });
    const banner = await page.waitForSelector('#banners .banner', { timeout: TIMEOUT });
    const text = await banner.textContent();
    if (!text.includes('Safari') || !text.includes(`Opened ${url}`)) fail(`the banner reads "${text}"`);
    await page.click('#home-screen .icon[data-app="com.apple.mobilesafari"]');
    await page.waitForSelector(`#screen .app-screen.browser .tab[data-url="${url}"]`, { timeout: TIMEOUT });
  },

  // A switch turned on in the page's Settings pane is stored as the Settings app stores it and
  // reaches SpringBoard: a copied URL then goes to the reading list.
  async switch(page) {
    await page.waitForSelector('#screen[data-screen="home"]', { timeout: TIMEOUT });
    await page.click('.icon[data-app="com.apple.Preferences"]');
    await page.waitForSelector('#pane-list[data-pane="BrightmantlePreferenceController"]', { timeout: TIMEOUT });
    await page.click('.link-cell:has-text("Copied URLs")');
    await page.waitForSelector('#pane-list[data-pane="URLCopyFeatureDetailPreferenceViewController"]',
      { timeout: TIMEOUT });
    await page.click('input.switch[data-key="AddToReadingList"]');
    await page.waitForSelector('#timeline li[data-name="settings.set"]', { timeout: TIMEOUT });
    await page.waitForSelector('input.switch[data-key="AddToReadingList"]:checked', { timeout: TIMEOUT });
    await page.waitForTimeout(1000); // the hosts reload on the notification
    const url = 'http://example.com/read-later';
    await page.fill('#copy-text', url);
    await page.click('#copy');
    await page.waitForSelector(`#reading-list li[data-url="${url}"]`, { timeout: TIMEOUT });
  },

  // The page draws the rows that the Settings app shows on the root pane; four drags past its
  // end: the hidden group appears on the fourth, not before.
  async overscroll(page) {
    await page.waitForSelector('#screen[data-screen="home"]', { timeout: TIMEOUT });
    await page.click('.icon[data-app="com.apple.Preferences"]');
    const list = '#pane-list[data-pane="BrightmantlePreferenceController"]';
    await page.waitForSelector(list, { timeout: TIMEOUT });
    await page.waitForSelector('input.switch[data-key="BMEnable-com.example.radio"]', { timeout: TIMEOUT });
    await page.waitForSelector('#timeline li[data-name="settings.rows"]', { timeout: TIMEOUT });
    await expectPaneAsTold(page, 'BrightmantlePreferenceController');
    for (let drag = 1; drag <= 4; ++drag) {
      await page.$eval('#action-result', (node) => { node.textContent = ''; });
      await page.$eval('#pane-list', (node) => { node.scrollTop = node.scrollHeight; });
      const box = await page.$eval('#pane-list', (node) => {
        const { x, y, width, height } = node.getBoundingClientRect();
        return { x, y, width, height };
      });
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, 300);
      await waitForActionPlayed(page, 'settings overscroll 100');
      const revealed = await page.getAttribute('#pane-list', 'data-revealed');
      if (drag < 4 && revealed !== 'no') fail(`the hidden group shows after ${drag} drags`);
    }
    await page.waitForSelector(`${list}[data-revealed="yes"] input.switch[data-key="Mobilizer"]`,
      { timeout: TIMEOUT });
    await expectPaneAsTold(page, 'BrightmantlePreferenceController');
    await page.$eval('#pane-list', (node) => { node.scrollTop = node.scrollHeight; });
  },

  // Another site's page cannot drive the device, nor can a request naming another host or
  // origin; a bad body is refused with why; none of them changes anything.
  async origin(page, address) {
    await page.waitForSelector('#screen[data-screen="home"]', { timeout: TIMEOUT });
    const port = new URL(address).port;
    const lock = JSON.stringify({ action: 'lock' });
    const json = { 'Content-Type': 'application/json' };
    const refusals = [
      [{ ...json, Origin: 'http://evil.example' }, lock, 403, 'Origin'],
      [{ ...json, Host: `evil.example:${port}` }, lock, 403, 'Host'],
      [json, '{"action": "lock"', 400, 'not a JSON object'],
      [json, JSON.stringify({ action: 'expect', arguments: ['device.lock'] }), 400, 'not an action'],
      [json, JSON.stringify({ action: 'launch', arguments: ['com.example.none'] }), 400, 'unknown app'],
      [json, JSON.stringify({ action: 'copy', arguments: ['a\u0000reboot'] }), 400, 'as it was sent'],
      [{ 'Content-Type': 'text/plain' }, lock, 400, 'JSON body'],
      [{}, undefined, 405, 'POSTed', 'GET'],
    ];
    for (const [headers, body, status, words, method = 'POST'] of refusals) {
      const answer = await request(address, method, headers, body);
      if (answer.status !== status || !answer.text.includes(words))
        fail(`${JSON.stringify(headers)} ${body}: ${answer.status} ${answer.text}`);
    }
    // A page of another origin tries in the same browser.
    const foreign = http.createServer((_, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end('<p>another site</p>');
    });
    await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
    try {
      const other = await page.context().newPage();
      await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
      const outcome = await other.evaluate(async (target) => {
        try {
          const response = await fetch(target + 'api/action', {
            method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ action: 'lock' }),
          });
          return `answered ${response.status}`;
        } catch (error) {
          return 'refused';
        }
      }, address);
      await other.close();
      if (outcome !== 'refused') fail(`the other site's request was ${outcome}`);
    } finally {
      foreign.close();
    }
    // The page's own bad request (its launch control given an application the device lacks):
    // refused with why, shown where the page shows its actions.
    await page.$eval('#app-choice', (choice) => {
      choice.append(new Option('None', 'com.example.none'));
      choice.value = 'com.example.none';
    });
    await page.click('#launch');
    await page.waitForSelector('#action-result:not(.pending)', { timeout: TIMEOUT });
    const said = await page.textContent('#action-result');
    if (!said.startsWith('400: unknown app "com.example.none"')) fail(`the page says "${said}"`);
    await page.waitForTimeout(1000);
    if ((await timeline(page, 'device.lock')).length !== 0) fail('the device was locked');
    if (!(await page.$('#screen[data-screen="home"]'))) fail('the phone left its home screen');
  },

  // With as many pages open as bmsim serve feeds, one more is refused and says why; once a page
  // closes, it connects by itself and shows the device as the others do.
  async crowded(page, address) {
    await page.waitForSelector('#timeline li[data-name="device.boot"]', { timeout: TIMEOUT });
    const streams = [];
    const open = () => new Promise((resolve, reject) => {
      const req = http.get(new URL('/api/events', address), { agent: false }, (res) => {
        if (res.statusCode !== 200) reject(new Error(`a stream was refused: ${res.statusCode}`));
        res.once('data', () => resolve(req));
        res.on('error', () => {});
      });
      req.on('error', () => {});
    });
    try {
      // The page holds one stream; the rest up to the bound from here.
      for (let i = 1; i < 64; ++i) streams.push(await open());
      const crowded = await page.context().newPage();
      await crowded.goto(address);
      await crowded.waitForFunction(() => document.getElementById('connection').textContent
        .startsWith('refused: 64 pages already follow the device'), null, { timeout: TIMEOUT });
      const said = await crowded.textContent('#connection');
      if (!said.includes('trying again in')) fail(`the refused page says "${said}"`);
      streams.pop().destroy();
      await crowded.waitForFunction(() => document.getElementById('connection').textContent === 'live',
        null, { timeout: TIMEOUT });
      await crowded.waitForSelector('#timeline li[data-name="device.boot"]', { timeout: TIMEOUT });
      await crowded.close();
    } finally {
      for (const req of streams) req.destroy();
    }
  },

  // What a person does becomes a scenario: recorded on the page, saved, played again by bmsim
  // run, and failing at the tab's expectation once the tab's option is off.
  async record(page, address, { recordings }) {
    await page.waitForSelector('#screen[data-screen="home"]', { timeout: TIMEOUT });
    await page.click('#record');
    await page.waitForSelector('#record.recording', { timeout: TIMEOUT });
    await page.selectOption('#app-choice', 'com.apple.mobilesafari');
    await page.click('#launch');
    await waitForActionPlayed(page, 'launch com.apple.mobilesafari');
    await page.click('#home-button');
    await waitForActionPlayed(page, 'home');
    await page.waitForTimeout(1500);
    const url = 'http://example.com/recorded';
    await page.fill('#copy-text', `see ${url}`);
    await page.click('#copy');
    await waitForActionPlayed(page, `copy "see ${url}"`);
    const tab = `expect tab browser=com.apple.mobilesafari url=${url}`;
    await page.waitForFunction((t) => [...document.querySelectorAll('#recording li.expectation')]
      .some((li) => li.textContent === t), tab, { timeout: TIMEOUT });
    await page.locator('#recorder').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(screenshots, 'recording.png') });
    await page.click('#record');
    await page.waitForSelector('#record:not(.recording)', { timeout: TIMEOUT });
    // The banner's expectation unticked: left out of what is saved.
    await page.locator('#recording li.expectation', { hasText: 'expect banner' }).locator('input')
      .uncheck({ timeout: TIMEOUT });
    const downloaded = page.waitForEvent('download', { timeout: TIMEOUT });
    await page.click('#save-recording');
    const download = await downloaded;
    await page.waitForSelector('#recording-result.ok', { timeout: TIMEOUT });
    const said = await page.textContent('#recording-result');
    const file = path.join(recordings, 'recording-1.scn');
    if (!said.startsWith(`saved ${file}`) || !said.includes(`bmsim run ${file}`))
      fail(`the page says "${said}"`);
    const text = readFileSync(file, 'utf8');
    if (readFileSync(await download.path(), 'utf8') !== text) fail('the download is not the file saved');
    const lines = text.split('\n');
    if (!lines[0].startsWith('device ios=7.0') || !lines.includes(tab) || text.includes('expect banner'))
      fail(`saved:\n${text}`);
    const replay = (scenario) => spawnSync(bmsim, ['run', scenario], { encoding: 'utf8', timeout: 90000 });
    const held = replay(file);
    if (held.status !== 0) fail(`bmsim run of the recording: ${held.status}\n${held.stdout}`);
    const off = path.join(recordings, 'tab-off.scn');
    writeFileSync(off, [lines[0], 'write OpenTabBackgroundSafari false', ...lines.slice(1)].join('\n'));
    const failed = replay(off);
    const at = lines.indexOf(tab) + 2;
    if (failed.status !== 1 || !failed.stdout.includes(`FAILED line ${at}: ${tab}`))
      fail(`with the tab's option off: ${failed.status}\n${failed.stdout}`);
  },
};

async function main() {
  if (!cases[caseName]) fail(`no case "${caseName}"`);
  if (!haveChromium()) {
    console.log(`skipped: ${CHROMIUM} is not installed`);
    return 77;
  }
  mkdirSync(screenshots, { recursive: true });
  // A case may set its scene with another's scenario.
  const scenario = path.join(scenarios, `${{ skip: 'sleep' }[caseName] ?? caseName}.scn`);
  let browser = null;
  let serve = null;
  const recordings = mkdtempSync(path.join(tmpdir(), 'bm-recordings-'));
  try {
    // The browser first: the scenario plays as soon as bmsim serve starts, and the page must be
    // open while it plays, however long a loaded machine takes to start Chromium.
    browser = await openBrowser({ width: 1400, height: 820 });
    const { page, errors } = browser;
    serve = startServe(existsSync(scenario) ? scenario : null, recordings);
    const address = await serve.address;
    await page.goto(address);
    try {
      // The page's actions are taken once the scenario that sets the scene has played.
      if (existsSync(scenario))
        await page.waitForSelector('#run-status[data-state="held"]', { timeout: 60000 });
      await cases[caseName](page, address, { recordings });
      if (errors.length) fail(`the page raised: ${errors.join('; ')}`);
    } finally {
      await page.screenshot({ path: path.join(screenshots, `${caseName}.png`) });
    }
    console.log(`browser.${caseName}: passed (screenshot ${path.join(screenshots, caseName + '.png')})`);
    return 0;
  } catch (error) {
    console.log(`browser.${caseName}: FAILED: ${error.message}`);
    if (serve)
      console.log('bmsim serve said:\n' + serve.output().split('\n').slice(-40).join('\n'));
    return 1;
  } finally {
    if (browser) await browser.close();
    if (serve) await stopChild(serve.child, 'SIGTERM', 15000);
    rmSync(recordings, { recursive: true, force: true });
  }
}

process.exitCode = await main();
