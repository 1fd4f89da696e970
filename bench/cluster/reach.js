// Times a write reaching several servers: reads one line on standard input (sent
// right after the write was answered), then polls every URL at once over kept-alive
// connections until each answers EXPECTED, and prints the milliseconds from that
// line to the last server's first matching answer.
//
//   node reach.js EXPECTED URL...
'use strict';
const http = require('http');

const [expected, ...urls] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: urls.length });

function poll(url, deadline) {
  return new Promise((resolve, reject) => {
    const once = () => {
      if (Date.now() > deadline) return reject(new Error(`${url} never answered ${expected}`));
      http.get(url, { agent }, (res) => {
        let body = '';
        res.on('data', (c) => { body += c; });
        res.on('end', () => (body === expected ? resolve() : setImmediate(once)));
      }).on('error', () => setTimeout(once, 1));
    };
    once();
  });
}

process.stdin.once('data', async () => {
  const start = process.hrtime.bigint();
  try {
    await Promise.all(urls.map((u) => poll(u, Date.now() + 10000)));
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
  console.log((Number(process.hrtime.bigint() - start) / 1e6).toFixed(1));
  process.exit(0);
});
