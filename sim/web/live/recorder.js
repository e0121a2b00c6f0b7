// The page's recording: while it records, what the person has the device do, and what followed,
// is written down by bmsim as a scenario (the feed's "recording"); each expectation can be
// unticked before Save, which has bmsim write the file and downloads the same text.
import { el } from '#web/live/dom.js';

let told = { recording: false, lines: [] };
const unticked = new Set(); // the expectations' numbers left out of what is saved

async function post(path, body) {
  const response = await fetch(path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  return { ok: response.ok, status: response.status, answer: await response.json().catch(() => ({})) };
}

function say(text, kind) {
  const result = document.getElementById('recording-result');
  result.className = kind;
  result.textContent = text;
}

// What bmsim tells of the recording: {recording, lines: [{kind, text, expectation}]}.
export function showRecording(recording) {
  if (recording.recording && !told.recording) unticked.clear();
  told = recording;
  const button = document.getElementById('record');
  button.textContent = recording.recording ? 'Stop recording' : 'Record';
  button.classList.toggle('recording', recording.recording);
  document.getElementById('recording-state').textContent = recording.recording ? '● recording' : '';
  document.getElementById('save-recording').disabled = !recording.lines.some((l) => l.kind === 'action');
  const list = document.getElementById('recording');
  list.replaceChildren(...recording.lines.map((line) => {
    if (line.kind !== 'expectation') return el('li', { class: line.kind }, line.text);
    const box = el('input', { type: 'checkbox', 'data-expectation': String(line.expectation) });
    box.checked = !unticked.has(line.expectation);
    box.addEventListener('change', () => {
      if (box.checked) unticked.delete(line.expectation);
      else unticked.add(line.expectation);
    });
    return el('li', { class: 'expectation' }, el('label', {}, box, line.text));
  }));
}

async function save() {
  const { ok, status, answer } = await post('/api/record/save', { drop: [...unticked] });
  if (!ok) return say(`${status}: ${answer.error}`, 'error');
  const name = answer.file.split('/').pop();
  const link = el('a', { href: URL.createObjectURL(new Blob([answer.text], { type: 'text/plain' })), download: name });
  document.body.append(link);
  link.click();
  link.remove();
  say(`saved ${answer.file} (and downloaded as ${name}): replay it with bmsim run ${answer.file}, ` +
      `or live with bmsim serve ${answer.file}`, 'ok');
}

export function wireRecorder() {
  document.getElementById('record').addEventListener('click', async () => {
    const { ok, status, answer } = await post('/api/record', { recording: !told.recording });
    if (!ok) say(`${status}: ${answer.error}`, 'error');
    else say(answer.recording ? 'recording: every action from here on, and what follows it' : '', 'ok');
  });
  document.getElementById('save-recording').addEventListener('click', save);
}
