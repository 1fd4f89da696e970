// A local peer that answers every request after a delay, for the flood script: an http node
// calling it waits that long. Usage: node slow_peer.js PORT DELAY_MS (127.0.0.1 only).
'use strict';
const http = require('http');
const port = parseInt(process.argv[2], 10);
const delay = parseInt(process.argv[3] || '2000', 10);
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => setTimeout(() => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ waited_ms: delay }));
  }, delay));
});
server.maxConnections = 10000;
server.listen(port, '127.0.0.1');
