// Starts a server and measures the time from its spawn to its first 200 answer.
//
//   node first_answer.js URL BODY_FILE LOG_FILE COMMAND [ARG...]
//
// Spawns COMMAND (its output to LOG_FILE), POSTs BODY_FILE as JSON to URL until
// an answer has status 200 (a refused connection or another status is tried
// again after a millisecond), then prints "PID MILLISECONDS" and exits, leaving
// the server running for the caller to stop by its PID. Probing from one
// process keeps the measurement free of the cost of starting a client per try.
// Exits with 1 when the server ends first or gives no 200 within 60 seconds
// (then it is stopped here).
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');

const [url, bodyFile, logFile, command, ...args] = process.argv.slice(2);
if (!command) {
  console.error('usage: node first_answer.js URL BODY_FILE LOG_FILE COMMAND [ARG...]');
  process.exit(2);
}
const body = fs.readFileSync(bodyFile);
const log = fs.openSync(logFile, 'w');
const started = process.hrtime.bigint();
const server = spawn(command, args, { stdio: ['ignore', log, log] });
let ended = false;
server.on('exit', () => { ended = true; });
const giveUp = setTimeout(() => fail('no 200 answer within 60 s'), 60000);

function fail(why) {
  console.error(`first_answer: ${why}`);
  if (!ended) server.kill('SIGKILL');
  process.exit(1);
}

function attempt() {
  if (ended) return fail('the server ended before it answered');
  const req = http.request(url, {
    method: 'POST',
    agent: false,
    headers: { 'Content-Type': 'application/json', 'Content-Length': body.length },
  }, (res) => {
    res.resume();
    if (res.statusCode !== 200) return setTimeout(attempt, 1);
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    clearTimeout(giveUp);
    console.log(`${server.pid} ${Math.round(ms)}`);
    process.exit(0);
  });
  req.on('error', () => setTimeout(attempt, 1));
  req.end(body);
}

attempt();
