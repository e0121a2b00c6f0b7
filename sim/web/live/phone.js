// The phone: its status bar and look, the lock screen, the home screen with each application's
// state, an application's screen, the banners, and the dimming while the device sleeps.
import { SETTINGS, act, openSettings } from '#web/live/actions.js';
import { el } from '#web/live/dom.js';
import { keepScroll, settingsScreen, enabledFor } from '#web/live/settings.js';
import { CHROME, SAFARI, appOf, describeApp } from '#web/shared/state.js';
import { now, store } from '#web/live/store.js';

const BANNER_SECONDS = 6;
const RADIO = 'com.example.radio';

export function appName(id) {
  const found = store.device.apps.find((a) => a.id === id);
  return found ? found.name : id;
}

export function describe(id) {
  return describeApp(store.state, id, { now: now(), device: store.device, enabled: enabledFor(id) });
}

function icon(id) {
  const name = appName(id);
  const d = describe(id);
  return el('button', {
    class: 'icon', 'data-app': id, 'data-state': d.kind, title: `${name}: ${d.label}. ${d.why}`,
    onclick: () => (id === SETTINGS ? openSettings() : act('launch', id)),
  }, el('span', { class: 'glyph', 'data-app': id }, name.slice(0, 1)),
     el('span', { class: 'name' }, name),
     el('span', { class: 'badge' }, d.label));
}

function lockScreen() {
  const date = new Date();
  return el('div', { class: 'lock-screen', id: 'lock-screen' },
    el('div', { class: 'lock-time' }, date.toTimeString().slice(0, 5)),
    el('div', { class: 'lock-date' }, date.toDateString()),
    el('button', { class: 'slide', onclick: () => act('unlock') },
      store.device.look === 'flat' ? 'slide to unlock' : 'slide to unlock ›'));
}

function homeScreen() {
  return el('div', { class: 'home-screen', id: 'home-screen' },
    el('div', { class: 'grid' }, store.device.apps.map((a) => icon(a.id))));
}

export function browserScreen(browser) {
  const tabs = store.state.tabs[browser] || [];
  return el('div', { class: 'tabs' },
    tabs.length === 0 ? el('p', { class: 'empty' }, 'No tabs opened for copied URLs yet') : null,
    tabs.map((url, i) => el('div', { class: 'tab', 'data-url': url },
      el('span', { class: 'tab-number' }, `${i + 1}`), el('span', { class: 'tab-url' }, url))));
}

function appScreen(id) {
  if (id === SETTINGS) return settingsScreen();
  const title = el('div', { class: 'nav' }, el('span', { class: 'title' }, appName(id)));
  if (id === SAFARI || id === CHROME)
    return el('div', { class: 'app-screen browser', 'data-browser': id }, title, browserScreen(id));
  const lastTick = appOf(store.state, id).lastTick;
  const ticking = lastTick !== null && now() - lastTick < 2.5;
  return el('div', { class: 'app-screen' }, title,
    el('p', { class: 'playing' }, id === RADIO ? (ticking ? '♪ playing' : 'silent') : ''));
}

// The screen is drawn again only when the device told something new (or the minute turned), so
// that a pane keeps its nodes under the pointer; a slider being dragged is left alone.
let signature = '';
export function drawPhone() {
  const { device, state } = store;
  const view = document.getElementById('view');
  const screen = document.getElementById('screen');
  document.getElementById('status-generation').textContent = `iOS ${device.ios} · CF ${device.cf}`;
  document.getElementById('status-clock').textContent = new Date().toTimeString().slice(0, 5);
  screen.classList.toggle('glossy', device.look === 'glossy');
  screen.classList.toggle('asleep', state.sleeping);
  screen.dataset.screen = !state.booted ? 'off' : state.locked ? 'locked'
    : state.foreground ? 'app' : 'home';
  const current = `${store.events.length}|${store.told}|${new Date().getMinutes()}`;
  if (current === signature) return;
  const active = document.activeElement;
  if (view.contains(active) && active.type === 'range') return;
  signature = current;
  let content;
  if (!state.booted) content = el('div', { class: 'booting' }, 'Waiting for the device to boot…');
  else if (state.locked) content = lockScreen();
  else if (state.foreground) content = appScreen(state.foreground);
  else content = homeScreen();
  view.replaceChildren(content);
  keepScroll();
}

// Each banner keeps its node while it shows, so that it slides in once.
const bannerNodes = new Map();
export function drawBanners() {
  const box = document.getElementById('banners');
  const banners = store.state.banners;
  for (const banner of banners) {
    const current = now() - banner.seconds < BANNER_SECONDS;
    if (current && !bannerNodes.has(banner)) {
      const node = el('div', { class: `banner ${banner.kind}` },
        el('div', { class: 'banner-title' }, banner.title),
        el('div', { class: 'banner-message' }, banner.message));
      bannerNodes.set(banner, node);
      box.append(node);
    } else if (!current && bannerNodes.has(banner)) {
      bannerNodes.get(banner).remove();
      bannerNodes.delete(banner);
    }
  }
  for (const [banner, node] of bannerNodes)
    if (!banners.includes(banner)) { node.remove(); bannerNodes.delete(banner); }
}
