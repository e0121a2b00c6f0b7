// What the browser tests share: Debian's Chromium, headless, driven by playwright-core, in a
// profile of its own that goes when the browser closes; and bmsim ended as Ctrl-C would end it.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';
export const TIMEOUT = 20000;

export function fail(why) { throw new Error(why); }

// Whether this machine has Chromium; a test without it is skipped (exit status 77).
export function haveChromium() { return existsSync(CHROMIUM); }

// A browser with one page, the errors that page raises gathered in errors; close() ends the
// browser and removes its profile.
export async function openBrowser(viewport) {
  const profile = mkdtempSync(path.join(tmpdir(), 'bm-chromium-'));
  const removeProfile = () => rmSync(profile, { recursive: true, force: true });
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM, headless: true, viewport,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  } catch (error) {
    removeProfile();
    throw error;
  }
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  return {
    page,
    errors,
    close: async () => {
      await context.close().catch(() => {});
      removeProfile();
    },
  };
}

// Ends a child process with signal, as Ctrl-C would, and kills it when it has not ended within
// grace milliseconds; nothing when it has ended.
export async function stopChild(child, signal, grace) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), grace);
  await ended;
  clearTimeout(timer);
}
