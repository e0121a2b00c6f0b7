// The page's reading of the feed (sim/web/live/feed.js), under Node against a made-up server: the
// events of a stream in any cut, the reason of a refused stream, and Last-Event-ID named again
// after a drop or a refusal.
//   node --test feed_test.mjs
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { follow, parseEvent } from '../../sim/web/live/feed.js';

test('an event reads as a browser reads it', () => {
  assert.deepEqual(parseEvent('id: 3\ndata: {"a":1}'), { id: '3', event: 'message', data: '{"a":1}' });
  assert.deepEqual(parseEvent('event: clock\ndata:{"seconds":2}'),
    { id: null, event: 'clock', data: '{"seconds":2}' });
  assert.deepEqual(parseEvent(': a comment\ndata: one\ndata: two\nunknown: x'),
    { id: null, event: 'message', data: 'one\ntwo' });
});

// A server that answers each connection in turn from answers: [status, body, pieces of the
// stream], and keeps the headers each connection sent.
function server(answers) {
  const asked = [];
  const fetch = async (url, { headers }) => {
    asked.push(headers);
    const [status, body, pieces = []] = answers[Math.min(asked.length, answers.length) - 1];
    if (status !== 200) return new Response(JSON.stringify(body), { status });
    return new Response(new ReadableStream({
      start(controller) {
        for (const piece of pieces) controller.enqueue(new TextEncoder().encode(piece));
        controller.close();
      },
    }), { status });
  };
  return { asked, fetch };
}

test('a stream cut anywhere, dropped, refused, then again from after its last event', async () => {
  const { asked, fetch } = server([
    [200, null, ['id: 0\nda', 'ta: {"n":0}\n\nevent: clock\ndata: {"seconds":1}\n\nid: 1\ndata: {"n":1}\n', '\n']],
    [503, { error: '64 pages already follow the device' }],
    [200, null, ['id: 2\ndata: {"n":2}\n\n']],
  ]);
  const told = [];
  const states = [];
  const stop = follow({
    message: (data) => told.push(JSON.parse(data).n),
    clock: (data) => told.push(`clock ${JSON.parse(data).seconds}`),
  }, (state, why) => states.push(why ? `${state}: ${why}` : state), { afterDrop: 0.01, afterRefusal: 0.01, fetch });
  while (asked.length < 4) await new Promise((resolve) => setTimeout(resolve, 5));
  stop();
  assert.deepEqual(told.slice(0, 4), [0, 'clock 1', 1, 2]);
  assert.equal(asked[0]['Last-Event-ID'], undefined);
  assert.equal(asked[1]['Last-Event-ID'], '1');
  assert.equal(asked[2]['Last-Event-ID'], '1');
  assert.equal(asked[3]['Last-Event-ID'], '2');
  assert.equal(states[0], 'live');
  assert.match(states[1], /^dropped: /);
  assert.equal(states[2], 'refused: 64 pages already follow the device; trying again in 0.01 s');
  assert.equal(states[3], 'live');
});
