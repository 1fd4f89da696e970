// The echo peer of W4 over HTTPS, for W5: answers every request with its own body as JSON
// (Content-Type application/json), on 127.0.0.1 only, with the self-signed certificate given.
// Usage: node echo_https.js PORT WORKERS KEY_FILE CERT_FILE
// WORKERS processes share the port, so the echo peer is not the bottleneck.
const cluster = require("cluster");
const fs = require("fs");
const https = require("https");
const [port, workers, keyFile, certFile] = process.argv.slice(2);

if (cluster.isPrimary && parseInt(workers, 10) > 1) {
    for (let i = 0; i < parseInt(workers, 10); i++) cluster.fork();
    const stop = () => { for (const id in cluster.workers) cluster.workers[id].kill(); process.exit(0); };
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
} else {
    https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, (req, res) => {
        const chunks = [];
        req.on("data", (c) => chunks.push(c));
        req.on("end", () => {
            const body = chunks.length ? Buffer.concat(chunks) : Buffer.from("{}");
            res.writeHead(200, { "Content-Type": "application/json", "Content-Length": body.length });
            res.end(body);
        });
    }).listen(parseInt(port, 10), "127.0.0.1");
}
