// The device's feed, GET /api/events (server-sent events), read with fetch rather than
// EventSource: so that the page can say why bmsim refused a stream (it feeds a bounded number of
// pages at once), and name the last event it has in Last-Event-ID whenever it connects again,
// whether the stream was refused or dropped.


// One server-sent event's text (its lines without the blank one that ends it) as
// { id, event, data }; a line it does not know is left out, as a browser leaves it out.
export function parseEvent(text) {
  const told = { id: null, event: 'message', data: [] };
  for (const line of text.split('\n')) {
    const colon = line.indexOf(':');
    if (colon === 0) continue; // a comment
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'id') told.id = value;
    else if (field === 'event') told.event = value;
    else if (field === 'data') told.data.push(value);
  }
  return { id: told.id, event: told.event, data: told.data.join('\n') };
}

// Follows the feed until stopped (the function it answers): handlers[event](data) for each event
// ('message' for the timeline's, with its id), and onState(state, why) as the stream opens
// ('live'), drops ('dropped') or is refused ('refused', with bmsim's reason). It tries again
// afterDrop seconds after a stream that dropped, afterRefusal after one that was refused.
export function follow(handlers, onState,
  { afterDrop = 1, afterRefusal = 5, fetch = globalThis.fetch } = {}) {
  let last = null; // the id of the last timeline event received
  let stopped = false;
  let timer = null;
  const connect = async () => {
    let retry = afterDrop;
    try {
      const headers = { Accept: 'text/event-stream' };
      if (last !== null) headers['Last-Event-ID'] = last;
      const response = await fetch('/api/events', { headers, cache: 'no-store' });
      if (!response.ok) {
        const body = await response.json().catch(() => ({}));
        retry = afterRefusal;
        onState('refused', `${body.error ?? `HTTP ${response.status}`}; trying again in ${retry} s`);
      } else {
        onState('live');
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = '';
        while (!stopped) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += value;
          let end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            const told = parseEvent(buffer.slice(0, end));
            buffer = buffer.slice(end + 2);
            if (told.id !== null) last = told.id;
            handlers[told.event]?.(told.data);
          }
        }
        onState('dropped', `the device has ended, or bmsim closed the stream; trying again in ${retry} s`);
      }
    } catch {
      onState('dropped', `the device has ended? trying again in ${retry} s`);
    }
    if (!stopped) timer = setTimeout(connect, retry * 1000);
  };
  connect();
  return () => { stopped = true; clearTimeout(timer); };
}
