// Answers URL and query questions with Node's own URL and URLSearchParams.
// Input: a JSON file {urls: [{input, base}], queries: [q]}, every text hex-encoded so that bytes
// which are not UTF-8 reach Node unchanged. Output on stdout: JSON with the answers in order.
'use strict';
const fs = require('fs');

const request = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const text = (hex) => Buffer.from(hex, 'hex').toString('utf8');
const fields = ['href', 'protocol', 'username', 'password', 'hostname', 'port', 'pathname', 'search', 'hash'];

const urls = request.urls.map(({ input, base }) => {
  try {
    const url = base === null ? new URL(text(input)) : new URL(text(input), text(base));
    const answer = {};
    for (const f of fields) answer[f] = url[f];
    return answer;
  } catch (e) {
    return { invalid: true };
  }
});
// URLSearchParams drops one leading "?"; the reader under test is handed the query without it.
const queries = request.queries.map((q) => [...new URLSearchParams('?' + text(q))]);
process.stdout.write(JSON.stringify({ urls, queries }));
